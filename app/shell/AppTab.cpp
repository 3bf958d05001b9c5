#include "app/shell/AppTab.h"

#include <cstdlib>

namespace korvel::appTab {

AppTab initialTab(const std::optional<std::string>& variable)
{
    if (!variable)
        return AppTab::connect;
    std::string lowered = *variable;
    // Tab names are ASCII; anything else cannot match after lower-casing either.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return fromRawValue<AppTab>(lowered).value_or(AppTab::connect);
}

AppTab initialTabFromEnvironment()
{
    const char* value = std::getenv(initialTabVariable);
    return initialTab(value ? std::optional<std::string>(value) : std::nullopt);
}

} // namespace korvel::appTab
