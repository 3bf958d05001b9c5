/*
 * Declares the IPv6 counterpart of the IPv4 policy: a plain value with a JSON decoder and encoder
 * and member-by-member equality, but no route lists.
 */
#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// IPv6 handling of the tunnel interface.
struct IPv6TunnelPolicy {
    std::string mode;
    std::string address;
    std::int64_t prefixLength = 0;

    bool operator==(const IPv6TunnelPolicy&) const = default;

    static IPv6TunnelPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
