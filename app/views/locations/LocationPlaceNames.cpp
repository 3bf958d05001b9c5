#include "app/views/locations/LocationPlaceNames.h"

#include "platform/text/Text.h"

namespace korvel {

namespace {

struct Names {
    std::string_view chinese, english, japanese;
    std::string_view in(LocationNameLanguage language) const
    {
        switch (language) {
        case LocationNameLanguage::chinese:
            return chinese;
        case LocationNameLanguage::japanese:
            return japanese;
        case LocationNameLanguage::english:
            break;
        }
        return english;
    }
};

Names cityNames(VPNRegionCode code)
{
    switch (code) {
    case VPNRegionCode::tokyo:
        return {"东京", "Tokyo", "東京"};
    case VPNRegionCode::singapore:
        return {"新加坡", "Singapore", "シンガポール"};
    case VPNRegionCode::losAngeles:
        return {"洛杉矶", "Los Angeles", "ロサンゼルス"};
    case VPNRegionCode::seattle:
        return {"西雅图", "Seattle", "シアトル"};
    case VPNRegionCode::frankfurt:
        return {"法兰克福", "Frankfurt", "フランクフルト"};
    case VPNRegionCode::london:
        return {"伦敦", "London", "ロンドン"};
    case VPNRegionCode::sydney:
        break;
    }
    return {"悉尼", "Sydney", "シドニー"};
}

Names statusLabels(NodeStatus status)
{
    switch (status) {
    case NodeStatus::healthy:
        return {"可用", "Ready", "利用可"};
    case NodeStatus::degraded:
        return {"备选", "Backup", "予備"};
    case NodeStatus::draining:
        return {"自动换线", "Auto-switch", "自動切替"};
    case NodeStatus::offline:
        break;
    }
    return {"维护中", "Maintenance", "メンテナンス中"};
}

std::string_view localeTag(LocationNameLanguage language)
{
    return Names{"zh_Hans", "en_US", "ja_JP"}.in(language);
}

} // namespace

LocationNameLanguage locationNameLanguage(AppLanguage language)
{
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

std::string_view localizedFixedText(AppLanguage language, std::string_view chinese, std::string_view english,
                                    std::string_view japanese)
{
    return Names{chinese, english, japanese}.in(locationNameLanguage(language));
}

std::string_view localizedCityName(VPNRegionCode code, LocationNameLanguage language)
{
    return cityNames(code).in(language);
}

std::string_view localizedCityName(VPNRegionCode code)
{
    return localizedCityName(code, locationNameLanguage());
}

std::string localizedCountryName(const VPNRegion& region, LocationNameLanguage language)
{
    const std::string code = text::uppercased(region.countryCode);
    return text::regionDisplayName(code, localeTag(language)).value_or(code);
}

std::string localizedCountryName(const VPNRegion& region)
{
    return localizedCountryName(region, locationNameLanguage());
}

std::string_view localizedStatusLabel(NodeStatus status, LocationNameLanguage language)
{
    return statusLabels(status).in(language);
}

std::string_view localizedStatusLabel(const VPNRegion& region)
{
    return localizedStatusLabel(region.status, locationNameLanguage());
}

std::string localizedRouteSummary(const VPNRegion& region, LocationNameLanguage language)
{
    std::string summary(localizedStatusLabel(region.status, language));
    if (!region.nodeCount || *region.nodeCount < 2 || !region.availableNodeCount)
        return summary;
    summary += " \u00B7 ";
    summary += std::to_string(*region.availableNodeCount);
    summary += "/";
    summary += std::to_string(*region.nodeCount);
    summary += Names{" 条线路", " routes", " 回線"}.in(language);
    return summary;
}

std::string localizedRouteSummary(const VPNRegion& region)
{
    return localizedRouteSummary(region, locationNameLanguage());
}

std::string localizedPlaceTitle(const VPNRegion& region, LocationNameLanguage language)
{
    return std::string(localizedCityName(region.id, language)) + ", " + localizedCountryName(region, language);
}

std::string localizedPlaceTitle(const VPNRegion& region)
{
    return localizedPlaceTitle(region, locationNameLanguage());
}

} // namespace korvel
