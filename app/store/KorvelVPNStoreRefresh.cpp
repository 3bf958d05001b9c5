// Refreshes of account-scoped data outside the start-up: entitlement and service status, the client release
// and the customer experience (after a refreshed catalogue too). Each takes the refresh binding before its
// first request and drops what arrives under other credentials.
#include "app/copy/AppLanguage.h"
#include "app/store/KorvelVPNStore.h"
#include "shared/credentials/CommercialOperationCoordinator.h"

#include "app/copy/AppCopy.h"
#include "app/store/ClientVersion.h"
#include "shared/api/APIClient.h"

namespace korvel {

// The task is held in a named local, so it lives in the coroutine's frame for the whole wait; the
// other requests here follow the same pattern.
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
    // Without a device session nothing is requested and what is shown stays as it was.
    auto session = deviceSessionContext();
    if (!session)
        co_return;
    // This copy is the yardstick for both answers. It has to be taken before the first suspension,
    // because the credentials may change during a wait.
    auto binding = accountStateRefreshBinding();
    auto token = binding.accountAccessToken;

    std::optional<Entitlement> fetched;
    // A failure only leaves `fetched` empty, so the binding is compared before the failure is
    // judged: one that arrives after the credentials changed shows no message.
    try {
        auto request = loadEntitlement(session->accountId, session->deviceId, session->sessionToken);
        fetched = co_await request;
    } catch (...) {
    }
    if (accountStateRefreshBinding() != binding)
        co_return;
    // An answer naming another account counts as a failed one: the entitlement held so far stays,
    // and neither the service status nor the dedicated IP is asked for.
    if (!fetched || fetched->accountId != session->accountId) {
        message = std::string(AppCopy::current().entitlementRefreshIssue);
        co_return;
    }
    // Published before the second request, so a failing service status does not cost the new
    // entitlement.
    entitlement = fetched;

    std::optional<AccountServiceStatus> status;
    try {
        auto request = loadServiceStatus(session->accountId, session->deviceId, session->sessionToken, token);
        status = co_await request;
    } catch (...) {
    }
    // The second wait gave the credentials another chance to change, so the earlier comparison no
    // longer proves anything.
    if (accountStateRefreshBinding() != binding)
        co_return;
    // Only an answer for another account stops here. A failed request has no status, passes this
    // test and empties `serviceStatus` below, after which the dedicated IP is still refreshed.
    if (status && status->accountId != session->accountId) {
        message = std::string(AppCopy::current().entitlementRefreshIssue);
        co_return;
    }
    serviceStatus = status;

    auto dedicated = exits_.refreshDedicatedIPStatus();
    co_await dedicated;
}

// Needs only an account ID; the device, session and access token go along as the binding holds
// them. Unlike the full refresh it shows no message, whatever the outcome.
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
        clearSetupIssueTexts();
}

Task<void> KorvelVPNStore::refreshClientExperience()
{
    // No credentials go into this request, so the language is what must still match: an answer
    // asked for in English is dropped if the interface turned Japanese meanwhile.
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
    // Asks only for a settled catalogue, unresolved metadata, no other run under way and unchanged
    // credentials. While the catalogue is still loading, for example, the call ends without a
    // request.
    if ((state != RegionCatalogState::available && state != RegionCatalogState::confirmedEmpty) ||
        clientBootstrapMetadataResolved_ || isClientBootstrapRecoveryInFlight_ ||
        accountStateRefreshBinding() != binding) {
        co_return;
    }
    // Set before the first suspension, so an overlapping call stops at the test above. Every exit
    // from here on has to clear it, or later calls would all be turned away.
    isClientBootstrapRecoveryInFlight_ = true;
    std::optional<ClientRelease> release;
    // The release is the required half: when it fails, the metadata stays unresolved and a later
    // catalogue refresh can ask again.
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
    // Both results are published only after the last comparison, so a change of credentials during
    // the second request drops the release too. A failed experience does not hold this back; it is
    // stored as empty.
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
