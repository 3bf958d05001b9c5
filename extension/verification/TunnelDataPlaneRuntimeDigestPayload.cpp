#include "extension/verification/TunnelDataPlaneRuntimeDigestPayload.h"

namespace korvel {

namespace {

// The payload's members by reference into the configuration, for writing it without copying them.
struct DataPlaneDigestSource {
    const std::string& sessionId;
    const std::string& nodeId;
    const std::int64_t& configVersion;
    const std::string& expiresAt;
    const TunnelSelectedRuntime& selectedRuntime;
    const TunnelCoreProfile& coreProfile;
    const XrayRealityConfiguration& xray;
    const TunnelReviewSafeBaselineProfile& reviewSafeBaseline;
    const TunnelDNSPolicy& dnsPolicy;
    const TunnelRoutePolicy& routePolicy;
    const std::string& clientIdentitySha256;
    const TunnelDataPlaneRuntimeAck& runtimeAck;
};

// One member list for the encoded payload and its canonical text.
template <class Writer, class Source> void writeDataPlaneDigestMembers(Writer& w, const Source& s)
{
    w.set("sessionId", s.sessionId)
        .set("nodeId", s.nodeId)
        .set("configVersion", s.configVersion)
        .set("expiresAt", s.expiresAt)
        .set("selectedRuntime", s.selectedRuntime)
        .set("coreProfile", s.coreProfile)
        .set("xray", s.xray)
        .set("reviewSafeBaseline", s.reviewSafeBaseline)
        .set("dnsPolicy", s.dnsPolicy)
        .set("routePolicy", s.routePolicy)
        .set("clientIdentitySha256", s.clientIdentitySha256)
        .set("runtimeAck", s.runtimeAck);
}

// The payload's fields, copied or referenced.
template <class Fields> Fields dataPlaneDigestFields(const TunnelConfiguration& c)
{
    const TunnelDataPlanePathBinding& primary = c.dataPlanePolicy.primary;
    return Fields{c.sessionId,
                  c.nodeId,
                  c.coreProfile.configVersion,
                  c.expiresAt,
                  c.selectedRuntime,
                  c.coreProfile,
                  c.xray,
                  c.reviewSafeBaseline,
                  c.dnsPolicy,
                  c.routePolicy,
                  primary.clientIdentitySha256,
                  primary.runtimeAck};
}

} // namespace

TunnelDataPlaneRuntimeDigestPayload TunnelDataPlaneRuntimeDigestPayload::from(const TunnelConfiguration& c)
{
    return dataPlaneDigestFields<TunnelDataPlaneRuntimeDigestPayload>(c);
}

JsonValue TunnelDataPlaneRuntimeDigestPayload::encode() const
{
    JsonObjectWriter w;
    writeDataPlaneDigestMembers(w, *this);
    return w.take();
}

std::string TunnelDataPlaneRuntimeDigestPayload::canonicalText(const TunnelConfiguration& c, CanonicalTextCache* cache)
{
    const auto source = dataPlaneDigestFields<DataPlaneDigestSource>(c);
    CanonicalJsonObjectWriter w(cache);
    writeDataPlaneDigestMembers(w, source);
    return w.take();
}

} // namespace korvel
