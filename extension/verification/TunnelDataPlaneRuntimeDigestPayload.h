#pragma once

#include "platform/json/Json.h"
#include "shared/tunnel/TunnelConfiguration.h"

#include <cstdint>
#include <string>

namespace korvel {

// What the primary path binding's runtimeProfileSha256 commits to. Built from the configuration right before
// it is digested; never stored or sent.
struct TunnelDataPlaneRuntimeDigestPayload {
    std::string sessionId;
    std::string nodeId;
    std::int64_t configVersion = 0;
    std::string expiresAt;
    TunnelSelectedRuntime selectedRuntime;
    TunnelCoreProfile coreProfile;
    XrayRealityConfiguration xray;
    TunnelReviewSafeBaselineProfile reviewSafeBaseline;
    TunnelDNSPolicy dnsPolicy;
    TunnelRoutePolicy routePolicy;
    std::string clientIdentitySha256;
    TunnelDataPlaneRuntimeAck runtimeAck;

    static TunnelDataPlaneRuntimeDigestPayload from(const TunnelConfiguration& configuration);
    JsonValue encode() const;
    // canonicalJson(from(configuration).encode()), written from the configuration in place; the sections the
    // cache shares are written once for every digest that covers them.
    static std::string canonicalText(const TunnelConfiguration& configuration, CanonicalTextCache* cache);
};

} // namespace korvel
