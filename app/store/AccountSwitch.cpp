// The switch journal inside the credential bundle carries a sign-in across crashes: it is committed before the
// first request made for the target account, moves to credentialsCommitted with the target's credentials, and
// goes once the previous account's tunnel state is reset. No request, header or journal content is logged here:
// the recovery key is the account's access token.
#include "app/store/AccountSwitch.h"

#include "app/store/ClientVersion.h"
#include "app/store/CommercialLeases.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/vpn/AccountSwitchTunnel.h"
#include "platform/types/UUID.h"
#include "shared/api/APIClient.h"
#include "shared/api/AccountSwitchAPI.h"
#include "shared/credentials/AccountRestoreCredentials.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/models/KorvelAPIError.h"

namespace korvel {

namespace {

using SwitchError = LocalAccountStateError;

std::string switchText(std::string_view AppCopy::*field)
{
    return std::string(AppCopy::current().*field);
}

// The finishing text in any of the interface's languages: the language may have changed since it was shown.
bool isFinishingText(const std::optional<std::string>& text)
{
    if (!text)
        return false;
    for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese})
        if (*text == AppCopy::forLanguage(language).accountRestoreFinishing)
            return true;
    return false;
}

} // namespace

// The working state of one sign-in run; it lives only for the call.
struct AccountSwitch::Run {
    AccountRestoreCredentials credentials;
    std::optional<CommercialOperationLease> lease;
    std::optional<CommercialAccountBinding> binding;
    // As the service sent it; stored only with the target's first bundle.
    std::string targetAppStoreAccountToken;
};

AccountSwitch::AccountSwitch(ObservableObject& publisher, AccountCredentials& credentials, SupportTickets& support,
                             AccountValues& account, AccountRuns runs, Notices& notices,
                             std::shared_ptr<AccountSwitchAPI> api, std::string platform, std::string deviceName)
    : isAccountRestoreInFlight(account.isAccountRestoreInFlight),
      isAccountSwitchFinishing(&publisher, "isAccountSwitchFinishing", false),
      accountContinuityMessage(&publisher, "accountContinuityMessage"), credentials_(credentials), support_(support),
      account_(account), runs_(std::move(runs)), coordinator_(credentials.commercialOperationCoordinator()),
      notices_(notices), api_(std::move(api)), platform_(std::move(platform)), deviceName_(std::move(deviceName)),
      retry_(AccountSwitchRetry::Attempts{
          [this] { showAccountSwitchFinishing(); },
          [this](AccountSwitchTunnelHandle tunnel) { return finishPendingAccountSwitch(tunnel); },
      })
{
}

// ---- Sign-in ----

Task<bool> AccountSwitch::restoreAccount(std::string supportCode, std::string recoveryKey,
                                         AccountSwitchTunnelHandle tunnel)
{
    if (isAccountRestoreInFlight.get() || support_.isWriting()) {
        co_return false;
    }
    auto credentials = AccountRestoreCredentials::make(supportCode, recoveryKey);
    if (!credentials) {
        accountContinuityMessage = switchText(&AppCopy::accountRestoreInvalidInput);
        co_return false;
    }
    account_.showRestoreInFlight(true);
    accountContinuityMessage = std::nullopt;
    Run run{*credentials, std::nullopt, std::nullopt, {}};

    bool result = false;
    bool failed = false;
    try {
        auto restored = runs_.restoreCredentials();
        co_await restored;
        auto running = begin(run, tunnel);
        result = co_await running;
    } catch (...) {
        // The kind of failure never changes what the user is told; only the stored journal does.
        failed = true;
    }
    if (failed)
        settleFailedRestore(tunnel, std::nullopt);
    else if (result)
        credentials_.forgetSetAside();

    // Texts first, then the lease, then the flag: whoever waits for the flag finds the outcome published.
    if (run.lease) {
        auto finish = finishLease(coordinator_, *run.lease);
        co_await finish;
    }
    account_.showRestoreInFlight(false);
    co_return result;
}

