#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Routes of a tunnel and its kill-switch behaviour.
struct TunnelRoutePolicy {
    std::string mode;
    std::vector<std::string> includedRoutes;
    std::vector<std::string> excludedRoutes;
    bool allowLocalNetwork = false;
    std::string killSwitch;

    bool operator==(const TunnelRoutePolicy&) const = default;

    static TunnelRoutePolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
