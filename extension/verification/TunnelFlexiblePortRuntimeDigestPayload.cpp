#include "extension/verification/TunnelFlexiblePortRuntimeDigestPayload.h"

namespace korvel {

TunnelFlexiblePortRuntimeDigestPayload
TunnelFlexiblePortRuntimeDigestPayload::from(const TunnelDataPlanePathBinding& fallback,
                                             const TunnelDataPlaneXrayRuntimeProfile& runtimeProfile)
{
    TunnelFlexiblePortRuntimeDigestPayload p;
    p.sessionId = fallback.sessionId;
    p.nodeId = fallback.nodeId;
    p.configVersion = fallback.configVersion;
    p.expiresAt = fallback.expiresAt;
    p.endpoint = fallback.endpoint;
    p.runtimeProfile = runtimeProfile;
    p.clientIdentitySha256 = fallback.clientIdentitySha256;
    p.runtimeAck = fallback.runtimeAck;
    return p;
}

namespace {

// The payload's members by reference into the fallback binding, for writing it without copying them.
struct FlexiblePortDigestSource {
    const std::string& sessionId;
    const std::string& nodeId;
    const std::int64_t& configVersion;
    const std::string& expiresAt;
    const TunnelSelectedRuntimeEndpoint& endpoint;
    const TunnelDataPlaneXrayRuntimeProfile& runtimeProfile;
    const std::string& clientIdentitySha256;
    const TunnelDataPlaneRuntimeAck& runtimeAck;
    std::string domain = TunnelFlexiblePortRuntimeDigestPayload::domainText;
};

// One member list for the encoded payload and its canonical text.
template <class Writer, class Source> void writeFlexiblePortDigestMembers(Writer& w, const Source& s)
{
    w.set("domain", s.domain)
        .set("sessionId", s.sessionId)
        .set("nodeId", s.nodeId)
        .set("configVersion", s.configVersion)
        .set("expiresAt", s.expiresAt)
        .set("endpoint", s.endpoint)
        .set("runtimeProfile", s.runtimeProfile)
        .set("clientIdentitySha256", s.clientIdentitySha256)
        .set("runtimeAck", s.runtimeAck);
}

} // namespace

JsonValue TunnelFlexiblePortRuntimeDigestPayload::encode() const
{
    JsonObjectWriter w;
    writeFlexiblePortDigestMembers(w, *this);
    return w.take();
}

std::string
TunnelFlexiblePortRuntimeDigestPayload::canonicalText(const TunnelDataPlanePathBinding& fallback,
                                                      const TunnelDataPlaneXrayRuntimeProfile& runtimeProfile,
                                                      CanonicalTextCache* cache)
{
    const FlexiblePortDigestSource source{
        fallback.sessionId, fallback.nodeId, fallback.configVersion,        fallback.expiresAt,
        fallback.endpoint,  runtimeProfile,  fallback.clientIdentitySha256, fallback.runtimeAck};
    CanonicalJsonObjectWriter w(cache);
    writeFlexiblePortDigestMembers(w, source);
    return w.take();
}

JsonValue TunnelFlexiblePortListenerDigestPayload::encode() const
{
    return JsonObjectWriter()
        .set("domain", domain)
        .set("schemaVersion", schemaVersion)
        .set("nodeId", nodeId)
        .set("configVersion", configVersion)
        .set("host", host)
        .set("primaryPort", primaryPort)
        .set("fallbackPort", fallbackPort)
        .set("listenerMode", listenerMode)
        .take();
}

} // namespace korvel
