#pragma once

#include "platform/errors/KorvelError.h"
#include "platform/url/URL.h"

#include <vector>

namespace korvel {

// An endpoint list, a request or a response broke the endpoint policy.
class APIEndpointPolicyError : public KorvelError {
public:
    std::string errorDescription() const override { return "The endpoint policy refused the request."; }
    bool operator==(const APIEndpointPolicyError&) const { return true; }
};

// No endpoint was left to try after transport failures.
class APIEndpointExhaustedError : public KorvelError {
public:
    std::string errorDescription() const override { return "No service endpoint could be reached."; }
    bool operator==(const APIEndpointExhaustedError&) const { return true; }
};

// An https base URL: scheme and host only, no port, user, query or fragment, path empty or "/".
bool isValidHTTPSEndpoint(const platform::URL& url);

// The ordered, validated endpoints of the service API; the first is the primary one.
struct APIEndpointPool {
    std::vector<platform::URL> endpoints;

    // 1 to 8 valid endpoints with distinct absolute strings; throws APIEndpointPolicyError.
    static APIEndpointPool validatedHTTPSEndpoints(std::vector<platform::URL> endpoints);
    // A pool of one URL that the caller vouches for, without the checks.
    static APIEndpointPool single(platform::URL endpoint) { return APIEndpointPool{{std::move(endpoint)}}; }

    const platform::URL& primary() const { return endpoints.front(); }

    bool operator==(const APIEndpointPool&) const = default;
};

} // namespace korvel
