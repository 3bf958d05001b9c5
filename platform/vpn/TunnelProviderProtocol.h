#pragma once

#include "platform/json/Json.h"

#include <optional>
#include <string>

namespace korvel::platform {

// The tunnel-provider protocol of a VPN profile as the provider sees it: which provider serves it and the
// provider configuration (text keys to property-list values; binary data held as JSON binary values).
struct TunnelProviderProtocol {
    std::optional<std::string> providerBundleIdentifier;
    std::optional<JsonValue> providerConfiguration;

    bool operator==(const TunnelProviderProtocol&) const = default;
};

} // namespace korvel::platform
