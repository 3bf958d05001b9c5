#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// DNS settings of a tunnel.
struct TunnelDNSConfiguration {
    std::vector<std::string> servers;
    bool blockIpv6 = false;

    bool operator==(const TunnelDNSConfiguration&) const = default;

    static TunnelDNSConfiguration decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
