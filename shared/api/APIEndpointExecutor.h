#pragma once

#include "shared/api/APIEndpointPool.h"
#include "shared/api/URLSessionAPITransport.h"

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/http/HTTP.h"

#include <exception>
#include <memory>

namespace korvel {

// A transport failure after which the next endpoint is tried: time-outs, unreachable or unknown hosts,
// lost connections, no network, and failed TLS handshakes. Cancellations and certificate faults are not.
bool isRetryableEndpointFailure(const std::exception& error);

// Sends one request to the pool's endpoints in order, moving on after a retryable transport failure or a
// 5xx answer when failover is allowed, and refuses answers that do not come from the URL asked.
struct APIEndpointExecutor {
    APIEndpointPool pool;
    std::shared_ptr<APITransport> transport;

    // The answer of the endpoint that answered (any status below 500, or a 5xx of the last candidate).
    // Throws APIEndpointPolicyError, APIEndpointExhaustedError or a transport failure that is not retryable.
    Task<platform::HTTPResponse> execute(platform::HTTPRequest request, bool allowFailover,
                                         CancellationToken token = {}) const;

    // The request aimed at one endpoint: its scheme, host and port; no user, password, fragment or "Host".
    static platform::HTTPRequest request(const platform::HTTPRequest& request, const platform::URL& endpoint);
    static bool responseMatchesRequest(const platform::HTTPResponse& response, const platform::HTTPRequest& request);
};

} // namespace korvel
