#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The DNS filtering policy.
struct TunnelDNSShieldPolicy {
    std::string mode;
    std::vector<std::string> categories;
    std::string resolver;
    std::string queryLogging;
    std::string blocklistPolicyVersion;
    // As issued; not read as a date.
    std::string blocklistUpdatedAt;

    bool operator==(const TunnelDNSShieldPolicy&) const = default;

    static TunnelDNSShieldPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

// DNS policy of a tunnel: servers, IPv6 blocking and leak protection.
struct TunnelDNSPolicy {
    std::string mode;
    std::vector<std::string> servers;
    bool blockIpv6 = false;
    std::string leakProtection;
    TunnelDNSShieldPolicy shield;

    bool operator==(const TunnelDNSPolicy&) const = default;

    static TunnelDNSPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
