#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

enum class OnDemandRuleAction : std::int64_t { connect = 1, disconnect = 2 };

enum class OnDemandInterfaceType : std::int64_t { any = 0, ethernet = 1, wiFi = 2, cellular = 3 };

// One on-demand rule of a VPN profile. The system evaluates a profile's rules in order; the first whose
// matches all hold decides. Absent SSIDs match any network.
struct OnDemandRule {
    OnDemandRuleAction action = OnDemandRuleAction::connect;
    OnDemandInterfaceType interfaceTypeMatch = OnDemandInterfaceType::any;
    std::optional<std::vector<std::string>> ssidMatch;

    static OnDemandRule connect() { return {}; }
    static OnDemandRule disconnect() { return {OnDemandRuleAction::disconnect, OnDemandInterfaceType::any, {}}; }

    // Throws DecodingError for an unknown action or interface type.
    static OnDemandRule decode(const JsonValue& value);
    JsonValue encode() const;

    bool operator==(const OnDemandRule&) const = default;
};

} // namespace korvel::platform
