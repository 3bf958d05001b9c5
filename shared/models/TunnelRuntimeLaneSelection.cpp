#include "shared/models/TunnelRuntimeLaneSelection.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelRuntimeLaneSelection TunnelRuntimeLaneSelection::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelRuntimeLaneSelection out;
    out.customerFacingMode = r.required<std::string>("customerFacingMode");
    out.activationSource = r.required<std::string>("activationSource");
    out.selectedBy = r.required<std::string>("selectedBy");
    out.selectionReason = r.required<std::string>("selectionReason");
    out.reviewSafeLane = r.required<std::string>("reviewSafeLane");
    out.reviewSafeTransport = r.required<std::string>("reviewSafeTransport");
    out.reviewSafeLaneReadiness = r.required<std::string>("reviewSafeLaneReadiness");
    out.restrictedLane = r.required<std::string>("restrictedLane");
    out.restrictedTransport = r.required<std::string>("restrictedTransport");
    out.restrictedLaneReadiness = r.required<std::string>("restrictedLaneReadiness");
    out.standardNetworkDefaultLane = r.required<std::string>("standardNetworkDefaultLane");
    out.restrictedNetworkEscalationLane = r.required<std::string>("restrictedNetworkEscalationLane");
    out.appStoreReviewLane = r.required<std::string>("appStoreReviewLane");
    out.selectedLane = r.required<std::string>("selectedLane");
    out.appReviewPolicy = r.required<std::string>("appReviewPolicy");
    out.customerVisibleProtocolNames = r.required<bool>("customerVisibleProtocolNames");
    out.productionCoreRequirement = r.required<std::string>("productionCoreRequirement");
    out.wireGuardBaselineRequiredForProduction = r.required<bool>("wireGuardBaselineRequiredForProduction");
    return out;
}

JsonValue TunnelRuntimeLaneSelection::encode() const
{
    modelcoding::ObjectWriter w(18);
    w.set("customerFacingMode", customerFacingMode);
    w.set("activationSource", activationSource);
    w.set("selectedBy", selectedBy);
    w.set("selectionReason", selectionReason);
    w.set("reviewSafeLane", reviewSafeLane);
    w.set("reviewSafeTransport", reviewSafeTransport);
    w.set("reviewSafeLaneReadiness", reviewSafeLaneReadiness);
    w.set("restrictedLane", restrictedLane);
    w.set("restrictedTransport", restrictedTransport);
    w.set("restrictedLaneReadiness", restrictedLaneReadiness);
    w.set("standardNetworkDefaultLane", standardNetworkDefaultLane);
    w.set("restrictedNetworkEscalationLane", restrictedNetworkEscalationLane);
    w.set("appStoreReviewLane", appStoreReviewLane);
    w.set("selectedLane", selectedLane);
    w.set("appReviewPolicy", appReviewPolicy);
    w.set("customerVisibleProtocolNames", customerVisibleProtocolNames);
    w.set("productionCoreRequirement", productionCoreRequirement);
    w.set("wireGuardBaselineRequiredForProduction", wireGuardBaselineRequiredForProduction);
    return w.take();
}

} // namespace korvel
