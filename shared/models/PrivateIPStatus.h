#pragma once

#include "shared/models/VPNRegion.h"

#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

// Body of the private-IP status request.
struct PrivateIPStatusRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string environment;

    JsonValue encode() const;
    bool operator==(const PrivateIPStatusRequest&) const = default;
};

// The private exit address assigned to the account.
struct PrivateIPAssignment {
    std::optional<std::string> ipv4;
    std::optional<std::string> paidUntil; // ISO 8601 text
    VPNRegionCode region = VPNRegionCode::tokyo;

    static PrivateIPAssignment decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const PrivateIPAssignment&) const = default;
};

// The service's private-IP status document.
struct PrivateIPStatus {
    std::int64_t schemaVersion = 0;
    std::string feature;
    std::string productKind;
    bool baseMembershipRequired = false;
    std::optional<std::string> eligibility;
    std::optional<std::string> state;
    std::optional<PrivateIPAssignment> assignment;

    // The private-IP contract (schema 1, "private_ip", "exclusive_ip", base membership), eligible and ready,
    // with a valid IPv4 address whose paid term runs past the date.
    bool mayUsePrivateEgress(Date at) const;

    static PrivateIPStatus decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const PrivateIPStatus&) const = default;
};

} // namespace korvel
