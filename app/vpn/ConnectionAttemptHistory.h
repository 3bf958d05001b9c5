#pragma once

#include "app/vpn/RoutingCohort.h"
#include "platform/types/Date.h"
#include "shared/credentials/PreferenceList.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/models/VPNRegion.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace korvel {

namespace platform {
class UserDefaults;
}
class NetworkPathObserver;

// What the connect path remembers between attempts: the reason codes of the latest failures, which regions
// failed a short while ago and the region that last connected. From these it orders the candidate regions of
// a connect and describes the network to the service. Main thread only.
class ConnectionAttemptHistory {
public:
    static constexpr std::size_t maximumRecentFailures = 5;
    // Region failures older than this are forgotten at the next prune.
    static constexpr Duration regionFailureMemory = std::chrono::seconds(180);
    // A region that failed within this window is ranked down.
    static constexpr Duration recentRegionFailureWindow = std::chrono::seconds(120);

    // Both references must outlive the history.
    ConnectionAttemptHistory(platform::UserDefaults& defaults, const NetworkPathObserver& pathObserver,
                             RegionalSettingsSource regionalSettings = systemRegionalSettings);

    // The regions to try, best first: usable regions only (status healthy or degraded with an available
    // node), each once. The requested region leads unless it failed within the last 120 seconds; then the
    // last region that connected, healthy regions and short latencies come first. May be empty.
    std::vector<VPNRegion> connectionCandidates(const VPNRegion& requested, const std::vector<VPNRegion>& available);

    void recordConnectionFailure(const std::exception& error);
    void recordConnectionFailure(const std::exception_ptr& error);
    void recordRegionFailure(VPNRegionCode code);
    // Remembers the region across launches and forgets its failure.
    void recordSuccessfulRegion(VPNRegionCode code);

    // The network profile of a tunnel request.
    TunnelNetworkProfileRequest currentNetworkProfile(bool restrictedNetworkBoost, std::int64_t reconnectAttempt) const;
    std::string currentRoutingCohort() const;

    // Oldest first, at most five.
    const std::vector<std::string>& recentConnectionFailures() const { return recentConnectionFailures_; }
    // Time of each region's latest failure on the continuous clock; may hold stale entries until the next prune.
    const std::map<VPNRegionCode, Duration>& recentRegionFailures() const { return recentRegionFailures_; }

    // After a successful connect or region switch.
    void clearConnectionFailures();
    // When the local tunnel state is reset or erased.
    void clearFailures();

private:
    void appendFailureReason(std::string reason);
    void pruneRegionFailures(Duration now);

    platform::UserDefaults& defaults_;
    const NetworkPathObserver& pathObserver_;
    RegionalSettingsSource regionalSettings_;
    std::vector<std::string> recentConnectionFailures_;
    std::map<VPNRegionCode, Duration> recentRegionFailures_;
};

} // namespace korvel
