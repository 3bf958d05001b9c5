#pragma once

#include "platform/concurrency/Task.h"
#include "platform/json/Json.h"
#include "platform/vpn/TunnelProviderProtocol.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// One VPN profile as the system's preferences hold it, seen from the tunnel host.
struct TunnelProviderManager {
    std::string identifier;
    // Absent when the profile's protocol is not a tunnel-provider protocol.
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::vector<JsonValue> onDemandRules;

    bool operator==(const TunnelProviderManager&) const = default;
};

// The system's VPN preferences: load every tunnel-provider profile, save one back (matched by identifier).
// Both throw on failure.
class TunnelProviderManagerStore {
public:
    virtual ~TunnelProviderManagerStore() = default;
    virtual Task<std::vector<TunnelProviderManager>> loadAllFromPreferences() = 0;
    virtual Task<void> saveToPreferences(TunnelProviderManager manager) = 0;
};

} // namespace korvel::platform
