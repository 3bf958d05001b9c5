#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Which runtime lane the tunnel runs on and under which rules it was chosen.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelRuntimeLaneSelection {
    std::string customerFacingMode;
    std::string activationSource;
    std::string selectedBy;
    std::string selectionReason;
    std::string reviewSafeLane;
    std::string reviewSafeTransport;
    std::string reviewSafeLaneReadiness;
    std::string restrictedLane;
    std::string restrictedTransport;
    std::string restrictedLaneReadiness;
    std::string standardNetworkDefaultLane;
    std::string restrictedNetworkEscalationLane;
    std::string appStoreReviewLane;
    std::string selectedLane;
    std::string appReviewPolicy;
    bool customerVisibleProtocolNames = false;
    std::string productionCoreRequirement;
    bool wireGuardBaselineRequiredForProduction = false;

    bool operator==(const TunnelRuntimeLaneSelection&) const = default;

    static TunnelRuntimeLaneSelection decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
