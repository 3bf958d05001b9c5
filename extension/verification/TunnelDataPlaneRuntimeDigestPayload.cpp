#include "extension/verification/TunnelDataPlaneRuntimeDigestPayload.h"

namespace korvel {

TunnelDataPlaneRuntimeDigestPayload TunnelDataPlaneRuntimeDigestPayload::from(const TunnelConfiguration& c)
{
    const TunnelDataPlanePathBinding& primary = c.dataPlanePolicy.primary;
    return {c.sessionId,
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

JsonValue TunnelDataPlaneRuntimeDigestPayload::encode() const
{
    return JsonObjectWriter()
        .set("sessionId", sessionId)
        .set("nodeId", nodeId)
        .set("configVersion", configVersion)
        .set("expiresAt", expiresAt)
        .set("selectedRuntime", selectedRuntime)
        .set("coreProfile", coreProfile)
        .set("xray", xray)
        .set("reviewSafeBaseline", reviewSafeBaseline)
        .set("dnsPolicy", dnsPolicy)
        .set("routePolicy", routePolicy)
        .set("clientIdentitySha256", clientIdentitySha256)
        .set("runtimeAck", runtimeAck)
        .take();
}

} // namespace korvel
