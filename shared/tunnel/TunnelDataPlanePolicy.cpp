#include "shared/tunnel/TunnelDataPlanePolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

TunnelDataPlaneRuntimeAck TunnelDataPlaneRuntimeAck::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDataPlaneRuntimeAck out;
    out.state = r.required<std::string>("state");
    out.kind = r.required<std::string>("kind");
    out.revisionSha256 = r.required<std::string>("revisionSha256");
    return out;
}

JsonValue TunnelDataPlaneRuntimeAck::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("state", state);
    w.set("kind", kind);
    w.set("revisionSha256", revisionSha256);
    return w.take();
}

TunnelDataPlaneLeaseSet TunnelDataPlaneLeaseSet::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDataPlaneLeaseSet out;
    out.id = r.required<std::string>("id");
    out.issuance = r.required<std::string>("issuance");
    out.replaySafety = r.required<std::string>("replaySafety");
    out.revokeScope = r.required<std::string>("revokeScope");
    out.deviceQuotaUnits = r.required<std::int64_t>("deviceQuotaUnits");
    return out;
}

JsonValue TunnelDataPlaneLeaseSet::encode() const
{
    modelcoding::ObjectWriter w(5);
    w.set("id", id);
    w.set("issuance", issuance);
    w.set("replaySafety", replaySafety);
    w.set("revokeScope", revokeScope);
    w.set("deviceQuotaUnits", deviceQuotaUnits);
    return w.take();
}

TunnelDataPlaneFailoverBudget TunnelDataPlaneFailoverBudget::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDataPlaneFailoverBudget out;
    out.trigger = r.required<std::string>("trigger");
    out.allowedFailureClasses = r.required<std::vector<std::string>>("allowedFailureClasses");
    out.primaryBudgetMs = r.required<std::int64_t>("primaryBudgetMs");
    out.fallbackBudgetMs = r.required<std::int64_t>("fallbackBudgetMs");
    out.maxSwitches = r.required<std::int64_t>("maxSwitches");
    out.stopPrimaryBeforeFallback = r.required<bool>("stopPrimaryBeforeFallback");
    out.keepTrafficBlocked = r.required<bool>("keepTrafficBlocked");
    out.directOrSystemBypass = r.required<std::string>("directOrSystemBypass");
    return out;
}

JsonValue TunnelDataPlaneFailoverBudget::encode() const
{
    modelcoding::ObjectWriter w(8);
    w.set("trigger", trigger);
    w.set("allowedFailureClasses", allowedFailureClasses);
    w.set("primaryBudgetMs", primaryBudgetMs);
    w.set("fallbackBudgetMs", fallbackBudgetMs);
    w.set("maxSwitches", maxSwitches);
    w.set("stopPrimaryBeforeFallback", stopPrimaryBeforeFallback);
    w.set("keepTrafficBlocked", keepTrafficBlocked);
    w.set("directOrSystemBypass", directOrSystemBypass);
    return w.take();
}

TunnelDataPlanePrivacy TunnelDataPlanePrivacy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDataPlanePrivacy out;
    out.signal = r.required<std::string>("signal");
    out.protocolNamesVisibleToCustomer = r.required<bool>("protocolNamesVisibleToCustomer");
    out.endpointOverride = r.required<std::string>("endpointOverride");
    return out;
}

JsonValue TunnelDataPlanePrivacy::encode() const
{
    modelcoding::ObjectWriter w(3);
    w.set("signal", signal);
    w.set("protocolNamesVisibleToCustomer", protocolNamesVisibleToCustomer);
    w.set("endpointOverride", endpointOverride);
    return w.take();
}

TunnelDataPlaneXrayRuntimeProfile TunnelDataPlaneXrayRuntimeProfile::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDataPlaneXrayRuntimeProfile out;
    out.transport = r.required<std::string>("transport");
    out.activationScope = r.required<std::string>("activationScope");
    out.failureDomain = r.required<std::string>("failureDomain");
    out.listenerMode = r.required<std::string>("listenerMode");
    out.endpoint = r.required<TunnelSelectedRuntimeEndpoint>("endpoint");
    out.listenerConfigurationSha256 = r.required<std::string>("listenerConfigurationSha256");
    out.xray = r.required<XrayRealityConfiguration>("xray");
    out.coreProfile = r.required<TunnelCoreProfile>("coreProfile");
    return out;
}

