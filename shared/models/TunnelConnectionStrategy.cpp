#include "shared/models/TunnelConnectionStrategy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelProtocolLane, each named once.
constexpr auto tunnelProtocolLaneMembers = std::tuple{
    modelcoding::required("id", &TunnelProtocolLane::id),
    modelcoding::required("transport", &TunnelProtocolLane::transport),
    modelcoding::required("activation", &TunnelProtocolLane::activation),
    modelcoding::required("customerLabel", &TunnelProtocolLane::customerLabel),
    modelcoding::required("visibility", &TunnelProtocolLane::visibility),
    modelcoding::required("appStoreRisk", &TunnelProtocolLane::appStoreRisk),
    modelcoding::required("requiresArtifactAttestation", &TunnelProtocolLane::requiresArtifactAttestation),
};

TunnelProtocolLane TunnelProtocolLane::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelProtocolLane>(json, tunnelProtocolLaneMembers);
}

JsonValue TunnelProtocolLane::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelProtocolLaneMembers);
}

// The JSON members of TunnelProbeStep, each named once.
constexpr auto tunnelProbeStepMembers = std::tuple{
    modelcoding::required("protocol", &TunnelProbeStep::protocolName),
    modelcoding::required("stage", &TunnelProbeStep::stage),
    modelcoding::required("enabled", &TunnelProbeStep::enabled),
    modelcoding::required("customerLabel", &TunnelProbeStep::customerLabel),
    modelcoding::required("timeoutMs", &TunnelProbeStep::timeoutMs),
    modelcoding::required("maxAttempts", &TunnelProbeStep::maxAttempts),
    modelcoding::required("signalOnly", &TunnelProbeStep::signalOnly),
};

TunnelProbeStep TunnelProbeStep::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelProbeStep>(json, tunnelProbeStepMembers);
}

JsonValue TunnelProbeStep::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelProbeStepMembers);
}

// The JSON members of TunnelFailureDetection, each named once.
constexpr auto tunnelFailureDetectionMembers = std::tuple{
    modelcoding::required("connectTimeoutMs", &TunnelFailureDetection::connectTimeoutMs),
    modelcoding::required("tlsHandshakeTimeoutMs", &TunnelFailureDetection::tlsHandshakeTimeoutMs),
    modelcoding::required("dnsTimeoutMs", &TunnelFailureDetection::dnsTimeoutMs),
    modelcoding::required("retryBudget", &TunnelFailureDetection::retryBudget),
    modelcoding::required("fastFailover", &TunnelFailureDetection::fastFailover),
    modelcoding::required("minHealthySuccessRate", &TunnelFailureDetection::minHealthySuccessRate),
};

TunnelFailureDetection TunnelFailureDetection::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelFailureDetection>(json, tunnelFailureDetectionMembers);
}

JsonValue TunnelFailureDetection::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelFailureDetectionMembers);
}

// The JSON members of TunnelRecoveryPolicy, each named once.
constexpr auto tunnelRecoveryPolicyMembers = std::tuple{
    modelcoding::required("keepTrafficBlockedDuringReconnect",
                          &TunnelRecoveryPolicy::keepTrafficBlockedDuringReconnect),
    modelcoding::required("maxSameNodeFailures", &TunnelRecoveryPolicy::maxSameNodeFailures),
    modelcoding::required("rotateNodeAfterFailureCodes", &TunnelRecoveryPolicy::rotateNodeAfterFailureCodes),
    modelcoding::required("stickyPreferredRegionOnManualSelect",
                          &TunnelRecoveryPolicy::stickyPreferredRegionOnManualSelect),
    modelcoding::required("exposeProtocolNamesToCustomer", &TunnelRecoveryPolicy::exposeProtocolNamesToCustomer),
    modelcoding::required("customerFailureMessage", &TunnelRecoveryPolicy::customerFailureMessage),
};

TunnelRecoveryPolicy TunnelRecoveryPolicy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelRecoveryPolicy>(json, tunnelRecoveryPolicyMembers);
}

JsonValue TunnelRecoveryPolicy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelRecoveryPolicyMembers);
}

// The JSON members of TunnelConnectionStrategy, each named once.
constexpr auto tunnelConnectionStrategyMembers = std::tuple{
    modelcoding::required("mode", &TunnelConnectionStrategy::mode),
    modelcoding::required("primary", &TunnelConnectionStrategy::primary),
    modelcoding::required("restrictedNetworkMode", &TunnelConnectionStrategy::restrictedNetworkMode),
    modelcoding::required("reviewSafeDefault", &TunnelConnectionStrategy::reviewSafeDefault),
    modelcoding::required("activeLane", &TunnelConnectionStrategy::activeLane),
    modelcoding::required("protocolLanes", &TunnelConnectionStrategy::protocolLanes),
    modelcoding::required("networkClass", &TunnelConnectionStrategy::networkClass),
    modelcoding::required("routingCohort", &TunnelConnectionStrategy::routingCohort),
    modelcoding::required("accessNetwork", &TunnelConnectionStrategy::accessNetwork),
    modelcoding::required("signalPrivacyScope", &TunnelConnectionStrategy::signalPrivacyScope),
    modelcoding::required("tlsFingerprint", &TunnelConnectionStrategy::tlsFingerprint),
    modelcoding::required("probeOrder", &TunnelConnectionStrategy::probeOrder),
    modelcoding::required("probePlan", &TunnelConnectionStrategy::probePlan),
    modelcoding::required("retryBackoffMs", &TunnelConnectionStrategy::retryBackoffMs),
    modelcoding::required("rotateNodeOnFailure", &TunnelConnectionStrategy::rotateNodeOnFailure),
    modelcoding::required("hideProtocolNames", &TunnelConnectionStrategy::hideProtocolNames),
    modelcoding::required("ipv6Policy", &TunnelConnectionStrategy::ipv6Policy),
    modelcoding::required("dnsStrategy", &TunnelConnectionStrategy::dnsStrategy),
    modelcoding::required("dnsShield", &TunnelConnectionStrategy::dnsShield),
    modelcoding::required("failureDetection", &TunnelConnectionStrategy::failureDetection),
    modelcoding::required("recoveryPolicy", &TunnelConnectionStrategy::recoveryPolicy),
    modelcoding::required("camouflage", &TunnelConnectionStrategy::camouflage),
};

TunnelConnectionStrategy TunnelConnectionStrategy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelConnectionStrategy>(json, tunnelConnectionStrategyMembers);
}

JsonValue TunnelConnectionStrategy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelConnectionStrategyMembers);
}

} // namespace korvel
