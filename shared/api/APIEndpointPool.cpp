/*
 * Decides which addresses may form a pool: the list's size is checked first, then each address,
 * then repeats, and the given order is kept with the primary first.
 */
#include "shared/api/APIEndpointPool.h"

#include <set>

namespace korvel {

bool isValidHTTPSEndpoint(const platform::URL& url)
{
    if (url.scheme() != "https")
        return false;
    auto host = url.host();
    if (!host || host->empty())
        return false;
    if (url.port())
        return false;
    if (url.user() || url.password())
        return false;
    auto path = url.percentEncodedPath();
    if (!path.empty() && path != "/")
        return false;
    if (url.percentEncodedQuery() || url.fragment())
        return false;
    return true;
}

APIEndpointPool APIEndpointPool::validatedHTTPSEndpoints(std::vector<platform::URL> endpoints)
{
    if (endpoints.empty() || endpoints.size() > 8)
        throw APIEndpointPolicyError();
    for (const auto& url : endpoints) {
        if (!isValidHTTPSEndpoint(url))
            throw APIEndpointPolicyError();
    }
    // Compares whole address strings, so two different hosts under one domain pass here; the
    // manifest verifier applies the stricter domain rule itself.
    std::set<std::string> seen;
    for (const auto& url : endpoints) {
        if (!seen.insert(url.absoluteString()).second)
            throw APIEndpointPolicyError();
    }
    return APIEndpointPool{std::move(endpoints)};
}

} // namespace korvel
