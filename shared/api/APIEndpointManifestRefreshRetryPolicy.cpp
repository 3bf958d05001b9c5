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
        if (!(seconds > 0)) co_return;
        auto nanoseconds = static_cast<std::uint64_t>(seconds * 1'000'000'000.0);
        co_await Clocks::shared().sleep(Duration(static_cast<Duration::rep>(nanoseconds)), ClockKind::continuous,
                                        token);
    };
    return clock;
}

APIEndpointManifestRefreshRetryPolicy::APIEndpointManifestRefreshRetryPolicy(double initialRetryDelay,
                                                                             double maximumRetryDelay)
    : initialRetryDelay(initialRetryDelay), maximumRetryDelay(maximumRetryDelay)
{
    if (!(initialRetryDelay > 0 && initialRetryDelay <= maximumRetryDelay)) std::abort();
}

} // namespace korvel
