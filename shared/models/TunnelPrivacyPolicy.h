#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The service's privacy commitments for a tunnel.
// Member of the signed tunnel configuration: encode() writes back exactly the keys decode() read,
// so the canonical re-encoding matches what the service signed.
struct TunnelPrivacyPolicy {
    std::string dataPlaneLogging;
    std::string dnsQueryLogging;
    std::string browsingHistoryLogging;
    std::string sourceIpRetention;
    std::string diagnostics;
    std::string tunnelLeaseRetention;
    std::string leaseExpiryJitter;

    bool operator==(const TunnelPrivacyPolicy&) const = default;

    static TunnelPrivacyPolicy decode(const JsonValue& json);
    JsonValue encode() const;
};

} // namespace korvel
