#include "app/copy/AppCopy.h"
#include "app/vpn/VPNController.h"

// The launch synchronisation with the installed profile: so far only what the application of protection
// settings relies on (its guards and its repair of the protection preferences).

namespace korvel {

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
