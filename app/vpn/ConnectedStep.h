#pragma once

#include "app/vpn/ConnectionPublication.h"
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/vpn/VPNService.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/VPNRegion.h"

#include <memory>
#include <optional>
#include <string>

namespace korvel {

class APIClient;
class ConnectionAttemptHistory;
class LeaseRevocation;
class TunnelLeaseLedger;
class TunnelRun;
namespace platform {
class UserDefaults;
}

// The controller's way to connected and what a started tunnel records: the attempt, the status follower, the launch
// restore, the connect and the region switch all end a tunnel's start here, so connected is published in one
// order whoever proved the tunnel. Main thread; what it works on must outlive it.
class ConnectedStep {
public:
    ConnectedStep(TunnelRun& run, TunnelLeaseLedger& leases, ConnectionAttemptHistory& history,
                  LeaseRevocation& revocation, std::shared_ptr<APIClient> api, platform::UserDefaults& defaults,
                  ConnectionPublication publication);
    ConnectedStep(const ConnectedStep&) = delete;
    ConnectedStep& operator=(const ConnectedStep&) = delete;

    // The one way to connected: publishes the proving snapshot, the region and connected, and reports the
    // attempt's signal. dataPlaneAuthenticationFailed, with nothing changed, unless the tunnel is still up,
    // wanted, of the active lease and authenticated.
    void markTunnelConnected(const TunnelRuntimeSnapshot& snapshot);
    // What a connect or a switch records once its tunnel started: the failures and recovery policy end, and the
    // region and exit are the tunnel's.
    void recordStartedTunnel(const VPNRegion& region, DedicatedIPEgressMode egressMode);

    // A snapshot without identity, or one whose identity is the active lease's tunnel.
    bool snapshotBelongsToActiveLease(const TunnelRuntimeSnapshot& snapshot) const;
    // Reports the attempt's pending signal once, in the background; the service's answer changes nothing.
    void reportPendingTunnelSignal(const std::string& outcome, const std::optional<std::string>& failureCode);
    // The active region as the installed tunnel tells it (the identity, else the stored configuration), when
    // that belongs to the active lease.
    void restoredInstalledRegion(const std::shared_ptr<platform::VPNManager>& installed,
                                 const std::optional<TunnelRuntimeIdentity>& identity);

private:
    // held: the ledger's answer for the identity (see TunnelLeaseLedger::activeLeaseRegion); a region the host
    // named that is not the lease's leaves what is shown.
    void showRestoredRegion(bool namedByHost, const std::optional<std::optional<RestoredInstalledTunnelRegion>>& held);

    TunnelRun& run_;
    TunnelLeaseLedger& leases_;
    ConnectionAttemptHistory& history_;
    LeaseRevocation& revocation_;
    const std::shared_ptr<APIClient> api_;
    platform::UserDefaults& defaults_;
    ConnectionPublication publication_;
};

} // namespace korvel
