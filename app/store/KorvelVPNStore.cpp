#include "app/store/KorvelVPNStore.h"
#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/store/ClientVersion.h"
#include "app/store/CommercialLeases.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/http/HTTP.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/PreferenceList.h"
#include "shared/credentials/StoredDeviceSessionAuthenticationFailure.h"

#include <cstdlib>
#include <cstring>

namespace korvel {

using L = LocalAccountStateError;

namespace {

bool isPresent(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

SupportRequestIdempotencyJournalStorage supportJournals(std::shared_ptr<const KorvelCredentialStore> store)
{
    return SupportRequestIdempotencyJournalStorage{
        [store](const std::string& key) { return store->readString(key); },
        [store](const std::string& value, const std::string& key) { store->writeString(value, key); },
        [store](const std::string& key) { store->deleteItem(key); },
    };
}

} // namespace

KorvelVPNStore::KorvelVPNStore(std::shared_ptr<APIClient> api, std::shared_ptr<platform::UserDefaults> defaults,
                               std::shared_ptr<const KorvelCredentialStore> credentialStore,
                               std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentialLifecycle)
    : coordinator_(CommercialOperationCoordinator::shared()), notices_(*this, defaults),
      credentials_(*this, coordinator_, defaults, credentialStore),
      support_(*this, credentials_, *this, notices_, api, supportJournals(credentialStore)),
      diagnostics_(*this, credentials_, *this, api),
      exits_(*this, credentials_, coordinator_, catalogue_, api, defaults,
             dedicatedIPCredentialLifecycle ? std::move(dedicatedIPCredentialLifecycle)
                                            : std::make_shared<DedicatedIPCredentialLifecycle>(api)),
      catalogue_(*this, credentials_, *this, exits_.regionRule(), api),
      accountSwitch_(*this, credentials_, support_, *this, coordinator_, notices_, api, platformName, deviceName),
      deletion_(*this, credentials_, support_, exits_, accountSwitch_, *this, notices_, api,
                AccountDeletionRefundActionStorage::credentialStore(*credentialStore)),
      creation_(credentials_, accountSwitch_, *this, coordinator_, api, platformName, deviceName), api_(std::move(api)),
      defaults_(std::move(defaults)), credentialStore_(std::move(credentialStore))
{
    credentials_.setApplication(CredentialApplication{
        .accountChanging =
            [this](bool restoredBefore) {
                // At the first application after launch the stored egress choice is still the restored account's.
                if (restoredBefore)
                    exits_.forgetStoredChoice();
                support_.forgetAccount();
                exits_.forgetAccount();
                // Another account's region preference is not this one's.
                if (restoredBefore)
                    catalogue_.forgetKeptChoice();
            },
        .accountApplied =
            [this](const std::optional<std::string>& account) {
                if (account)
                    exits_.restoreStoredChoice(*account);
            },
        .generationChanging = [this] { exits_.dropPrivateIPRefresh(); },
        .bundleApplied = [this](bool journalPresent) { deletion_.credentialsApplied(journalPresent); },
    });
    hasAcceptedDataUseDisclosure =
        isDataUseDisclosureForced() ? false : defaults_->boolValue(preferences::dataUseDisclosureAccepted.key);
}

KorvelVPNStore::~KorvelVPNStore() = default;

bool KorvelVPNStore::isAccountChanging() const
{
    if (credentials_.deletionJournal())
        return true;
    const AccountDeletionState deletion = accountDeletionState.get();
    if (deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning)
        return true;
    if (isAccountRestoreInFlight.get())
        return true;
    if (credentials_.switchJournal())
        return true;
    return credentials_.tunnelResetRequired();
}

DiagnosticsSnapshot KorvelVPNStore::diagnosticsSnapshot() const
{
    return DiagnosticsSnapshot{accountId.get(),
                               deviceId.get(),
                               selectedRegion.get(),
                               entitlement.get(),
                               "",
                               currentClientVersion().value_or("unknown"),
                               std::nullopt};
}

bool KorvelVPNStore::isDataUseDisclosureForced()
{
    const char* value = std::getenv(forceDataUseDisclosureVariable);
    return value && std::strcmp(value, "1") == 0;
}

// ---- Computed state ----

bool KorvelVPNStore::isConnectionActionBlocked() const
{
    if (isLoading.get() || isAccountRestoreInFlight.get())
        return true;
    auto deletion = accountDeletionState.get();
    if (deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning)
        return true;
    if (requiresAccountSwitchResolution() || hasPendingAccountDeletion())
        return true;
    if (!isPresent(accountId.get()) || !isPresent(deviceId.get()) || !isPresent(credentials_.sessionToken()))
        return true;
    if (!catalogue_.hasConnectableRegion())
        return true;
    const auto& release = clientRelease.get();
    if (release && release->updateRequired)
        return true;
    if (release && !release->runtimeConnectionReady())
        return true;
    return false;
}

bool KorvelVPNStore::mayRecoverCatalogueAlone() const
{
    auto deletion = accountDeletionState.get();
    if (isLoading.get() || isAccountSetupDeferred.get() || isAccountRestoreInFlight.get() ||
        deletion == AccountDeletionState::deleting || deletion == AccountDeletionState::cleaning ||
        requiresAccountSwitchResolution() || hasPendingAccountDeletion()) {
        return false;
    }
    if (!isPresent(accountId.get()) || !isPresent(deviceId.get()) || !isPresent(credentials_.sessionToken()))
        return false;
    return !(clientRelease.get() && clientRelease.get()->updateRequired);
}

bool KorvelVPNStore::mayRefreshCatalogue() const
{
    if (isLoading.get() || isAccountSetupDeferred.get())
        return false;
    return isPresent(accountId.get()) && isPresent(deviceId.get()) && isPresent(credentials_.sessionToken());
}

bool KorvelVPNStore::requiresAccountSwitchResolution() const
{
    return credentials_.requiresSwitchResolution();
}

bool KorvelVPNStore::hasPendingAccountDeletion() const
{
    return credentials_.deletionJournal().has_value();
}

std::optional<std::string> KorvelVPNStore::clientVersion() const
{
    return currentClientVersion();
}

bool KorvelVPNStore::hasDeviceSession() const
{
    return deviceId.get() && credentials_.sessionToken();
}

void KorvelVPNStore::applyEntitlement(const Entitlement& value)
{
    if (!accountId.get() || *accountId.get() != value.accountId)
        return;
    entitlement = value;
}

// ---- Disclosures ----

void KorvelVPNStore::acceptDataUseDisclosure()
{
    hasAcceptedDataUseDisclosure = true;
    defaults_->set(preferences::dataUseDisclosureAccepted.key, true);
    notices_.showMessage(std::string(AppCopy::current().dataUseAccepted));
}

bool KorvelVPNStore::requireDataUseDisclosure()
{
    if (hasAcceptedDataUseDisclosure.get())
        return true;
    notices_.showMessage(std::string(AppCopy::current().dataUseNeedsAcceptance));
    return false;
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

bool KorvelVPNStore::isDeferrableBootstrapError(const std::exception_ptr& error)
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

void KorvelVPNStore::deferAccountSetup()
{
    notices_.clearMessage();
    notices_.clearBootstrapError();
    isAccountSetupDeferred = !accountId.get().has_value();
}

// A failure of the service or the network. Without an account the setup is deferred (the interface offers the
// retry of account setup for it); with one, deferring would clear every message and leave the user with nothing
// to act on, so the setup text and its retry action are shown instead.
void KorvelVPNStore::handleDeferrableFailure()
{
    if (!accountId.get()) {
        deferAccountSetup();
        return;
    }
    isAccountSetupDeferred = false;
    notices_.showSetupIssue();
}

Task<void> KorvelVPNStore::bootstrap()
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

Task<void> KorvelVPNStore::retryAccountSetup()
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

Task<void> KorvelVPNStore::runBootstrap()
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
            if (!accountId.get() && !accountSetupRetryRequested_)
                throw L(L::Case::credentialBundleCorrupt);
            defaults_->removeObject(preferences::credentialBundleSetAside.key);
        }
        if (credentials_.deletionJournal())
            throw L(L::Case::accountDeletionCleanupRequired);
        if (credentials_.switchJournal() || credentials_.tunnelResetRequired()) {
            throw L(L::Case::accountSwitchResolutionRequired);
        }
        auto begin = beginLease(coordinator_, CommercialOperationKind::accountBootstrap, currentCommercialBinding());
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

Task<void> KorvelVPNStore::completeBootstrap(std::optional<CommercialOperationLease> lease)
{
    if (lease) {
        auto finish = finishLease(coordinator_, *lease);
        co_await finish;
    }
    isLoading = false;
}

Task<void> KorvelVPNStore::runBootstrapFailure(std::exception_ptr error, std::optional<CommercialOperationLease> lease)
{
    if (isStoredSessionRejection(error) && deviceSessionContext()) {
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

Task<void> KorvelVPNStore::recoverStoredDeviceSession(CommercialOperationLease lease)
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

Task<bool> KorvelVPNStore::discardStoredDeviceSession(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(coordinator_, lease);
    if (!co_await current)
        co_return false;
    if (credentials_.switchJournal() || credentials_.tunnelResetRequired())
        co_return false;
    for (const auto* value : {&accountId.get(), &credentials_.appStoreAccountToken(),
                              &credentials_.accountAccessToken(), &deviceId.get(), &credentials_.sessionToken()}) {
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
    exits_.forgetAccount();
    co_return true;
}

Task<void> KorvelVPNStore::bootstrapAccountState(CommercialOperationLease lease)
{
    // The user's region survives the placeholder list published while the run loads the catalogue.
    catalogue_.resetToDefaultKeepingChoice();

    std::exception_ptr setupFailure;
    try {
        auto setup = creation_.establish(lease);
        co_await setup;
    } catch (...) {
        setupFailure = std::current_exception();
    }
    if (setupFailure) {
        if (!isRateLimitedError(setupFailure))
            std::rethrow_exception(setupFailure);
        isAccountSetupDeferred = true;
    }

    if (auto session = deviceSessionContext()) {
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

        auto dedicated = exits_.refreshDedicatedIPStatus(lease);
        co_await dedicated;
        auto privateIP = exits_.refreshPrivateIPStatus();
        co_await privateIP;
        auto afterRefresh = requireCurrentLease(coordinator_, lease);
        co_await afterRefresh;
    }

    auto regionRequest = catalogue_.load(accountAccessContext());
    std::vector<VPNRegion> fetchedRegions = co_await regionRequest;
    auto afterRegions = requireCurrentLease(coordinator_, lease);
    co_await afterRegions;
    catalogue_.apply(fetchedRegions);

    AppLanguage language = appLanguage::current();
    auto version = currentClientVersion();
    auto releaseRequest = api_->fetchClientRelease(platformName, version);
    std::optional<ClientRelease> release = co_await releaseRequest;
    clientRelease = release;
    clientReleaseFetched_ = true;

    std::optional<CustomerExperience> experience;
    try {
        auto request = api_->fetchClientExperience(contentLocale(language), platformName);
        experience = co_await request;
    } catch (...) {
    }
    clientExperience = experience;
    clientBootstrapMetadataResolved_ = true;
}

// Refreshes of account-scoped data outside the start-up: entitlement and service status, the client release
// and the customer experience (after a refreshed catalogue too). Each takes the refresh binding before its
// first request and drops what arrives under other credentials.

Task<Entitlement> KorvelVPNStore::loadEntitlement(std::string account, std::string device, std::string session)
{
    auto request = api_->fetchEntitlement(std::move(account), std::move(device), std::move(session));
    co_return co_await request;
}

Task<AccountServiceStatus> KorvelVPNStore::loadServiceStatus(std::string account, std::optional<std::string> device,
                                                             std::optional<std::string> session,
                                                             std::optional<std::string> accessToken)
{
    // The API client chooses the credentials and escapes the account ID into its path segment.
    auto request =
        api_->fetchServiceStatus(std::move(account), std::move(device), std::move(session), std::move(accessToken));
    co_return co_await request;
}

Task<void> KorvelVPNStore::refreshAccountState()
{
    auto session = deviceSessionContext();
    if (!session)
        co_return;
    auto binding = accountStateRefreshBinding();
    auto token = binding.accountAccessToken;

    std::optional<Entitlement> fetched;
    try {
        auto request = loadEntitlement(session->accountId, session->deviceId, session->sessionToken);
        fetched = co_await request;
    } catch (...) {
    }
    if (accountStateRefreshBinding() != binding)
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
    if (accountStateRefreshBinding() != binding)
        co_return;
    if (status && status->accountId != session->accountId) {
        notices_.showMessage(std::string(AppCopy::current().entitlementRefreshIssue));
        co_return;
    }
    serviceStatus = status;

    auto dedicated = exits_.refreshDedicatedIPStatus();
    co_await dedicated;
}

Task<void> KorvelVPNStore::refreshServiceStatus()
{
    if (!accountId.get())
        co_return;
    std::string account = *accountId.get();
    auto binding = accountStateRefreshBinding();
    std::optional<AccountServiceStatus> status;
    try {
        auto request = loadServiceStatus(account, binding.deviceId, binding.sessionToken, binding.accountAccessToken);
        status = co_await request;
    } catch (...) {
    }
    if (accountStateRefreshBinding() != binding)
        co_return;
    if (status && status->accountId != account)
        co_return;
    serviceStatus = status;
}

Task<void> KorvelVPNStore::catalogueRefreshed(AccountStateRefreshBinding binding)
{
    auto metadata = refreshClientMetadata(binding);
    co_await metadata;
    // The account works again: what the failed start-up said about its setup no longer holds.
    if (clientBootstrapMetadataResolved_ && accountStateRefreshBinding() == binding)
        notices_.clearSetupIssueTexts();
}

Task<void> KorvelVPNStore::refreshClientExperience()
{
    AppLanguage language = appLanguage::current();
    std::optional<CustomerExperience> experience;
    try {
        auto request = api_->fetchClientExperience(contentLocale(language), platformName);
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

Task<void> KorvelVPNStore::refreshClientMetadata(AccountStateRefreshBinding binding)
{
    auto state = regionCatalogState.get();
    if ((state != RegionCatalogState::available && state != RegionCatalogState::confirmedEmpty) ||
        clientBootstrapMetadataResolved_ || isClientBootstrapRecoveryInFlight_ ||
        accountStateRefreshBinding() != binding) {
        co_return;
    }
    isClientBootstrapRecoveryInFlight_ = true;
    std::optional<ClientRelease> release;
    try {
        auto request = api_->fetchClientRelease(platformName, currentClientVersion());
        release = co_await request;
    } catch (...) {
        isClientBootstrapRecoveryInFlight_ = false;
        co_return;
    }
    if (accountStateRefreshBinding() != binding) {
        isClientBootstrapRecoveryInFlight_ = false;
        co_return;
    }
    std::optional<CustomerExperience> experience;
    try {
        auto request = api_->fetchClientExperience(contentLocale(appLanguage::current()), platformName);
        experience = co_await request;
    } catch (...) {
    }
    if (accountStateRefreshBinding() != binding) {
        isClientBootstrapRecoveryInFlight_ = false;
        co_return;
    }
    clientRelease = release;
    clientReleaseFetched_ = true;
    clientExperience = experience;
    clientBootstrapMetadataResolved_ = true;
    isClientBootstrapRecoveryInFlight_ = false;
}

void KorvelVPNStore::catalogueReplaced()
{
    exits_.catalogueChanged();
}

} // namespace korvel
