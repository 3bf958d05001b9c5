#include "app/copy/AppCopy.h"
#include "app/vpn/VPNController.h"

// The entries of two commands whose flows are not in this tree yet: the connect command and the launch
// synchronisation with the installed profile. Each does only what its callers here already rely on.

namespace korvel {

Task<bool> VPNController::connect(VPNRegion, std::vector<VPNRegion>, std::optional<std::string>,
                                  std::optional<std::string>, std::optional<std::string>,
                                  std::optional<VPNConnectionPreferences>, std::optional<DedicatedIPEgressMode>)
{
    // Without the connect flow no candidate region can be tried: nothing connected.
    co_return false;
}

Task<void> VPNController::restoreInstalledTunnel()
{
    // A command in flight or an account change owns the tunnel; the synchronisation must not act beside it.
    if (accountLifecycleTunnelOwner.get() || connectionCommandInFlight)
        co_return;
    const std::uint64_t generation = onDemandIntentGeneration;
    auto repairing = repairProtectionPreferencesIfNeeded();
    const bool repaired = co_await repairing;
    const bool guardHolds =
        !accountLifecycleTunnelOwner.get() && !connectionCommandInFlight && onDemandIntentGeneration == generation;
    if (!repaired && guardHolds)
        state = ConnectionState::error(std::string(AppCopy::current().protectionApplyFailed));
}

} // namespace korvel
