#pragma once

#include "platform/json/Json.h"
#include "platform/types/Bytes.h"
#include "shared/tunnel/TunnelConfiguration.h"

namespace korvel {

// What the service signs: every member of the configuration but its signature, copied unchanged. Exists only
// for the length of one check.
struct TunnelConfigurationUnsignedPayload {
    std::string sessionId;
    std::string core;
    std::string coreVersion;
    std::string nodeId;
    std::string region;
    std::string city;
    std::string countryCode;
    std::string protocolName;
    std::string expiresAt;
    TunnelCoreArtifact coreArtifact;
    TunnelLaneCoreArtifacts laneArtifacts;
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

    explicit TunnelConfigurationUnsignedPayload(const TunnelConfiguration& configuration);
    JsonValue encode() const;
};

// The canonical JSON bytes of the unsigned payload: what the Ed25519 signature covers and the local digest
// hashes. Throws the writer's EncodingError.
Bytes canonicalUnsignedPayloadData(const TunnelConfiguration& configuration);
// The same bytes as text, reusing (and keeping) the texts of the sections the cache shares.
std::string canonicalUnsignedPayloadText(const TunnelConfiguration& configuration, CanonicalTextCache* cache);

// Shares the sections that both the payload and the runtime digests cover, so one check writes each once.
void shareCanonicalSections(CanonicalTextCache& cache, const TunnelConfiguration& configuration);

} // namespace korvel
