#include "app/views/locations/StoreLocationsBackend.h"

#include "app/store/KorvelVPNStore.h"
#include "app/views/locations/ExitAddressPanels.h"
#include "app/vpn/VPNController.h"

namespace korvel {

StoreLocationsBackend::StoreLocationsBackend(KorvelVPNStore& store, VPNController& vpn) : store_(&store), vpn_(&vpn)
{
    connect(&store, &ObservableObject::didChange, this, &LocationsBackend::changed);
    connect(&vpn, &ObservableObject::didChange, this, &LocationsBackend::changed);
}

LocationsScreenInputs StoreLocationsBackend::snapshot() const
{
    LocationsScreenInputs in;
    if (store_) {
        const KorvelVPNStore& store = *store_;
        in.regions = store.regions();
        in.regionCatalogState = store.regionCatalogState();
        in.isLoading = store.isLoading();
        in.selectedRegion = store.selectedRegion();
        in.selectedEgressMode = store.selectedEgressMode();
        in.isSelectedEgressUsable = store.isSelectedEgressUsable();
        in.egressPinnedRegion = store.egressPinnedRegion();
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
    return in;
}

bool StoreLocationsBackend::isRegionCatalogRefreshing() const
{
    return store_ && store_->isRegionCatalogRefreshing();
}

bool StoreLocationsBackend::needsRegionCatalogRecovery() const
{
    return store_ && store_->needsRegionCatalogRecovery();
}

void StoreLocationsBackend::selectRegion(const VPNRegion& region)
{
    if (store_)
        store_->selectRegion(region);
}

Task<RegionSwitchResult> StoreLocationsBackend::switchRegion(VPNRegion to, VPNRegion from)
{
    if (!store_ || !vpn_)
        co_return RegionSwitchResult::failed;
    // The credentials and the exit in force now, not those at the pick.
    const auto session = store_->currentCredentialSnapshot();
    auto switching = vpn_->switchRegion(std::move(to), std::move(from), session.accountId, session.deviceId,
                                        session.sessionToken, store_->selectedEgressMode());
    co_return co_await switching;
}

Task<void> StoreLocationsBackend::refreshRegionCatalog()
{
    if (!store_)
        co_return;
    auto refreshing = store_->refreshRegionCatalog();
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
    return store_ ? new DedicatedIPPanel(*store_, isVisible, std::move(onSharedConnectionRequested), parent) : nullptr;
}

QWidget* StoreLocationsBackend::makePrivateIPPanel(bool isVisible, QWidget* parent)
{
    return store_ ? new PrivateIPPanel(*store_, isVisible, parent) : nullptr;
}

} // namespace korvel
