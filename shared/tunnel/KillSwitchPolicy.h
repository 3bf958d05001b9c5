#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Kill-switch behaviour of the tunnel interface, repeated for the core beside the route policy.
struct KillSwitchPolicy {
    std::string mode;
    bool allowLocalNetwork = false;

    bool operator==(const KillSwitchPolicy&) const = default;

    static KillSwitchPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
