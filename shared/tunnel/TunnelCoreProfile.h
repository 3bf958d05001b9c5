#pragma once

#include "platform/json/Json.h"
#include "platform/url/URL.h"
#include "shared/models/XrayRealityConfiguration.h"
#include "shared/tunnel/IPv4TunnelPolicy.h"
#include "shared/tunnel/IPv6TunnelPolicy.h"
#include "shared/tunnel/KillSwitchPolicy.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef KORVEL_CONNECTIVITY_PROBE_HOST
#define KORVEL_CONNECTIVITY_PROBE_HOST "probe.korvelvpn.com"
#endif

namespace korvel {

// An HTTPS request sent through the running core to prove that the authenticated data plane carries
// traffic.
struct TunnelAuthenticatedCanaryConfiguration {
    std::string mode;
    std::string host;
    std::int64_t port = 0;
    std::string path;
    std::int64_t expectedStatus = 0;
    std::string tlsMinimum;
    std::int64_t initialDelayMs = 0;
    std::int64_t intervalMs = 0;
    std::int64_t timeoutMs = 0;

    bool operator==(const TunnelAuthenticatedCanaryConfiguration&) const = default;

    static TunnelAuthenticatedCanaryConfiguration decode(const JsonValue& json);
    JsonValue encode() const;
};

// How packets reach the core.
struct PacketBridgeConfiguration {
    std::string type;
    std::string socksListenHost;
    std::int64_t socksListenPort = 0;
    std::int64_t mtu = 0;
    // Absent (or null) is left out when encoded again.
    std::optional<TunnelAuthenticatedCanaryConfiguration> authenticatedCanary;

    bool operator==(const PacketBridgeConfiguration&) const = default;

    static PacketBridgeConfiguration decode(const JsonValue& json);
    JsonValue encode() const;
};

// How the Xray core's own configuration is framed.
struct XrayRuntimeProfile {
    std::string configJSONBase64;
    std::string socksInboundTag;
    std::string realityOutboundTag;
    std::map<std::string, std::string> fallbackOutboundTags;
    std::string selectorMode;
    std::optional<std::string> balancerTag;
    std::string blockOutboundTag;
    std::string logPolicy;
    std::string sniffing;

    bool operator==(const XrayRuntimeProfile&) const = default;

    static XrayRuntimeProfile decode(const JsonValue& json);
    JsonValue encode() const;
};

// How the extension runs the selected packet core.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelCoreProfile {
    std::string id;
    std::string adapter;
    bool appReviewFallback = false;
    std::int64_t configVersion = 0;
    PacketBridgeConfiguration packetBridge;
    KillSwitchPolicy killSwitchPolicy;
    IPv4TunnelPolicy ipv4;
    IPv6TunnelPolicy ipv6;
    XrayRuntimeProfile xrayRuntime;
    std::vector<std::string> fallbackProtocols;
    XrayRealityConfiguration xrayRealityVless;

    bool operator==(const TunnelCoreProfile&) const = default;

    static TunnelCoreProfile decode(const JsonValue& json);
    JsonValue encode() const;
};

// Host of the service's connectivity probe; the issued authenticated canary names the same host. A build setting, so
// tests and end-to-end runs can point it at a loopback service.
inline constexpr std::string_view connectivityProbeHost = KORVEL_CONNECTIVITY_PROBE_HOST;

// https://<connectivityProbeHost>/generate_204, built once on first use (thread-safe).
const platform::URL& connectivityProbeURL();

} // namespace korvel
