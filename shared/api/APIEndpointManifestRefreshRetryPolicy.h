#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/types/Date.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace korvel {

// The clock of a refresh loop; tests pass their own.
struct APIEndpointManifestRefreshClock {
    std::function<Task<Date>()> now;
    // Returns after the delay in seconds; throws CancellationError when the token is cancelled.
    std::function<Task<void>(double seconds, CancellationToken token)> sleep;

    // Wall time and sleeps of the process clocks; a delay not above 0 (NaN included) returns at once.
    static APIEndpointManifestRefreshClock continuous();
};

// Runs one refresh again and again with a growing, jittered delay until it succeeds or a deadline passes.
struct APIEndpointManifestRefreshRetryPolicy {
    double initialRetryDelay = 1;
    double maximumRetryDelay = 1;

    // 0 < initialRetryDelay <= maximumRetryDelay, else the program stops (a programming error).
    APIEndpointManifestRefreshRetryPolicy(double initialRetryDelay, double maximumRetryDelay);

    // The result of the first attempt that succeeds, or nothing at the deadline, on cancellation or when
    // the clock's sleep fails. Other failures of the operation are retried. Never throws.
    template <class T>
    Task<std::optional<T>> run(Date expiresAt, APIEndpointManifestRefreshClock clock,
                               std::function<double(double)> jitter, std::function<Task<T>()> operation,
                               CancellationToken token = {}) const
    {
        double base = initialRetryDelay;
        while (true) {
            if (token.isCancelled())
                co_return std::nullopt;
            if (!((co_await clock.now()) < expiresAt))
                co_return std::nullopt;
            bool cancelledFailure = false;
            bool failed = false;
            std::optional<T> result;
            try {
                result.emplace(co_await operation());
            } catch (const CancellationError&) {
                cancelledFailure = true;
            } catch (...) {
                failed = true;
            }
            if (result)
                co_return result;
            if (cancelledFailure || !failed || token.isCancelled())
                co_return std::nullopt;

            double remaining = (expiresAt.timeIntervalSince(co_await clock.now()));
            if (remaining <= 0)
                co_return std::nullopt;
            double jittered = jitter(base);
            double floorDelay = (std::isnan(jittered) || jittered < 0.001) ? 0.001 : jittered;
            double wait = std::min({remaining, maximumRetryDelay, floorDelay});
            bool slept = true;
            try {
                co_await clock.sleep(wait, token);
            } catch (...) {
                slept = false;
            }
            if (!slept || token.isCancelled())
                co_return std::nullopt;
            base = std::min(maximumRetryDelay, 2 * base);
        }
    }
};

} // namespace korvel
