// A Mac without credentials gets them here: the anonymous account with a client-drawn identity and this
// Mac's device session. Before each request the bundle records what is about to be asked for, so a run cut
// off anywhere is repeated with the same identity or cleaned up by the next one.
#include "app/copy/AppLanguage.h"
#include "app/store/KorvelVPNStore.h"
#include "shared/api/AccountCreationResponse.h"
#include "shared/api/AccountWireRecords.h"
#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/models/LocaleCode.h"

#include "platform/concurrency/MainThread.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/LocalAccountStateError.h"

namespace korvel {

using L = LocalAccountStateError;

LocaleCode KorvelVPNStore::contentLocale(AppLanguage language)
{
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return LocaleCode::zh;
    case AppLanguage::english:
        return LocaleCode::en;
    case AppLanguage::japanese:
        return LocaleCode::ja;
    }
    return LocaleCode::en;
}

bool KorvelVPNStore::isRateLimitedError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KorvelAPIError& e) {
        return e.kind() == KorvelAPIError::Case::requestFailed &&
               (e.statusCode() == 429 || e.code() == "too_many_requests");
    } catch (...) {
        return false;
    }
}

Task<void> KorvelVPNStore::persistPendingAccountCreation(AccountCreationBinding binding)
{
    auto bundle = nextCredentialBundle(currentCredentialSnapshot());
    bundle.pendingAccountCreation = binding;
    auto commit = commitNextBundle(bundle);
    co_await commit;
    applyPersistedCredentialBundle(bundle);
}

Task<void> KorvelVPNStore::commitCreatedAccount(AccountCreationResponse response, CommercialOperationLease lease)
{
    co_await MainThreadYield{};
    AccountCreationBinding created{response.accountId, response.appStoreAccountToken, response.accountAccessToken,
                                   std::string(), std::nullopt};
    auto commit = ::korvel::commitCreatedAccount(*this, std::move(created), lease);
    co_await commit;
}

Task<std::string> KorvelVPNStore::ensureDeviceFingerprint(CommercialOperationLease lease)
{
    if (persistedDeviceFingerprint_)
        co_return std::string(*persistedDeviceFingerprint_);
    co_await requireCurrentLease(lease);
    std::string fingerprint = UUID::random().uuidString();
    auto snapshot = currentCredentialSnapshot();
    snapshot.deviceFingerprint = fingerprint;
    auto bundle = nextCredentialBundle(snapshot);
    bundle.accountSwitchJournal = accountSwitchJournal_;
    auto commit = commitNextBundle(bundle);
    co_await commit;
    applyCredentialSnapshot(snapshot);
    co_return fingerprint;
}

Task<void> KorvelVPNStore::createAnonymousAccountAndRegisterDevice(CommercialOperationLease lease)
{
    if (accountSwitchJournal_ || accountSwitchTunnelResetRequired_)
        throw L(L::Case::accountSwitchResolutionRequired);
    auto current = isLeaseCurrent(lease);
    if (!co_await current)
        throw L(L::Case::accountSwitchResolutionRequired);

    if (!accountId.get()) {
        AccountCreationBinding binding;
        if (pendingAccountCreation_) {
            binding = *pendingAccountCreation_;
        } else {
            binding = AccountCreationBinding::make(contentLocale(appLanguage::current()), std::nullopt);
            auto pending = persistPendingAccountCreation(binding);
            co_await pending;
        }
        auto request = api_->createAnonymousAccount(binding);
        AccountCreationResponse response = co_await request;
        if (!binding.matches(response))
            throw KorvelAPIError::invalidResponse();
        auto commit = commitCreatedAccount(response, lease);
        co_await commit;
        entitlement = response.entitlement;
        pendingRecoveryKit_ = AccountRecoveryKit{response.accountId, response.accountAccessToken};
    }

    if (!accountId.get())
        throw L(L::Case::accountChangedDuringOperation);
    const auto& device = deviceId.get();
    const auto& session = sessionToken.get();
    if (device && !device->empty() && session && !session->empty())
        co_return;
    auto registration = registerDevice(lease);
    co_await registration;
}

Task<void> KorvelVPNStore::registerDevice(CommercialOperationLease lease)
{
    std::string account = *accountId.get();
    auto fingerprintStep = ensureDeviceFingerprint(lease);
    std::string fingerprint = co_await fingerprintStep;
    std::string token = APIClient::createRequestedDeviceSessionToken();

    // The reserved session goes into the bundle before it is asked for, so an interrupted registration can
    // be revoked by the next run.
    PersistedAccountSwitchJournal journal;
    journal.phase = PersistedAccountSwitchJournal::Phase::registeringTargetDevice;
    journal.targetAccountId = account;
    journal.targetAccountAccessToken = accountAccessToken.get();
    journal.pendingDeviceSessionToken = token;
    journal.deviceFingerprint = fingerprint;
    journal.platform = platformName;
    journal.deviceName = deviceName;
    auto reservation = nextCredentialBundle(currentCredentialSnapshot());
    reservation.accountSwitchJournal = journal;
    auto current = isLeaseCurrent(lease);
    if (!co_await current)
        throw L(L::Case::credentialStorageFailed);
    auto reserve = commitNextBundle(reservation);
    co_await reserve;
    applyPersistedCredentialBundle(reservation);

    std::exception_ptr failure;
    try {
        auto request =
            api_->registerDevice(account, accountAccessToken.get(), platformName, deviceName, fingerprint, token);
        DeviceRegistrationResponse response = co_await request;
        auto stillCurrent = isLeaseCurrent(lease);
        if (!co_await stillCurrent)
            throw L(L::Case::accountChangedDuringOperation);
        if (response.accountId != account || response.sessionToken != token || response.deviceId.empty()) {
            throw KorvelAPIError::invalidResponse();
        }
        auto snapshot = currentCredentialSnapshot();
        snapshot.accountId = account;
        snapshot.deviceId = response.deviceId;
        snapshot.sessionToken = response.sessionToken;
        auto registered = nextCredentialBundle(snapshot);
        auto commit = commitNextBundle(registered);
        co_await commit;
        applyPersistedCredentialBundle(registered);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    auto revoke = rollBackPendingAccountSwitch();
    co_await revoke;
    std::rethrow_exception(failure);
}

} // namespace korvel
