#include "shared/tunnel/TunnelCoreProductionPlan.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelCoreLaneRequirement TunnelCoreLaneRequirement::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelCoreLaneRequirement out;
    out.laneId = r.required<std::string>("laneId");
    out.transport = r.required<std::string>("transport");
    out.customerMode = r.required<std::string>("customerMode");
    out.launchRole = r.required<std::string>("launchRole");
    out.productionStatus = r.required<std::string>("productionStatus");
    out.artifactRequirement = r.required<std::string>("artifactRequirement");
    out.requiredEvidence = r.required<std::vector<std::string>>("requiredEvidence");
    return out;
}

JsonValue TunnelCoreLaneRequirement::encode() const
{
    modelcoding::ObjectWriter w(7);
    w.set("laneId", laneId);
    w.set("transport", transport);
    w.set("customerMode", customerMode);
    w.set("launchRole", launchRole);
    w.set("productionStatus", productionStatus);
    w.set("artifactRequirement", artifactRequirement);
    w.set("requiredEvidence", requiredEvidence);
    return w.take();
}

TunnelCoreProductionPlan TunnelCoreProductionPlan::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelCoreProductionPlan out;
    out.customerFacingMode = r.required<std::string>("customerFacingMode");
    out.publicProtocolDisclosure = r.required<bool>("publicProtocolDisclosure");
    out.defaultReviewSafeLane = r.required<std::string>("defaultReviewSafeLane");
    out.standardNetworkDefaultLane = r.required<std::string>("standardNetworkDefaultLane");
    out.restrictedNetworkEscalationLane = r.required<std::string>("restrictedNetworkEscalationLane");
    out.appStoreReviewLane = r.required<std::string>("appStoreReviewLane");
    out.runtimeLaneSelection = r.required<std::string>("runtimeLaneSelection");
    out.selectedRuntimeLane = r.required<std::string>("selectedRuntimeLane");
    out.releaseRequirement = r.required<std::string>("releaseRequirement");
    out.noPostReviewCoreSwap = r.required<bool>("noPostReviewCoreSwap");
    out.launchReadiness = r.required<std::string>("launchReadiness");
    out.laneRequirements = r.required<std::vector<TunnelCoreLaneRequirement>>("laneRequirements");
    return out;
}

JsonValue TunnelCoreProductionPlan::encode() const
{
    modelcoding::ObjectWriter w(12);
    w.set("customerFacingMode", customerFacingMode);
    w.set("publicProtocolDisclosure", publicProtocolDisclosure);
    w.set("defaultReviewSafeLane", defaultReviewSafeLane);
    w.set("standardNetworkDefaultLane", standardNetworkDefaultLane);
    w.set("restrictedNetworkEscalationLane", restrictedNetworkEscalationLane);
    w.set("appStoreReviewLane", appStoreReviewLane);
    w.set("runtimeLaneSelection", runtimeLaneSelection);
    w.set("selectedRuntimeLane", selectedRuntimeLane);
    w.set("releaseRequirement", releaseRequirement);
    w.set("noPostReviewCoreSwap", noPostReviewCoreSwap);
    w.set("launchReadiness", launchReadiness);
    w.set("laneRequirements", laneRequirements);
    return w.take();
}

} // namespace korvel
