#include "shared/models/VPNRegion.h"
#include "shared/models/ModelCoding.h"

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
    : id(regionId), city(modelcoding::shownTextOf(std::move(regionCity))),
      countryCode(modelcoding::shownTextOf(std::move(regionCountryCode))), status(regionStatus),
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

// The JSON members of VPNRegion, each named once.
constexpr auto vpnRegionMembers = std::tuple{
    modelcoding::required("id", &VPNRegion::id),
    modelcoding::required("city", &VPNRegion::city, modelcoding::shownText),
    modelcoding::required("countryCode", &VPNRegion::countryCode, modelcoding::shownText),
    modelcoding::required("status", &VPNRegion::status),
    modelcoding::optional("latencyMs", &VPNRegion::latencyMs),
    modelcoding::optional("nodeCount", &VPNRegion::nodeCount),
    modelcoding::optional("availableNodeCount", &VPNRegion::availableNodeCount),
};

VPNRegion VPNRegion::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<VPNRegion>(json, vpnRegionMembers);
}

JsonValue VPNRegion::encode() const
{
    return modelcoding::encodeRecord(*this, vpnRegionMembers);
}

const std::vector<VPNRegion>& availableRegions()
{
    static const std::vector<VPNRegion> regions = {
        VPNRegion(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::offline, std::nullopt, 1, 0)};
    return regions;
}

} // namespace korvel