JsonValue TunnelDataPlaneXrayRuntimeProfile::encode() const
{
    modelcoding::ObjectWriter w(8);
    w.set("transport", transport);
    w.set("activationScope", activationScope);
    w.set("failureDomain", failureDomain);
    w.set("listenerMode", listenerMode);
    w.set("endpoint", endpoint);
    w.set("listenerConfigurationSha256", listenerConfigurationSha256);
    w.set("xray", xray);
    w.set("coreProfile", coreProfile);
    return w.take();
}

TunnelDataPlanePathBinding TunnelDataPlanePathBinding::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    TunnelDataPlanePathBinding out;
    out.role = r.required<std::string>("role");
    out.laneId = r.required<std::string>("laneId");
    out.core = r.required<std::string>("core");
    out.protocol = r.required<std::string>("protocol");
    out.sessionId = r.required<std::string>("sessionId");
    out.nodeId = r.required<std::string>("nodeId");
    out.configVersion = r.required<std::int64_t>("configVersion");
    out.expiresAt = r.required<std::string>("expiresAt");
    out.endpoint = r.required<TunnelSelectedRuntimeEndpoint>("endpoint");
    out.artifact = r.required<TunnelCoreArtifact>("artifact");
    out.clientIdentitySha256 = r.required<std::string>("clientIdentitySha256");
    out.runtimeProfileSha256 = r.required<std::string>("runtimeProfileSha256");
    out.runtimeAck = r.required<TunnelDataPlaneRuntimeAck>("runtimeAck");
    out.runtimeProfile = r.optional<TunnelDataPlaneXrayRuntimeProfile>("runtimeProfile");
    return out;
}

JsonValue TunnelDataPlanePathBinding::encode() const
{
    modelcoding::ObjectWriter w(14);
    w.set("role", role);
    w.set("laneId", laneId);
    w.set("core", core);
    w.set("protocol", protocol);
    w.set("sessionId", sessionId);
    w.set("nodeId", nodeId);
    w.set("configVersion", configVersion);
    w.set("expiresAt", expiresAt);
    w.set("endpoint", endpoint);
    w.set("artifact", artifact);
    w.set("clientIdentitySha256", clientIdentitySha256);
    w.set("runtimeProfileSha256", runtimeProfileSha256);
    w.set("runtimeAck", runtimeAck);
    w.setIfPresent("runtimeProfile", runtimeProfile);
    return w.take();
}

TunnelDataPlanePolicy TunnelDataPlanePolicy::decode(const JsonValue& json)
{
    JsonObjectReader r(json);
    // The signature covers an explicit null here, so a dropped key must not pass as "no fallback".
    if (!r.contains("fallback"))
        throw DecodingError(DecodingError::Case::keyNotFound, "fallback", "Signed fallback field is required");
    TunnelDataPlanePolicy out;
    out.schemaVersion = r.required<std::int64_t>("schemaVersion");
    out.mode = r.required<std::string>("mode");
    out.pathOrder = r.required<std::vector<std::string>>("pathOrder");
    out.primary = r.required<TunnelDataPlanePathBinding>("primary");
    out.fallback = r.optional<TunnelDataPlanePathBinding>("fallback");
    out.activationGate = r.required<std::string>("activationGate");
    out.leaseSet = r.required<TunnelDataPlaneLeaseSet>("leaseSet");
    out.failover = r.required<TunnelDataPlaneFailoverBudget>("failover");
    out.privacy = r.required<TunnelDataPlanePrivacy>("privacy");
    return out;
}

JsonValue TunnelDataPlanePolicy::encode() const
{
    modelcoding::ObjectWriter w(9);
    w.set("schemaVersion", schemaVersion)
        .set("mode", mode)
        .set("pathOrder", pathOrder)
        .set("primary", primary)
        .setOrNull("fallback", fallback)
        .set("activationGate", activationGate)
        .set("leaseSet", leaseSet)
        .set("failover", failover)
        .set("privacy", privacy);
    return w.take();
}

} // namespace korvel
