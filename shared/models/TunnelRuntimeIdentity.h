#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// The tunnel session the tunnel host is running, as its diagnostics reply names it.
struct TunnelRuntimeIdentity {
    std::string sessionId;
    std::string nodeId;
    std::string tunnelProtocol;
    std::int64_t configVersion = 0;
    std::string region;
    std::string city;
    std::string countryCode;

    // Field by field; texts by canonical Unicode equivalence, case-sensitive.
    bool operator==(const TunnelRuntimeIdentity& other) const;

    static TunnelRuntimeIdentity decode(const JsonValue& json);
    JsonValue encode() const;
};

// Folds a tunnel state word into one of "connected", "connecting", "needs_help", "disconnected" and "unknown".
// `connection` wins whenever it has a value, even an empty one; the word is trimmed and lower-cased first.
std::string normalizedConnectionStatus(const std::optional<std::string>& connection, std::string_view runtimeState);

} // namespace korvel
