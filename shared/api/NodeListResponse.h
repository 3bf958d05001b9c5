#pragma once

#include "shared/models/VPNRegion.h"

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// One node of the service's node list. A region text that is no region code decodes; the node is dropped
// when the list is folded.
struct NodeResponse {
    std::string id;
    std::string region;
    std::string city;
    std::string countryCode;
    NodeStatus status = NodeStatus::healthy;
    std::optional<std::int64_t> latencyMs;

    static NodeResponse decode(const JsonValue& value);
};

struct NodeListResponse {
    std::vector<NodeResponse> nodes;

    static NodeListResponse decode(const JsonValue& value);
    // One one-node region per node with a known region code, in the reply's order.
    std::vector<VPNRegion> regionEntries() const;
};

} // namespace korvel
