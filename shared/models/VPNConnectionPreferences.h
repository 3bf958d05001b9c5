#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The protection choices handed to the tunnel host with every tunnel.
struct VPNConnectionPreferences {
    bool autoConnect = false;
    bool killSwitch = false;
    bool dnsLeakProtection = false;
    bool restrictedNetworkBoost = false;
    bool trustedWiFi = false;
    std::vector<std::string> trustedWiFiNames;

    // What the tunnel host runs with when it cannot read the preferences it was given.
    static const VPNConnectionPreferences& secureDefault();

    bool operator==(const VPNConnectionPreferences&) const = default;

    static VPNConnectionPreferences decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