Task<bool> AccountSwitch::begin(Run& run, AccountSwitchTunnelHandle tunnel)
{
    if (credentials_.switchJournal() || credentials_.tunnelResetRequired() || credentials_.deletionJournal()) {
        throw SwitchError(credentials_.deletionJournal() ? SwitchError::Case::accountDeletionCleanupRequired
                                                         : SwitchError::Case::accountSwitchResolutionRequired);
    }
    run.binding = credentials_.commercialBinding();
    auto beginning =
        beginLease(coordinator_, CommercialOperationKind::accountRestore, credentials_.commercialBinding());
    run.lease = co_await beginning;
    if (!run.lease)
        throw SwitchError(SwitchError::Case::commercialOperationBusy);
    auto previous = credentials_.snapshot();

    auto request = api_->restoreAccount(AccountRestoreInput{run.credentials.supportCode, run.credentials.recoveryKey});
    AccountRestoreResponse response = co_await request;

    auto check = requireCurrentCommercialLease(coordinator_, *run.lease, run.binding, credentials_.commercialBinding());
    co_await check;
    // The account ID and the recovery key are the account's ID and access token: the answer must be exactly
    // the account that was typed.
    if (response.accountId != run.credentials.supportCode ||
        response.accountAccessToken != run.credentials.recoveryKey ||
        !UUID::fromString(response.appStoreAccountToken)) {
        throw KorvelAPIError::invalidResponse();
    }
    run.targetAppStoreAccountToken = response.appStoreAccountToken;
    std::string fingerprint = previous.deviceFingerprint ? *previous.deviceFingerprint : UUID::random().uuidString();
    std::string requestedToken = APIClient::createRequestedDeviceSessionToken();

    PersistedAccountSwitchJournal journal;
    journal.phase = PersistedAccountSwitchJournal::Phase::registeringTargetDevice;
    journal.targetAccountId = response.accountId;
    journal.targetAccountAccessToken = response.accountAccessToken;
    journal.pendingDeviceSessionToken = requestedToken;
    journal.deviceFingerprint = fingerprint;
    journal.platform = platform_;
    journal.deviceName = deviceName_;

    PersistedCredentialBundle journalBundle;
    journalBundle.version = 1;
    const std::uint64_t generation = credentials_.generation();
    journalBundle.generation = generation + 1;
    journalBundle.snapshot = previous;
    journalBundle.accountSwitchJournal = journal;
    auto commit = credentials_.commit(journalBundle, generation);
    if (!co_await commit)
        throw SwitchError(SwitchError::Case::credentialStorageFailed);
    credentials_.apply(journalBundle);

    auto adopting = adopt(run, tunnel);
    co_return co_await adopting;
}

