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

JsonValue TunnelFlexiblePortRuntimeDigestPayload::encode() const
{
    return JsonObjectWriter()
        .set("domain", domain)
        .set("sessionId", sessionId)
        .set("nodeId", nodeId)
        .set("configVersion", configVersion)
        .set("expiresAt", expiresAt)
        .set("endpoint", endpoint)
        .set("runtimeProfile", runtimeProfile)
        .set("clientIdentitySha256", clientIdentitySha256)
        .set("runtimeAck", runtimeAck)
        .take();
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
