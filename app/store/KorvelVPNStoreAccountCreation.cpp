// The account's side of the creation (see AccountCreation): the commits of the pending creation, the created
// account, the fingerprint, the reserved and the registered device session.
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

// Chooses the locale for content from the interface language. The deletion and the sign-in call it
// for the client experience request, and contentLanguage() wraps it for the language in use now.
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
    // The switch has no default label, so this is reached just by a value outside the three
    // enumerators, which then gets English content.
    return LocaleCode::en;
}

// Finds the type of a stored exception by throwing it again and catching it. The pointer must hold
// an exception, since rethrowing a null one is undefined behaviour.
bool KorvelVPNStore::isRateLimitedError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KorvelAPIError& e) {
        // One of the two signs is enough, but the error must be a failed request: status 429 with
        // another code counts, and so does too_many_requests under status 400.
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
    // An exception from the commit skips the publishing step below, so memory does not run ahead
    // of storage.
    auto commit = commitNextBundle(bundle);
    co_await commit;
    applyPersistedCredentialBundle(bundle);
}

Task<void> KorvelVPNStore::adoptCreatedAccount(AccountCreationResponse response, CommercialOperationLease lease)
{
    co_await MainThreadYield{};
    // The ID and the access token are copied, not moved, because the recovery kit below reads them
    // from the response again.
    AccountCreationBinding created{response.accountId, response.appStoreAccountToken, response.accountAccessToken,
                                   std::string(), std::nullopt};
    auto commit = ::korvel::commitCreatedAccount(*this, std::move(created), lease);
    co_await commit;
    // Set after the commit: if it throws, the entitlement and the pending kit stay as they were.
    entitlement = response.entitlement;
    pendingRecoveryKit_ = AccountRecoveryKit{response.accountId, response.accountAccessToken};
}

Task<std::string> KorvelVPNStore::ensureDeviceFingerprint(CommercialOperationLease lease)
{
    // A stored fingerprint is returned as it is, without a lease check, because nothing is written
    // on this path.
    if (persistedDeviceFingerprint_)
        co_return std::string(*persistedDeviceFingerprint_);
    co_await requireCurrentLease(lease);
    std::string fingerprint = UUID::random().uuidString();
    auto snapshot = currentCredentialSnapshot();
    snapshot.deviceFingerprint = fingerprint;
    auto bundle = nextCredentialBundle(snapshot);
    // The running switch's journal is carried over explicitly, so that storing a fingerprint does
    // not drop it.
    bundle.accountSwitchJournal = accountSwitchJournal_;
    auto commit = commitNextBundle(bundle);
    co_await commit;
    applyCredentialSnapshot(snapshot);
    co_return fingerprint;
}

Task<void> KorvelVPNStore::reserveDeviceSession(PersistedAccountSwitchJournal reservation,
                                                CommercialOperationLease lease)
{
    auto bundle = nextCredentialBundle(currentCredentialSnapshot());
    bundle.accountSwitchJournal = std::move(reservation);
    // The lease is checked right before the commit, so an operation that has lost it throws
    // without storing its reservation.
    auto current = isLeaseCurrent(lease);
    if (!co_await current)
        throw L(L::Case::credentialStorageFailed);
    auto reserve = commitNextBundle(bundle);
    co_await reserve;
    applyPersistedCredentialBundle(bundle);
}

Task<void> KorvelVPNStore::commitDeviceSession(std::string account, std::string device, std::string session)
{
    auto snapshot = currentCredentialSnapshot();
    snapshot.accountId = std::move(account);
    snapshot.deviceId = std::move(device);
    snapshot.sessionToken = std::move(session);
    auto registered = nextCredentialBundle(snapshot);
    auto commit = commitNextBundle(registered);
    co_await commit;
    applyPersistedCredentialBundle(registered);
}

std::optional<std::string> KorvelVPNStore::currentAccountId() const
{
    return accountId.get();
}

std::optional<std::string> KorvelVPNStore::currentAccountAccessToken() const
{
    return accountAccessToken.get();
}

bool KorvelVPNStore::hasCompleteDeviceSession() const
{
    const auto& device = deviceId.get();
    const auto& session = sessionToken.get();
    // An empty string counts as missing: a device ID of "d1" with an empty session token is not a
    // complete session.
    return device && !device->empty() && session && !session->empty();
}

LocaleCode KorvelVPNStore::contentLanguage() const
{
    return contentLocale(appLanguage::current());
}

} // namespace korvel
