#include "shared/api/APIEndpointManifestDistributor.h"

#include "platform/text/Text.h"

#include <set>

namespace korvel {

using DistributionCase = APIEndpointManifestDistributionError::Case;

std::string APIEndpointManifestDistributionError::errorDescription() const
{
    switch (case_) {
    case Case::invalidResponse:
        return "The service returned an unacceptable endpoint manifest.";
    case Case::responseTooLarge:
        return "The endpoint manifest is too large.";
    }
    return {};
}

APIEndpointManifestDistributor APIEndpointManifestDistributor::immutablePrimary(platform::URL primary,
                                                                                std::shared_ptr<APITransport> transport)
{
    return APIEndpointManifestDistributor{APIEndpointPool::single(std::move(primary)), std::move(transport)};
}

APIEndpointManifestDistributor
APIEndpointManifestDistributor::verifiedUnexpiredPool(APIEndpointPool pool, std::shared_ptr<APITransport> transport)
{
    return APIEndpointManifestDistributor{std::move(pool), std::move(transport)};
}

Task<SignedAPIEndpointManifest> APIEndpointManifestDistributor::fetch(CancellationToken token) const
{
    auto url = platform::URL::parse(wellKnownPath, endpointPool.primary());
    if (!url)
        throw APIEndpointManifestDistributionError(DistributionCase::invalidResponse);

    platform::HTTPRequest request;
    request.method = "GET";
    request.url = *url;
    request.cachePolicy = platform::HTTPCachePolicy::reloadIgnoringLocalCacheData;
    request.timeoutInterval = std::chrono::seconds(5);
    request.setHeader("Accept", "application/json");
    // One byte more than a document may have, so the checks below still see (and name) an answer that is
    // just too long; anything longer is cut off by the transport.
    request.maximumResponseBytes = static_cast<std::size_t>(maximumDocumentBytes) + 1;

    APIEndpointExecutor executor{endpointPool, transport};
    platform::HTTPResponse response;
    bool tooLarge = false;
    try {
        auto exchange = executor.execute(std::move(request), endpointPool.endpoints.size() > 1, token);
        response = co_await exchange;
    } catch (const platform::URLError& error) {
        if (error.code() != platform::URLError::dataLengthExceedsMaximum)
            throw;
        tooLarge = true;
    }
    if (tooLarge)
        throw APIEndpointManifestDistributionError(DistributionCase::responseTooLarge);

    std::set<std::string> allowedHosts;
    for (const auto& endpoint : endpointPool.endpoints) {
        if (auto host = endpoint.host())
            allowedHosts.insert(text::asciiLowercased(*host));
    }
    auto invalid = [] { return APIEndpointManifestDistributionError(DistributionCase::invalidResponse); };
    if (response.statusCode != 200)
        throw invalid();
    if (response.url.scheme() != "https")
        throw invalid();
    auto host = response.url.host();
    if (!host || !allowedHosts.contains(text::asciiLowercased(*host)))
        throw invalid();
    if (response.url.percentEncodedPath() != wellKnownPath)
        throw invalid();
    if (!response.mimeType || text::asciiLowercased(*response.mimeType) != "application/json")
        throw invalid();
    if (response.expectedContentLength > maximumDocumentBytes)
        throw invalid();
    if (static_cast<std::int64_t>(response.body.size()) > maximumDocumentBytes) {
        throw APIEndpointManifestDistributionError(DistributionCase::responseTooLarge);
    }
    try {
        co_return SignedAPIEndpointManifest::decode(parseJson(response.body), JsonDateStrategy::millisecondsSince1970);
    } catch (const DecodingError&) {
        throw invalid();
    }
}

} // namespace korvel
