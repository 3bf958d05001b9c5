#pragma once

#include "platform/url/URL.h"

#include <optional>
#include <string_view>

namespace korvel {

// The language segment of the service's web pages for a language code: lower-cased, "zh" first, then "ja",
// anything else (the empty code included) "en". Only the prefix counts.
std::string_view makerWebLanguageSegment(std::string_view languageCode);

// The service's page `path` (a bare page name such as "help") under the language's segment of its web site.
// None when the name does not form a plain path: a character outside the URL path set, a query or a fragment.
std::optional<platform::URL> makerWebPageURL(std::string_view path, std::string_view languageCode);

// The App Store's subscription-management page and the refund-request site of App Store purchases.
const platform::URL& appStoreSubscriptionManagementURL();
const platform::URL& appStoreRefundRequestURL();

} // namespace korvel
