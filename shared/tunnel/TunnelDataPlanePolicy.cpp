#include "shared/tunnel/TunnelDataPlanePolicy.h"

#include "shared/models/ModelCoding.h"

namespace korvel {

// The JSON members of TunnelDataPlaneRuntimeAck, each named once.
constexpr auto tunnelDataPlaneRuntimeAckMembers = std::tuple{
    modelcoding::required("state", &TunnelDataPlaneRuntimeAck::state),
    modelcoding::required("kind", &TunnelDataPlaneRuntimeAck::kind),
    modelcoding::required("revisionSha256", &TunnelDataPlaneRuntimeAck::revisionSha256),
};

TunnelDataPlaneRuntimeAck TunnelDataPlaneRuntimeAck::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDataPlaneRuntimeAck>(json, tunnelDataPlaneRuntimeAckMembers);
}

JsonValue TunnelDataPlaneRuntimeAck::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDataPlaneRuntimeAckMembers);
}

// The JSON members of TunnelDataPlaneLeaseSet, each named once.
constexpr auto tunnelDataPlaneLeaseSetMembers = std::tuple{
    modelcoding::required("id", &TunnelDataPlaneLeaseSet::id),
    modelcoding::required("issuance", &TunnelDataPlaneLeaseSet::issuance),
    modelcoding::required("replaySafety", &TunnelDataPlaneLeaseSet::replaySafety),
    modelcoding::required("revokeScope", &TunnelDataPlaneLeaseSet::revokeScope),
    modelcoding::required("deviceQuotaUnits", &TunnelDataPlaneLeaseSet::deviceQuotaUnits),
};

TunnelDataPlaneLeaseSet TunnelDataPlaneLeaseSet::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDataPlaneLeaseSet>(json, tunnelDataPlaneLeaseSetMembers);
}

JsonValue TunnelDataPlaneLeaseSet::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDataPlaneLeaseSetMembers);
}

// The JSON members of TunnelDataPlaneFailoverBudget, each named once.
constexpr auto tunnelDataPlaneFailoverBudgetMembers = std::tuple{
    modelcoding::required("trigger", &TunnelDataPlaneFailoverBudget::trigger),
    modelcoding::required("allowedFailureClasses", &TunnelDataPlaneFailoverBudget::allowedFailureClasses),
    modelcoding::required("primaryBudgetMs", &TunnelDataPlaneFailoverBudget::primaryBudgetMs),
    modelcoding::required("fallbackBudgetMs", &TunnelDataPlaneFailoverBudget::fallbackBudgetMs),
    modelcoding::required("maxSwitches", &TunnelDataPlaneFailoverBudget::maxSwitches),
    modelcoding::required("stopPrimaryBeforeFallback", &TunnelDataPlaneFailoverBudget::stopPrimaryBeforeFallback),
    modelcoding::required("keepTrafficBlocked", &TunnelDataPlaneFailoverBudget::keepTrafficBlocked),
    modelcoding::required("directOrSystemBypass", &TunnelDataPlaneFailoverBudget::directOrSystemBypass),
};

TunnelDataPlaneFailoverBudget TunnelDataPlaneFailoverBudget::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDataPlaneFailoverBudget>(json, tunnelDataPlaneFailoverBudgetMembers);
}

JsonValue TunnelDataPlaneFailoverBudget::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDataPlaneFailoverBudgetMembers);
}

// The JSON members of TunnelDataPlanePrivacy, each named once.
constexpr auto tunnelDataPlanePrivacyMembers = std::tuple{
    modelcoding::required("signal", &TunnelDataPlanePrivacy::signal),
    modelcoding::required("protocolNamesVisibleToCustomer", &TunnelDataPlanePrivacy::protocolNamesVisibleToCustomer),
    modelcoding::required("endpointOverride", &TunnelDataPlanePrivacy::endpointOverride),
};

TunnelDataPlanePrivacy TunnelDataPlanePrivacy::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDataPlanePrivacy>(json, tunnelDataPlanePrivacyMembers);
}

JsonValue TunnelDataPlanePrivacy::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDataPlanePrivacyMembers);
}

