#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// What the machine says about where it is: the region of the current locale ("DE", none when the locale
// names no region) and the current time zone's identifier ("Europe/Berlin").
struct RegionalSettings {
    std::optional<std::string> localeRegion;
    std::string timeZoneId;
};
using RegionalSettingsSource = std::function<RegionalSettings()>;

// Reads the system locale and time zone on every call.
RegionalSettings systemRegionalSettings();

// The routing cohort of the network profile: "apac", "north_america", "europe", "oceania" or "global". The
// locale's region decides; a region outside the table, or none, falls back to the time zone.
std::string routingCohort(const RegionalSettings& settings);
std::string timeZoneRoutingCohort(std::string_view timeZoneId);

} // namespace korvel
