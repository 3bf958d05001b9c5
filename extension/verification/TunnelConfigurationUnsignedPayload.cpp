#include "extension/verification/TunnelConfigurationUnsignedPayload.h"

namespace korvel {

TunnelConfigurationUnsignedPayload::TunnelConfigurationUnsignedPayload(const TunnelConfiguration& c)
    : sessionId(c.sessionId), core(c.core), coreVersion(c.coreVersion), nodeId(c.nodeId), region(c.region),
      city(c.city), countryCode(c.countryCode), protocolName(c.protocol), expiresAt(c.expiresAt),
      coreArtifact(c.coreArtifact), laneArtifacts(c.laneArtifacts), xray(c.xray), dns(c.dns), dnsPolicy(c.dnsPolicy),
      routePolicy(c.routePolicy), fallbacks(c.fallbacks), runtimeLane(c.runtimeLane),
      reviewSafeBaseline(c.reviewSafeBaseline), connectionStrategy(c.connectionStrategy),
      resiliencePolicy(c.resiliencePolicy), privacyPolicy(c.privacyPolicy), protectionEvidence(c.protectionEvidence),
      corePlan(c.corePlan), selectedRuntime(c.selectedRuntime), dataPlanePolicy(c.dataPlanePolicy),
      nodeSelectionPolicy(c.nodeSelectionPolicy), coreProfile(c.coreProfile)
{
}

JsonValue TunnelConfigurationUnsignedPayload::encode() const
{
    return JsonObjectWriter()
        .set("sessionId", sessionId)
        .set("core", core)
        .set("coreVersion", coreVersion)
        .set("nodeId", nodeId)
        .set("region", region)
        .set("city", city)
        .set("countryCode", countryCode)
        .set("protocol", protocolName)
        .set("expiresAt", expiresAt)
        .set("coreArtifact", coreArtifact)
        .set("laneArtifacts", laneArtifacts)
        .set("xray", xray)
        .set("dns", dns)
        .set("dnsPolicy", dnsPolicy)
        .set("routePolicy", routePolicy)
        .set("fallbacks", fallbacks)
        .set("runtimeLane", runtimeLane)
        .set("reviewSafeBaseline", reviewSafeBaseline)
        .set("connectionStrategy", connectionStrategy)
        .set("resiliencePolicy", resiliencePolicy)
        .set("privacyPolicy", privacyPolicy)
        .set("protectionEvidence", protectionEvidence)
        .set("corePlan", corePlan)
        .set("selectedRuntime", selectedRuntime)
        .set("dataPlanePolicy", dataPlanePolicy)
        .set("nodeSelectionPolicy", nodeSelectionPolicy)
        .set("coreProfile", coreProfile)
        .take();
}

Bytes canonicalUnsignedPayloadData(const TunnelConfiguration& configuration)
{
    return canonicalJsonBytes(TunnelConfigurationUnsignedPayload(configuration).encode());
}

} // namespace korvel
