#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Camouflage settings of the connection strategy.
struct TunnelCamouflagePolicy {
    bool serverNamePinned = false;
    bool shortIdPinned = false;
    std::string tlsFingerprintRotation;
    bool avoidProtocolDisclosure = false;

    bool operator==(const TunnelCamouflagePolicy&) const = default;

    static TunnelCamouflagePolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
