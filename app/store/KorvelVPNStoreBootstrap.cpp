// The start-up: restore the credentials, stop on an unfinished account switch or deletion, establish the
// account under the bootstrap lease and load its state; every failure ends in a deferral or the setup text,
// and every run ends with isLoading false.
#include "app/copy/AppLanguage.h"
#include "app/store/KorvelVPNStore.h"
#include "shared/credentials/CommercialOperationCoordinator.h"
#include "shared/credentials/PreferenceList.h"

#include "app/copy/AppCopy.h"
#include "app/store/ClientVersion.h"
#include "platform/http/HTTP.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/CredentialRestore.h"
#include "shared/credentials/LocalAccountStateError.h"
#include "shared/credentials/StoredDeviceSessionAuthenticationFailure.h"

namespace korvel {

using L = LocalAccountStateError;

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
    message = std::nullopt;
    bootstrapErrorMessage = std::nullopt;
    isAccountSetupDeferred = !accountId.get().has_value();
}

namespace {

using CopyText = std::string_view AppCopy::*;

// Which text says what stopped the start-up: the stored credentials' own state where that is the cause.
CopyText setupIssueTextOf(const std::exception_ptr& error, bool bundleSetAside)
{
    if (!error)
        return &AppCopy::setupIssue;
    try {
        std::rethrow_exception(error);
    } catch (const L& failure) {
        switch (failure.kind()) {
        case L::Case::credentialBundleCorrupt:
            return bundleSetAside ? &AppCopy::credentialSetAsideNotice : &AppCopy::setupIssue;
        case L::Case::credentialBundleOfNewerVersion:
            return &AppCopy::credentialNewerVersionNotice;
        case L::Case::credentialItemOfAnotherUser:
            return &AppCopy::credentialOtherUserNotice;
        default:
            break;
        }
    } catch (...) {
    }
    return &AppCopy::setupIssue;
}

} // namespace

void KorvelVPNStore::publishSetupIssue(const std::exception_ptr& error)
{
    const bool setAside = defaults_->boolValue(preferences::credentialBundleSetAside.key);
    std::string text(AppCopy::current().*setupIssueTextOf(error, setAside));
    message = text;
    bootstrapErrorMessage = text;
}

void KorvelVPNStore::clearSetupIssueTexts()
{
    // In any language: the text may have been published before the language changed.
    const auto isSetupIssue = [](const std::optional<std::string>& text) {
        if (!text)
            return false;
        for (AppLanguage language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::japanese}) {
            const AppCopy& copy = AppCopy::forLanguage(language);
            for (CopyText member : {&AppCopy::setupIssue, &AppCopy::credentialSetAsideNotice,
                                    &AppCopy::credentialNewerVersionNotice, &AppCopy::credentialOtherUserNotice})
                if (*text == copy.*member)
                    return true;
        }
        return false;
    };
    if (isSetupIssue(message.get()))
        message = std::nullopt;
    if (isSetupIssue(bootstrapErrorMessage.get()))
        bootstrapErrorMessage = std::nullopt;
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
    publishSetupIssue();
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
    message = std::nullopt;
    bootstrapErrorMessage = std::nullopt;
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
        if (accountDeletionJournal_)
            throw L(L::Case::accountDeletionCleanupRequired);
        if (accountSwitchJournal_ || accountSwitchTunnelResetRequired_) {
            throw L(L::Case::accountSwitchResolutionRequired);
        }
        auto begin = beginLease(CommercialOperationKind::accountBootstrap);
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
        auto finish = finishLease(*lease);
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
        publishSetupIssue();
        isLoading = false;
        co_return;
    }
    if (isDeferrableBootstrapError(error)) {
        handleDeferrableFailure();
    } else {
        publishSetupIssue(error);
    }
    auto complete = completeBootstrap(lease);
    co_await complete;
}

Task<void> KorvelVPNStore::recoverStoredDeviceSession(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(lease);
    if (!co_await current) {
        // Superseded: the lease is another operation's business now, so it is not given back.
        publishSetupIssue();
        isLoading = false;
        co_return;
    }
    auto discard = discardStoredDeviceSession(lease);
    if (!co_await discard) {
        publishSetupIssue();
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
            publishSetupIssue();
        }
    }
    auto complete = completeBootstrap(lease);
    co_await complete;
}

Task<bool> KorvelVPNStore::discardStoredDeviceSession(CommercialOperationLease lease)
{
    auto current = isLeaseCurrent(lease);
    if (!co_await current)
        co_return false;
    if (accountSwitchJournal_ || accountSwitchTunnelResetRequired_)
        co_return false;
    for (const auto* value : {&accountId.get(), &appStoreAccountToken.get(), &accountAccessToken.get(), &deviceId.get(),
                              &sessionToken.get()}) {
        if (!*value || (*value)->empty())
            co_return false;
    }
    if (!UUID::fromString(*appStoreAccountToken.get()))
        co_return false;
    auto snapshot = currentCredentialSnapshot();
    snapshot.deviceId = std::nullopt;
    snapshot.sessionToken = std::nullopt;
    if (snapshot.deviceFingerprint && snapshot.deviceFingerprint->empty())
        snapshot.deviceFingerprint = std::nullopt;
    snapshot.tunnelResetRequired = false;
    auto bundle = nextCredentialBundle(snapshot);
    auto commit = commitCredentialBundle(bundle, credentialGeneration_);
    if (!co_await commit)
        co_return false;
    applyPersistedCredentialBundle(bundle);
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
        auto check = requireCurrentLease(lease);
        co_await check;
        entitlement = fetched;

        auto token = accountAccessToken.get();
        std::optional<AccountServiceStatus> status;
        try {
            auto request = loadServiceStatus(session->accountId, session->deviceId, session->sessionToken, token);
            status = co_await request;
        } catch (...) {
        }
        auto statusCheck = requireCurrentLease(lease);
        co_await statusCheck;
        if (status && status->accountId != session->accountId)
            status = std::nullopt;
        serviceStatus = status;

        auto dedicated = exits_.refreshDedicatedIPStatus(lease);
        co_await dedicated;
        auto privateIP = exits_.refreshPrivateIPStatus();
        co_await privateIP;
        auto afterRefresh = requireCurrentLease(lease);
        co_await afterRefresh;
    }

    auto regionRequest = catalogue_.load(accountAccessContext());
    std::vector<VPNRegion> fetchedRegions = co_await regionRequest;
    auto afterRegions = requireCurrentLease(lease);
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

} // namespace korvel
