#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/defaults/UserDefaults.h"

namespace korvel {
namespace {

// How long a stale tunnel's stop may take before the stop itself is the failure shown.
constexpr double staleStopTimeoutSeconds = 8;

std::optional<std::string> tunnelConfigText(const platform::VPNManager* target)
{
    if (!target || !target->protocolConfiguration)
        return std::nullopt;
    const std::string* text = target->protocolConfiguration->providerText("tunnelConfig");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

} // namespace

VPNController::InstalledTunnelObservation VPNController::observeInstalledTunnel() const
{
    InstalledTunnelObservation observed;
    observed.manager = manager;
    if (manager)
        observed.connectedDate = manager->connection()->connectedDate();
    observed.tunnelConfig = tunnelConfigText(manager.get());
    return observed;
}

bool VPNController::isStaleInstalledTunnel(const InstalledTunnelObservation& observed) const
{
    if (manager != observed.manager)
        return false;
    const auto connectedDate = manager ? manager->connection()->connectedDate() : std::nullopt;
    if (connectedDate != observed.connectedDate)
        return false;
    return tunnelConfigText(manager.get()) == observed.tunnelConfig;
}

Task<void> VPNController::stopStaleInstalledTunnel(std::exception_ptr failure, std::function<bool()> stillStale)
{
    connectionCommandInFlight = true;
    const std::uint64_t generation = ++onDemandIntentGeneration;
    platform_.defaults->set(manualOnDemandSuppressionKey, true);
    const auto nothingNewer = [&] { return !accountLifecycleTunnelOwner() && onDemandIntentGeneration == generation; };
    const auto guardHolds = [&](const std::shared_ptr<platform::VPNManager>& loaded) {
        return nothingNewer() && manager && manager == loaded && stillStale();
    };
    std::shared_ptr<platform::VPNManager> loaded;
    // Once the stop is asked for, the observation ends by the stop's own doing: only something newer, or
    // another profile, decides from there.
    bool stopAsked = false;
    const auto stoppedGuardHolds = [&] { return nothingNewer() && manager && manager == loaded; };
    std::exception_ptr stepFailure;
    try {
        loaded = co_await loadManager();
        if (!loaded) {
            state = ConnectionState::error(customerFacingErrorText(failure));
        } else if (guardHolds(loaded)) {
            co_await disableOnDemand(loaded);
            if (guardHolds(loaded)) {
                loaded->connection()->stopVPNTunnel();
                stopAsked = true;
                // The status handling shows the stop's own statuses as a plain disconnect; the failure is shown
                // after them, or they would hide it.
                co_await waitForTunnelToStop(loaded->connection(), staleStopTimeoutSeconds);
                if (stoppedGuardHolds())
                    state = ConnectionState::error(customerFacingErrorText(failure));
            }
        }
    } catch (...) {
        stepFailure = std::current_exception();
    }
    if (stepFailure && (stopAsked ? stoppedGuardHolds() : nothingNewer() && stillStale()))
        state = ConnectionState::error(customerFacingErrorText(stepFailure));
    connectionCommandInFlight = false;
}

bool VPNController::stageRestoredRevocations()
{
    const auto staging = leases_.stageRestored();
    if (staging.liveLeaseEgressMode)
        activeEgressMode = *staging.liveLeaseEgressMode;
    return staging.settled;
}

void VPNController::reportLaunchSyncFailure(LaunchSyncStep step, std::exception_ptr failure)
{
    // A failed profile load is shown like the other failed steps: a plain "disconnected" would hide why the
    // installed tunnel was not taken up.
    (void)step;
    state = ConnectionState::error(customerFacingErrorText(failure));
}

} // namespace korvel
