#include "app/store/AccountCreation.h"

#include "app/store/AccountCredentials.h"
#include "app/store/ClientVersion.h"
#include "app/store/CommercialLeases.h"

#include "platform/concurrency/MainThread.h"
#include "shared/api/APIClient.h"
#include "shared/api/AccountCreationAPI.h"
#include "shared/credentials/AccountCommit.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/models/KorvelAPIError.h"

namespace korvel {

namespace {

using CreationError = LocalAccountStateError;

} // namespace

AccountCreation::AccountCreation(AccountCredentials& credentials, AccountSwitch& accountSwitch, AccountValues& account,
                                 CommercialOperationCoordinator& coordinator, std::shared_ptr<AccountCreationAPI> api,
                                 std::string platform, std::string deviceName)
    : credentials_(credentials), accountSwitch_(accountSwitch), account_(account), coordinator_(coordinator),
      api_(std::move(api)), platform_(std::move(platform)), deviceName_(std::move(deviceName))
{
}

Task<void> AccountCreation::establish(CommercialOperationLease lease)
{
    if (credentials_.requiresSwitchResolution())
        throw CreationError(CreationError::Case::accountSwitchResolutionRequired);
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        throw CreationError(CreationError::Case::accountSwitchResolutionRequired);

    if (!credentials_.accountId.get()) {
        AccountCreationBinding binding;
        if (credentials_.pendingAccountCreation()) {
            binding = *credentials_.pendingAccountCreation();
        } else {
            binding = AccountCreationBinding::make(currentContentLanguage(), std::nullopt);
            auto pending = credentials_.recordPendingAccountCreation(binding);
            co_await pending;
        }
        auto request = api_->createAnonymousAccount(binding);
        AccountCreationResponse response = co_await request;
        if (!binding.matches(response))
            throw KorvelAPIError::invalidResponse();
        co_await MainThreadYield{};
        AccountCreationBinding created{response.accountId, response.appStoreAccountToken, response.accountAccessToken,
                                       std::string(), std::nullopt};
        auto commit = commitCreatedAccount(credentials_, std::move(created), lease);
        co_await commit;
        account_.showCreatedAccount(response.entitlement,
                                    AccountRecoveryKit{response.accountId, response.accountAccessToken});
    }

    if (!credentials_.accountId.get())
        throw CreationError(CreationError::Case::accountChangedDuringOperation);
    if (credentials_.hasCompleteDeviceSession())
        co_return;
    auto registration = registerDevice(lease);
    co_await registration;
}

Task<void> AccountCreation::registerDevice(CommercialOperationLease lease)
{
    const std::string accountId = *credentials_.accountId.get();
    auto fingerprintStep = credentials_.ensureDeviceFingerprint(lease);
    std::string fingerprint = co_await fingerprintStep;
    std::string token = APIClient::createRequestedDeviceSessionToken();

    // The reserved session goes into the bundle before it is asked for, so an interrupted registration can
    // be revoked by the next run.
    PersistedAccountSwitchJournal journal;
    journal.phase = PersistedAccountSwitchJournal::Phase::registeringTargetDevice;
    journal.targetAccountId = accountId;
    journal.targetAccountAccessToken = credentials_.accountAccessToken();
    journal.pendingDeviceSessionToken = token;
    journal.deviceFingerprint = fingerprint;
    journal.platform = platform_;
    journal.deviceName = deviceName_;
    auto reserve = credentials_.reserveDeviceSession(journal, lease);
    co_await reserve;

    std::exception_ptr failure;
    try {
        auto request = api_->registerDevice(accountId, credentials_.accountAccessToken(), platform_, deviceName_,
                                            fingerprint, token);
        DeviceRegistrationResponse response = co_await request;
        auto stillCurrent = isLeaseCurrent(coordinator_, lease);
        if (!co_await stillCurrent)
            throw CreationError(CreationError::Case::accountChangedDuringOperation);
        if (response.accountId != accountId || response.sessionToken != token || response.deviceId.empty()) {
            throw KorvelAPIError::invalidResponse();
        }
        auto commit = credentials_.commitDeviceSession(accountId, response.deviceId, response.sessionToken);
        co_await commit;
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    auto revoke = accountSwitch_.rollBackPendingAccountSwitch();
    co_await revoke;
    std::rethrow_exception(failure);
}

} // namespace korvel
