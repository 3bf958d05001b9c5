/*
 * Decides whether a failed renewal is final, how long to wait before a retry or the next pass, and
 * what time the lease is judged by. The timing functions keep no state; LeaseClock guards its two
 * origins with a mutex.
 */
#include "extension/renewal/LeaseWatchdogSchedule.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvel {

namespace leasewatchdog {

bool isTerminalRenewalFailure(const KorvelAPIError& error)
{
    if (error.kind() != KorvelAPIError::Case::requestFailed)
        return false;
    const auto status = error.statusCode();
    if (status == 408 || status == 425 || status == 429)
        return false;
    // Tested before the range below, so a 409 with one of these codes is retried while a plain 409
    // ends the tunnel.
    if (error.code() == "tunnel_renewal_too_early" || error.code() == "tunnel_renewal_race")
        return false;
    return status >= 400 && status <= 499;
}

double renewalRetryDelay(std::int64_t failureCount, double remainingSeconds, RandomSource& random)
{
    const std::int64_t k = std::clamp<std::int64_t>(failureCount - 1, 0, retryExponentCap);
    // Failures 1, 4 and 6 give 15, 120 and 300 s (480 capped). Jitter comes after the cap, so a
    // wait can reach 360 s.
    double delay = std::min(retryBaseSeconds * std::ldexp(1.0, static_cast<int>(k)), retryCapSeconds);
    // The upper end is open in the source; nudge it so 1.2 itself can come up.
    delay *= random.uniformDouble(retryJitterLow, std::nextafter(retryJitterHigh, 2.0));
    return std::max(std::min(remainingSeconds - retryExpiryMarginSeconds, delay), retryFloorSeconds);
}

double passWaitSeconds(Date expiry, Date nextAttempt, Date now)
{
    const double remaining = expiry.timeIntervalSince(now);
    const double base = remaining > renewalWindowSeconds ? farCheckIntervalSeconds : nearCheckIntervalSeconds;
    double wait = nextAttempt > now ? nextAttempt.timeIntervalSince(now) : base;
    // A retry 200 s away still waits only 30 or 60 s. With 40 s left and no retry due, 30 becomes
    // 25; an expired lease gives 1.
    wait = std::min(wait, base);
    wait = std::min(wait, remaining - expiryGuardSeconds);
    return std::max(wait, minimumWaitSeconds);
}

} // namespace leasewatchdog

LeaseClock::LeaseClock()
{
    restart();
}

void LeaseClock::restart()
{
    const Clocks& clocks = Clocks::shared();
    // Both origins change under one lock, so now() cannot pair an old one with a new one.
    const std::lock_guard guard(mutex_);
    wallOrigin_ = clocks.wallNow();
    continuousOrigin_ = clocks.continuousNow();
}

Date LeaseClock::now() const
{
    const std::lock_guard guard(mutex_);
    return now(wallOrigin_, continuousOrigin_);
}

Date LeaseClock::now(Date wallOrigin, Duration continuousOrigin)
{
    const Clocks& clocks = Clocks::shared();
    const Duration elapsed = std::max(clocks.continuousNow() - continuousOrigin, Duration::zero());
    // From 12:00 with 600 s elapsed, a wall clock set back to 11:00 gives 12:10, one set forward
    // to 13:00 gives 13:00.
    return std::max(wallOrigin.adding(elapsed), clocks.wallNow());
}

} // namespace korvel