Task<bool> AccountSwitch::adopt(Run& run, AccountSwitchTunnelHandle tunnel)
{
    const PersistedAccountSwitchJournal journal = *credentials_.switchJournal();
    const std::string target = journal.targetAccountId;
    const std::string accessToken = *journal.targetAccountAccessToken;
    const std::string requestedToken = *journal.pendingDeviceSessionToken;
    const std::string fingerprint = *journal.deviceFingerprint;

    struct StatusFetch {
        std::optional<AccountServiceStatus> status;
        std::exception_ptr error;
    };
    auto statusFetch = std::make_shared<StatusFetch>();
    TaskHandle statusTask;

    PersistedCredentialBundle first;
    std::optional<Entitlement> entitlementFetched;
    std::optional<ClientRelease> release;
    std::optional<std::vector<VPNRegion>> fetchedRegions;
    std::optional<CustomerExperience> experience;
    AccountSwitchTunnelCleanup cleanup;
    bool abandoned = false;
    try {
        auto registering =
            api_->registerDevice(target, accessToken, platform_, deviceName_, fingerprint, requestedToken);
        DeviceRegistrationResponse registration = co_await registering;
        auto check =
            requireCurrentCommercialLease(coordinator_, *run.lease, run.binding, credentials_.commercialBinding());
        co_await check;
        if (registration.accountId != target || registration.sessionToken != requestedToken) {
            throw KorvelAPIError::invalidResponse();
        }

        auto entitlementTask = api_->fetchEntitlement(target, registration.deviceId, registration.sessionToken);
        std::shared_ptr<AccountSwitchAPI> api = api_;
        statusTask = TaskHandle::start(
            [api, statusFetch, target, registration, accessToken](CancellationToken token) -> Task<void> {
                try {
                    auto fetch = api->fetchServiceStatus(target, registration.deviceId, registration.sessionToken,
                                                         accessToken, token);
                    statusFetch->status = co_await fetch;
                } catch (...) {
                    statusFetch->error = std::current_exception();
                }
            });
        entitlementFetched = co_await entitlementTask;
        auto statusDone = statusTask.finished();
        co_await statusDone;
        if (statusFetch->error)
            std::rethrow_exception(statusFetch->error);
        auto afterFetches =
            requireCurrentCommercialLease(coordinator_, *run.lease, run.binding, credentials_.commercialBinding());
        co_await afterFetches;
        if (entitlementFetched->accountId != target || !statusFetch->status ||
            statusFetch->status->accountId != target) {
            throw KorvelAPIError::invalidResponse();
        }

        auto releaseFetch = api_->fetchClientRelease(platform_, currentClientVersion());
        release = co_await releaseFetch;
        auto afterRelease =
            requireCurrentCommercialLease(coordinator_, *run.lease, run.binding, credentials_.commercialBinding());
        co_await afterRelease;

        try {
            auto regionFetch = api_->fetchRegions(
                AccountAccessContext{target, registration.deviceId, registration.sessionToken, accessToken}, platform_);
            fetchedRegions = co_await regionFetch;
        } catch (...) {
            fetchedRegions = std::nullopt;
        }
        try {
            auto experienceFetch = api_->fetchClientExperience(currentContentLanguage(), platform_);
            experience = co_await experienceFetch;
        } catch (...) {
            experience = std::nullopt;
        }
        auto afterDocuments =
            requireCurrentCommercialLease(coordinator_, *run.lease, run.binding, credentials_.commercialBinding());
        co_await afterDocuments;

        auto preparing = tunnel.tunnel.prepareAccountSwitchTunnels();
        cleanup = co_await preparing;
        auto afterTunnels =
            requireCurrentCommercialLease(coordinator_, *run.lease, run.binding, credentials_.commercialBinding());
        co_await afterTunnels;

        first.version = 1;
        const std::uint64_t generation = credentials_.generation();
        first.generation = generation + 1;
        first.snapshot.accountId = target;
        first.snapshot.appStoreAccountToken = run.targetAppStoreAccountToken;
        first.snapshot.accountAccessToken = accessToken;
        first.snapshot.deviceId = registration.deviceId;
        first.snapshot.sessionToken = registration.sessionToken;
        first.snapshot.deviceFingerprint = fingerprint;
        first.snapshot.recoveryKitState = RecoveryKitPersistenceState::confirmed;
        first.snapshot.tunnelResetRequired = true;
        PersistedAccountSwitchJournal committed = journal;
        committed.phase = PersistedAccountSwitchJournal::Phase::credentialsCommitted;
        committed.tunnelCleanup = cleanup;
        first.accountSwitchJournal = committed;
        auto commit = credentials_.commit(first, generation);
        if (!co_await commit)
            throw SwitchError(SwitchError::Case::credentialStorageFailed);
    } catch (...) {
        abandoned = true;
    }
    if (abandoned) {
        if (statusTask.isValid()) {
            statusTask.cancel();
            auto ended = statusTask.finished();
            co_await ended;
        }
        auto revoke = rollBackPendingAccountSwitch();
        const bool revoked = co_await revoke;
        settleFailedRestore(tunnel, revoked);
        co_return false;
    }

    // The target account is stored: publish it and everything fetched for it in one turn.
    runs_.adoptSignedIn(
        first, SignedInAccountState{*entitlementFetched, *statusFetch->status, release, fetchedRegions, experience});

    PersistedCredentialBundle finalBundle = first;
    finalBundle.generation = credentials_.generation() + 1;
    finalBundle.snapshot.tunnelResetRequired = false;
    finalBundle.accountSwitchJournal = std::nullopt;

    bool finished = false;
    auto reset = tunnel.tunnel.resetLocalTunnelState(cleanup);
    if (co_await reset && support_.purgeJournals()) {
        auto current = isLeaseCurrent(coordinator_, *run.lease);
        if (co_await current) {
            auto commit = credentials_.commit(finalBundle, credentials_.generation());
            finished = co_await commit;
        }
    }
    if (!finished) {
        retry_.schedule(tunnel);
        co_return false;
    }
    credentials_.apply(finalBundle);
    tunnel.tunnel.endAccountSwitchTunnelOwnership();
    accountContinuityMessage = switchText(&AppCopy::accountRestoreSucceeded);
    notices_.showMessage(switchText(&AppCopy::accountRestoreSucceeded));
    co_return true;
}

