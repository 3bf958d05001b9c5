/*
 * Asks the service for the client experience and for a newer client release, both past the local
 * cache so that an old stored answer is not reused. Both requests name the platform and add a
 * direct download marker when isDirectDownloadDistribution finds that this build was distributed
 * that way.
 */
#include "shared/api/LiveAPIClient.h"
#include "shared/models/ServicePlatform.h"

namespace korvel {

// The bundle describes the running build, so it can only answer for the platform this code was
// built for. Another platform gives false whatever the bundle says.
bool isDirectDownloadDistribution(std::string_view platform, const platform::Bundle& bundle)
{
    if (platform != servicePlatform)
        return false;
    return isDirectDownloadBuild(bundle);
}

// The platform is compared here too, so the main bundle is not looked up for a foreign platform.
bool isDirectDownloadDistribution(std::string_view platform)
{
    if (platform != servicePlatform)
        return false;
    return isDirectDownloadDistribution(platform, platform::Bundle::main());
}

// The query is joined by hand, so the outside value is escaped: a platform "a&b" is sent as
// "a%26b". The suffix is one of two fixed texts and needs no escaping.
Task<CustomerExperience> LiveAPIClient::fetchClientExperience(LocaleCode locale, std::string platform,
                                                              CancellationToken token)
{
    std::string suffix = isDirectDownloadDistribution(platform, bundle()) ? "&distribution=direct_download" : "";
    // The platform is escaped so that outside text cannot add query items.
    std::string reference = "/v1/client/experience?locale=" + std::string(rawValue(locale)) +
                            "&platform=" + platform::percentEncode(platform, platform::URLCharacterSet::unreserved) +
                            suffix;
    auto request = makeRequest("GET", reference);
    request.cachePolicy = platform::HTTPCachePolicy::reloadIgnoringLocalCacheData;
    co_return co_await send<CustomerExperience>(std::move(request), true, token);
}

} // namespace korvel

namespace korvel {

Task<std::optional<ClientRelease>> LiveAPIClient::fetchClientRelease(std::string platform,
                                                                     std::optional<std::string> currentVersion,
                                                                     CancellationToken token)
{
    // The pool is read directly below, so it has to be expired first; otherwise the URL could be
    // built from an outdated primary endpoint.
    expireEndpointPoolIfNeeded(now());
    std::vector<platform::URLQueryItem> items{{"platform", platform}};
    if (isDirectDownloadDistribution(platform, bundle()))
        items.push_back({"distribution", "direct_download"});
    // A missing and an empty version are treated alike: the item is left out rather than sent
    // without a value.
    if (currentVersion && !currentVersion->empty())
        items.push_back({"currentVersion", *currentVersion});
    platform::URL url = endpointPool_.primary().appendingPath("v1/client/releases").withQueryItems(items);
    if (url.absoluteString().empty())
        throw KorvelAPIError::invalidURL();

    // This request is filled in by hand instead of through makeRequest, so the method, timeout and
    // Accept header have to be set here.
    platform::HTTPRequest request;
    request.url = url;
    request.cachePolicy = platform::HTTPCachePolicy::reloadIgnoringLocalCacheData;
    request.timeoutInterval = std::chrono::seconds(60);
    request.method = "GET";
    request.setHeader("Accept", "application/json");
    auto reply = co_await send<ClientReleaseResponse>(std::move(request), true, token);
    co_return std::move(reply.release);
}

} // namespace korvel
