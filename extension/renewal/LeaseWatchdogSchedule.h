#pragma once

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/RandomSource.h"
#include "platform/types/Date.h"
#include "shared/models/KorvelAPIError.h"

#include <cstdint>
#include <mutex>

namespace korvel {

// When the lease watchdog looks at the lease, when it renews and how it backs off.
namespace leasewatchdog {

inline constexpr double renewalWindowSeconds = 1800;
inline constexpr double expiryGuardSeconds = 15;
inline constexpr double farCheckIntervalSeconds = 60;
inline constexpr double nearCheckIntervalSeconds = 30;
inline constexpr double minimumWaitSeconds = 1;
inline constexpr double retryBaseSeconds = 15;
inline constexpr int retryExponentCap = 5;
inline constexpr double retryCapSeconds = 300;
inline constexpr double retryJitterLow = 0.8;
inline constexpr double retryJitterHigh = 1.2;
inline constexpr double retryFloorSeconds = 5;
inline constexpr double retryExpiryMarginSeconds = 20;

// True when a failed renewal must end the tunnel: client errors other than 408, 425, 429 and the two codes the
// service uses for "try again" (too early, race). Server errors and unreachable endpoints are retried.
bool isTerminalRenewalFailure(const KorvelAPIError& error);

// Seconds before the next attempt after failureCount failures in a row: 15 s doubled per failure up to 300 s,
// times a factor drawn from [0.8, 1.2], at most the lease left minus 20 s but never under 5 s.
double renewalRetryDelay(std::int64_t failureCount, double remainingSeconds, RandomSource& random);

// Seconds until the next pass: 60 s while more than 1800 s are left, else 30 s, sooner when a retry is due
// sooner, never later than 15 s before expiry, never under 1 s.
double passWaitSeconds(Date expiry, Date nextAttempt, Date now);

} // namespace leasewatchdog

// The lease clock: the wall time when the watchdog started plus the time passed since on the continuous clock
// (which counts suspended time), never earlier than the wall clock now. Setting the wall clock back cannot make
// the lease look younger; a forward jump is honoured. Safe from any thread.
class LeaseClock {
public:
    // Origins taken from the shared clocks now.
    LeaseClock();
    void restart();
    Date now() const;

    // The lease clock's time for the given origins (wall time and continuous-clock reading at the start).
    static Date now(Date wallOrigin, Duration continuousOrigin);

private:
    mutable std::mutex mutex_;
    Date wallOrigin_;
    Duration continuousOrigin_{};
};

} // namespace korvel
