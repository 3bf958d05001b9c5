#pragma once

#include "app/copy/AppLanguage.h"
#include "platform/url/URL.h"

#include <string_view>

namespace korvel {

// The service's public web site: the bundle key "KorvelWebsiteURL" when it holds an https address ending in "/"
// without query or fragment, else the built-in address.
platform::URL serviceWebsiteRoot();

// The path segment of a language's pages on the web site: "zh", "en" or "ja".
std::string_view websiteLanguageSegment(AppLanguage language);

} // namespace korvel
