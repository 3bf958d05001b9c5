/*
 * Feeds the locations screen from the store, the VPN controller and the stored region lists. A
 * change in any of these sources is passed on as changed(), and snapshot() then gathers their
 * current values into one plain struct. Commands go the other way, to the store's catalogue, the
 * controller or the preferences. The store and controller are held weakly, so each use checks them
 * first and falls back to a default, a failed result or no action.
 */
#include "app/views/locations/StoreLocationsBackend.h"

#include "app/store/KorvelVPNStore.h"
#include "app/views/locations/ExitAddressPanels.h"
#include "app/views/locations/RecentAndFavoriteRegions.h"
#include "app/vpn/VPNController.h"
#include "platform/defaults/UserDefaults.h"

namespace korvel {

StoreLocationsBackend::StoreLocationsBackend(KorvelVPNStore& store, VPNController& vpn) : store_(&store), vpn_(&vpn)
{
    // Signal to signal: the screen gets one changed() whichever object moved and has to take a new
    // snapshot to learn what differs.
    connect(&store, &ObservableObject::didChange, this, &LocationsBackend::changed);
    connect(&vpn, &ObservableObject::didChange, this, &LocationsBackend::changed);
    // The lists are the preferences' (the shell records recent regions there).
    auto& defaults = platform::UserDefaults::standard();
    for (const char* key : {preferences::recentConnectedRegions.key, preferences::favoriteRegions.key})
        defaults.observe(key, this, [this] { emit changed(); });
}

LocationsScreenInputs StoreLocationsBackend::snapshot() const
{
    LocationsScreenInputs in;
    // Without a store or a controller its fields keep the defaults of LocationsScreenInputs; the
    // two region lists are filled in either case.
    if (store_) {
        const KorvelVPNStore& store = *store_;
        in.regions = store.regions();
        in.regionCatalogState = store.regionCatalogState();
        in.isLoading = store.isLoading();
        in.selectedRegion = store.selectedRegion();
        in.selectedEgressMode = store.selectedEgressMode();
        in.isSelectedEgressUsable = store.exits().isSelectedEgressUsable();
        in.egressPinnedRegion = store.exits().egressPinnedRegion();
        // With no status yet, dedicatedIPState stays at its default.
        if (store.dedicatedIPStatus())
            in.dedicatedIPState = store.dedicatedIPStatus()->state;
        in.dedicatedIPNotice = store.dedicatedIPNotice();
        in.restrictedNetworkClaimsAvailable = locations::restrictedNetworkClaimsAvailable(store.clientExperience());
    }
    if (vpn_) {
        in.connectionState = vpn_->state();
        in.activeRegion = vpn_->activeRegion();
        in.connectionCommandInFlight = vpn_->connectionCommandInFlight();
    }
    const auto& defaults = platform::UserDefaults::standard();
    in.recentConnectedRegions = storedRecentConnectedRegions(defaults);
    in.favoriteRegionsStorage = storedFavoriteRegions(defaults);
    return in;
}

bool StoreLocationsBackend::isRegionCatalogRefreshing() const
{
    return store_ && store_->isRegionCatalogRefreshing();
}

bool StoreLocationsBackend::needsRegionCatalogRecovery() const
{
    return store_ && store_->catalogue().needsRecovery();
}

void StoreLocationsBackend::selectRegion(const VPNRegion& region)
{
    if (store_)
        store_->catalogue().select(region);
}

void StoreLocationsBackend::toggleFavoriteRegion(const VPNRegion& region)
{
    // Nothing is emitted here: the observer the constructor put on the favourites key reports the
    // change.
    toggleStoredFavoriteRegion(platform::UserDefaults::standard(), rawValue(region.id));
}

Task<RegionSwitchResult> StoreLocationsBackend::switchRegion(VPNRegion to, VPNRegion from)
{
    // A switch needs both objects, the controller to run it and the store for the exit mode.
    if (!store_ || !vpn_)
        co_return RegionSwitchResult::failed;
    // The exit in force now, not the one at the pick; the controller reads the session itself.
    auto switching = vpn_->switchRegion(std::move(to), std::move(from), store_->selectedEgressMode());
    co_return co_await switching;
}

Task<void> StoreLocationsBackend::refreshRegionCatalog()
{
    if (!store_)
        co_return;
    // The store is checked once, before the wait; store_ is not used again after the task resumes.
    // The named local keeps the inner task alive until it has finished.
    auto refreshing = store_->catalogue().refresh();
    co_await refreshing;
}

Task<void> StoreLocationsBackend::bootstrap()
{
    if (!store_)
        co_return;
    auto starting = store_->bootstrap();
    co_await starting;
}

QWidget* StoreLocationsBackend::makeDedicatedIPPanel(bool isVisible, std::function<void()> onSharedConnectionRequested,
                                                     QWidget* parent)
{
    // Callers must be ready for a null panel, which is what they get once the store is gone.
    return store_ ? new DedicatedIPPanel(*store_, isVisible, std::move(onSharedConnectionRequested), parent) : nullptr;
}

QWidget* StoreLocationsBackend::makePrivateIPPanel(bool isVisible, QWidget* parent)
{
    return store_ ? new PrivateIPPanel(*store_, isVisible, parent) : nullptr;
}

} // namespace korvel
