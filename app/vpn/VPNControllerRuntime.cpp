#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/json/Json.h"

#include <algorithm>
#include <chrono>

namespace korvel {
namespace {

using platform::VPNStatus;

constexpr Duration readinessPause = std::chrono::milliseconds(150);
constexpr double diagnosticsTimeoutSeconds = 1.25;

double secondsOf(Duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

std::string appVersionString()
{
    const auto& bundle = platform::Bundle::main();
    return bundle.stringValue("CFBundleShortVersionString").value_or("unknown") + "(" +
           bundle.stringValue("CFBundleVersion").value_or("unknown") + ")";
}

Task<std::shared_ptr<platform::VPNManager>> VPNController::loadOrCreateManager()
{
    if (platform_.activateTunnelHost) {
        auto activate = platform_.activateTunnelHost;
        co_await activate();
    }
    auto found = co_await loadManager();
    if (found)
        co_return found;
    if (manager)
        co_return std::shared_ptr<platform::VPNManager>(manager);
    manager = platform_.vpn->makeManager();
    observeStatus(manager);
    co_return std::shared_ptr<platform::VPNManager>(manager);
}

std::optional<InstalledTunnelRegionLeaseBinding> VPNController::activeTunnelRegionBinding() const
{
    if (!activeTunnelLease)
        return std::nullopt;
    const auto& record = activeTunnelLease->record;
    if (record.phase != TunnelLeaseJournalPhase::active || !record.isCompleteLeaseBinding())
        return std::nullopt;
    if (!record.tunnelSessionId || !record.nodeId || !record.tunnelProtocol || !record.configVersion ||
        !record.preferredRegion)
        return std::nullopt;
    return InstalledTunnelRegionLeaseBinding{*record.tunnelSessionId, *record.nodeId, *record.tunnelProtocol,
                                             *record.configVersion, *record.preferredRegion};
}

Task<TunnelRuntimeSnapshot> VPNController::awaitTunnelReadiness(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                                double timeout, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    const auto deadline =
        clocks.continuousNow() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(timeout));
    const auto check = [&] {
        checkCancellation(token);
        const auto status = connection->status();
        if (disconnectWasRequested || status == VPNStatus::invalid || status == VPNStatus::disconnecting)
            throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
        if (clocks.continuousNow() >= deadline)
            throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
        return status;
    };
    static const Bytes request = writeJsonBytes(JsonObjectWriter().set("command", "diagnostics").take());
    for (;;) {
        if (check() == VPNStatus::connected) {
            const auto connectedAt = connection->connectedDate();
            const double remaining = secondsOf(deadline - clocks.continuousNow());
            std::optional<TunnelRuntimeSnapshot> snapshot;
            try {
                const Bytes reply =
                    co_await exchangeProviderMessage(connection, request, std::min(remaining, diagnosticsTimeoutSeconds));
                snapshot = TunnelRuntimeSnapshot::decode(parseJson(reply));
            } catch (...) {
                // No snapshot this round.
            }
            if (check() == VPNStatus::connected && connection->connectedDate() == connectedAt && snapshot &&
                isRuntimeReady(*snapshot))
                co_return std::move(*snapshot);
        }
        runtimeSnapshot = std::nullopt;
        state = ConnectionState::connecting();
        const auto remaining = deadline - clocks.continuousNow();
        co_await clocks.sleep(std::clamp(remaining, Duration::zero(), readinessPause), ClockKind::continuous, token);
    }
}

bool VPNController::isRuntimeReady(const TunnelRuntimeSnapshot& snapshot) const
{
    if (!snapshot.identity)
        return false;
    const auto binding = activeTunnelRegionBinding();
    if (!binding || !RestoredInstalledTunnelRegion::from(*snapshot.identity, *binding))
        return false;
    return snapshot.authenticatedDataPlane && snapshot.status == "running";
}

void VPNController::markTunnelConnected(const TunnelRuntimeSnapshot& snapshot)
{
    if (!manager || manager->connection()->status() != VPNStatus::connected || disconnectWasRequested ||
        !snapshot.isRunningWithAuthenticatedDataPlane())
        throw VPNControllerError(VPNControllerError::Case::dataPlaneAuthenticationFailed);
    runtimeSnapshot = snapshot;
    state = ConnectionState::connected();
    std::optional<RestoredInstalledTunnelRegion> restored;
    if (const auto binding = activeTunnelRegionBinding()) {
        if (const auto installed = installedRegionIdentity(*manager))
            restored = RestoredInstalledTunnelRegion::from(*installed, *binding);
        if (!restored && snapshot.identity)
            restored = RestoredInstalledTunnelRegion::from(*snapshot.identity, *binding);
    }
    if (restored) {
        if (const auto code = fromRawValue<VPNRegionCode>(restored->code)) {
            VPNRegion region;
            region.id = *code;
            region.city = restored->city;
            region.countryCode = restored->countryCode;
            region.status = NodeStatus::healthy;
            if (activeRegion() && activeRegion()->id == *code)
                region = *activeRegion();
            activeRegion = region;
            attemptHistory.recordSuccessfulRegion(*code);
        }
    }
    retryPendingRevocations();
}

} // namespace korvel
