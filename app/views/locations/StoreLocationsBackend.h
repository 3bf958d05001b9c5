/*
 * Declares the LocationsBackend that serves the locations screen from the live store and VPN
 * controller. Reads go through snapshot() and the two catalogue queries, commands through the
 * remaining overrides, and the inherited changed() signal tells the screen when to read again.
 */
#pragma once

#include "app/views/locations/LocationsBackend.h"

#include <QPointer>

namespace korvel {

class KorvelVPNStore;
class VPNController;

// The locations screen over the application's store and VPN controller, both of which outlive every screen.
class StoreLocationsBackend : public LocationsBackend {
    Q_OBJECT
public:
    StoreLocationsBackend(KorvelVPNStore& store, VPNController& vpn);

    LocationsScreenInputs snapshot() const override;
    bool isRegionCatalogRefreshing() const override;
    bool needsRegionCatalogRecovery() const override;
    void selectRegion(const VPNRegion& region) override;
    void toggleFavoriteRegion(const VPNRegion& region) override;
    Task<RegionSwitchResult> switchRegion(VPNRegion to, VPNRegion from) override;
    Task<void> refreshRegionCatalog() override;
    Task<void> bootstrap() override;
    QWidget* makeDedicatedIPPanel(bool isVisible, std::function<void()> onSharedConnectionRequested,
                                  QWidget* parent) override;
    QWidget* makePrivateIPPanel(bool isVisible, QWidget* parent) override;

private:
    // QPointer turns null when its object is destroyed, so test it before each use and again after
    // any co_await.
    QPointer<KorvelVPNStore> store_;
    QPointer<VPNController> vpn_;
};

} // namespace korvel
