#pragma once

#include "platform/json/Json.h"
#include "shared/models/TunnelCamouflagePolicy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One named protocol lane of the strategy.
struct TunnelProtocolLane {
    std::string id;
    std::string transport;
    std::string activation;
    std::string customerLabel;
    std::string visibility;
    std::string appStoreRisk;
    bool requiresArtifactAttestation = false;

    bool operator==(const TunnelProtocolLane&) const = default;

    static TunnelProtocolLane decode(const JsonValue& json);
    JsonValue encode() const;
};

// One step of the ordered probe plan. protocolName travels under the key "protocol".
struct TunnelProbeStep {
    std::string protocolName;
    std::string stage;
    bool enabled = false;
    std::string customerLabel;
    std::int64_t timeoutMs = 0;
    std::int64_t maxAttempts = 0;
    bool signalOnly = false;

    bool operator==(const TunnelProbeStep&) const = default;

    static TunnelProbeStep decode(const JsonValue& json);
    JsonValue encode() const;
};

// Failure-detection limits of the strategy.
struct TunnelFailureDetection {
    std::int64_t connectTimeoutMs = 0;
    std::int64_t tlsHandshakeTimeoutMs = 0;
    std::int64_t dnsTimeoutMs = 0;
    std::int64_t retryBudget = 0;
    bool fastFailover = false;
    // The one double of the signed payload; the writer renders it shortest.
    double minHealthySuccessRate = 0;

    bool operator==(const TunnelFailureDetection&) const = default;

    static TunnelFailureDetection decode(const JsonValue& json);
    JsonValue encode() const;
};

// Recovery rules of the strategy.
struct TunnelRecoveryPolicy {
    bool keepTrafficBlockedDuringReconnect = false;
    std::int64_t maxSameNodeFailures = 0;
    std::vector<std::string> rotateNodeAfterFailureCodes;
    bool stickyPreferredRegionOnManualSelect = false;
    bool exposeProtocolNamesToCustomer = false;
    std::string customerFailureMessage;

    bool operator==(const TunnelRecoveryPolicy&) const = default;

    static TunnelRecoveryPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

// How the tunnel is reached and kept up.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelConnectionStrategy {
    std::string mode;
    std::string primary;
    std::string restrictedNetworkMode;
    std::string reviewSafeDefault;
    std::string activeLane;
    std::vector<TunnelProtocolLane> protocolLanes;
    std::string networkClass;
    std::string routingCohort;
    std::string accessNetwork;
    std::string signalPrivacyScope;
    std::string tlsFingerprint;
    std::vector<std::string> probeOrder;
    std::vector<TunnelProbeStep> probePlan;
    std::vector<std::int64_t> retryBackoffMs;
    bool rotateNodeOnFailure = false;
    bool hideProtocolNames = false;
    std::string ipv6Policy;
    std::string dnsStrategy;
    std::string dnsShield;
    TunnelFailureDetection failureDetection;
    TunnelRecoveryPolicy recoveryPolicy;
    TunnelCamouflagePolicy camouflage;

    bool operator==(const TunnelConnectionStrategy&) const = default;

    static TunnelConnectionStrategy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
