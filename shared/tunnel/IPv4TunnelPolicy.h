#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// IPv4 address and routes of the tunnel interface.
struct IPv4TunnelPolicy {
    std::string address;
    std::string subnetMask;
    std::vector<std::string> includedRoutes;
    std::vector<std::string> excludedRoutes;

    bool operator==(const IPv4TunnelPolicy&) const = default;

    static IPv4TunnelPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
