/*
 * Turns the node list reply from JSON into region entries. Decoding keeps the region as plain
 * text, and only regionEntries() matches it against the known codes, so one unfamiliar region does
 * not make the whole reply fail.
 */
#include "shared/api/NodeListResponse.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

NodeResponse NodeResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    NodeResponse out;
    out.id = r.required<std::string>("id");
    out.region = r.required<std::string>("region");
    out.city = modelcoding::shownTextOf(r.required<std::string>("city"));
    out.countryCode = modelcoding::shownTextOf(r.required<std::string>("countryCode"));
    out.status = r.required<NodeStatus>("status");
    out.latencyMs = r.optional<std::int64_t>("latencyMs");
    return out;
}

NodeListResponse NodeListResponse::decode(const JsonValue& value)
{
    JsonObjectReader r(value);
    return NodeListResponse{r.required<std::vector<NodeResponse>>("nodes")};
}

std::vector<VPNRegion> NodeListResponse::regionEntries() const
{
    std::vector<VPNRegion> entries;
    for (const auto& node : nodes) {
        // Nothing is merged here: two nodes of the same region give two entries.
        auto code = fromRawValue<VPNRegionCode>(node.region);
        if (!code)
            continue;
        // Degraded still counts as usable. The last two arguments are therefore 1 and 1 for a
        // healthy or degraded node, and 1 and 0 for any other status.
        bool available = node.status == NodeStatus::healthy || node.status == NodeStatus::degraded;
        entries.emplace_back(*code, node.city, node.countryCode, node.status, node.latencyMs, 1, available ? 1 : 0);
    }
    return entries;
}

} // namespace korvel
