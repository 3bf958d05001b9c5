#pragma once

#include "platform/json/Json.h"

#include <optional>

namespace korvel {

// What the tunnel host sees of its VPN profile's protocol: the kind and, for a tunnel-provider protocol, the
// provider configuration (text keys to property-list values: text, numbers, Booleans, and binary data held as
// JSON binary values).
struct TunnelProtocolConfiguration {
    enum class Kind { tunnelProvider, other };

    Kind kind = Kind::tunnelProvider;
    std::optional<JsonValue> providerConfiguration;

    // The text value of a key of a present, non-empty provider configuration of a tunnel-provider protocol.
    static const std::string* providerText(const TunnelProtocolConfiguration* protocol, const char* key);
};

} // namespace korvel
