#pragma once

#include "platform/json/Json.h"
#include "shared/models/XrayRealityConfiguration.h"
#include "shared/tunnel/TunnelCoreArtifact.h"
#include "shared/tunnel/TunnelCoreProfile.h"
#include "shared/tunnel/TunnelSelectedRuntime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The node's acknowledgement that it holds exactly the runtime of a path.
struct TunnelDataPlaneRuntimeAck {
    std::string state;
    std::string kind;
    std::string revisionSha256;

    bool operator==(const TunnelDataPlaneRuntimeAck&) const = default;

    static TunnelDataPlaneRuntimeAck decode(const JsonValue& json);
    JsonValue encode() const;
};

// The lease that covers the data-plane paths.
struct TunnelDataPlaneLeaseSet {
    std::string id;
    std::string issuance;
    std::string replaySafety;
    std::string revokeScope;
    std::int64_t deviceQuotaUnits = 0;

    bool operator==(const TunnelDataPlaneLeaseSet&) const = default;

    static TunnelDataPlaneLeaseSet decode(const JsonValue& json);
    JsonValue encode() const;
};

// When and how traffic may move between paths.
struct TunnelDataPlaneFailoverBudget {
    std::string trigger;
    std::vector<std::string> allowedFailureClasses;
    std::int64_t primaryBudgetMs = 0;
    std::int64_t fallbackBudgetMs = 0;
    std::int64_t maxSwitches = 0;
    bool stopPrimaryBeforeFallback = false;
    bool keepTrafficBlocked = false;
    std::string directOrSystemBypass;

    bool operator==(const TunnelDataPlaneFailoverBudget&) const = default;

    static TunnelDataPlaneFailoverBudget decode(const JsonValue& json);
    JsonValue encode() const;
};

// What may be reported about the paths.
struct TunnelDataPlanePrivacy {
    std::string signal;
    bool protocolNamesVisibleToCustomer = false;
    std::string endpointOverride;

    bool operator==(const TunnelDataPlanePrivacy&) const = default;

    static TunnelDataPlanePrivacy decode(const JsonValue& json);
    JsonValue encode() const;
};

// The Xray runtime of a flexible-port fallback path.
struct TunnelDataPlaneXrayRuntimeProfile {
    std::string transport;
    std::string activationScope;
    std::string failureDomain;
    std::string listenerMode;
    TunnelSelectedRuntimeEndpoint endpoint;
    std::string listenerConfigurationSha256;
    XrayRealityConfiguration xray;
    TunnelCoreProfile coreProfile;

    bool operator==(const TunnelDataPlaneXrayRuntimeProfile&) const = default;

    static TunnelDataPlaneXrayRuntimeProfile decode(const JsonValue& json);
    JsonValue encode() const;
};

// One network path of the data plane, bound to the configuration that issued it.
struct TunnelDataPlanePathBinding {
    std::string role;
    std::string laneId;
    std::string core;
    std::string protocol;
    std::string sessionId;
    std::string nodeId;
    std::int64_t configVersion = 0;
    std::string expiresAt;
    TunnelSelectedRuntimeEndpoint endpoint;
    TunnelCoreArtifact artifact;
    std::string clientIdentitySha256;
    std::string runtimeProfileSha256;
    TunnelDataPlaneRuntimeAck runtimeAck;
    // Absent or null decodes as absent; an absent profile is left out when encoded.
    std::optional<TunnelDataPlaneXrayRuntimeProfile> runtimeProfile;

    bool operator==(const TunnelDataPlanePathBinding&) const = default;

    static TunnelDataPlanePathBinding decode(const JsonValue& json);
    JsonValue encode() const;
    // The members of encode() for a canonical writer, so a shared runtime profile text is reused.
    void writeCanonical(CanonicalJsonObjectWriter& writer) const;
};

// The network paths a tunnel may use and how its lease covers them.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelDataPlanePolicy {
    std::int64_t schemaVersion = 0;
    std::string mode;
    std::vector<std::string> pathOrder;
    TunnelDataPlanePathBinding primary;
    // The key must be present; null means absent and is written back as null.
    std::optional<TunnelDataPlanePathBinding> fallback;
    std::string activationGate;
    TunnelDataPlaneLeaseSet leaseSet;
    TunnelDataPlaneFailoverBudget failover;
    TunnelDataPlanePrivacy privacy;

    bool operator==(const TunnelDataPlanePolicy&) const = default;

    static TunnelDataPlanePolicy decode(const JsonValue& json);
    JsonValue encode() const;
    void writeCanonical(CanonicalJsonObjectWriter& writer) const;
};

} // namespace korvel
