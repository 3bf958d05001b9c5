#pragma once

#include "app/copy/AppLanguage.h"
#include "shared/models/VPNRegion.h"

#include <string>

// The connection screen's place names until it shares those of the locations screen; kept in a namespace of their
// own so the two never clash.
namespace korvel::regionPlaces {

// Place names follow the interface language: "zh..." Chinese, "ja..." Japanese, anything else English.
AppLanguage locationNameLanguage();

// The region's city in the place-name language (fixed names for the seven regions).
std::string localizedCityName(VPNRegionCode code);
std::string localizedCityName(VPNRegionCode code, AppLanguage language);
// The country of the region's code, upper-cased, in the place-name language; the code itself when the locale
// data has no name for it.
std::string localizedCountryName(const VPNRegion& region);
std::string localizedCountryName(const VPNRegion& region, AppLanguage language);

} // namespace korvel::regionPlaces
