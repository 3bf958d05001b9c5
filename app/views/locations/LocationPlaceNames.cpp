/*
 * Turns region codes, country codes and node statuses into display text in Chinese, English or
 * Japanese. An application language is first narrowed to one of the three, then mapped back to the
 * application language whose PlaceNameCopy table supplies the text; country names come from the
 * platform's locale data instead. The overloads without a language fetch the current one and pass
 * it to their fuller twin. City and status results are non-owning views, while country names,
 * summaries and titles are new strings.
 */
#include "app/views/locations/LocationPlaceNames.h"

#include "app/copy/PlaceNameCopy.h"
#include "platform/text/Text.h"

namespace korvel {

namespace {

// Filled by position, so a braced list must give Chinese, English, Japanese in that order.
struct Names {
    std::string_view chinese, english, japanese;
    std::string_view in(LocationNameLanguage language) const
    {
        switch (language) {
        case LocationNameLanguage::chinese:
            return chinese;
        case LocationNameLanguage::japanese:
            return japanese;
        // English leaves the switch and shares the final return, which gives every path a result
        // without a default label that would hide a forgotten enumerator from compiler checks.
        case LocationNameLanguage::english:
            break;
        }
        return english;
    }
};

// The way back from locationNameLanguage loses detail: whichever "zh" variant came in,
// simplifiedChinese comes out.
AppLanguage appLanguageOf(LocationNameLanguage language)
{
    switch (language) {
    case LocationNameLanguage::chinese:
        return AppLanguage::simplifiedChinese;
    case LocationNameLanguage::japanese:
        return AppLanguage::japanese;
    case LocationNameLanguage::english:
        break;
    }
    return AppLanguage::english;
}

std::string_view cityName(VPNRegionCode code, const PlaceNameCopy& names)
{
    switch (code) {
    case VPNRegionCode::tokyo:
        return names.tokyo;
    case VPNRegionCode::singapore:
        return names.singapore;
    case VPNRegionCode::losAngeles:
        return names.losAngeles;
    case VPNRegionCode::seattle:
        return names.seattle;
    case VPNRegionCode::frankfurt:
        return names.frankfurt;
    case VPNRegionCode::london:
        return names.london;
    case VPNRegionCode::sydney:
        break;
    }
    return names.sydney;
}

std::string_view statusLabel(NodeStatus status, const PlaceNameCopy& names)
{
    switch (status) {
    case NodeStatus::healthy:
        return names.statusHealthy;
    case NodeStatus::degraded:
        return names.statusDegraded;
    case NodeStatus::draining:
        return names.statusDraining;
    case NodeStatus::offline:
        break;
    }
    return names.statusOffline;
}

std::string_view localeTag(LocationNameLanguage language)
{
    return Names{"zh_Hans", "en_US", "ja_JP"}.in(language);
}

} // namespace

LocationNameLanguage locationNameLanguage(AppLanguage language)
{
    // Lower-casing comes first because the prefixes are lower case: "zh-Hant" becomes "zh-hant"
    // and matches.
    const std::string code = text::asciiLowercased(rawValue(language));
    if (text::hasPrefix(code, "zh"))
        return LocationNameLanguage::chinese;
    if (text::hasPrefix(code, "ja"))
        return LocationNameLanguage::japanese;
    return LocationNameLanguage::english;
}

LocationNameLanguage locationNameLanguage()
{
    return locationNameLanguage(appLanguage::current());
}

std::string_view localizedCityName(VPNRegionCode code, LocationNameLanguage language)
{
    return cityName(code, PlaceNameCopy::forLanguage(appLanguageOf(language)));
}

std::string_view localizedCityName(VPNRegionCode code)
{
    return localizedCityName(code, locationNameLanguage());
}

std::string localizedCountryName(const VPNRegion& region, LocationNameLanguage language)
{
    // Upper-casing before the lookup also shapes the fallback: "jp" without a display name is
    // shown as "JP".
    const std::string code = text::uppercased(region.countryCode);
    return text::regionDisplayName(code, localeTag(language)).value_or(code);
}

std::string localizedCountryName(const VPNRegion& region)
{
    return localizedCountryName(region, locationNameLanguage());
}

std::string_view localizedStatusLabel(NodeStatus status, LocationNameLanguage language)
{
    return statusLabel(status, PlaceNameCopy::forLanguage(appLanguageOf(language)));
}

std::string_view localizedStatusLabel(const VPNRegion& region)
{
    return localizedStatusLabel(region.status, locationNameLanguage());
}

std::string localizedRouteSummary(const VPNRegion& region, LocationNameLanguage language)
{
    std::string summary(localizedStatusLabel(region.status, language));
    // The counts are optional, so this test must precede the dereferences below. A total of 1
    // gives the bare label; 0 available of 5 still gives "0/5".
    if (!region.nodeCount || *region.nodeCount < 2 || !region.availableNodeCount)
        return summary;
    summary += " \u00B7 ";
    summary += std::to_string(*region.availableNodeCount);
    summary += "/";
    summary += std::to_string(*region.nodeCount);
    // The suffix follows the total directly, so any space between them has to be part of the
    // table's text.
    summary += PlaceNameCopy::forLanguage(appLanguageOf(language)).routesSuffix;
    return summary;
}

std::string localizedRouteSummary(const VPNRegion& region)
{
    return localizedRouteSummary(region, locationNameLanguage());
}

std::string localizedPlaceTitle(const VPNRegion& region, LocationNameLanguage language)
{
    // The city is a view and must become a string before + can join it to the literal.
    return std::string(localizedCityName(region.id, language)) + ", " + localizedCountryName(region, language);
}

std::string localizedPlaceTitle(const VPNRegion& region)
{
    return localizedPlaceTitle(region, locationNameLanguage());
}

} // namespace korvel
