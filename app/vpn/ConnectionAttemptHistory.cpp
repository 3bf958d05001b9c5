/*
 * Ranks the regions for a connect and sums up recent trouble for the service, from two records in
 * memory and one stored value. Failed attempts are reduced to reason codes in a short list that
 * currentNetworkProfile copies into a tunnel request; region failures are kept as times that
 * connectionCandidates turns into a score penalty. The last successful region goes through
 * UserDefaults instead. The two failure records are fed by separate calls, so recording a failed
 * attempt does not rank any region down.
 */
#include "app/vpn/ConnectionAttemptHistory.h"

#include "app/vpn/ConnectionFailureReason.h"
#include "app/vpn/NetworkPathObserver.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/defaults/UserDefaults.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace korvel {
namespace {

// The failure times live only in memory, so a monotonic clock that counts sleep keeps them immune to
// changes of the wall clock.
Duration now()
{
    return Clocks::shared().continuousNow();
}

} // namespace

ConnectionAttemptHistory::ConnectionAttemptHistory(platform::UserDefaults& defaults,
                                                   const NetworkPathObserver& pathObserver,
                                                   RegionalSettingsSource regionalSettings)
    : defaults_(defaults), pathObserver_(pathObserver), regionalSettings_(std::move(regionalSettings))
{
}

std::vector<VPNRegion> ConnectionAttemptHistory::connectionCandidates(const VPNRegion& requested,
                                                                      const std::vector<VPNRegion>& available)
{
    assertMainThread("ConnectionAttemptHistory::connectionCandidates");
    const Duration current = now();
    pruneRegionFailures(current);

    std::optional<VPNRegionCode> lastSuccessful;
    if (auto stored = defaults_.string(preferences::lastSuccessfulRegion.key))
        lastSuccessful = fromRawValue<VPNRegionCode>(*stored);

    // The window here is shorter than the 180 seconds the prune allows, so a failure that is 150
    // seconds old is still in the map but no longer costs its region anything.
    const auto failedRecently = [&](VPNRegionCode code) {
        const auto it = recentRegionFailures_.find(code);
        return it != recentRegionFailures_.end() && current - it->second < recentRegionFailureWindow;
    };
    const bool requestedFailedRecently = failedRecently(requested.id);

    std::vector<std::pair<std::int64_t, VPNRegion>> scored;
    // The requested region is considered first, so the copy passed in wins over an entry of
    // available with the same id. If that copy takes no new connections it is not recorded, and a
    // usable copy from available can still enter with the requested region's bonus.
    const auto consider = [&](const VPNRegion& region) {
        const bool seen =
            std::any_of(scored.begin(), scored.end(), [&](const auto& entry) { return entry.second.id == region.id; });
        if (seen || !region.acceptsNewConnections())
            return;

        // Lower scores are better. Latency is capped at 900, below the 1000 for a region that is
        // not healthy, so latency alone never puts a healthy region behind a degraded one. An
        // unknown latency counts as 350 ms.
        std::int64_t score = region.status == NodeStatus::healthy ? 0 : 1000;
        score += region.latencyMs ? std::min<std::int64_t>(*region.latencyMs, 900) : 350;
        // The 10000 outweighs the other terms together: degraded and slow still gives 1000 + 900 -
        // 10000 = -8100. After a recent failure only 100 is left, so a healthy region at 60 ms
        // scores 60 - 100 + 780 = 740 and falls behind an unfailed healthy one at 90 ms.
        if (region.id == requested.id)
            score -= requestedFailedRecently ? 100 : 10000;
        if (lastSuccessful && region.id == *lastSuccessful)
            score -= 280;
        if (failedRecently(region.id))
            score += 780;
        scored.emplace_back(score, region);
    };
    consider(requested);
    for (const auto& region : available)
        consider(region);

    // Stable, so equal scores keep the requested region first and then the order of available.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<VPNRegion> candidates;
    candidates.reserve(scored.size());
    for (auto& entry : scored)
        candidates.push_back(std::move(entry.second));
    return candidates;
}

void ConnectionAttemptHistory::recordConnectionFailure(const std::exception& error)
{
    appendFailureReason(normalizedFailureReason(error));
}

void ConnectionAttemptHistory::recordConnectionFailure(const std::exception_ptr& error)
{
    appendFailureReason(normalizedFailureReason(error));
}

void ConnectionAttemptHistory::appendFailureReason(std::string reason)
{
    assertMainThread("ConnectionAttemptHistory::recordConnectionFailure");
    recentConnectionFailures_.push_back(std::move(reason));
    // With six entries, end - 5 is begin + 1 and just the oldest goes. The size check keeps that
    // iterator from landing before begin.
    if (recentConnectionFailures_.size() > maximumRecentFailures)
        recentConnectionFailures_.erase(recentConnectionFailures_.begin(),
                                        recentConnectionFailures_.end() -
                                            static_cast<std::ptrdiff_t>(maximumRecentFailures));
}

void ConnectionAttemptHistory::recordRegionFailure(VPNRegionCode code)
{
    assertMainThread("ConnectionAttemptHistory::recordRegionFailure");
    const Duration current = now();
    // Overwrites an earlier time, so a repeated failure restarts the region's window.
    recentRegionFailures_[code] = current;
    pruneRegionFailures(current);
}

void ConnectionAttemptHistory::recordSuccessfulRegion(VPNRegionCode code)
{
    assertMainThread("ConnectionAttemptHistory::recordSuccessfulRegion");
    defaults_.set(preferences::lastSuccessfulRegion.key, std::string(rawValue(code)));
    // Left in place, a recent failure would outweigh the success bonus: 780 - 280 still ranks the
    // region down by 500.
    recentRegionFailures_.erase(code);
}

TunnelNetworkProfileRequest ConnectionAttemptHistory::currentNetworkProfile(bool restrictedNetworkBoost,
                                                                            std::int64_t reconnectAttempt) const
{
    assertMainThread("ConnectionAttemptHistory::currentNetworkProfile");
    const NetworkPathSnapshot path = pathObserver_.snapshot();
    // Limits the step back from end, so an empty list yields an empty copy.
    const auto recentCount = std::min(recentConnectionFailures_.size(), maximumRecentFailures);
    return TunnelNetworkProfileRequest{
        restrictedNetworkBoost || path.constrained ? "restricted" : "standard",
        reconnectAttempt,
        std::vector<std::string>(recentConnectionFailures_.end() - static_cast<std::ptrdiff_t>(recentCount),
                                 recentConnectionFailures_.end()),
        currentRoutingCohort(),
        path.accessNetwork,
    };
}

std::string ConnectionAttemptHistory::currentRoutingCohort() const
{
    return routingCohort(regionalSettings_());
}

// Region failures stay, so a region that just failed is still ranked down on the next connect.
void ConnectionAttemptHistory::clearConnectionFailures()
{
    assertMainThread("ConnectionAttemptHistory::clearConnectionFailures");
    recentConnectionFailures_.clear();
}

void ConnectionAttemptHistory::clearFailures()
{
    assertMainThread("ConnectionAttemptHistory::clearFailures");
    recentConnectionFailures_.clear();
    recentRegionFailures_.clear();
}

// An entry exactly 180 seconds old is dropped.
void ConnectionAttemptHistory::pruneRegionFailures(Duration current)
{
    std::erase_if(recentRegionFailures_,
                  [&](const auto& entry) { return !(current - entry.second < regionFailureMemory); });
}

} // namespace korvel
