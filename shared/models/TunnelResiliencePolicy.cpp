#include "shared/models/TunnelResiliencePolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelSamePathAdaptationPolicy TunnelSamePathAdaptationPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelSamePathAdaptationPolicy out;
    out.kind = r.required<std::string>("kind");
    out.mechanism = r.required<std::string>("mechanism");
    out.independentFailureDomain = r.required<bool>("independentFailureDomain");
    out.availabilityEvidence = r.required<bool>("availabilityEvidence");
    out.fallbackClaim = r.required<std::string>("fallbackClaim");
    return out;
}

JsonValue TunnelSamePathAdaptationPolicy::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("kind", kind);
    w.set("mechanism", mechanism);
    w.set("independentFailureDomain", independentFailureDomain);
    w.set("availabilityEvidence", availabilityEvidence);
    w.set("fallbackClaim", fallbackClaim);
    return w.take();
}

TunnelProbeSecurityPolicy TunnelProbeSecurityPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelProbeSecurityPolicy out;
    out.blockTrafficDuringProbe = r.required<bool>("blockTrafficDuringProbe");
    out.directFallback = r.required<std::string>("directFallback");
    out.localNetworkBypass = r.required<bool>("localNetworkBypass");
    out.protocolNamesVisibleToCustomer = r.required<bool>("protocolNamesVisibleToCustomer");
    return out;
}

JsonValue TunnelProbeSecurityPolicy::encode() const
{
    modelcoding::ObjectWriter w(4);
    w.set("blockTrafficDuringProbe", blockTrafficDuringProbe);
    w.set("directFallback", directFallback);
    w.set("localNetworkBypass", localNetworkBypass);
    w.set("protocolNamesVisibleToCustomer", protocolNamesVisibleToCustomer);
    return w.take();
}

TunnelFailoverPolicy TunnelFailoverPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelFailoverPolicy out;
    out.triggerFailureCodes = r.required<std::vector<std::string>>("triggerFailureCodes");
    out.restrictedNetworkRetryBudget = r.required<std::int64_t>("restrictedNetworkRetryBudget");
    out.standardRetryBudget = r.required<std::int64_t>("standardRetryBudget");
    out.maxSameNodeFailuresRestricted = r.required<std::int64_t>("maxSameNodeFailuresRestricted");
    out.maxSameNodeFailuresStandard = r.required<std::int64_t>("maxSameNodeFailuresStandard");
    out.rotateNodeOnHardFailure = r.required<bool>("rotateNodeOnHardFailure");
    return out;
}

JsonValue TunnelFailoverPolicy::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("triggerFailureCodes", triggerFailureCodes);
    w.set("restrictedNetworkRetryBudget", restrictedNetworkRetryBudget);
    w.set("standardRetryBudget", standardRetryBudget);
    w.set("maxSameNodeFailuresRestricted", maxSameNodeFailuresRestricted);
    w.set("maxSameNodeFailuresStandard", maxSameNodeFailuresStandard);
    w.set("rotateNodeOnHardFailure", rotateNodeOnHardFailure);
    return w.take();
}

TunnelResilienceCamouflagePolicy TunnelResilienceCamouflagePolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelResilienceCamouflagePolicy out;
    out.serverNamePinned = r.required<bool>("serverNamePinned");
    out.shortIdPinned = r.required<bool>("shortIdPinned");
    out.tlsFingerprintRotation = r.required<std::string>("tlsFingerprintRotation");
    out.clientFingerprint = r.required<std::string>("clientFingerprint");
    out.avoidProtocolDisclosure = r.required<bool>("avoidProtocolDisclosure");
    return out;
}

JsonValue TunnelResilienceCamouflagePolicy::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("serverNamePinned", serverNamePinned);
    w.set("shortIdPinned", shortIdPinned);
    w.set("tlsFingerprintRotation", tlsFingerprintRotation);
    w.set("clientFingerprint", clientFingerprint);
    w.set("avoidProtocolDisclosure", avoidProtocolDisclosure);
    return w.take();
}

TunnelResilienceEvidenceGate TunnelResilienceEvidenceGate::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelResilienceEvidenceGate out;
    out.reservedFallbackActivation = r.required<std::string>("reservedFallbackActivation");
    out.restrictedNetworkClaims = r.required<std::string>("restrictedNetworkClaims");
    out.publicCopyMode = r.required<std::string>("publicCopyMode");
    return out;
}

JsonValue TunnelResilienceEvidenceGate::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("reservedFallbackActivation", reservedFallbackActivation);
    w.set("restrictedNetworkClaims", restrictedNetworkClaims);
    w.set("publicCopyMode", publicCopyMode);
    return w.take();
}

TunnelResiliencePolicy TunnelResiliencePolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelResiliencePolicy out;
    out.mode = r.required<std::string>("mode");
    out.customerFacingMode = r.required<std::string>("customerFacingMode");
    out.primaryTransport = r.required<std::string>("primaryTransport");
    out.samePathAdaptation = r.required<TunnelSamePathAdaptationPolicy>("samePathAdaptation");
    out.reservedTransports = r.required<std::vector<std::string>>("reservedTransports");
    out.probeSecurity = r.required<TunnelProbeSecurityPolicy>("probeSecurity");
    out.failover = r.required<TunnelFailoverPolicy>("failover");
    out.camouflage = r.required<TunnelResilienceCamouflagePolicy>("camouflage");
    out.evidenceGate = r.required<TunnelResilienceEvidenceGate>("evidenceGate");
    return out;
}

JsonValue TunnelResiliencePolicy::encode() const
{
    modelcoding::ObjectWriter w(9);
    w.set("mode", mode);
    w.set("customerFacingMode", customerFacingMode);
    w.set("primaryTransport", primaryTransport);
    w.set("samePathAdaptation", samePathAdaptation);
    w.set("reservedTransports", reservedTransports);
    w.set("probeSecurity", probeSecurity);
    w.set("failover", failover);
    w.set("camouflage", camouflage);
    w.set("evidenceGate", evidenceGate);
    return w.take();
}

} // namespace korvel
