/*
 * Reduces the machine's locale region and time zone to one coarse cohort name. The region is
 * looked up in a fixed table first; the time zone is searched for a continent's name when that
 * gives nothing, and "global" is the last resort.
 */
#include "app/vpn/RoutingCohort.h"

#include "platform/text/Text.h"

#include <QLocale>
#include <QTimeZone>

#include <array>
#include <utility>

namespace korvel {

RegionalSettings systemRegionalSettings()
{
    RegionalSettings settings;
    const QLocale locale = QLocale::system();
    if (locale.territory() != QLocale::AnyTerritory) {
        const QString code = QLocale::territoryToCode(locale.territory());
        // An empty code leaves the region absent, so the time zone decides.
        if (!code.isEmpty())
            settings.localeRegion = code.toStdString();
    }
    settings.timeZoneId = QTimeZone::systemTimeZoneId().toStdString();
    return settings;
}

std::string routingCohort(const RegionalSettings& settings)
{
    // The array size must follow the entries: one too large leaves an empty pair at the end, which
    // an empty region would match, giving an empty cohort.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> cohorts{{
        {"JP", "apac"},   {"SG", "apac"},          {"KR", "apac"},          {"TW", "apac"},          {"HK", "apac"},
        {"TH", "apac"},   {"MY", "apac"},          {"PH", "apac"},          {"VN", "apac"},          {"ID", "apac"},
        {"IN", "apac"},   {"US", "north_america"}, {"CA", "north_america"}, {"MX", "north_america"}, {"DE", "europe"},
        {"GB", "europe"}, {"FR", "europe"},        {"NL", "europe"},        {"SE", "europe"},        {"NO", "europe"},
        {"FI", "europe"}, {"DK", "europe"},        {"ES", "europe"},        {"IT", "europe"},        {"IE", "europe"},
        {"CH", "europe"}, {"AT", "europe"},        {"AU", "oceania"},       {"NZ", "oceania"},
    }};
    // "de" with the zone "Asia/Tokyo" gives "europe". "BR" is not in the table, so
    // "America/Sao_Paulo" decides and gives "north_america".
    if (settings.localeRegion) {
        const std::string region = text::uppercased(*settings.localeRegion);
        for (const auto& [code, cohort] : cohorts)
            if (code == region)
                return std::string(cohort);
    }
    return timeZoneRoutingCohort(settings.timeZoneId);
}

std::string timeZoneRoutingCohort(std::string_view timeZoneId)
{
    const std::string zone = text::lowercased(timeZoneId);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> markers{{
        {"asia", "apac"},
        {"europe", "europe"},
        {"america", "north_america"},
        {"australia", "oceania"},
        {"pacific", "oceania"},
    }};
    // The marker may stand anywhere in the zone and the first match wins. "UTC" or an empty
    // identifier matches none.
    for (const auto& [marker, cohort] : markers)
        if (zone.find(marker) != std::string::npos)
            return std::string(cohort);
    return "global";
}

} // namespace korvel
