#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Which node the service selected and how that relates to the node the device asked to avoid.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelNodeSelectionPolicy {
    std::int64_t schemaVersion = 0;
    std::string policy;
    // The key must be present; null means absent and is written back as null.
    std::optional<std::string> requestedPreviousNodeId;
    std::string selectedNodeId;
    std::string result;
    std::string requestBinding;
    std::int64_t maxAvoidedNodes = 0;

    bool operator==(const TunnelNodeSelectionPolicy&) const = default;

    static TunnelNodeSelectionPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
