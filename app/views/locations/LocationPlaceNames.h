#pragma once

#include "app/copy/AppLanguage.h"
#include "shared/models/VPNRegion.h"

#include <string>
#include <string_view>

namespace korvel {

// How every screen names a region: the city from the text table (PlaceNameCopy) by region code (never the service's own
// city text), the country from the locale data for the country code. Each overload without a language reads the
// interface language anew, so a change of language shows at the next call.
enum class LocationNameLanguage { chinese, english, japanese };

// Chinese for a language code beginning "zh", Japanese for "ja", English for anything else.
LocationNameLanguage locationNameLanguage(AppLanguage language);
LocationNameLanguage locationNameLanguage();

std::string_view localizedCityName(VPNRegionCode code, LocationNameLanguage language);
std::string_view localizedCityName(VPNRegionCode code);

// The country name of the upper-cased country code in zh_Hans, en_US or ja_JP; the upper-cased code when the
// locale data has no name for it.
std::string localizedCountryName(const VPNRegion& region, LocationNameLanguage language);
std::string localizedCountryName(const VPNRegion& region);

std::string_view localizedStatusLabel(NodeStatus status, LocationNameLanguage language);
std::string_view localizedStatusLabel(const VPNRegion& region);

// The status label, then " · available/total routes" when both counts are known and there are at least two
// routes. The counts are written as reported, not clamped.
std::string localizedRouteSummary(const VPNRegion& region, LocationNameLanguage language);
std::string localizedRouteSummary(const VPNRegion& region);

// "City, Country".
std::string localizedPlaceTitle(const VPNRegion& region, LocationNameLanguage language);
std::string localizedPlaceTitle(const VPNRegion& region);

} // namespace korvel
