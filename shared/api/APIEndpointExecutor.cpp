#include "shared/api/APIEndpointExecutor.h"

#include <algorithm>
#include <cctype>

namespace korvel {

namespace {

std::string hostForURL(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

bool isRetryableEndpointFailure(const std::exception& error)
{
    const auto* urlError = dynamic_cast<const platform::URLError*>(&error);
    if (!urlError)
        return false;
    using C = platform::URLError;
    static constexpr int retryable[] = {
        C::timedOut,        C::cannotFindHost,         C::cannotConnectToHost,     C::networkConnectionLost,
        C::dnsLookupFailed, C::notConnectedToInternet, C::internationalRoamingOff, C::callIsActive,
        C::dataNotAllowed,  C::secureConnectionFailed};
    return std::find(std::begin(retryable), std::end(retryable), urlError->code()) != std::end(retryable);
}

platform::HTTPRequest APIEndpointExecutor::request(const platform::HTTPRequest& request, const platform::URL& endpoint)
{
    if (request.url.absoluteString().empty())
        throw APIEndpointPolicyError();
    auto scheme = endpoint.scheme();
    auto host = endpoint.host();
    if (!scheme || !host)
        throw APIEndpointPolicyError();

    std::string text = *scheme + "://" + hostForURL(*host);
    // Appended in pieces: GCC 12 at -O3 reports an overflow that cannot happen in `":" + text`.
    if (auto port = endpoint.port()) {
        text += ':';
        text += std::to_string(*port);
    }
    text += request.url.percentEncodedPath();
    if (auto query = request.url.percentEncodedQuery())
        text += "?" + *query;
    auto url = platform::URL::parse(text);
    if (!url)
        throw APIEndpointPolicyError();

    platform::HTTPRequest copy = request;
    copy.url = *url;
    std::erase_if(copy.headers, [](const auto& header) {
        const auto& name = header.first;
        return name.size() == 4 && std::equal(name.begin(), name.end(), "host", [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    });
    return copy;
}

bool APIEndpointExecutor::responseMatchesRequest(const platform::HTTPResponse& response,
                                                 const platform::HTTPRequest& request)
{
    const auto& a = request.url;
    const auto& b = response.url;
    if (a.absoluteString().empty() || b.absoluteString().empty())
        return false;
    // URL keeps scheme and host lower-cased already.
    if (a.scheme() != b.scheme())
        return false;
    if (a.host() != b.host())
        return false;
    if (a.port() != b.port())
        return false;
    if (a.percentEncodedPath() != b.percentEncodedPath())
        return false;
    return a.percentEncodedQuery() == b.percentEncodedQuery();
}

Task<platform::HTTPResponse> APIEndpointExecutor::execute(platform::HTTPRequest request, bool allowFailover,
                                                          CancellationToken token) const
{
    std::vector<platform::URL> candidates;
    if (allowFailover) {
        candidates = pool.endpoints;
    } else if (!pool.endpoints.empty()) {
        candidates.push_back(pool.primary());
    }
    if (candidates.empty())
        throw APIEndpointExhaustedError();

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const bool hasNext = allowFailover && i + 1 < candidates.size();
        platform::HTTPRequest endpointRequest = APIEndpointExecutor::request(request, candidates[i]);
        try {
            platform::HTTPResponse response = co_await transport->send(endpointRequest, token);
            if (!responseMatchesRequest(response, endpointRequest))
                throw APIEndpointPolicyError();
            if (response.statusCode >= 500 && hasNext)
                continue;
            co_return response;
        } catch (const std::exception& error) {
            if (dynamic_cast<const APIEndpointExhaustedError*>(&error) || !isRetryableEndpointFailure(error)) {
                throw;
            }
        }
        if (!hasNext)
            throw APIEndpointExhaustedError();
    }
    throw APIEndpointExhaustedError();
}

} // namespace korvel
