/*
 * Forms the service's page addresses from site root, language segment and page name, and holds the
 * two fixed App Store addresses. A formed address is returned only if parsing leaves its text
 * unchanged.
 */
#include "app/views/support/care/SupportWebPageLinks.h"

#include "app/copy/ServiceWebsite.h"
#include "platform/text/Text.h"

#include <string>

namespace korvel {

namespace {

constexpr const char* subscriptionManagementText = "https://apps.apple.com/account/subscriptions";
constexpr const char* refundRequestText = "https://reportaproblem.apple.com";

} // namespace

// The views returned point to literals, so they outlive the local lower-cased copy.
std::string_view makerWebLanguageSegment(std::string_view languageCode)
{
    const std::string code = text::lowercased(languageCode);
    if (text::hasPrefix(code, "zh"))
        return "zh";
    if (text::hasPrefix(code, "ja"))
        return "ja";
    return "en";
}

std::optional<platform::URL> makerWebPageURL(std::string_view path, std::string_view languageCode)
{
    // No slash is added after the root, so its text must already end in one. With "help" and
    // "ja-JP" the root is followed by "ja/help".
    const std::string root = serviceWebsiteRoot().absoluteString();
    const std::string text = root + std::string(makerWebLanguageSegment(languageCode)) + "/" + std::string(path);
    auto url = platform::URL::parse(text);
    // A name that the parser had to rewrite, or that opens a query or fragment, is no page of the site.
    if (!url || url->query() || url->fragment() || url->absoluteString() != text)
        return std::nullopt;
    return url;
}

const platform::URL& appStoreSubscriptionManagementURL()
{
    // Parsed once, on the first call; the reference stays valid for later callers.
    static const platform::URL url = *platform::URL::parse(subscriptionManagementText);
    return url;
}

const platform::URL& appStoreRefundRequestURL()
{
    static const platform::URL url = *platform::URL::parse(refundRequestText);
    return url;
}

} // namespace korvel
