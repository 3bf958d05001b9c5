#include "app/store/AccountState.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/store/AccountCreation.h"
#include "app/store/AccountCredentials.h"
#include "app/store/AccountDeletion.h"
#include "app/store/AccountSwitch.h"
#include "app/store/ClientVersion.h"
#include "app/store/CommercialLeases.h"
#include "app/store/DiagnosticsReports.h"
#include "app/store/ExitAddresses.h"
#include "app/store/Notices.h"
#include "app/store/RegionCatalogue.h"
#include "platform/concurrency/MainThread.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/http/HTTP.h"
#include "platform/types/UUID.h"
#include "shared/api/AccountSwitchAPI.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PreferenceList.h"
#include "shared/credentials/StoredDeviceSessionAuthenticationFailure.h"
#include "shared/models/KorvelAPIError.h"

#include <vector>

namespace korvel {

using L = LocalAccountStateError;
using Phase = PersistedAccountDeletionJournal::Phase;

AccountState::AccountState(AccountValues& values, AccountCredentials& credentials, Notices& notices,
                           CommercialOperationCoordinator& coordinator, std::shared_ptr<AccountSwitchAPI> api,
                           std::shared_ptr<platform::UserDefaults> defaults, Parts parts, std::string platform)
    : entitlement(AccountValues::writable(values.entitlement)),
      serviceStatus(AccountValues::writable(values.serviceStatus)),
      clientRelease(AccountValues::writable(values.clientRelease)),
      clientExperience(AccountValues::writable(values.clientExperience)),
      isLoading(AccountValues::writable(values.isLoading)),
      isAccountSetupDeferred(AccountValues::writable(values.isAccountSetupDeferred)),
      pendingRecoveryKit(AccountValues::writable(values.pendingRecoveryKit)),
      clientBootstrapMetadataResolved_(values.clientBootstrapMetadataResolved_), credentials_(credentials),
      notices_(notices), coordinator_(coordinator), api_(std::move(api)), defaults_(std::move(defaults)), parts_(parts),
      platform_(std::move(platform))
{
}

// The start-up: restore the credentials, stop on an unfinished account switch or deletion, establish the
// account under the bootstrap lease and load its state; every failure ends in a deferral or the setup text,
// and every run ends with isLoading false.

namespace {

bool isStoredSessionRejection(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StoredDeviceSessionAuthenticationFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

bool AccountState::isDeferrableBootstrapError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const KorvelAPIError&) {
        return true;
    } catch (const platform::URLError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool AccountState::isRateLimitedError(const std::exception_ptr& error)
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

void AccountState::deferAccountSetup()
{
    notices_.clearMessage();
    notices_.clearBootstrapError();
    isAccountSetupDeferred = !credentials_.accountId.get().has_value();
}

// A failure of the service or the network. Without an account the setup is deferred (the interface offers the
// retry of account setup for it); with one, deferring would clear every message and leave the user with nothing
// to act on, so the setup text and its retry action are shown instead.
void AccountState::handleDeferrableFailure()
{
    if (!credentials_.accountId.get()) {
        deferAccountSetup();
        return;
    }
    isAccountSetupDeferred = false;
    notices_.showSetupIssue();
}

Task<void> AccountState::bootstrap()
{
    // A second start-up while one runs joins it: running both would let the second fail for want of the lease
    // and end the loading state while the first still works.
    if (bootstrapRun_) {
        auto running = *bootstrapRun_;
        auto waiting = running.wait();
        co_await waiting;
        co_return;
    }
    OneShot<bool> run;
    bootstrapRun_ = run;
    // Whatever escapes the run, the joined callers and every later start-up must not wait for it for ever.
    std::exception_ptr escaped;
    try {
        auto body = runBootstrap();
        co_await body;
    } catch (...) {
        escaped = std::current_exception();
        isLoading = false;
    }
    bootstrapRun_.reset();
    run.resolve(true);
    if (escaped)
        std::rethrow_exception(escaped);
}

Task<void> AccountState::retryAccountSetup()
{
    accountSetupRetryRequested_ = true;
    std::exception_ptr escaped;
    try {
        auto running = bootstrap();
        co_await running;
    } catch (...) {
        escaped = std::current_exception();
    }
    accountSetupRetryRequested_ = false;
    if (escaped)
        std::rethrow_exception(escaped);
}

Task<void> AccountState::runBootstrap()
{
    isLoading = true;
    notices_.clearMessage();
    notices_.clearBootstrapError();
    isAccountSetupDeferred = false;
    clientRelease = std::nullopt;
    clientReleaseFetched_ = false;
    clientBootstrapMetadataResolved_ = false;
    std::optional<CommercialOperationLease> lease;

    std::exception_ptr failure;
    try {
        auto restore = awaitRestoredCredentials();
        co_await restore;
        // Unreadable credentials were set aside: no start-up (a relaunch, the tray's Connect) sets up an account
        // by itself, so a person with a recovery kit signs in to theirs; only the retry the text offers sets up a
        // new one.
        if (defaults_->boolValue(preferences::credentialBundleSetAside.key)) {
            if (!credentials_.accountId.get() && !accountSetupRetryRequested_)
                throw L(L::Case::credentialBundleCorrupt);
            defaults_->removeObject(preferences::credentialBundleSetAside.key);
        }
        if (credentials_.deletionJournal())
            throw L(L::Case::accountDeletionCleanupRequired);
        if (credentials_.switchJournal() || credentials_.tunnelResetRequired()) {
            throw L(L::Case::accountSwitchResolutionRequired);
        }
        auto begin =
            beginLease(coordinator_, CommercialOperationKind::accountBootstrap, credentials_.commercialBinding());
        lease = co_await begin;
        if (!lease)
            throw L(L::Case::commercialOperationBusy);
        auto load = bootstrapAccountState(*lease);
        co_await load;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        auto complete = completeBootstrap(lease);
        co_await complete;
        co_return;
    }
    auto handle = runBootstrapFailure(failure, lease);
    co_await handle;
}

Task<void> AccountState::completeBootstrap(std::optional<CommercialOperationLease> lease)
{
    if (lease) {
        auto finish = finishLease(coordinator_, *lease);
        co_await finish;
    }
    isLoading = false;
}

Task<void> AccountState::runBootstrapFailure(std::exception_ptr error, std::optional<CommercialOperationLease> lease)
{
    if (isStoredSessionRejection(error) && credentials_.deviceSession()) {
        if (lease) {
            auto recovery = recoverStoredDeviceSession(*lease);
            co_await recovery;
            co_return;
        }
        notices_.showSetupIssue();
        isLoading = false;
        co_return;
    }
    if (isDeferrableBootstrapError(error)) {
        handleDeferrableFailure();
    } else {
        notices_.showSetupIssue(error);
    }
    auto complete = completeBootstrap(lease);
    co_await complete;
}

Task<void> AccountState::recoverStoredDeviceSession(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current) {
        // Superseded: the lease is another operation's business now, so it is not given back.
        notices_.showSetupIssue();
        isLoading = false;
        co_return;
    }
    auto discard = discardStoredDeviceSession(lease);
    if (!co_await discard) {
        notices_.showSetupIssue();
        auto complete = completeBootstrap(lease);
        co_await complete;
        co_return;
    }
    std::exception_ptr second;
    try {
        auto load = bootstrapAccountState(lease);
        co_await load;
    } catch (...) {
        second = std::current_exception();
    }
    // A second rejection takes the last branch: there is no further recovery.
    if (second) {
        if (isDeferrableBootstrapError(second)) {
            handleDeferrableFailure();
        } else {
            notices_.showSetupIssue();
        }
    }
    auto complete = completeBootstrap(lease);
    co_await complete;
}

Task<bool> AccountState::discardStoredDeviceSession(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return false;
    if (credentials_.switchJournal() || credentials_.tunnelResetRequired())
        co_return false;
    for (const auto* value :
         {&credentials_.accountId.get(), &credentials_.appStoreAccountToken(), &credentials_.accountAccessToken(),
          &credentials_.deviceId.get(), &credentials_.sessionToken()}) {
        if (!*value || (*value)->empty())
            co_return false;
    }
    if (!UUID::fromString(*credentials_.appStoreAccountToken()))
        co_return false;
    auto snapshot = credentials_.snapshot();
    snapshot.deviceId = std::nullopt;
    snapshot.sessionToken = std::nullopt;
    if (snapshot.deviceFingerprint && snapshot.deviceFingerprint->empty())
        snapshot.deviceFingerprint = std::nullopt;
    snapshot.tunnelResetRequired = false;
    auto bundle = credentials_.next(snapshot);
    auto commit = credentials_.commit(bundle, credentials_.generation());
    if (!co_await commit)
        co_return false;
    credentials_.apply(bundle);
    entitlement = std::nullopt;
    serviceStatus = std::nullopt;
    parts_.exits.forgetAccount();
    co_return true;
}

Task<void> AccountState::bootstrapAccountState(CommercialOperationLease lease)
{
    // The user's region survives the placeholder list published while the run loads the catalogue.
    parts_.catalogue.resetToDefaultKeepingChoice();

    std::exception_ptr setupFailure;
    try {
        auto setup = parts_.creation.establish(lease);
        co_await setup;
    } catch (...) {
        setupFailure = std::current_exception();
    }
    if (setupFailure) {
        if (!isRateLimitedError(setupFailure))
            std::rethrow_exception(setupFailure);
        isAccountSetupDeferred = true;
    }

    if (auto session = credentials_.deviceSession()) {
        std::optional<Entitlement> fetched;
        std::exception_ptr entitlementFailure;
        try {
            auto request = api_->fetchEntitlement(session->accountId, session->deviceId, session->sessionToken);
            fetched = co_await request;
        } catch (...) {
            entitlementFailure = std::current_exception();
        }
        if (entitlementFailure)
            StoredDeviceSessionAuthenticationFailure::rethrowClassified(entitlementFailure);
        // An answer about another account is as unusable here as in the later refreshes.
        if (fetched && fetched->accountId != session->accountId)
            throw KorvelAPIError::invalidResponse();
        // A run whose lease was taken over publishes nothing more, the entitlement and status included.
        auto check = requireCurrentLease(coordinator_, lease);
        co_await check;
        entitlement = fetched;

        auto token = credentials_.accountAccessToken();
        std::optional<AccountServiceStatus> status;
        try {
            auto request = loadServiceStatus(session->accountId, session->deviceId, session->sessionToken, token);
            status = co_await request;
        } catch (...) {
        }
        auto statusCheck = requireCurrentLease(coordinator_, lease);
        co_await statusCheck;
        if (status && status->accountId != session->accountId)
            status = std::nullopt;
        serviceStatus = status;

        auto dedicated = parts_.exits.refreshDedicatedIPStatus(lease);
        co_await dedicated;
        auto privateIP = parts_.exits.refreshPrivateIPStatus();
        co_await privateIP;
        auto afterRefresh = requireCurrentLease(coordinator_, lease);
        co_await afterRefresh;
    }

    auto regionRequest = parts_.catalogue.load(credentials_.accessContext());
    std::vector<VPNRegion> fetchedRegions = co_await regionRequest;
    auto afterRegions = requireCurrentLease(coordinator_, lease);
    co_await afterRegions;
    parts_.catalogue.apply(fetchedRegions);

    AppLanguage language = appLanguage::current();
    auto version = currentClientVersion();
    auto releaseRequest = api_->fetchClientRelease(platform_, version);
    std::optional<ClientRelease> release = co_await releaseRequest;
    clientRelease = release;
    clientReleaseFetched_ = true;

    std::optional<CustomerExperience> experience;
    try {
        auto request = api_->fetchClientExperience(contentLanguage(language), platform_);
        experience = co_await request;
    } catch (...) {
    }
    clientExperience = experience;
    clientBootstrapMetadataResolved_ = true;
}

// ---- Restore ----

std::optional<AccountRecoveryKit> AccountState::restoredRecoveryKit(const PersistedCredentialSnapshot& snapshot)
{
    // A kit not yet confirmed is shown again after a relaunch; its values are the stored account's own.
    if (snapshot.recoveryKitState != RecoveryKitPersistenceState::pending || !snapshot.accountId ||
        snapshot.accountId->empty() || !snapshot.accountAccessToken || snapshot.accountAccessToken->empty())
        return std::nullopt;
    return AccountRecoveryKit{*snapshot.accountId, *snapshot.accountAccessToken};
}

Task<void> AccountState::awaitRestoredCredentials()
{
    if (credentials_.restored())
        co_return;
    auto reading = credentials_.readStored();
    const PersistedCredentialBundle bundle = co_await reading;
    // Another waiter of the same restore applied it already; applying it again could undo what followed.
    if (credentials_.restored())
        co_return;
    // Read before anything is applied: a failed read leaves the restore undone, so the next call tries again.
    const auto refundAction = parts_.deletion.restoredRefundAction(bundle.accountDeletionJournal);
    credentials_.apply(bundle);
    parts_.deletion.showRefundAction(refundAction);
    pendingRecoveryKit = restoredRecoveryKit(bundle.snapshot);
}

// Refreshes of account-scoped data outside the start-up: entitlement and service status, the client release
// and the customer experience (after a refreshed catalogue too). Each takes the refresh binding before its
// first request and drops what arrives under other credentials.

Task<Entitlement> AccountState::loadEntitlement(std::string account, std::string device, std::string session)
{
    auto request = api_->fetchEntitlement(std::move(account), std::move(device), std::move(session));
    co_return co_await request;
}

Task<AccountServiceStatus> AccountState::loadServiceStatus(std::string account, std::optional<std::string> device,
                                                           std::optional<std::string> session,
                                                           std::optional<std::string> accessToken)
{
    // The API client chooses the credentials and escapes the account ID into its path segment.
    auto request =
        api_->fetchServiceStatus(std::move(account), std::move(device), std::move(session), std::move(accessToken));
    co_return co_await request;
}

Task<void> AccountState::refreshAccountState()
{
    auto session = credentials_.deviceSession();
    if (!session)
        co_return;
    auto binding = credentials_.refreshBinding();
    auto token = binding.accountAccessToken;

    std::optional<Entitlement> fetched;
    try {
        auto request = loadEntitlement(session->accountId, session->deviceId, session->sessionToken);
        fetched = co_await request;
    } catch (...) {
    }
    if (credentials_.refreshBinding() != binding)
        co_return;
    if (!fetched || fetched->accountId != session->accountId) {
        notices_.showMessage(std::string(AppCopy::current().entitlementRefreshIssue));
        co_return;
    }
    entitlement = fetched;

    std::optional<AccountServiceStatus> status;
    try {
        auto request = loadServiceStatus(session->accountId, session->deviceId, session->sessionToken, token);
        status = co_await request;
    } catch (...) {
    }
    if (credentials_.refreshBinding() != binding)
        co_return;
    if (status && status->accountId != session->accountId) {
        notices_.showMessage(std::string(AppCopy::current().entitlementRefreshIssue));
        co_return;
    }
    serviceStatus = status;

    auto dedicated = parts_.exits.refreshDedicatedIPStatus();
    co_await dedicated;
}

Task<void> AccountState::refreshServiceStatus()
{
    if (!credentials_.accountId.get())
        co_return;
    std::string account = *credentials_.accountId.get();
    auto binding = credentials_.refreshBinding();
    std::optional<AccountServiceStatus> status;
    try {
        auto request = loadServiceStatus(account, binding.deviceId, binding.sessionToken, binding.accountAccessToken);
        status = co_await request;
    } catch (...) {
    }
    if (credentials_.refreshBinding() != binding)
        co_return;
    if (status && status->accountId != account)
        co_return;
    serviceStatus = status;
}

Task<void> AccountState::catalogueRefreshed(AccountStateRefreshBinding binding)
{
    auto metadata = refreshClientMetadata(binding);
    co_await metadata;
    // The account works again: what the failed start-up said about its setup no longer holds.
    if (clientBootstrapMetadataResolved_ && credentials_.refreshBinding() == binding)
        notices_.clearSetupIssueTexts();
}

Task<void> AccountState::refreshClientExperience()
{
    AppLanguage language = appLanguage::current();
    std::optional<CustomerExperience> experience;
    try {
        auto request = api_->fetchClientExperience(contentLanguage(language), platform_);
        experience = co_await request;
    } catch (...) {
        co_return;
    }
    if (appLanguage::current() != language)
        co_return;
    clientExperience = experience;
    // The metadata counts as resolved only together with a fetched release; otherwise the catalogue refresh
    // would stop asking for the release.
    if (clientReleaseFetched_)
        clientBootstrapMetadataResolved_ = true;
}

Task<void> AccountState::refreshClientMetadata(AccountStateRefreshBinding binding)
{
    auto state = parts_.catalogue.state.get();
    if ((state != RegionCatalogState::available && state != RegionCatalogState::confirmedEmpty) ||
        clientBootstrapMetadataResolved_ || isClientBootstrapRecoveryInFlight_ ||
        credentials_.refreshBinding() != binding) {
        co_return;
    }
    isClientBootstrapRecoveryInFlight_ = true;
    std::optional<ClientRelease> release;
    try {
        auto request = api_->fetchClientRelease(platform_, currentClientVersion());
        release = co_await request;
    } catch (...) {
        isClientBootstrapRecoveryInFlight_ = false;
        co_return;
    }
    if (credentials_.refreshBinding() != binding) {
        isClientBootstrapRecoveryInFlight_ = false;
        co_return;
    }
    std::optional<CustomerExperience> experience;
    try {
        auto request = api_->fetchClientExperience(currentContentLanguage(), platform_);
        experience = co_await request;
    } catch (...) {
    }
    if (credentials_.refreshBinding() != binding) {
        isClientBootstrapRecoveryInFlight_ = false;
        co_return;
    }
    clientRelease = release;
    clientReleaseFetched_ = true;
    clientExperience = experience;
    clientBootstrapMetadataResolved_ = true;
    isClientBootstrapRecoveryInFlight_ = false;
}

// ---- A new, replacement or signed-in account ----

void AccountState::resetAccountScopedState()
{
    clientRelease = std::nullopt;
    clientReleaseFetched_ = false;
    clientExperience = std::nullopt;
    clientBootstrapMetadataResolved_ = false;
    parts_.catalogue.resetToDefault();
    parts_.exits.forgetAccount();
    parts_.diagnostics.forgetAccount();
    isAccountSetupDeferred = false;
}

Task<bool> AccountState::clearDeletedAccountCredentials(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return false;
    if (credentials_.switchJournal() || credentials_.tunnelResetRequired())
        co_return false;
    auto bundle = credentials_.next(PersistedCredentialSnapshot{});
    auto commit = credentials_.commit(bundle, credentials_.generation());
    if (!co_await commit)
        co_return false;
    credentials_.apply(bundle);
    entitlement = std::nullopt;
    serviceStatus = std::nullopt;
    parts_.exits.forgetAccount();
    pendingRecoveryKit = std::nullopt;
    parts_.accountSwitch.showContinuityMessage(std::nullopt);
    co_return true;
}

Task<std::string> AccountState::moveToReplacementAccount(PersistedAccountDeletionJournal journal,
                                                         CommercialOperationLease lease)
{
    if (credentials_.deletionJournal() != journal || journal.phase == Phase::remoteDeletionPending) {
        throw L(L::Case::accountChangedDuringOperation);
    }
    auto check = requireCurrentLease(coordinator_, lease);
    co_await check;

    const auto& current = credentials_.accountId.get();
    if (current == journal.deletedAccountId) {
        auto clear = clearDeletedAccountCredentials(lease);
        if (!co_await clear)
            throw L(L::Case::credentialStorageFailed);
        auto afterClear = requireCurrentLease(coordinator_, lease);
        co_await afterClear;
        resetAccountScopedState();
    } else if (!current) {
        entitlement = std::nullopt;
        serviceStatus = std::nullopt;
        pendingRecoveryKit = std::nullopt;
        resetAccountScopedState();
    } else if (journal.phase == Phase::replacementEstablished && journal.replacementAccountId != current) {
        throw L(L::Case::credentialBundleCorrupt);
    }

    if (!credentials_.accountId.get() && !credentials_.deviceFingerprint()) {
        auto renew = credentials_.renewDeviceFingerprint(lease);
        co_await renew;
        auto afterRenew = requireCurrentLease(coordinator_, lease);
        co_await afterRenew;
    }
    auto create = parts_.creation.establish(lease);
    co_await create;
    auto afterCreate = requireCurrentLease(coordinator_, lease);
    co_await afterCreate;

    const auto replacement = credentials_.accountId.get();
    if (!replacement || *replacement == journal.deletedAccountId || !credentials_.deviceSession()) {
        throw L(L::Case::credentialStorageFailed);
    }
    co_return *replacement;
}

Task<void> AccountState::refreshAccountScopedState(CommercialOperationLease lease)
{
    if (auto session = credentials_.deviceSession()) {
        try {
            auto fetch = api_->fetchEntitlement(session->accountId, session->deviceId, session->sessionToken);
            entitlement = co_await fetch;
        } catch (...) {
            entitlement = std::nullopt;
        }
        auto afterEntitlement = requireCurrentLease(coordinator_, lease);
        co_await afterEntitlement;
        try {
            auto fetch = api_->fetchServiceStatus(session->accountId, session->deviceId, session->sessionToken,
                                                  credentials_.accountAccessToken());
            serviceStatus = co_await fetch;
        } catch (...) {
            serviceStatus = std::nullopt;
        }
        auto afterStatus = requireCurrentLease(coordinator_, lease);
        co_await afterStatus;
        parts_.exits.forgetAccount();
        auto afterReset = requireCurrentLease(coordinator_, lease);
        co_await afterReset;
    }

    std::optional<std::vector<VPNRegion>> fetchedRegions;
    try {
        auto fetch = api_->fetchRegions(credentials_.accessContext(), platform_);
        fetchedRegions = co_await fetch;
    } catch (...) {
        fetchedRegions = std::nullopt;
    }
    auto afterRegions = requireCurrentLease(coordinator_, lease);
    co_await afterRegions;
    if (fetchedRegions) {
        parts_.catalogue.apply(*fetchedRegions);
    } else {
        parts_.catalogue.noteRequestFailed();
    }

    clientRelease = std::nullopt;
    clientReleaseFetched_ = false;
    clientBootstrapMetadataResolved_ = false;
    // The release is fetched again by the catalogue recovery, which the unresolved metadata flag asks for: a
    // release endpoint that is down must not keep the deletion from finishing.
    std::optional<ClientRelease> release;
    bool releaseFetched = false;
    try {
        auto fetch = api_->fetchClientRelease(platform_, currentClientVersion());
        release = co_await fetch;
        releaseFetched = true;
    } catch (...) {
    }
    auto afterRelease = requireCurrentLease(coordinator_, lease);
    co_await afterRelease;
    if (releaseFetched) {
        clientRelease = release;
        clientReleaseFetched_ = true;
        notices_.clearBootstrapError();
    }

    try {
        auto fetch = api_->fetchClientExperience(currentContentLanguage(), platform_);
        clientExperience = co_await fetch;
    } catch (...) {
        clientExperience = std::nullopt;
    }
    auto afterExperience = requireCurrentLease(coordinator_, lease);
    co_await afterExperience;
    clientBootstrapMetadataResolved_ = releaseFetched;
}

void AccountState::adoptSignedInAccount(const PersistedCredentialBundle& bundle, SignedInAccountState state)
{
    credentials_.apply(bundle);
    pendingRecoveryKit = std::nullopt;
    entitlement = std::move(state.entitlement);
    serviceStatus = std::move(state.serviceStatus);
    clientRelease = std::move(state.release);
    clientReleaseFetched_ = true;
    notices_.clearBootstrapError();
    if (state.regions) {
        parts_.catalogue.apply(*state.regions);
    } else {
        parts_.catalogue.resetToDefault();
        parts_.catalogue.noteRequestFailed();
    }
    clientExperience = std::move(state.experience);
    clientBootstrapMetadataResolved_ = true;
}

// ---- Recovery kit: only the stored kit's state changes in the credential bundle ----

Task<bool> AccountState::confirmRecoveryKitSaved()
{
    if (!pendingRecoveryKit.get())
        co_return true;
    auto& accountSwitch = parts_.accountSwitch;
    // A failure text of an earlier attempt must not stay beside the new attempt's outcome.
    accountSwitch.showContinuityMessage(std::nullopt);
    auto refuse = [&accountSwitch] {
        accountSwitch.showContinuityMessage(std::string(AppCopy::current().recoverySaveFailed));
        return false;
    };
    if (credentials_.switchJournal() || credentials_.deletionJournal() || accountSwitch.isAccountRestoreInFlight.get())
        co_return refuse();
    auto begin =
        beginLease(coordinator_, CommercialOperationKind::accountMaintenance, credentials_.commercialBinding());
    const std::optional<CommercialOperationLease> lease = co_await begin;
    if (!lease)
        co_return refuse();

    PersistedCredentialSnapshot snapshot = credentials_.snapshot();
    snapshot.recoveryKitState = RecoveryKitPersistenceState::confirmed;
    const auto binding = credentials_.commercialBinding();
    co_await MainThreadYield{};
    if (!coordinator_.isCurrent(*lease, binding)) {
        coordinator_.finish(*lease);
        co_return refuse();
    }
    PersistedCredentialBundle bundle;
    bundle.version = 1;
    const std::uint64_t generation = credentials_.generation();
    bundle.generation = generation + 1;
    bundle.snapshot = snapshot;
    bundle.accountSwitchJournal = credentials_.switchJournal();
    bundle.accountDeletionJournal = credentials_.deletionJournal();
    auto commit = credentials_.commit(bundle, generation);
    const bool committed = co_await commit;
    if (committed) {
        credentials_.applySnapshot(snapshot);
        pendingRecoveryKit = std::nullopt;
        accountSwitch.showContinuityMessage(std::nullopt);
    }
    auto finish = finishLease(coordinator_, *lease);
    co_await finish;
    if (!committed)
        co_return refuse();
    co_return true;
}

} // namespace korvel
