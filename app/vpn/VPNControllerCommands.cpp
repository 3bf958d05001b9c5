#include "app/vpn/VPNController.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"

#include <QPointer>

#include <algorithm>

namespace korvel {
namespace {

constexpr double longestPauseSeconds = 7200;

} // namespace

void VPNController::disconnect()
{
    if (accountLifecycleTunnelOwner() || connectionCommandInFlight() ||
        state().kind == ConnectionState::Kind::disconnecting)
        return;
    connectionCommandInFlight = true;
    clearPause();
    const std::uint64_t generation = ++onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    state = ConnectionState::disconnecting();
    runtimeSnapshot = std::nullopt;
    shouldShowPlanForLastError = false;
    disconnectWasRequested = true;
    connectionStartedAt.reset();
    pendingTunnelSignal.reset();
    std::optional<ActiveTunnelLease> lease = std::exchange(activeTunnelLease, std::nullopt);
    startStopTask(ConnectionState::disconnected(), generation, std::move(lease));
}

void VPNController::pause(double seconds, VPNRegion region, std::vector<VPNRegion> availableRegions,
                          std::optional<std::string> accountId, std::optional<std::string> deviceId,
                          std::optional<std::string> sessionToken)
{
    if (!(seconds > 0) || accountLifecycleTunnelOwner() || connectionCommandInFlight() ||
        state().kind != ConnectionState::Kind::connected || !accountId || !deviceId || !sessionToken)
        return;
    connectionCommandInFlight = true;
    if (pauseTask.isValid())
        pauseTask.cancel();
    const Date end = Clocks::shared().wallNow().addingSeconds(std::min(seconds, longestPauseSeconds));
    pausedUntil = end;
    platform_.defaults->set(pausedUntilKey, end.timeIntervalSince1970());
    const std::uint64_t generation = ++onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    state = ConnectionState::paused(end);
    runtimeSnapshot = std::nullopt;
    shouldShowPlanForLastError = false;
    disconnectWasRequested = true;
    connectionStartedAt.reset();
    pendingTunnelSignal.reset();
    std::optional<ActiveTunnelLease> lease = std::exchange(activeTunnelLease, std::nullopt);
    startStopTask(ConnectionState::paused(end), generation, std::move(lease));
    armPauseTimer(end, PauseReconnect{std::move(region), std::move(availableRegions), std::move(accountId),
                                      std::move(deviceId), std::move(sessionToken)});
}

void VPNController::startStopTask(ConnectionState finalState, std::uint64_t generation,
                                  std::optional<ActiveTunnelLease> lease)
{
    QPointer<VPNController> self(this);
    // A newer stop replaces the handle; the older task still runs to its end.
    tunnelStopTask = TaskHandle::start([self, finalState, generation, lease](CancellationToken) -> Task<void> {
        return runStopTask(self, finalState, generation, lease);
    });
}

Task<void> VPNController::runStopTask(QPointer<VPNController> self, ConnectionState finalState,
                                      std::uint64_t generation, std::optional<ActiveTunnelLease> lease)
{
    if (!self)
        co_return;
    co_await self->enforceOnDemandSuppression(finalState, generation, lease);
    if (!self)
        co_return;
    self->connectionCommandInFlight = false;
    self->tunnelStopTask = TaskHandle();
}

Task<bool> VPNController::reconnectIfIdle(VPNRegion region, std::vector<VPNRegion> availableRegions,
                                          std::optional<std::string> accountId, std::optional<std::string> deviceId,
                                          std::optional<std::string> sessionToken,
                                          std::optional<DedicatedIPEgressMode> egressMode)
{
    if (accountLifecycleTunnelOwner() || legacyDedicatedTunnelRetirementPending || connectionCommandInFlight() ||
        !state().isIdle())
        co_return false;
    connectionCommandInFlight = true;
    QPointer<VPNController> self(this);
    const bool connected = co_await connect(std::move(region), std::move(availableRegions), std::move(accountId),
                                            std::move(deviceId), std::move(sessionToken), std::nullopt, egressMode);
    if (!self)
        co_return connected;
    connectionCommandInFlight = false;
    retryPendingRevocations();
    co_return connected;
}

} // namespace korvel
