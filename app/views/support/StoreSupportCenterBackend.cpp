/*
 * Passes the support centre's reads and requests on to the store and the VPN controller, which it
 * watches through QPointers but does not own. A change notice from either one leaves as the same
 * changed() signal without saying what changed, so a listener has to read the values again. Reads
 * fall back to an empty or disconnected value once their source is gone, and the coroutines end
 * early in that case.
 */
#include "app/views/support/StoreSupportCenterBackend.h"

#include "app/store/KorvelVPNStore.h"
#include "app/vpn/ConnectionState.h"
#include "app/vpn/VPNController.h"

namespace korvel {

StoreSupportCenterBackend::StoreSupportCenterBackend(KorvelVPNStore& store, VPNController& vpn, ViewFactory ticketView,
                                                     ViewFactory accountContinuityView)
    : store_(&store), vpn_(&vpn), ticketView_(std::move(ticketView)),
      accountContinuityView_(std::move(accountContinuityView))
{
    // Connected signal to signal, with no slot between. Qt drops the connection when either end is
    // destroyed.
    connect(&store, &ObservableObject::didChange, this, &SupportCenterBackend::changed);
    connect(&vpn, &ObservableObject::didChange, this, &SupportCenterBackend::changed);
}

SupportCenterInputs StoreSupportCenterBackend::inputs() const
{
    // Without a store the caller gets the defaults: empty optionals and both flags false.
    SupportCenterInputs in;
    if (!store_)
        return in;
    const KorvelVPNStore& store = *store_;
    in.clientExperience = store.clientExperience();
    in.serviceStatus = store.serviceStatus();
    in.entitlement = store.entitlement();
    in.hasAcceptedDataUseDisclosure = store.hasAcceptedDataUseDisclosure();
    in.hasDeviceSession = store.hasDeviceSession();
    in.diagnosticsMessage = store.diagnosticsMessage();
    return in;
}

ConnectionState StoreSupportCenterBackend::connectionState() const
{
    return vpn_ ? vpn_->state() : ConnectionState::disconnected();
}

std::optional<TunnelRuntimeSnapshot> StoreSupportCenterBackend::runtimeSnapshot() const
{
    return vpn_ ? vpn_->runtimeSnapshot() : std::nullopt;
}

void StoreSupportCenterBackend::acceptDataUseDisclosure()
{
    if (store_)
        store_->acceptDataUseDisclosure();
}

bool StoreSupportCenterBackend::requireDataUseDisclosure()
{
    // False covers a missing store as well as a refusal, and the caller cannot tell the two apart.
    return store_ && store_->requireDataUseDisclosure();
}

Task<void> StoreSupportCenterBackend::refreshServiceStatus()
{
    if (!store_)
        co_return;
    // Held as a local, so the task lives in this coroutine's frame until the await ends. Nothing
    // after the await reads store_.
    auto refreshing = store_->refreshServiceStatus();
    co_await refreshing;
}

Task<void> StoreSupportCenterBackend::refreshRuntimeSnapshot()
{
    if (!vpn_)
        co_return;
    auto refreshing = vpn_->refreshRuntimeSnapshot();
    co_await refreshing;
}

// Both arguments come by value, so the coroutine frame owns them and the caller's copies may go
// while the upload is pending.
Task<void> StoreSupportCenterBackend::uploadDiagnosticsReport(std::string connectionState,
                                                              std::optional<TunnelRuntimeSnapshot> runtimeSnapshot)
{
    if (!store_)
        co_return;
    auto uploading = store_->diagnostics().upload(std::move(connectionState), std::move(runtimeSnapshot));
    co_await uploading;
}

QWidget* StoreSupportCenterBackend::makeTicketView(QWidget* parent)
{
    // Calling an empty std::function throws std::bad_function_call, hence the test; callers must
    // be ready for null.
    return ticketView_ ? ticketView_(parent) : nullptr;
}

QWidget* StoreSupportCenterBackend::makeAccountContinuityView(QWidget* parent)
{
    return accountContinuityView_ ? accountContinuityView_(parent) : nullptr;
}

} // namespace korvel
