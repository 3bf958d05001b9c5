#pragma once

#include "app/views/locations/LocationsPresentation.h"
#include "platform/concurrency/Task.h"

#include <QObject>

#include <functional>

class QWidget;

namespace korvel {

// What the locations screen reads from and asks of the application's store and VPN controller. The screen holds
// it shared, so a region switch it started still reaches the store after the screen has gone.
class LocationsBackend : public QObject {
    Q_OBJECT
public:
    // The store's and the controller's values now, with the stored recent and favourite regions; the screen adds
    // its own state and the language.
    virtual LocationsScreenInputs snapshot() const = 0;
    virtual bool isRegionCatalogRefreshing() const = 0;
    virtual bool needsRegionCatalogRecovery() const = 0;

    // The store's region choice (ignored for a region the selected egress does not pin).
    virtual void selectRegion(const VPNRegion& region) = 0;
    // Adds the region to the stored favourites or takes it out.
    virtual void toggleFavoriteRegion(const VPNRegion& region) = 0;
    // Moves the running connection; the account's credentials and egress are those in force when it runs.
    virtual Task<RegionSwitchResult> switchRegion(VPNRegion to, VPNRegion from) = 0;
    virtual Task<void> refreshRegionCatalog() = 0;
    virtual Task<void> bootstrap() = 0;

    // The exit-address panels the page places; none when the application has none to offer.
    virtual QWidget* makeDedicatedIPPanel(bool isVisible, std::function<void()> onSharedConnectionRequested,
                                          QWidget* parent);
    virtual QWidget* makePrivateIPPanel(bool isVisible, QWidget* parent);

signals:
    // A value the screen reads has changed.
    void changed();
};

} // namespace korvel
