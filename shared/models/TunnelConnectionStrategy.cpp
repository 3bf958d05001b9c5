#include "shared/models/TunnelConnectionStrategy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelProtocolLane TunnelProtocolLane::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelProtocolLane out;
    out.id = r.required<std::string>("id");
    out.transport = r.required<std::string>("transport");
    out.activation = r.required<std::string>("activation");
    out.customerLabel = r.required<std::string>("customerLabel");
    out.visibility = r.required<std::string>("visibility");
    out.appStoreRisk = r.required<std::string>("appStoreRisk");
    out.requiresArtifactAttestation = r.required<bool>("requiresArtifactAttestation");
    return out;
}

JsonValue TunnelProtocolLane::encode() const
{
    modelcoding::ObjectWriter w(7);
    w.set("id", id);
    w.set("transport", transport);
    w.set("activation", activation);
    w.set("customerLabel", customerLabel);
    w.set("visibility", visibility);
    w.set("appStoreRisk", appStoreRisk);
    w.set("requiresArtifactAttestation", requiresArtifactAttestation);
    return w.take();
}

TunnelProbeStep TunnelProbeStep::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelProbeStep out;
    out.protocolName = r.required<std::string>("protocol");
    out.stage = r.required<std::string>("stage");
    out.enabled = r.required<bool>("enabled");
    out.customerLabel = r.required<std::string>("customerLabel");
    out.timeoutMs = r.required<std::int64_t>("timeoutMs");
    out.maxAttempts = r.required<std::int64_t>("maxAttempts");
    out.signalOnly = r.required<bool>("signalOnly");
    return out;
}

JsonValue TunnelProbeStep::encode() const
{
    modelcoding::ObjectWriter w(7);
    w.set("protocol", protocolName);
    w.set("stage", stage);
    w.set("enabled", enabled);
    w.set("customerLabel", customerLabel);
    w.set("timeoutMs", timeoutMs);
    w.set("maxAttempts", maxAttempts);
    w.set("signalOnly", signalOnly);
    return w.take();
}

TunnelFailureDetection TunnelFailureDetection::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelFailureDetection out;
    out.connectTimeoutMs = r.required<std::int64_t>("connectTimeoutMs");
    out.tlsHandshakeTimeoutMs = r.required<std::int64_t>("tlsHandshakeTimeoutMs");
    out.dnsTimeoutMs = r.required<std::int64_t>("dnsTimeoutMs");
    out.retryBudget = r.required<std::int64_t>("retryBudget");
    out.fastFailover = r.required<bool>("fastFailover");
    out.minHealthySuccessRate = r.required<double>("minHealthySuccessRate");
    return out;
}

JsonValue TunnelFailureDetection::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("connectTimeoutMs", connectTimeoutMs);
    w.set("tlsHandshakeTimeoutMs", tlsHandshakeTimeoutMs);
    w.set("dnsTimeoutMs", dnsTimeoutMs);
    w.set("retryBudget", retryBudget);
    w.set("fastFailover", fastFailover);
    w.set("minHealthySuccessRate", minHealthySuccessRate);
    return w.take();
}

TunnelRecoveryPolicy TunnelRecoveryPolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelRecoveryPolicy out;
    out.keepTrafficBlockedDuringReconnect = r.required<bool>("keepTrafficBlockedDuringReconnect");
    out.maxSameNodeFailures = r.required<std::int64_t>("maxSameNodeFailures");
    out.rotateNodeAfterFailureCodes = r.required<std::vector<std::string>>("rotateNodeAfterFailureCodes");
    out.stickyPreferredRegionOnManualSelect = r.required<bool>("stickyPreferredRegionOnManualSelect");
    out.exposeProtocolNamesToCustomer = r.required<bool>("exposeProtocolNamesToCustomer");
    out.customerFailureMessage = r.required<std::string>("customerFailureMessage");
    return out;
}

JsonValue TunnelRecoveryPolicy::encode() const
{
    modelcoding::ObjectWriter w(6);
    w.set("keepTrafficBlockedDuringReconnect", keepTrafficBlockedDuringReconnect);
    w.set("maxSameNodeFailures", maxSameNodeFailures);
    w.set("rotateNodeAfterFailureCodes", rotateNodeAfterFailureCodes);
    w.set("stickyPreferredRegionOnManualSelect", stickyPreferredRegionOnManualSelect);
    w.set("exposeProtocolNamesToCustomer", exposeProtocolNamesToCustomer);
    w.set("customerFailureMessage", customerFailureMessage);
    return w.take();
}

TunnelConnectionStrategy TunnelConnectionStrategy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelConnectionStrategy out;
    out.mode = r.required<std::string>("mode");
    out.primary = r.required<std::string>("primary");
    out.restrictedNetworkMode = r.required<std::string>("restrictedNetworkMode");
    out.reviewSafeDefault = r.required<std::string>("reviewSafeDefault");
    out.activeLane = r.required<std::string>("activeLane");
    out.protocolLanes = r.required<std::vector<TunnelProtocolLane>>("protocolLanes");
    out.networkClass = r.required<std::string>("networkClass");
    out.routingCohort = r.required<std::string>("routingCohort");
    out.accessNetwork = r.required<std::string>("accessNetwork");
    out.signalPrivacyScope = r.required<std::string>("signalPrivacyScope");
    out.tlsFingerprint = r.required<std::string>("tlsFingerprint");
    out.probeOrder = r.required<std::vector<std::string>>("probeOrder");
    out.probePlan = r.required<std::vector<TunnelProbeStep>>("probePlan");
    out.retryBackoffMs = r.required<std::vector<std::int64_t>>("retryBackoffMs");
    out.rotateNodeOnFailure = r.required<bool>("rotateNodeOnFailure");
    out.hideProtocolNames = r.required<bool>("hideProtocolNames");
    out.ipv6Policy = r.required<std::string>("ipv6Policy");
    out.dnsStrategy = r.required<std::string>("dnsStrategy");
    out.dnsShield = r.required<std::string>("dnsShield");
    out.failureDetection = r.required<TunnelFailureDetection>("failureDetection");
    out.recoveryPolicy = r.required<TunnelRecoveryPolicy>("recoveryPolicy");
    out.camouflage = r.required<TunnelCamouflagePolicy>("camouflage");
    return out;
}

JsonValue TunnelConnectionStrategy::encode() const
{
    modelcoding::ObjectWriter w(22);
    w.set("mode", mode);
    w.set("primary", primary);
    w.set("restrictedNetworkMode", restrictedNetworkMode);
    w.set("reviewSafeDefault", reviewSafeDefault);
    w.set("activeLane", activeLane);
    w.set("protocolLanes", protocolLanes);
    w.set("networkClass", networkClass);
    w.set("routingCohort", routingCohort);
    w.set("accessNetwork", accessNetwork);
    w.set("signalPrivacyScope", signalPrivacyScope);
    w.set("tlsFingerprint", tlsFingerprint);
    w.set("probeOrder", probeOrder);
    w.set("probePlan", probePlan);
    w.set("retryBackoffMs", retryBackoffMs);
    w.set("rotateNodeOnFailure", rotateNodeOnFailure);
    w.set("hideProtocolNames", hideProtocolNames);
    w.set("ipv6Policy", ipv6Policy);
    w.set("dnsStrategy", dnsStrategy);
    w.set("dnsShield", dnsShield);
    w.set("failureDetection", failureDetection);
    w.set("recoveryPolicy", recoveryPolicy);
    w.set("camouflage", camouflage);
    return w.take();
}

} // namespace korvel
