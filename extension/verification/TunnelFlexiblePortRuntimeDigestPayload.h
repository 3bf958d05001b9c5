#pragma once

#include "platform/json/Json.h"
#include "shared/tunnel/TunnelDataPlanePolicy.h"

#include <cstdint>
#include <string>

namespace korvel {

// What the fallback path binding's runtimeProfileSha256 commits to.
struct TunnelFlexiblePortRuntimeDigestPayload {
    static constexpr const char* domainText = "korvelvpn-flexible-port-runtime-profile-v1";

    std::string domain = domainText;
    std::string sessionId;
    std::string nodeId;
    std::int64_t configVersion = 0;
    std::string expiresAt;
    TunnelSelectedRuntimeEndpoint endpoint;
    TunnelDataPlaneXrayRuntimeProfile runtimeProfile;
    std::string clientIdentitySha256;
    TunnelDataPlaneRuntimeAck runtimeAck;

    static TunnelFlexiblePortRuntimeDigestPayload from(const TunnelDataPlanePathBinding& fallback,
                                                       const TunnelDataPlaneXrayRuntimeProfile& runtimeProfile);
    JsonValue encode() const;
    // canonicalJson(from(fallback, runtimeProfile).encode()), written in place; a runtime profile the cache shares
    // is written once.
    static std::string canonicalText(const TunnelDataPlanePathBinding& fallback,
                                     const TunnelDataPlaneXrayRuntimeProfile& runtimeProfile,
                                     CanonicalTextCache* cache);
};

// What the fallback runtime profile's listenerConfigurationSha256 commits to.
struct TunnelFlexiblePortListenerDigestPayload {
    static constexpr const char* domainText = "korvelvpn-flexible-port-listener-v1";

    std::string domain = domainText;
    std::int64_t schemaVersion = 1;
    std::string nodeId;
    std::int64_t configVersion = 0;
    std::string host;
    std::int64_t primaryPort = 0;
    std::int64_t fallbackPort = 0;
    std::string listenerMode;

    JsonValue encode() const;
};

} // namespace korvel
