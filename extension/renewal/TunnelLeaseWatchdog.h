#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/types/Date.h"
#include "shared/tunnel/TunnelConfiguration.h"

#include <exception>
#include <functional>

namespace korvel {

// What the lease watchdog needs from the tunnel it guards.
struct LeaseWatchdogHooks {
    std::function<Date()> now;                                    // the lease clock
    std::function<Task<void>(Date now, CancellationToken)> renew; // one renewal attempt
    std::function<void(std::exception_ptr)> failTunnel;           // the fatal cancel
};

// The lease watchdog of one running tunnel: on every pass it re-checks the stored renewal and the configuration,
// ends the tunnel when 15 s or less of the lease are left, renews once 1800 s or less are left (backing off after
// retryable failures) and sleeps on the continuous clock. Ends on cancellation, quietly, or after it has failed
// the tunnel. Never throws.
Task<void> runLeaseWatchdog(TunnelConfiguration configuration, LeaseWatchdogHooks hooks, CancellationToken token);

} // namespace korvel
