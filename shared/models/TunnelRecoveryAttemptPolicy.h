#pragma once

#include "shared/models/TunnelConnectionStrategy.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel {

// How often and how fast the VPN controller may retry a failed tunnel attempt. Derived from the signed
// connection strategy, which it also checks for consistency; kept in memory only.
struct TunnelRecoveryAttemptPolicy {
    std::int64_t retryBudget = 0;
    // The first retryBudget back-off entries, in milliseconds, each within 250...10000 and non-decreasing.
    std::vector<std::int64_t> retryBackoffMs;
    std::set<std::string> retryableFailureCodes;
    std::int64_t maxSameNodeFailures = 0;

    bool operator==(const TunnelRecoveryAttemptPolicy&) const = default;

    // The failure codes every strategy must let the controller retry.
    static const std::vector<std::string>& requiredFailureCodes();

    // None unless the strategy satisfies every rule of a standard or restricted network; the reason is not
    // reported.
    static std::optional<TunnelRecoveryAttemptPolicy> fromConnectionStrategy(const TunnelConnectionStrategy& strategy);

    // The wait before attempt number `attempt` (from 1; earlier attempts use the first entry, later ones the last):
    // the entry scaled by 0.85 + 0.3 * min(jitter, 1) (0.85 for jitter <= 0, 1.0 for a non-finite jitter), in
    // nanoseconds rounded half away from zero. 0 for an empty list and for a negative entry.
    std::uint64_t retryDelayNanoseconds(std::int64_t attempt, double jitter) const;
};

} // namespace korvel
