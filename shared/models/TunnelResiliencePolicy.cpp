#include "shared/models/TunnelResiliencePolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelSamePathAdaptationPolicy, each named once.
constexpr auto tunnelSamePathAdaptationPolicyMembers = std::tuple{
    modelcoding::required("kind", &TunnelSamePathAdaptationPolicy::kind),
    modelcoding::required("mechanism", &TunnelSamePathAdaptationPolicy::mechanism),
    modelcoding::required("independentFailureDomain", &TunnelSamePathAdaptationPolicy::independentFailureDomain),
    modelcoding::required("availabilityEvidence", &TunnelSamePathAdaptationPolicy::availabilityEvidence),
    modelcoding::required("fallbackClaim", &TunnelSamePathAdaptationPolicy::fallbackClaim),
};

TunnelSamePathAdaptationPolicy TunnelSamePathAdaptationPolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelSamePathAdaptationPolicy>(json, tunnelSamePathAdaptationPolicyMembers);
}

JsonValue TunnelSamePathAdaptationPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelSamePathAdaptationPolicyMembers);
}

// The JSON members of TunnelProbeSecurityPolicy, each named once.
constexpr auto tunnelProbeSecurityPolicyMembers = std::tuple{
    modelcoding::required("blockTrafficDuringProbe", &TunnelProbeSecurityPolicy::blockTrafficDuringProbe),
    modelcoding::required("directFallback", &TunnelProbeSecurityPolicy::directFallback),
    modelcoding::required("localNetworkBypass", &TunnelProbeSecurityPolicy::localNetworkBypass),
    modelcoding::required("protocolNamesVisibleToCustomer", &TunnelProbeSecurityPolicy::protocolNamesVisibleToCustomer),
};

TunnelProbeSecurityPolicy TunnelProbeSecurityPolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelProbeSecurityPolicy>(json, tunnelProbeSecurityPolicyMembers);
}

JsonValue TunnelProbeSecurityPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelProbeSecurityPolicyMembers);
}

// The JSON members of TunnelFailoverPolicy, each named once.
constexpr auto tunnelFailoverPolicyMembers = std::tuple{
    modelcoding::required("triggerFailureCodes", &TunnelFailoverPolicy::triggerFailureCodes),
    modelcoding::required("restrictedNetworkRetryBudget", &TunnelFailoverPolicy::restrictedNetworkRetryBudget),
    modelcoding::required("standardRetryBudget", &TunnelFailoverPolicy::standardRetryBudget),
    modelcoding::required("maxSameNodeFailuresRestricted", &TunnelFailoverPolicy::maxSameNodeFailuresRestricted),
    modelcoding::required("maxSameNodeFailuresStandard", &TunnelFailoverPolicy::maxSameNodeFailuresStandard),
    modelcoding::required("rotateNodeOnHardFailure", &TunnelFailoverPolicy::rotateNodeOnHardFailure),
};

TunnelFailoverPolicy TunnelFailoverPolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelFailoverPolicy>(json, tunnelFailoverPolicyMembers);
}

JsonValue TunnelFailoverPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelFailoverPolicyMembers);
}

// The JSON members of TunnelResilienceCamouflagePolicy, each named once.
constexpr auto tunnelResilienceCamouflagePolicyMembers = std::tuple{
    modelcoding::required("serverNamePinned", &TunnelResilienceCamouflagePolicy::serverNamePinned),
    modelcoding::required("shortIdPinned", &TunnelResilienceCamouflagePolicy::shortIdPinned),
    modelcoding::required("tlsFingerprintRotation", &TunnelResilienceCamouflagePolicy::tlsFingerprintRotation),
    modelcoding::required("clientFingerprint", &TunnelResilienceCamouflagePolicy::clientFingerprint),
    modelcoding::required("avoidProtocolDisclosure", &TunnelResilienceCamouflagePolicy::avoidProtocolDisclosure),
};

TunnelResilienceCamouflagePolicy TunnelResilienceCamouflagePolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelResilienceCamouflagePolicy>(json, tunnelResilienceCamouflagePolicyMembers);
}

JsonValue TunnelResilienceCamouflagePolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelResilienceCamouflagePolicyMembers);
}

// The JSON members of TunnelResilienceEvidenceGate, each named once.
constexpr auto tunnelResilienceEvidenceGateMembers = std::tuple{
    modelcoding::required("reservedFallbackActivation", &TunnelResilienceEvidenceGate::reservedFallbackActivation),
    modelcoding::required("restrictedNetworkClaims", &TunnelResilienceEvidenceGate::restrictedNetworkClaims),
    modelcoding::required("publicCopyMode", &TunnelResilienceEvidenceGate::publicCopyMode),
};

TunnelResilienceEvidenceGate TunnelResilienceEvidenceGate::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelResilienceEvidenceGate>(json, tunnelResilienceEvidenceGateMembers);
}

JsonValue TunnelResilienceEvidenceGate::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelResilienceEvidenceGateMembers);
}

// The JSON members of TunnelResiliencePolicy, each named once.
constexpr auto tunnelResiliencePolicyMembers = std::tuple{
    modelcoding::required("mode", &TunnelResiliencePolicy::mode),
    modelcoding::required("customerFacingMode", &TunnelResiliencePolicy::customerFacingMode),
    modelcoding::required("primaryTransport", &TunnelResiliencePolicy::primaryTransport),
    modelcoding::required("samePathAdaptation", &TunnelResiliencePolicy::samePathAdaptation),
    modelcoding::required("reservedTransports", &TunnelResiliencePolicy::reservedTransports),
    modelcoding::required("probeSecurity", &TunnelResiliencePolicy::probeSecurity),
    modelcoding::required("failover", &TunnelResiliencePolicy::failover),
    modelcoding::required("camouflage", &TunnelResiliencePolicy::camouflage),
    modelcoding::required("evidenceGate", &TunnelResiliencePolicy::evidenceGate),
};

TunnelResiliencePolicy TunnelResiliencePolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelResiliencePolicy>(json, tunnelResiliencePolicyMembers);
}

JsonValue TunnelResiliencePolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelResiliencePolicyMembers);
}

} // namespace korvel
