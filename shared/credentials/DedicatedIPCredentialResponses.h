#pragma once

#include "shared/credentials/DedicatedIPCredentialOperationPurpose.h"
#include "shared/credentials/DedicatedIPRuntimeRevocation.h"
#include "shared/models/VPNRegion.h"

#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Answers of the dedicated-IP credential calls.
namespace korvel {

// Every grant of the credential protocol begins with this text (format "dipg", version 1).
inline constexpr std::string_view dedicatedIPGrantPrefix = "dipg1.";
inline constexpr std::size_t dedicatedIPGrantMinimumLength = 80;
inline constexpr std::size_t dedicatedIPGrantMaximumLength = 2048;
// The clock allowance every grant check uses.
inline constexpr double dedicatedIPGrantClockAllowance = 300;

// True for a text of 80 to 2048 characters that begins with the grant prefix.
bool isWellFormedDedicatedIPGrant(std::string_view grant);

struct DedicatedIPCredentialGrantResponse {
    std::int64_t schemaVersion = 0;
    std::string protocol;
    DedicatedIPCredentialOperationPurpose purpose = DedicatedIPCredentialOperationPurpose::claim;
    std::string grant;
    std::string grantExpiresAt;
    std::string authorizationExpiresAt;
    std::int64_t licenseGeneration = 0;
    bool replayed = false;
    bool zeroKnowledgeClaimed = false;

    // Whether the grant may be redeemed at `now` with the clock allowance (callers pass 300 s).
    bool isValid(Date now, double allowance) const;
    // isValid at the current time with the 300 s allowance.
    bool isValid() const;

    static DedicatedIPCredentialGrantResponse decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPCredentialGrantResponse&) const = default;
};

struct DedicatedIPCredentialRevokeResponse {
    bool revoked = false;
    bool replayed = false;
    std::optional<DedicatedIPRuntimeRevocation> runtimeRevocation;

    // revoked, with a well-formed receipt for that operation id (a receipt still awaiting the runtime counts).
    bool confirmsRevocation(std::string_view operationId) const;

    static DedicatedIPCredentialRevokeResponse decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPCredentialRevokeResponse&) const = default;
};

struct DedicatedIPDeviceRecoveryResponse {
    VPNRegionCode region = VPNRegionCode::tokyo;
    std::int64_t credentialGeneration = 0;
    std::int64_t licenseGeneration = 0;
    std::string authorizationExpiresAt;
    std::string paidUntil;
    bool replayed = false;
    DedicatedIPRuntimeRevocation runtimeRevocation;

    static DedicatedIPDeviceRecoveryResponse decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPDeviceRecoveryResponse&) const = default;
};

} // namespace korvel