// The JSON members of TunnelDataPlaneXrayRuntimeProfile, each named once.
constexpr auto tunnelDataPlaneXrayRuntimeProfileMembers = std::tuple{
    modelcoding::required("transport", &TunnelDataPlaneXrayRuntimeProfile::transport),
    modelcoding::required("activationScope", &TunnelDataPlaneXrayRuntimeProfile::activationScope),
    modelcoding::required("failureDomain", &TunnelDataPlaneXrayRuntimeProfile::failureDomain),
    modelcoding::required("listenerMode", &TunnelDataPlaneXrayRuntimeProfile::listenerMode),
    modelcoding::required("endpoint", &TunnelDataPlaneXrayRuntimeProfile::endpoint),
    modelcoding::required("listenerConfigurationSha256",
                          &TunnelDataPlaneXrayRuntimeProfile::listenerConfigurationSha256),
    modelcoding::required("xray", &TunnelDataPlaneXrayRuntimeProfile::xray),
    modelcoding::required("coreProfile", &TunnelDataPlaneXrayRuntimeProfile::coreProfile),
};

TunnelDataPlaneXrayRuntimeProfile TunnelDataPlaneXrayRuntimeProfile::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDataPlaneXrayRuntimeProfile>(json, tunnelDataPlaneXrayRuntimeProfileMembers);
}

JsonValue TunnelDataPlaneXrayRuntimeProfile::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDataPlaneXrayRuntimeProfileMembers);
}

// The JSON members of TunnelDataPlanePathBinding, each named once.
constexpr auto tunnelDataPlanePathBindingMembers = std::tuple{
    modelcoding::required("role", &TunnelDataPlanePathBinding::role),
    modelcoding::required("laneId", &TunnelDataPlanePathBinding::laneId),
    modelcoding::required("core", &TunnelDataPlanePathBinding::core),
    modelcoding::required("protocol", &TunnelDataPlanePathBinding::protocol),
    modelcoding::required("sessionId", &TunnelDataPlanePathBinding::sessionId),
    modelcoding::required("nodeId", &TunnelDataPlanePathBinding::nodeId),
    modelcoding::required("configVersion", &TunnelDataPlanePathBinding::configVersion),
    modelcoding::required("expiresAt", &TunnelDataPlanePathBinding::expiresAt),
    modelcoding::required("endpoint", &TunnelDataPlanePathBinding::endpoint),
    modelcoding::required("artifact", &TunnelDataPlanePathBinding::artifact),
    modelcoding::required("clientIdentitySha256", &TunnelDataPlanePathBinding::clientIdentitySha256),
    modelcoding::required("runtimeProfileSha256", &TunnelDataPlanePathBinding::runtimeProfileSha256),
    modelcoding::required("runtimeAck", &TunnelDataPlanePathBinding::runtimeAck),
    modelcoding::optional("runtimeProfile", &TunnelDataPlanePathBinding::runtimeProfile),
};

TunnelDataPlanePathBinding TunnelDataPlanePathBinding::decode(const JsonValue& json)
{
    return modelcoding::decodeRecord<TunnelDataPlanePathBinding>(json, tunnelDataPlanePathBindingMembers);
}

JsonValue TunnelDataPlanePathBinding::encode() const
{
    return modelcoding::encodeRecord(*this, tunnelDataPlanePathBindingMembers);
}

void TunnelDataPlanePathBinding::writeCanonical(CanonicalJsonObjectWriter& writer) const
{
    modelcoding::writeRecord(writer, *this, tunnelDataPlanePathBindingMembers);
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

namespace {

// One member list for the encoded object and the canonical writer.
template <class Writer> void writeDataPlanePolicyMembers(Writer& w, const TunnelDataPlanePolicy& p)
{
    w.set("schemaVersion", p.schemaVersion)
        .set("mode", p.mode)
        .set("pathOrder", p.pathOrder)
        .set("primary", p.primary)
        .setOrNull("fallback", p.fallback)
        .set("activationGate", p.activationGate)
        .set("leaseSet", p.leaseSet)
        .set("failover", p.failover)
        .set("privacy", p.privacy);
}

} // namespace

JsonValue TunnelDataPlanePolicy::encode() const
{
    modelcoding::ObjectWriter w(9);
    writeDataPlanePolicyMembers(w, *this);
    return w.take();
}

void TunnelDataPlanePolicy::writeCanonical(CanonicalJsonObjectWriter& writer) const
{
    writeDataPlanePolicyMembers(writer, *this);
}

} // namespace korvel
