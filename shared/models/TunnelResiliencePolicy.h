#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The adaptation on the primary path.
struct TunnelSamePathAdaptationPolicy {
    std::string kind;
    std::string mechanism;
    bool independentFailureDomain = false;
    bool availabilityEvidence = false;
    std::string fallbackClaim;

    bool operator==(const TunnelSamePathAdaptationPolicy&) const = default;

    static TunnelSamePathAdaptationPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

// The rules that hold while paths are probed.
struct TunnelProbeSecurityPolicy {
    bool blockTrafficDuringProbe = false;
    std::string directFallback;
    bool localNetworkBypass = false;
    bool protocolNamesVisibleToCustomer = false;

    bool operator==(const TunnelProbeSecurityPolicy&) const = default;

    static TunnelProbeSecurityPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

// Failure codes that trigger failover, and the retry and same-node limits.
struct TunnelFailoverPolicy {
    std::vector<std::string> triggerFailureCodes;
    std::int64_t restrictedNetworkRetryBudget = 0;
    std::int64_t standardRetryBudget = 0;
    std::int64_t maxSameNodeFailuresRestricted = 0;
    std::int64_t maxSameNodeFailuresStandard = 0;
    bool rotateNodeOnHardFailure = false;

    bool operator==(const TunnelFailoverPolicy&) const = default;

    static TunnelFailoverPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

// Camouflage settings of the resilience policy.
struct TunnelResilienceCamouflagePolicy {
    bool serverNamePinned = false;
    bool shortIdPinned = false;
    std::string tlsFingerprintRotation;
    std::string clientFingerprint;
    bool avoidProtocolDisclosure = false;

    bool operator==(const TunnelResilienceCamouflagePolicy&) const = default;

    static TunnelResilienceCamouflagePolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

// The gate for reserved fallbacks, restricted-network claims and public wording.
struct TunnelResilienceEvidenceGate {
    std::string reservedFallbackActivation;
    std::string restrictedNetworkClaims;
    std::string publicCopyMode;

    bool operator==(const TunnelResilienceEvidenceGate&) const = default;

    static TunnelResilienceEvidenceGate decode(const JsonValue& json);
    JsonValue encode() const;
};

// How the data plane adapts, fails over and stays fail-closed.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelResiliencePolicy {
    std::string mode;
    std::string customerFacingMode;
    std::string primaryTransport;
    TunnelSamePathAdaptationPolicy samePathAdaptation;
    std::vector<std::string> reservedTransports;
    TunnelProbeSecurityPolicy probeSecurity;
    TunnelFailoverPolicy failover;
    TunnelResilienceCamouflagePolicy camouflage;
    TunnelResilienceEvidenceGate evidenceGate;

    bool operator==(const TunnelResiliencePolicy&) const = default;

    static TunnelResiliencePolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
