/*
 * Turns a region into a city or country name in the place-name language: cities come from a fixed
 * table, countries from the platform's locale data. The overloads without a language look it up
 * through locationNameLanguage() and pass it on.
 */
#include "app/views/RegionPlaceNames.h"

#include "platform/text/Text.h"

namespace korvel::regionPlaces {

AppLanguage locationNameLanguage()
{
    const std::string code = text::lowercased(rawValue(appLanguage::current()));
    if (text::hasPrefix(code, "zh"))
        return AppLanguage::simplifiedChinese;
    if (text::hasPrefix(code, "ja"))
        return AppLanguage::japanese;
    return AppLanguage::english;
}

std::string localizedCityName(VPNRegionCode code)
{
    return localizedCityName(code, locationNameLanguage());
}

std::string localizedCityName(VPNRegionCode code, AppLanguage language)
{
    struct Names {
        const char* zh;
        const char* en;
        const char* ja;
    };
    static constexpr Names names[] = {
        {"东京", "Tokyo", "東京"},
        {"新加坡", "Singapore", "シンガポール"},
        {"洛杉矶", "Los Angeles", "ロサンゼルス"},
        {"西雅图", "Seattle", "シアトル"},
        {"法兰克福", "Frankfurt", "フランクフルト"},
        {"伦敦", "London", "ロンドン"},
        {"悉尼", "Sydney", "シドニー"},
    };
    // The enum value is the row number, so the rows must keep the order of VPNRegionCode, and a
    // new region needs a row in the matching place.
    const Names& n = names[static_cast<int>(code)];
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return n.zh;
    case AppLanguage::japanese:
        return n.ja;
    case AppLanguage::english:
        // English shares the return below with any value outside the named cases, so the function
        // has a result on each path.
        break;
    }
    return n.en;
}

std::string localizedCountryName(const VPNRegion& region)
{
    return localizedCountryName(region, locationNameLanguage());
}

std::string localizedCountryName(const VPNRegion& region, AppLanguage language)
{
    // The upper-cased code serves as both lookup key and fallback: "jp" is looked up as "JP" and
    // returned as "JP" if no name is found.
    const std::string code = text::uppercased(region.countryCode);
    const char* locale = language == AppLanguage::simplifiedChinese ? "zh_Hans"
                         : language == AppLanguage::japanese        ? "ja_JP"
                                                                    : "en_US";
    return text::regionDisplayName(code, locale).value_or(code);
}

} // namespace korvel::regionPlaces
