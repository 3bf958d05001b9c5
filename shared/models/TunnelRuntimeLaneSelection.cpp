#include "shared/models/TunnelRuntimeLaneSelection.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelRuntimeLaneSelection, each named once.
constexpr auto tunnelRuntimeLaneSelectionMembers = std::tuple{
    modelcoding::required("customerFacingMode", &TunnelRuntimeLaneSelection::customerFacingMode),
    modelcoding::required("activationSource", &TunnelRuntimeLaneSelection::activationSource),
    modelcoding::required("selectedBy", &TunnelRuntimeLaneSelection::selectedBy),
    modelcoding::required("selectionReason", &TunnelRuntimeLaneSelection::selectionReason),
    modelcoding::required("reviewSafeLane", &TunnelRuntimeLaneSelection::reviewSafeLane),
    modelcoding::required("reviewSafeTransport", &TunnelRuntimeLaneSelection::reviewSafeTransport),
    modelcoding::required("reviewSafeLaneReadiness", &TunnelRuntimeLaneSelection::reviewSafeLaneReadiness),
    modelcoding::required("restrictedLane", &TunnelRuntimeLaneSelection::restrictedLane),
    modelcoding::required("restrictedTransport", &TunnelRuntimeLaneSelection::restrictedTransport),
    modelcoding::required("restrictedLaneReadiness", &TunnelRuntimeLaneSelection::restrictedLaneReadiness),
    modelcoding::required("standardNetworkDefaultLane", &TunnelRuntimeLaneSelection::standardNetworkDefaultLane),
    modelcoding::required("restrictedNetworkEscalationLane",
                          &TunnelRuntimeLaneSelection::restrictedNetworkEscalationLane),
    modelcoding::required("appStoreReviewLane", &TunnelRuntimeLaneSelection::appStoreReviewLane),
    modelcoding::required("selectedLane", &TunnelRuntimeLaneSelection::selectedLane),
    modelcoding::required("appReviewPolicy", &TunnelRuntimeLaneSelection::appReviewPolicy),
    modelcoding::required("customerVisibleProtocolNames", &TunnelRuntimeLaneSelection::customerVisibleProtocolNames),
    modelcoding::required("productionCoreRequirement", &TunnelRuntimeLaneSelection::productionCoreRequirement),
    modelcoding::required("wireGuardBaselineRequiredForProduction",
                          &TunnelRuntimeLaneSelection::wireGuardBaselineRequiredForProduction),
};

TunnelRuntimeLaneSelection TunnelRuntimeLaneSelection::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelRuntimeLaneSelection>(json, tunnelRuntimeLaneSelectionMembers);
}

JsonValue TunnelRuntimeLaneSelection::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelRuntimeLaneSelectionMembers);
}

} // namespace korvel
