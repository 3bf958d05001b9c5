/*
 * Keeps the list of regions, the selected one and the state of the catalogue, and fetches the list
 * for the account in force. A refresh compares the credentials after its request, applies the
 * answer and then waits for the follow-up; a plain load leaves applying to its caller. Built-in
 * regions stand in whenever there is no fetched list, so the state and not the list tells whether
 * the service offered anything.
 */
#include "app/store/RegionCatalogue.h"

#include "shared/api/RegionCatalogAPI.h"
#include "shared/credentials/AccountCommit.h"
#include "shared/models/ServicePlatform.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace korvel {

RegionCatalogue::RegionCatalogue(ObservableObject& publisher, const AccountCredentials& credentials,
                                 const AccountValues& account, FollowUps followUps, const EgressRegionRule& egress,
                                 std::shared_ptr<RegionCatalogAPI> api)
    : regions(&publisher, "regions", fallbackRegions()),
      selectedRegion(&publisher, "selectedRegion", fallbackRegions().front()),
      state(&publisher, "regionCatalogState", RegionCatalogState::unknown),
      isRefreshing(&publisher, "isRegionCatalogRefreshing", false), credentials_(credentials), account_(account),
      followUps_(std::move(followUps)), egress_(egress), api_(std::move(api))
{
}

Task<bool> RegionCatalogue::refresh()
{
    // A second call does not wait for the running one; it answers from the regions held now.
    if (isRefreshing.get())
        co_return hasConnectableRegion();
    auto session = credentials_.deviceSession();
    if (!session)
        co_return hasConnectableRegion();
    auto binding = credentials_.refreshBinding();
    AccountAccessContext context{session->accountId, session->deviceId, session->sessionToken,
                                 binding.accountAccessToken};
    isRefreshing = true;
    state = RegionCatalogState::loading;

    std::optional<std::vector<VPNRegion>> fetched;
    try {
        auto request = api_->fetchRegions(context, std::string(servicePlatform));
        fetched = co_await request;
    } catch (...) {
    }
    if (!fetched) {
        // A failure under replaced credentials says nothing about the new account's catalogue, so
        // it is not noted.
        if (credentials_.refreshBinding() == binding)
            noteRequestFailed();
        isRefreshing = false;
        co_return false;
    }
    if (credentials_.refreshBinding() != binding) {
        isRefreshing = false;
        co_return false;
    }
    // Applied before the follow-up, which therefore finds the new list and a resolved state.
    // `isRefreshing` stays set until the follow-up is done.
    apply(*fetched);
    auto followUp = followUps_.refreshed(binding);
    co_await followUp;
    bool usable = hasConnectableRegion();
    isRefreshing = false;
    co_return usable;
}

void RegionCatalogue::select(const VPNRegion& region)
{
    // A region the egress rule refuses is ignored silently, and the earlier selection stays.
    if (!egress_.allows(region.id))
        return;
    selectedRegion = region;
}

bool RegionCatalogue::needsRecovery() const
{
    if (isRefreshing.get() || !account_.mayRecoverCatalogueAlone())
        return false;
    auto current = state.get();
    if (current.offersRetry())
        return true;
    // A good catalogue still counts as in need while the client metadata is unresolved, since a
    // refresh is what asks for it again.
    return current == RegionCatalogState::available && !account_.clientBootstrapMetadataResolved();
}

bool RegionCatalogue::shouldRefresh() const
{
    if (!account_.mayRefreshCatalogue())
        return false;
    if (state.get().needsRefresh())
        return true;
    return !account_.clientBootstrapMetadataResolved();
}

// Only fetches: on success the state stays at loading until the caller applies the list. On
// failure the state is updated first, and the original exception then goes on to the caller.
Task<std::vector<VPNRegion>> RegionCatalogue::load(std::optional<AccountAccessContext> context)
{
    state = RegionCatalogState::loading;
    std::vector<VPNRegion> fetched;
    std::exception_ptr failure;
    try {
        auto request = api_->fetchRegions(std::move(context), std::string(servicePlatform));
        fetched = co_await request;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        noteRequestFailed();
        std::rethrow_exception(failure);
    }
    co_return fetched;
}

void RegionCatalogue::apply(const std::vector<VPNRegion>& fetched)
{
    // The placeholder a start-up showed is no choice of the person's: the region kept from before it is. A
    // choice made since wins.
    const bool untouched = selectedRegion.get() == fallbackRegions().front();
    // With the placeholder selected and region A kept, A is looked for; with nothing kept, the
    // placeholder's own code is. Once the person has picked B, B is looked for and A is ignored.
    apply(fetched, untouched ? regionToKeep_.value_or(selectedRegion.get().id) : selectedRegion.get().id);
}

void RegionCatalogue::apply(const std::vector<VPNRegion>& fetched, VPNRegionCode matching)
{
    // An empty answer shows the built-in regions, yet the state below is resolved from `fetched`.
    // It therefore reports no connectable region even if a built-in one accepts connections.
    const auto& effective = fetched.empty() ? fallbackRegions() : fetched;
    regions = effective;
    selectedRegion = preferredRegion(effective, matching);
    state = RegionCatalogState::resolved(hasConnectableRegion(fetched));
    followUps_.replaced();
}

void RegionCatalogue::noteRequestFailed()
{
    // The regions and the selection are left alone, so an earlier list stays usable after a failed
    // request.
    state = RegionCatalogState::requestFailed(hasConnectableRegion());
}

void RegionCatalogue::resetToDefault()
{
    // The region kept for later is not touched, which lets the variant below store it first and
    // then call this.
    regions = fallbackRegions();
    selectedRegion = fallbackRegions().front();
    state = RegionCatalogState::unknown;
}

void RegionCatalogue::resetToDefaultKeepingChoice()
{
    // A second start-up after a rejected session begins from the placeholder: the choice kept by the first stays.
    if (selectedRegion.get() != fallbackRegions().front())
        regionToKeep_ = selectedRegion.get().id;
    resetToDefault();
}

// Searches only the regions published now; if the code is not among them, the selection stays and
// the result is false.
bool RegionCatalogue::selectListedRegion(VPNRegionCode code)
{
    for (const auto& region : regions.get()) {
        if (region.id == code) {
            selectedRegion = region;
            return true;
        }
    }
    return false;
}

const std::vector<VPNRegion>& RegionCatalogue::fallbackRegions()
{
    return availableRegions();
}

// Looks for the wanted code first, but only if that region accepts new connections. If A is wanted
// and full while B and C accept, the preference order decides between B and C. With none usable
// the first built-in region is returned, even if the list does not contain it.
VPNRegion RegionCatalogue::preferredRegion(const std::vector<VPNRegion>& list, VPNRegionCode matching)
{
    for (const auto& region : list) {
        if (region.id == matching && region.acceptsNewConnections())
            return region;
    }
    std::vector<VPNRegion> usable;
    std::copy_if(list.begin(), list.end(), std::back_inserter(usable),
                 [](const VPNRegion& r) { return r.acceptsNewConnections(); });
    std::stable_sort(usable.begin(), usable.end(),
                     [](const VPNRegion& a, const VPNRegion& b) { return regionPreferenceOrder(a, b); });
    if (!usable.empty())
        return usable.front();
    return fallbackRegions().front();
}

bool RegionCatalogue::hasConnectableRegion(const std::vector<VPNRegion>& list)
{
    return std::any_of(list.begin(), list.end(), [](const VPNRegion& r) { return r.acceptsNewConnections(); });
}

} // namespace korvel
