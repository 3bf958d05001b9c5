#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/http/HTTP.h"
#include "platform/url/URL.h"

#include <functional>
#include <memory>

namespace korvel {

// Proves that the tunnel carries traffic: one GET of the connectivity probe that must answer 204 with an
// empty body from the probe URL itself. Every probe gets a transport of its own, so no cookie, cached answer
// or connection outlives it; redirects are never followed.
struct DataPlaneProbe {
    using TransportFactory = std::function<std::unique_ptr<platform::HTTPTransport>()>;

    platform::URL url;
    TransportFactory makeTransport;

    // https://<the configured probe host>/generate_204 over a session with 10 s request and 15 s resource limits.
    static DataPlaneProbe standard();

    // At most `timeout` seconds on the continuous clock (and the request's own time-out). Never throws: every
    // failure, a time-out and cancellation of the token answer false.
    Task<bool> run(double timeout, CancellationToken token = {}) const;
};

} // namespace korvel
