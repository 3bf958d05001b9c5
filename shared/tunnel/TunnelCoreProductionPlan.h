#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// What one runtime lane requires before it may run in production.
struct TunnelCoreLaneRequirement {
    std::string laneId;
    std::string transport;
    std::string customerMode;
    std::string launchRole;
    std::string productionStatus;
    std::string artifactRequirement;
    std::vector<std::string> requiredEvidence;

    bool operator==(const TunnelCoreLaneRequirement&) const = default;

    static TunnelCoreLaneRequirement decode(const JsonValue& json);
    JsonValue encode() const;
};

// The service's production plan for the two runtime lanes.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelCoreProductionPlan {
    std::string customerFacingMode;
    bool publicProtocolDisclosure = false;
    std::string defaultReviewSafeLane;
    std::string standardNetworkDefaultLane;
    std::string restrictedNetworkEscalationLane;
    std::string appStoreReviewLane;
    std::string runtimeLaneSelection;
    std::string selectedRuntimeLane;
    std::string releaseRequirement;
    bool noPostReviewCoreSwap = false;
    std::string launchReadiness;
    std::vector<TunnelCoreLaneRequirement> laneRequirements;

    bool operator==(const TunnelCoreProductionPlan&) const = default;

    static TunnelCoreProductionPlan decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
