/*
 * Joins the dashboard to the store and the VPN controller: state is read out as one snapshot, and
 * commands are forwarded. Change signals from the sources become changed(), which carries no data,
 * so a listener calls inputs() again. Both objects are held by QPointer and tested before use.
 */
#include "app/views/dashboard/StoreDashboardBackend.h"

#include "app/copy/AppLanguageStore.h"
#include "app/store/KorvelVPNStore.h"
#include "app/store/StoreConnectRequest.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/TaskHandle.h"

namespace korvel {

namespace {

// Takes the pointer by value, so the coroutine frame holds its own copy and needs neither the
// backend nor the lambda that started it.
Task<void> stopForeignBlockingOf(QPointer<VPNController> vpn)
{
    if (!vpn)
        co_return;
    auto stopping = vpn->stopForeignBlockingProfiles();
    co_await stopping;
}

} // namespace

StoreDashboardBackend::StoreDashboardBackend(KorvelVPNStore& store, VPNController& vpn, AppLanguageStore* languageStore)
    : store_(&store), vpn_(&vpn)
{
    QObject::connect(&store, &ObservableObject::didChange, this, &ConnectionDashboardBackend::changed);
    QObject::connect(&vpn, &ObservableObject::didChange, this, &ConnectionDashboardBackend::changed);
    // Without a language store, language changes are not announced; the pointer is used only here
    // and not kept.
    if (languageStore)
        QObject::connect(languageStore, &ObservableObject::didChange, this, &ConnectionDashboardBackend::changed);
}

ConnectionDashboardInputs StoreDashboardBackend::inputs() const
{
    // Each half is filled on its own, so if one object is gone its fields keep their defaults
    // while the other's are still current.
    ConnectionDashboardInputs in;
    if (vpn_) {
        in.state = vpn_->state();
        in.activeRegion = vpn_->activeRegion();
        in.connectionCommandInFlight = vpn_->connectionCommandInFlight();
        in.foreignBlocking = vpn_->foreignBlocking();
    }
    if (store_) {
        in.selectedRegion = store_->selectedRegion();
        in.isConnectionActionBlocked = store_->isConnectionActionBlocked();
        in.isSelectedEgressUsable = store_->exits().isSelectedEgressUsable();
        in.selectedEgressMode = store_->selectedEgressMode();
        in.regionCatalogState = store_->regionCatalogState();
        in.isRegionCatalogRefreshing = store_->isRegionCatalogRefreshing();
        in.needsRegionCatalogRecovery = store_->catalogue().needsRecovery();
        in.clientExperience = store_->clientExperience();
        in.clientRelease = store_->clientRelease();
        in.hasAcceptedDataUseDisclosure = store_->hasAcceptedDataUseDisclosure();
        in.accountId = store_->accountId();
        in.isLoading = store_->isLoading();
        in.isAccountSetupDeferred = store_->isAccountSetupDeferred();
        in.bootstrapErrorMessage = store_->bootstrapErrorMessage();
    }
    return in;
}

void StoreDashboardBackend::acceptDataUseDisclosure()
{
    if (store_)
        store_->acceptDataUseDisclosure();
}

Task<void> StoreDashboardBackend::refreshAccountState()
{
    if (!store_)
        co_return;
    auto refreshing = store_->refreshAccountState();
    co_await refreshing;
}

Task<bool> StoreDashboardBackend::connectIfIdle()
{
    // Needs both objects: the controller connects, and the request is made from the store. False
    // therefore also covers a missing object, not just a failed attempt.
    if (!vpn_ || !store_)
        co_return false;
    auto connecting = vpn_->connectIfIdle(connectRequestOf(*store_));
    const bool connected = co_await connecting;
    co_return connected;
}

void StoreDashboardBackend::disconnect()
{
    if (vpn_)
        vpn_->disconnect();
}

void StoreDashboardBackend::stopForeignBlocking()
{
    // Returns without waiting for the stop; progress reaches the dashboard through foreignBlocking
    // in inputs().
    TaskHandle::start([vpn = vpn_](CancellationToken) { return stopForeignBlockingOf(vpn); });
}

} // namespace korvel
