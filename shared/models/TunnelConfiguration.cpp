#include "shared/models/TunnelConfiguration.h"

#include "shared/models/ModelCoding.h"

#include "platform/text/Text.h"

namespace korvel {

TunnelConfiguration TunnelConfiguration::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelConfiguration out;
    out.sessionId = r.required<std::string>("sessionId");
    out.core = r.required<std::string>("core");
    out.coreVersion = r.required<std::string>("coreVersion");
    out.nodeId = r.required<std::string>("nodeId");
    out.region = r.required<std::string>("region");
    out.city = r.required<std::string>("city");
    out.countryCode = r.required<std::string>("countryCode");
    out.protocol = r.required<std::string>("protocol");
    out.expiresAt = r.required<std::string>("expiresAt");
    out.coreArtifact = r.required<TunnelCoreArtifact>("coreArtifact");
    out.laneArtifacts = r.required<TunnelLaneCoreArtifacts>("laneArtifacts");
    out.configSignature = r.required<std::string>("configSignature");
    out.xray = r.required<XrayRealityConfiguration>("xray");
    out.dns = r.required<TunnelDNSConfiguration>("dns");
    out.dnsPolicy = r.required<TunnelDNSPolicy>("dnsPolicy");
    out.routePolicy = r.required<TunnelRoutePolicy>("routePolicy");
    out.fallbacks = r.required<std::vector<TunnelFallback>>("fallbacks");
    out.runtimeLane = r.required<TunnelRuntimeLaneSelection>("runtimeLane");
    out.reviewSafeBaseline = r.required<TunnelReviewSafeBaselineProfile>("reviewSafeBaseline");
    out.connectionStrategy = r.required<TunnelConnectionStrategy>("connectionStrategy");
    out.resiliencePolicy = r.required<TunnelResiliencePolicy>("resiliencePolicy");
    out.privacyPolicy = r.required<TunnelPrivacyPolicy>("privacyPolicy");
    out.protectionEvidence = r.required<TunnelProtectionEvidence>("protectionEvidence");
    out.corePlan = r.required<TunnelCoreProductionPlan>("corePlan");
    out.selectedRuntime = r.required<TunnelSelectedRuntime>("selectedRuntime");
    out.dataPlanePolicy = r.required<TunnelDataPlanePolicy>("dataPlanePolicy");
    out.nodeSelectionPolicy = r.required<TunnelNodeSelectionPolicy>("nodeSelectionPolicy");
    out.coreProfile = r.required<TunnelCoreProfile>("coreProfile");
    return out;
}

JsonValue TunnelConfiguration::encode() const
{
    modelcoding::ObjectWriter w(28);
    w.set("sessionId", sessionId);
    w.set("core", core);
    w.set("coreVersion", coreVersion);
    w.set("nodeId", nodeId);
    w.set("region", region);
    w.set("city", city);
    w.set("countryCode", countryCode);
    w.set("protocol", protocol);
    w.set("expiresAt", expiresAt);
    w.set("coreArtifact", coreArtifact);
    w.set("laneArtifacts", laneArtifacts);
    w.set("configSignature", configSignature);
    w.set("xray", xray);
    w.set("dns", dns);
    w.set("dnsPolicy", dnsPolicy);
    w.set("routePolicy", routePolicy);
    w.set("fallbacks", fallbacks);
    w.set("runtimeLane", runtimeLane);
    w.set("reviewSafeBaseline", reviewSafeBaseline);
    w.set("connectionStrategy", connectionStrategy);
    w.set("resiliencePolicy", resiliencePolicy);
    w.set("privacyPolicy", privacyPolicy);
    w.set("protectionEvidence", protectionEvidence);
    w.set("corePlan", corePlan);
    w.set("selectedRuntime", selectedRuntime);
    w.set("dataPlanePolicy", dataPlanePolicy);
    w.set("nodeSelectionPolicy", nodeSelectionPolicy);
    w.set("coreProfile", coreProfile);
    return w.take();
}

std::optional<Date> TunnelConfiguration::expiresAtDate() const
{
    return text::parseISO8601(expiresAt, text::FractionalSeconds::required);
}

} // namespace korvel