void AccountSwitch::settleFailedRestore(AccountSwitchTunnelHandle tunnel, std::optional<bool> revocationOutcome)
{
    const bool switchLeft = credentials_.switchJournal() || credentials_.tunnelResetRequired();
    if (!switchLeft)
        tunnel.tunnel.endAccountSwitchTunnelOwnership();
    if (credentials_.switchJournal() && !revocationOutcome.value_or(false)) {
        retry_.schedule(tunnel);
    } else {
        accountContinuityMessage = switchText(&AppCopy::accountRestoreFailed);
    }
}

// ---- Finishing a switch ----

void AccountSwitch::showAccountSwitchFinishing()
{
    isAccountSwitchFinishing = true;
    const std::string text = switchText(&AppCopy::accountRestoreFinishing);
    accountContinuityMessage = text;
    notices_.showMessage(text);
    notices_.showBootstrapError(text);
}

void AccountSwitch::clearFinishingMessage()
{
    if (isFinishingText(notices_.message.get()))
        notices_.clearMessage();
}

void AccountSwitch::clearFinishingTexts()
{
    clearFinishingMessage();
    if (isFinishingText(notices_.bootstrapErrorMessage.get()))
        notices_.clearBootstrapError();
    if (isFinishingText(accountContinuityMessage.get()))
        accountContinuityMessage = std::nullopt;
}

Task<bool> AccountSwitch::finishAccountSwitch(AccountSwitchTunnelHandle tunnel)
{
    return finishPendingAccountSwitch(tunnel);
}

Task<bool> AccountSwitch::finishPendingAccountSwitch(AccountSwitchTunnelHandle tunnel)
{
    isAccountSwitchFinishing = true;
    try {
        auto restored = runs_.restoreCredentials();
        co_await restored;
    } catch (...) {
        // The first start comes here before its start-up: it says what the start-up would.
        notices_.showSetupIssue(std::current_exception());
        isAccountSwitchFinishing = false;
        co_return false;
    }

    // A cut-short registration of this device is no switch: it is ended without the tunnel (an account
    // deletion may own it) and without the switch's texts.
    if (holdsOwnDeviceReservation()) {
        auto rollBack = rollBackOwnDeviceReservation();
        const bool done = co_await rollBack;
        isAccountSwitchFinishing = false;
        if (!done)
            co_return false;
    }

    const std::optional<PersistedAccountSwitchJournal> journal = credentials_.switchJournal();
    if (!journal) {
        const bool resetOwed = credentials_.tunnelResetRequired();
        isAccountSwitchFinishing = false;
        if (!resetOwed) {
            tunnel.tunnel.endAccountSwitchTunnelOwnership();
            // Texts an earlier attempt left about finishing a switch no longer hold.
            clearFinishingTexts();
            co_return true;
        }
        auto quiesce = tunnel.tunnel.quiesceTunnelActivity();
        if (!co_await quiesce)
            retry_.schedule(tunnel);
        co_return false;
    }

    auto quiesce = tunnel.tunnel.quiesceTunnelActivity();
    if (!co_await quiesce) {
        retry_.schedule(tunnel);
        co_return false;
    }
    auto beginning =
        beginLease(coordinator_, CommercialOperationKind::accountReconciliation, credentials_.commercialBinding());
    std::optional<CommercialOperationLease> lease = co_await beginning;
    if (!lease) {
        retry_.schedule(tunnel);
        co_return false;
    }

    bool done = false;
    if (journal->phase == PersistedAccountSwitchJournal::Phase::registeringTargetDevice) {
        auto rollBack = rollBackPendingAccountSwitch();
        done = co_await rollBack;
    } else {
        auto finishing = finishCommitted(tunnel.tunnel, *journal, *lease);
        done = co_await finishing;
    }
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;

    if (!done) {
        retry_.schedule(tunnel);
        co_return false;
    }
    tunnel.tunnel.endAccountSwitchTunnelOwnership();
    isAccountSwitchFinishing = false;
    notices_.clearBootstrapError();
    // The finishing text an earlier attempt left would otherwise stay on the main screens after success.
    clearFinishingMessage();
    if (!credentials_.switchJournal())
        accountContinuityMessage = switchText(&AppCopy::accountRestoreSucceeded);
    co_return true;
}

