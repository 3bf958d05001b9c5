#pragma once

#include "platform/json/Json.h"

#include <optional>
#include <string>
#include <utility>

namespace korvel::platform {

// The tunnel-provider protocol of a VPN profile: which provider serves it, the server it names, how much
// traffic the system keeps inside the tunnel, and the provider configuration (an object of text keys to
// property-list values: text, numbers, Booleans, arrays, objects, binary data held as JSON binary values).
struct TunnelProviderProtocol {
    std::optional<std::string> providerBundleIdentifier;
    std::optional<JsonValue> providerConfiguration;
    std::optional<std::string> serverAddress;
    bool includeAllNetworks = false;
    bool enforceRoutes = false;
    bool excludeLocalNetworks = false;

    TunnelProviderProtocol() = default;
    TunnelProviderProtocol(std::optional<std::string> bundleIdentifier, std::optional<JsonValue> configuration)
        : providerBundleIdentifier(std::move(bundleIdentifier)), providerConfiguration(std::move(configuration))
    {
    }

    // The text value of a provider configuration entry; null when absent or not text.
    const std::string* providerText(const std::string& key) const;

    bool operator==(const TunnelProviderProtocol&) const = default;
};

} // namespace korvel::platform
