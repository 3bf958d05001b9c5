/*
 * Converts the production plan and its lane requirements to and from JSON, with one member table
 * for each struct. The plan holds its requirements as a list of nested records. Status, lane and
 * readiness values pass through as plain text, with no check against a known set.
 */
#include "shared/tunnel/TunnelCoreProductionPlan.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelCoreLaneRequirement, each named once.
constexpr auto tunnelCoreLaneRequirementMembers = std::tuple{
    modelcoding::required("laneId", &TunnelCoreLaneRequirement::laneId),
    modelcoding::required("transport", &TunnelCoreLaneRequirement::transport),
    modelcoding::required("customerMode", &TunnelCoreLaneRequirement::customerMode),
    modelcoding::required("launchRole", &TunnelCoreLaneRequirement::launchRole),
    modelcoding::required("productionStatus", &TunnelCoreLaneRequirement::productionStatus),
    modelcoding::required("artifactRequirement", &TunnelCoreLaneRequirement::artifactRequirement),
    modelcoding::required("requiredEvidence", &TunnelCoreLaneRequirement::requiredEvidence),
};

TunnelCoreLaneRequirement TunnelCoreLaneRequirement::decode(const JsonValue& json)
{
    // A struct field left out of the table would still build, but it would keep its default here
    // and be absent from encode(), while operator== would still compare it.
    return modelcoding::decodeRecord<TunnelCoreLaneRequirement>(json, tunnelCoreLaneRequirementMembers);
}

JsonValue TunnelCoreLaneRequirement::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelCoreLaneRequirementMembers);
}

// The JSON members of TunnelCoreProductionPlan, each named once.
constexpr auto tunnelCoreProductionPlanMembers = std::tuple{
    modelcoding::required("customerFacingMode", &TunnelCoreProductionPlan::customerFacingMode),
    modelcoding::required("publicProtocolDisclosure", &TunnelCoreProductionPlan::publicProtocolDisclosure),
    modelcoding::required("defaultReviewSafeLane", &TunnelCoreProductionPlan::defaultReviewSafeLane),
    modelcoding::required("standardNetworkDefaultLane", &TunnelCoreProductionPlan::standardNetworkDefaultLane),
    modelcoding::required("restrictedNetworkEscalationLane",
                          &TunnelCoreProductionPlan::restrictedNetworkEscalationLane),
    modelcoding::required("appStoreReviewLane", &TunnelCoreProductionPlan::appStoreReviewLane),
    modelcoding::required("runtimeLaneSelection", &TunnelCoreProductionPlan::runtimeLaneSelection),
    modelcoding::required("selectedRuntimeLane", &TunnelCoreProductionPlan::selectedRuntimeLane),
    modelcoding::required("releaseRequirement", &TunnelCoreProductionPlan::releaseRequirement),
    modelcoding::required("noPostReviewCoreSwap", &TunnelCoreProductionPlan::noPostReviewCoreSwap),
    modelcoding::required("launchReadiness", &TunnelCoreProductionPlan::launchReadiness),
    modelcoding::required("laneRequirements", &TunnelCoreProductionPlan::laneRequirements),
};

TunnelCoreProductionPlan TunnelCoreProductionPlan::decode(const JsonValue& json)
{
    // The lane names and laneRequirements are not cross-checked: a plan may name a lane that has
    // no entry in the list, and an empty list is not rejected at this step.
    return modelcoding::decodeRecord<TunnelCoreProductionPlan>(json, tunnelCoreProductionPlanMembers);
}

JsonValue TunnelCoreProductionPlan::encode() const
{
    // Written from the same table that decode() used, because a key spelled differently in one
    // direction would change the re-encoded configuration and no longer match what was signed.
    return modelcoding::encodeRecord(*this, tunnelCoreProductionPlanMembers);
}

} // namespace korvel
