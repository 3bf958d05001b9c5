#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The endpoint of the review-safe lane.
struct TunnelReviewSafeEndpoint {
    std::string host;
    std::int64_t port = 0;
    std::string source;

    bool operator==(const TunnelReviewSafeEndpoint&) const = default;

    static TunnelReviewSafeEndpoint decode(const JsonValue& json);
    JsonValue encode() const;
};

// The WireGuard interface of the review-safe lane. Its four optional keys come back absent, null or with
// their value exactly as received, which is what the presence flags are for.
struct TunnelReviewSafeInterface {
    std::string address;
    std::optional<std::string> clientAddress;
    // A date-time as text; not parsed here.
    std::optional<std::string> leaseExpiresAt;
    std::optional<std::string> peerRevision;
    std::optional<bool> peerReady;
    std::string dns;
    std::int64_t mtu = 0;
    std::string privateKey;
    // Whether the decoded object had the key (null included); steers encode(), never written.
    bool clientAddressWasPresent = false;
    bool leaseExpiresAtWasPresent = false;
    bool peerRevisionWasPresent = false;
    bool peerReadyWasPresent = false;

    // The interface's JSON keys, in declaration order.
    enum class CodingKey { address, clientAddress, leaseExpiresAt, peerRevision, peerReady, dns, mtu, privateKey };
    static std::string_view keyText(CodingKey key);
    static std::optional<CodingKey> codingKey(std::string_view text);

    bool operator==(const TunnelReviewSafeInterface&) const = default;

    static TunnelReviewSafeInterface decode(const JsonValue& json);
    JsonValue encode() const;
};

// The server peer of the review-safe lane.
struct TunnelReviewSafePeer {
    // Written only when it has a value; never as null.
    std::optional<std::string> publicKey;
    std::vector<std::string> allowedIps;
    std::int64_t persistentKeepaliveSeconds = 0;
    std::string serverPeerRegistration;

    bool operator==(const TunnelReviewSafePeer&) const = default;

    static TunnelReviewSafePeer decode(const JsonValue& json);
    JsonValue encode() const;
};

// Privacy terms of the review-safe lane.
struct TunnelReviewSafePrivacy {
    std::string clientPrivateKeyVisibility;
    std::string sourceIpRetention;
    std::string dnsQueryRetention;
    std::string activityLogging;

    bool operator==(const TunnelReviewSafePrivacy&) const = default;

    static TunnelReviewSafePrivacy decode(const JsonValue& json);
    JsonValue encode() const;
};

// Production evidence of the review-safe lane.
struct TunnelReviewSafeProductionEvidence {
    std::string appStoreDistributionRights;
    std::string packetCallbackApi;
    std::string appleTeamSignature;
    bool noPostReviewCoreSwap = false;

    bool operator==(const TunnelReviewSafeProductionEvidence&) const = default;

    static TunnelReviewSafeProductionEvidence decode(const JsonValue& json);
    JsonValue encode() const;
};

// The review-safe baseline lane: a WireGuard-compatible tunnel whose peer, endpoint, interface and
// privacy terms the service fixes.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelReviewSafeBaselineProfile {
    std::string id;
    std::string laneId;
    std::string transport;
    std::string status;
    std::string activation;
    std::string artifactRequirement;
    TunnelReviewSafeEndpoint endpoint;
    TunnelReviewSafeInterface interface;
    TunnelReviewSafePeer peer;
    TunnelReviewSafePrivacy privacy;
    TunnelReviewSafeProductionEvidence productionEvidence;

    bool operator==(const TunnelReviewSafeBaselineProfile&) const = default;

    static TunnelReviewSafeBaselineProfile decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
