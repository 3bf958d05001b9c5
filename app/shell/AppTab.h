#pragma once

#include "shared/models/RawValueEnum.h"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The tabs of the main window, in the order the rail shows them.
enum class AppTab { connect, locations, support, settings };

template <> struct RawValues<AppTab> {
    static constexpr std::string_view typeName = "AppTab";
    static constexpr std::pair<AppTab, std::string_view> cases[] = {
        {AppTab::connect, "connect"},
        {AppTab::locations, "locations"},
        {AppTab::support, "support"},
        {AppTab::settings, "settings"},
    };
};

namespace appTab {

// The environment variable that names the tab the main window opens on.
inline constexpr const char* initialTabVariable = "KORVEL_INITIAL_APP_TAB";
// The in-process request to show a tab; its object is the tab's raw value.
inline constexpr const char* openTabNotification = "KorvelVPNOpenTab";

// The value lower-cased and matched exactly; unset, empty or naming no tab gives connect.
AppTab initialTab(const std::optional<std::string>& variable);
// initialTab of the process environment.
AppTab initialTabFromEnvironment();

} // namespace appTab
} // namespace korvel
