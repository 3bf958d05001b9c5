#pragma once

#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/types/Bytes.h"
#include "platform/vpn/VPNService.h"
#include "shared/models/VPNConnectionPreferences.h"

#include <memory>
#include <vector>

namespace korvel {

// The provider configuration's member that carries the tunnel's configuration.
inline constexpr const char* tunnelConfigProviderKey = "tunnelConfig";

// The tunnel host's profiles and their connection, as the controller reaches them through the VPN service: the
// installed profile loaded (then kept in the run and observed) or created, saved, reloaded and its on-demand
// state written and proven; the waits and messages of its connection. The controller's parts reach the service
// only through it. Main thread.
class TunnelProfiles {
public:
    virtual ~TunnelProfiles() = default;

    // The cached installed profile, or the first of the tunnel host's installed profiles (then cached and
    // observed); none when nothing is installed.
    virtual Task<std::shared_ptr<platform::VPNManager>> loadManager() = 0;
    // The installed profile, or a new empty one, after the tunnel host is activated. A new one is kept (and
    // observed) only when `keepNew`.
    virtual Task<std::shared_ptr<platform::VPNManager>> loadOrCreateManager(bool keepNew = true) = 0;
    // The system's VPN profiles of the application, in the system's order.
    virtual Task<std::vector<std::shared_ptr<platform::VPNManager>>> loadAllManagers() = 0;
    virtual Task<void> save(std::shared_ptr<platform::VPNManager> manager) = 0;
    virtual Task<void> reload(std::shared_ptr<platform::VPNManager> manager) = 0;
    // Deletes the profile and stops its tunnel.
    virtual Task<void> removeFromPreferences(std::shared_ptr<platform::VPNManager> manager) = 0;

    // The connection preferences, read afresh.
    virtual VPNConnectionPreferences loadConnectionPreferences() const = 0;
    // Sets the profile's on-demand switch and rules from the preferences and the run's intent, without saving.
    virtual void configureOnDemand(platform::VPNManager& manager,
                                   const VPNConnectionPreferences& preferences) const = 0;
    // The started tunnel's profile, reloaded, gets its on-demand rules: the intent to keep the tunnel up is raised,
    // on-demand configured as above, saved, reloaded and the switch and the number of rules proven as written.
    // configurationUnavailable when they read back otherwise, or when before or after it the run no longer keeps
    // the profile, its connection is no longer the one connected at the call, or it holds another tunnelConfig.
    virtual Task<void> applyOnDemandRules(std::shared_ptr<platform::VPNManager> manager, std::string tunnelConfig,
                                          VPNConnectionPreferences preferences) = 0;
    // Switches on-demand off, saves, reloads and proves it stayed off (onDemandSuppressionFailed otherwise).
    virtual Task<void> disableOnDemand(std::shared_ptr<platform::VPNManager> manager) = 0;
    // The same, reloading first.
    virtual Task<void> reloadAndDisableOnDemand(std::shared_ptr<platform::VPNManager> target) = 0;

    // Polls the connection until it is down; connectionTimedOut after the time-out.
    virtual Task<void> waitForTunnelToStop(std::shared_ptr<platform::TunnelProviderSession> connection, double timeout,
                                           CancellationToken token = {}) = 0;
    // Polls the connection until it is connected; connectionInterrupted when it falls back to down,
    // connectionTimedOut after the time-out.
    virtual Task<void> waitForTunnelToConnect(std::shared_ptr<platform::TunnelProviderSession> connection,
                                              double timeout, CancellationToken token = {}) = 0;
    // One message to the tunnel host and its reply; runtimeDiagnosticsUnavailable when none comes.
    virtual Task<Bytes> exchangeProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                Bytes request, double timeout) = 0;
    // One diagnostics answer of the tunnel host; publishes nothing.
    virtual Task<TunnelRuntimeSnapshot>
    fetchRuntimeSnapshot(std::shared_ptr<platform::TunnelProviderSession> connection, bool includeMemory,
                         double timeout) = 0;

protected:
    TunnelProfiles() = default;
    TunnelProfiles(const TunnelProfiles&) = default;
    TunnelProfiles& operator=(const TunnelProfiles&) = default;
};

} // namespace korvel
