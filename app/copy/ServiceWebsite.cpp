/*
 * Picks the root address for links to the service's web site, keeping a bundle override only if it
 * passes every check, and maps the interface language to a path segment.
 */
#include "app/copy/ServiceWebsite.h"

#include "platform/bundle/Bundle.h"

namespace korvel {

namespace {

constexpr const char* websiteKey = "KorvelWebsiteURL";
constexpr const char* defaultWebsite = "https://korvelvpn.com/";

} // namespace

platform::URL serviceWebsiteRoot()
{
    if (auto value = platform::Bundle::main().stringValue(websiteKey)) {
        auto url = platform::URL::parse(*value);
        if (url && url->scheme() == "https" && url->host() && !url->host()->empty() && value->ends_with("/") &&
            !url->query() && !url->fragment())
            return *url;
    }
    return *platform::URL::parse(defaultWebsite);
}

std::string_view websiteLanguageSegment(AppLanguage language)
{
    // English leaves the switch and shares the final return with any value outside the
    // enumerators.
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return "zh";
    case AppLanguage::japanese:
        return "ja";
    case AppLanguage::english:
        break;
    }
    return "en";
}

} // namespace korvel
