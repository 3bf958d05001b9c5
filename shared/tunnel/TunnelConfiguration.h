#pragma once

#include "platform/json/Json.h"
#include "platform/types/Bytes.h"
#include "platform/types/Date.h"
#include "shared/models/TunnelConnectionStrategy.h"
#include "shared/models/TunnelDNSConfiguration.h"
#include "shared/models/TunnelDNSPolicy.h"
#include "shared/models/TunnelFallback.h"
#include "shared/models/TunnelPrivacyPolicy.h"
#include "shared/models/TunnelProtectionEvidence.h"
#include "shared/models/TunnelResiliencePolicy.h"
#include "shared/models/TunnelReviewSafeBaselineProfile.h"
#include "shared/models/TunnelRoutePolicy.h"
#include "shared/models/TunnelRuntimeLaneSelection.h"
#include "shared/models/XrayRealityConfiguration.h"
#include "shared/tunnel/TunnelCoreArtifact.h"
#include "shared/tunnel/TunnelCoreProductionPlan.h"
#include "shared/tunnel/TunnelCoreProfile.h"
#include "shared/tunnel/TunnelDataPlanePolicy.h"
#include "shared/tunnel/TunnelNodeSelectionPolicy.h"
#include "shared/tunnel/TunnelSelectedRuntime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The service's signed description of one tunnel. Only ever made by decoding; every member is required.
// Decoding then encoding gives back every signed member value, key for key, so the tunnel host can
// rebuild the signed bytes from the decoded record. Unknown keys are dropped.
struct TunnelConfiguration {
    std::string sessionId;
    std::string core;
    std::string coreVersion;
    std::string nodeId;
    std::string region;
    std::string city;
    std::string countryCode;
    std::string protocol;
    // ISO 8601 text as issued; see expiresAtDate().
    std::string expiresAt;
    TunnelCoreArtifact coreArtifact;
    TunnelLaneCoreArtifacts laneArtifacts;
    // "ed25519:v1:<key id>:<base64url>" or "local-sha256:<hex>"; stored as received.
    std::string configSignature;
    XrayRealityConfiguration xray;
    TunnelDNSConfiguration dns;
    TunnelDNSPolicy dnsPolicy;
    TunnelRoutePolicy routePolicy;
    std::vector<TunnelFallback> fallbacks;
    TunnelRuntimeLaneSelection runtimeLane;
    TunnelReviewSafeBaselineProfile reviewSafeBaseline;
    TunnelConnectionStrategy connectionStrategy;
    TunnelResiliencePolicy resiliencePolicy;
    TunnelPrivacyPolicy privacyPolicy;
    TunnelProtectionEvidence protectionEvidence;
    TunnelCoreProductionPlan corePlan;
    TunnelSelectedRuntime selectedRuntime;
    TunnelDataPlanePolicy dataPlanePolicy;
    TunnelNodeSelectionPolicy nodeSelectionPolicy;
    TunnelCoreProfile coreProfile;

    // The instant of expiresAt, read as an internet date-time with fractional seconds (Z or +hh:mm);
    // any other form, a whole-second one included, gives none. Parsed anew on every call.
    std::optional<Date> expiresAtDate() const;

    bool operator==(const TunnelConfiguration&) const = default;

    static TunnelConfiguration decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