Task<bool> AccountSwitch::finishCommitted(AccountSwitchTunnel& tunnel, PersistedAccountSwitchJournal journal,
                                          CommercialOperationLease lease)
{
    if (!credentials_.tunnelResetRequired() || !journal.tunnelCleanup)
        co_return false;
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    bundle.generation = credentials_.generation() + 1;
    bundle.snapshot = credentials_.snapshot();
    bundle.snapshot.tunnelResetRequired = false;

    auto reset = tunnel.resetLocalTunnelState(*journal.tunnelCleanup);
    if (!co_await reset)
        co_return false;
    if (!support_.purgeJournals())
        co_return false;
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return false;
    auto commit = credentials_.commit(bundle, credentials_.generation());
    if (!co_await commit)
        co_return false;
    credentials_.apply(bundle);
    co_return true;
}

// ---- Rollbacks ----

bool AccountSwitch::isUnsettled() const
{
    return credentials_.switchJournal() || credentials_.tunnelResetRequired() || isAccountRestoreInFlight.get();
}

Task<void> AccountSwitch::settleOwnDeviceReservation()
{
    if (holdsOwnDeviceReservation() && !isAccountRestoreInFlight.get()) {
        auto rollBack = rollBackOwnDeviceReservation();
        co_await rollBack;
    }
}

bool AccountSwitch::holdsOwnDeviceReservation() const
{
    const auto& journal = credentials_.switchJournal();
    return journal && journal->phase == PersistedAccountSwitchJournal::Phase::registeringTargetDevice &&
           !credentials_.tunnelResetRequired() && credentials_.accountId.get() == journal->targetAccountId;
}

Task<bool> AccountSwitch::rollBackOwnDeviceReservation()
{
    auto beginning =
        beginLease(coordinator_, CommercialOperationKind::accountReconciliation, credentials_.commercialBinding());
    const std::optional<CommercialOperationLease> lease = co_await beginning;
    if (!lease)
        co_return false;
    bool done = false;
    if (holdsOwnDeviceReservation()) {
        auto rollBack = rollBackPendingAccountSwitch();
        done = co_await rollBack;
    }
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;
    co_return done || !credentials_.switchJournal();
}

Task<bool> AccountSwitch::rollBackPendingAccountSwitch()
{
    if (!credentials_.switchJournal())
        co_return true;
    auto journal = *credentials_.switchJournal();
    if (journal.phase != PersistedAccountSwitchJournal::Phase::registeringTargetDevice ||
        !journal.targetAccountAccessToken || !journal.pendingDeviceSessionToken || !journal.deviceFingerprint ||
        !journal.platform || !journal.deviceName) {
        co_return false;
    }
    const std::uint64_t noted = credentials_.generation();
    try {
        auto revoke = api_->revokeDeviceSession(journal.targetAccountId, *journal.targetAccountAccessToken,
                                                *journal.platform, *journal.deviceName, *journal.deviceFingerprint,
                                                *journal.pendingDeviceSessionToken);
        co_await revoke;
    } catch (const KorvelAPIError& error) {
        // A registration that never reached the service left no session there: "not_found" for it means the
        // same as revoked, else the switch could never be abandoned and connecting stayed blocked for good.
        if (error.kind() != KorvelAPIError::Case::requestFailed || error.statusCode() != 404 ||
            error.code() != "not_found") {
            co_return false;
        }
    } catch (...) {
        co_return false;
    }
    if (credentials_.switchJournal() != journal || credentials_.generation() != noted)
        co_return false;
    // The next generation without the switch journal; a deletion journal stays.
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    bundle.generation = noted + 1;
    bundle.snapshot = credentials_.snapshot();
    bundle.accountDeletionJournal = credentials_.deletionJournal();
    auto commit = credentials_.commit(bundle, noted);
    if (!co_await commit)
        co_return false;
    credentials_.apply(bundle);
    co_return true;
}

} // namespace korvel
