#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The REALITY configuration registered for the node.
struct XrayRegisteredConfiguration {
    std::string publicKey;
    std::vector<std::string> shortIds;
    std::string serverName;
    std::string fallbackHost;
    std::string spiderX;
    std::int64_t port = 0;
    std::string fingerprint;

    bool operator==(const XrayRegisteredConfiguration&) const = default;

    static XrayRegisteredConfiguration decode(const JsonValue& json);
    JsonValue encode() const;
};

// Client settings of an Xray VLESS-over-REALITY data plane.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct XrayRealityConfiguration {
    std::string address;
    std::int64_t port = 0;
    std::string uuid;
    std::string flow;
    std::string security;
    std::string serverName;
    std::string publicKey;
    std::string shortId;
    std::string fingerprint;
    std::string spiderX;
    // Written only when present; a null sent for it comes back as an absent key.
    std::optional<XrayRegisteredConfiguration> registeredConfiguration;
    // Carried as issued; written only when present.
    std::optional<std::string> registeredConfigurationSha256;

    bool operator==(const XrayRealityConfiguration&) const = default;

    static XrayRealityConfiguration decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
