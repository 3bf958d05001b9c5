/*
 * Supplies the process-backed clock for the retry loop and checks the loop's delays when a policy
 * is built. The loop reads now to test its deadline and calls sleep between attempts, so both
 * functions must be set.
 */
#include "shared/api/APIEndpointManifestRefreshRetryPolicy.h"

#include "platform/concurrency/Clocks.h"

#include <chrono>
#include <cstdlib>

namespace korvel {

APIEndpointManifestRefreshClock APIEndpointManifestRefreshClock::continuous()
{
    APIEndpointManifestRefreshClock clock;
    clock.now = []() -> Task<Date> { co_return Clocks::shared().wallNow(); };
    clock.sleep = [](double seconds, CancellationToken token) -> Task<void> {
        if (!(seconds > 0))
            co_return;
        auto nanoseconds = static_cast<std::uint64_t>(seconds * 1'000'000'000.0);
        co_await Clocks::shared().sleep(Duration(static_cast<Duration::rep>(nanoseconds)), ClockKind::continuous,
                                        token);
    };
    return clock;
}

APIEndpointManifestRefreshRetryPolicy::APIEndpointManifestRefreshRetryPolicy(double initialDelay, double maximumDelay)
    : initialRetryDelay(initialDelay), maximumRetryDelay(maximumDelay)
{
    // The negated test also catches NaN, since a comparison with NaN is false.
    if (!(initialDelay > 0 && initialDelay <= maximumDelay))
        std::abort();
}

} // namespace korvel
