#pragma once

#include "platform/json/Json.h"
#include "shared/tunnel/TunnelConfiguration.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Complete, valid tunnel configurations for tests, with every value the tunnel host's runtime policy accepts.
//
//   auto config = TunnelConfigurationBuilder(TunnelFixtureLane::wireGuard).build();
//   auto json = TunnelConfigurationBuilder(TunnelFixtureLane::xrayFlexiblePort)
//                   .set("/routePolicy/allowLocalNetwork", true)
//                   .remove("/dataPlanePolicy/fallback")
//                   .json();
//
// The signature is a well-formed stand-in and the runtime digests are well-formed but not computed; tests that
// check them sign or digest the configuration themselves.
namespace korvel::fixtures {

enum class TunnelFixtureLane {
    // Review-safe lane: WireGuard core, data-plane schema 1 (single path), standard network class.
    wireGuard,
    // Restricted-network lane: Xray core, data-plane schema 2 (same-session flexible port), restricted class.
    xrayFlexiblePort,
};

// Values the fixtures use, for tests that compare against them.
struct TunnelFixtureValues {
    static constexpr std::string_view sessionId = "tsn_01J9Z8K7M6N5P4Q3R2S1T0V9W8";
    static constexpr std::string_view nodeId = "tokyo-edge-01";
    static constexpr std::string_view expiresAt = "2030-05-01T08:30:00.250Z";
    static constexpr std::string_view serverAddress = "139.162.100.25"; // Xray address and review-safe endpoint
    static constexpr std::int64_t serverPort = 443;
    static constexpr std::int64_t wireGuardPort = 51820;
    static constexpr std::string_view flexiblePortHost = "edge-tokyo-01.korvel-edge.net";
    static constexpr std::int64_t flexiblePort = 8443;
    static constexpr std::string_view reviewSafeClientAddress = "10.66.12.34";
    static constexpr std::int64_t mtu = 1280;
    static constexpr std::int64_t configVersion = 7;
    static constexpr std::int64_t connectTimeoutMs = 8000;
    static constexpr std::string_view dnsServer = "10.255.0.1";
    static constexpr std::string_view socksHost = "127.0.0.1";
    static constexpr std::int64_t socksPort = 10808;

    // The device's WireGuard public key (base64 of 32 bytes) whose SHA-256 the data-plane bindings carry.
    static std::string clientPublicKeyBase64();
    static std::string clientIdentitySha256();
};

// The JSON the service would send, members in the declared order.
JsonValue tunnelConfigurationJson(TunnelFixtureLane lane);
// The same, decoded.
TunnelConfiguration tunnelConfiguration(TunnelFixtureLane lane);
// The Xray runtime document that coreProfile.xrayRuntime.configJSONBase64 carries for the lane.
JsonValue xrayRuntimeDocument(TunnelFixtureLane lane);

// JSON pointer helpers ("/a/b/0/c"); set creates missing object members, remove of a missing member is a no-op.
void setAtPointer(JsonValue& json, std::string_view pointer, JsonValue value);
void removeAtPointer(JsonValue& json, std::string_view pointer);

// Every JSON pointer of a required member of the configuration (objects at every depth; array elements are
// visited through their first element). Keys that may be absent are not listed.
std::vector<std::string> requiredMemberPointers(const JsonValue& configuration);

class TunnelConfigurationBuilder {
public:
    explicit TunnelConfigurationBuilder(TunnelFixtureLane lane = TunnelFixtureLane::wireGuard);

    TunnelFixtureLane lane() const { return lane_; }

    // Single-field edits on the JSON, applied in call order.
    TunnelConfigurationBuilder& set(std::string_view jsonPointer, JsonValue value);
    TunnelConfigurationBuilder& remove(std::string_view jsonPointer);
    TunnelConfigurationBuilder& editJson(const std::function<void(JsonValue&)>& edit);
    // An edit of the decoded record; the record is encoded again afterwards, so it only sees what decodes.
    TunnelConfigurationBuilder& edit(const std::function<void(TunnelConfiguration&)>& edit);

    // Changes that must stay consistent across members.
    // expiresAt of the configuration, of every data-plane path and of the review-safe lease.
    TunnelConfigurationBuilder& withExpiresAt(std::string_view expiresAt);
    TunnelConfigurationBuilder& withSessionId(std::string_view sessionId);
    // nodeId of the configuration, of every data-plane path and the selected node.
    TunnelConfigurationBuilder& withNodeId(std::string_view nodeId);

    const JsonValue& json() const { return json_; }
    // Throws DecodingError when the edits made the JSON undecodable.
    TunnelConfiguration build() const;
    // Base64 of the JSON as it is stored under "tunnelConfig" of the VPN profile.
    std::string base64() const;

private:
    TunnelFixtureLane lane_;
    JsonValue json_;
};

} // namespace korvel::fixtures
