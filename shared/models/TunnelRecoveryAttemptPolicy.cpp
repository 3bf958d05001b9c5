#include "shared/models/TunnelRecoveryAttemptPolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvel {

const std::vector<std::string>& TunnelRecoveryAttemptPolicy::requiredFailureCodes()
{
    static const std::vector<std::string> codes = {
        "timeout", "tls", "dns", "connect_retry", "network_reasserted", "probe_failed", "capacity"};
    return codes;
}

std::optional<TunnelRecoveryAttemptPolicy>
TunnelRecoveryAttemptPolicy::fromConnectionStrategy(const TunnelConnectionStrategy& strategy)
{
    const bool restricted = strategy.networkClass == "restricted";
    if (!restricted && strategy.networkClass != "standard")
        return std::nullopt;

    const std::int64_t budget = strategy.failureDetection.retryBudget;
    if (budget != (restricted ? 4 : 3))
        return std::nullopt;

    const auto& backoff = strategy.retryBackoffMs;
    if (static_cast<std::int64_t>(backoff.size()) < budget)
        return std::nullopt;
    // Every entry is checked, also those beyond the budget that are dropped below.
    for (std::int64_t entry : backoff)
        if (entry < 250 || entry > 10000)
            return std::nullopt;
    if (!std::is_sorted(backoff.begin(), backoff.end()))
        return std::nullopt;

    const auto& recovery = strategy.recoveryPolicy;
    const auto& camouflage = strategy.camouflage;
    if (!strategy.rotateNodeOnFailure || !strategy.hideProtocolNames)
        return std::nullopt;
    if (strategy.ipv6Policy != "block_until_verified")
        return std::nullopt;
    if (strategy.dnsStrategy != "in_tunnel_private")
        return std::nullopt;
    if (!camouflage.serverNamePinned || !camouflage.shortIdPinned)
        return std::nullopt;
    if (camouflage.tlsFingerprintRotation != "client_hint")
        return std::nullopt;
    if (!camouflage.avoidProtocolDisclosure || !recovery.keepTrafficBlockedDuringReconnect ||
        recovery.exposeProtocolNamesToCustomer)
        return std::nullopt;
    if (recovery.customerFailureMessage != "switching_to_stable_route")
        return std::nullopt;

    std::set<std::string> codes(recovery.rotateNodeAfterFailureCodes.begin(),
                                recovery.rotateNodeAfterFailureCodes.end());
    for (const auto& code : requiredFailureCodes())
        if (!codes.contains(code))
            return std::nullopt;

    if (restricted) {
        if (recovery.maxSameNodeFailures != 1 || recovery.stickyPreferredRegionOnManualSelect ||
            !strategy.failureDetection.fastFailover)
            return std::nullopt;
    } else if (recovery.maxSameNodeFailures != 2 || !recovery.stickyPreferredRegionOnManualSelect) {
        return std::nullopt;
    }

    return TunnelRecoveryAttemptPolicy{budget, std::vector<std::int64_t>(backoff.begin(), backoff.begin() + budget),
                                       std::move(codes), recovery.maxSameNodeFailures};
}

std::uint64_t TunnelRecoveryAttemptPolicy::retryDelayNanoseconds(std::int64_t attempt, double jitter) const
{
    if (retryBackoffMs.empty())
        return 0;
    const auto count = static_cast<std::int64_t>(retryBackoffMs.size());
    const std::int64_t index = attempt < 1 ? 0 : std::min(attempt, count) - 1;
    const std::int64_t entry = retryBackoffMs[static_cast<std::size_t>(index)];

    double factor = 1.0;
    if (std::isfinite(jitter))
        factor = jitter <= 0 ? 0.85 : 0.85 + 0.3 * std::min(jitter, 1.0);

    const double nanoseconds = std::round((factor * static_cast<double>(entry)) * 1'000'000.0);
    // A negative entry would wrap into an enormous wait; it waits not at all.
    if (!(nanoseconds > 0))
        return 0;
    if (nanoseconds >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(nanoseconds);
}

} // namespace korvel
