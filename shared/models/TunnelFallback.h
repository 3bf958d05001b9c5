#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One fallback path of a tunnel. protocolName travels under the key "protocol".
struct TunnelFallback {
    std::string protocolName;
    std::string reason;
    bool enabled = false;
    std::string readiness;
    std::string activation;
    std::string evidenceGate;

    // The JSON keys of the record, in declaration order.
    enum class CodingKey { protocolName, reason, enabled, readiness, activation, evidenceGate };
    static std::string_view keyText(CodingKey key);
    static std::optional<CodingKey> codingKey(std::string_view text);

    bool operator==(const TunnelFallback&) const = default;

    static TunnelFallback decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
