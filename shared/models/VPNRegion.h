#pragma once

#include "platform/json/Json.h"
#include "shared/models/RawValueEnum.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The service's regions; the declaration order is the display order of the catalogue.
enum class VPNRegionCode { tokyo, singapore, losAngeles, seattle, frankfurt, london, sydney };
template <> struct RawValues<VPNRegionCode> {
    static constexpr std::string_view typeName = "VPNRegionCode";
    static constexpr std::pair<VPNRegionCode, std::string_view> cases[] = {
        {VPNRegionCode::tokyo, "tokyo"},
        {VPNRegionCode::singapore, "singapore"},
        {VPNRegionCode::losAngeles, "los-angeles"},
        {VPNRegionCode::seattle, "seattle"},
        {VPNRegionCode::frankfurt, "frankfurt"},
        {VPNRegionCode::london, "london"},
        {VPNRegionCode::sydney, "sydney"},
    };
};

enum class NodeStatus { healthy, degraded, draining, offline };
template <> struct RawValues<NodeStatus> {
    static constexpr std::string_view typeName = "NodeStatus";
    static constexpr std::pair<NodeStatus, std::string_view> cases[] = {
        {NodeStatus::healthy, "healthy"},
        {NodeStatus::degraded, "degraded"},
        {NodeStatus::draining, "draining"},
        {NodeStatus::offline, "offline"},
    };
};

// Healthy and degraded nodes take new connections.
bool acceptsNewConnections(NodeStatus status);
// Rank used by the region precedence: healthy 0, degraded 1, draining 2, offline 9.
int statusWeight(NodeStatus status);

// One entry of the region list: either a single node or the summary of a region's nodes. The city and the
// country code, shown and searched as typed, are cut as modelcoding::shownText says, decoded or constructed.
struct VPNRegion {
    VPNRegionCode id{};
    std::string city;
    std::string countryCode;
    NodeStatus status{};
    std::optional<std::int64_t> latencyMs;
    std::optional<std::int64_t> nodeCount;
    std::optional<std::int64_t> availableNodeCount;

    VPNRegion() = default;
    // Without availableNodeCount the entry counts 1 available node when the status takes connections, else 0;
    // only decoding leaves it absent.
    VPNRegion(VPNRegionCode id, std::string city, std::string countryCode, NodeStatus status,
              std::optional<std::int64_t> latencyMs = std::nullopt,
              std::optional<std::int64_t> nodeCount = std::nullopt,
              std::optional<std::int64_t> availableNodeCount = std::nullopt);

    // The status takes connections and at least one node is available.
    bool acceptsNewConnections() const;

    // All seven fields; texts by canonical Unicode equivalence.
    bool operator==(const VPNRegion& other) const;

    static VPNRegion decode(const JsonValue& json);
    JsonValue encode() const;
};

// The built-in list shown before any catalogue arrives: one offline Tokyo entry.
const std::vector<VPNRegion>& availableRegions();

// Load state of the region catalogue, kept by the application store.
class RegionCatalogState {
public:
    enum Case { unknown, loading, available, confirmedEmpty, failed };

    constexpr RegionCatalogState(Case c = unknown) : case_(c) {}
    constexpr Case kind() const { return case_; }

    // After a successful fetch.
    static constexpr RegionCatalogState resolved(bool hasConnectableRoutes)
    {
        return hasConnectableRoutes ? available : confirmedEmpty;
    }
    // After a failed fetch.
    static constexpr RegionCatalogState requestFailed(bool retainingConnectableRoutes)
    {
        return retainingConnectableRoutes ? available : failed;
    }

    constexpr bool presentsUnavailable() const { return case_ == confirmedEmpty; }
    constexpr bool offersRetry() const { return case_ == confirmedEmpty || case_ == failed; }
    constexpr bool needsRefresh() const { return case_ == unknown || case_ == confirmedEmpty || case_ == failed; }

    friend constexpr bool operator==(RegionCatalogState a, RegionCatalogState b) { return a.case_ == b.case_; }

private:
    Case case_;
};

} // namespace korvel
