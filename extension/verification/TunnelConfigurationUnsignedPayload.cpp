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

namespace {

// One member list for the payload record and for encoding straight from a configuration, which skips the copy.
template <class Source>
JsonValue encodePayload(const Source& s, const std::string& protocolName)
{
    return JsonObjectWriter()
           .set("sessionId", s.sessionId)
           .set("core", s.core)
           .set("coreVersion", s.coreVersion)
           .set("nodeId", s.nodeId)
           .set("region", s.region)
           .set("city", s.city)
           .set("countryCode", s.countryCode)
           .set("protocol", protocolName)
           .set("expiresAt", s.expiresAt)
           .set("coreArtifact", s.coreArtifact)
           .set("laneArtifacts", s.laneArtifacts)
           .set("xray", s.xray)
           .set("dns", s.dns)
           .set("dnsPolicy", s.dnsPolicy)
           .set("routePolicy", s.routePolicy)
           .set("fallbacks", s.fallbacks)
           .set("runtimeLane", s.runtimeLane)
           .set("reviewSafeBaseline", s.reviewSafeBaseline)
           .set("connectionStrategy", s.connectionStrategy)
           .set("resiliencePolicy", s.resiliencePolicy)
           .set("privacyPolicy", s.privacyPolicy)
           .set("protectionEvidence", s.protectionEvidence)
           .set("corePlan", s.corePlan)
           .set("selectedRuntime", s.selectedRuntime)
           .set("dataPlanePolicy", s.dataPlanePolicy)
           .set("nodeSelectionPolicy", s.nodeSelectionPolicy)
           .set("coreProfile", s.coreProfile)
           .take();
}

} // namespace

JsonValue TunnelConfigurationUnsignedPayload::encode() const
{
    return encodePayload(*this, protocolName);
}

Bytes canonicalUnsignedPayloadData(const TunnelConfiguration& configuration)
{
    return canonicalJsonBytes(encodePayload(configuration, configuration.protocol));
}

} // namespace korvel
