#include "shared/models/VPNRegion.h"

#include "platform/text/Text.h"

namespace korvel {

bool acceptsNewConnections(NodeStatus status)
{
    return status == NodeStatus::healthy || status == NodeStatus::degraded;
}

int statusWeight(NodeStatus status)
{
    switch (status) {
    case NodeStatus::healthy:
        return 0;
    case NodeStatus::degraded:
        return 1;
    case NodeStatus::draining:
        return 2;
    case NodeStatus::offline:
        return 9;
    }
    return 9;
}

VPNRegion::VPNRegion(VPNRegionCode regionId, std::string regionCity, std::string regionCountryCode,
                     NodeStatus regionStatus, std::optional<std::int64_t> regionLatencyMs,
                     std::optional<std::int64_t> regionNodeCount, std::optional<std::int64_t> regionAvailableNodeCount)
    : id(regionId), city(std::move(regionCity)), countryCode(std::move(regionCountryCode)), status(regionStatus),
      latencyMs(regionLatencyMs), nodeCount(regionNodeCount),
      availableNodeCount(regionAvailableNodeCount
                             ? regionAvailableNodeCount
                             : std::optional<std::int64_t>(korvel::acceptsNewConnections(regionStatus) ? 1 : 0))
{
}

bool VPNRegion::acceptsNewConnections() const
{
    return korvel::acceptsNewConnections(status) && availableNodeCount && *availableNodeCount > 0;
}

bool VPNRegion::operator==(const VPNRegion& other) const
{
    return id == other.id && text::canonicallyEqual(city, other.city) &&
           text::canonicallyEqual(countryCode, other.countryCode) && status == other.status &&
           latencyMs == other.latencyMs && nodeCount == other.nodeCount &&
           availableNodeCount == other.availableNodeCount;
}

VPNRegion VPNRegion::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    VPNRegion out;
    out.id = r.required<VPNRegionCode>("id");
    out.city = r.required<std::string>("city");
    out.countryCode = r.required<std::string>("countryCode");
    out.status = r.required<NodeStatus>("status");
    out.latencyMs = r.optional<std::int64_t>("latencyMs");
    out.nodeCount = r.optional<std::int64_t>("nodeCount");
    out.availableNodeCount = r.optional<std::int64_t>("availableNodeCount");
    return out;
}

JsonValue VPNRegion::encode() const
{
    JsonObjectWriter w;
    w.set("id", id)
        .set("city", city)
        .set("countryCode", countryCode)
        .set("status", status)
        .setIfPresent("latencyMs", latencyMs)
        .setIfPresent("nodeCount", nodeCount)
        .setIfPresent("availableNodeCount", availableNodeCount);
    return w.take();
}

const std::vector<VPNRegion>& availableRegions()
{
    static const std::vector<VPNRegion> regions = {
        VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::offline, std::nullopt, 1, 0)};
    return regions;
}

} // namespace korvel
