#pragma once

#include "shared/credentials/DedicatedIPCredentialOperationPurpose.h"
#include "shared/credentials/DedicatedIPStatus.h"
#include "shared/models/VPNRegion.h"

#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Pattern of the request key a grant or recovery request carries.
inline constexpr std::string_view dedicatedIPRequestKeyPattern = "[A-Za-z0-9._:-]{16,120}";
bool isValidDedicatedIPRequestKey(std::string_view key);

// A pending claim, authorisation, rotation or revocation, with everything needed to finish it after a crash.
struct DedicatedIPCredentialOperation {
    DedicatedIPCredentialOperationPurpose purpose = DedicatedIPCredentialOperationPurpose::claim;
    VPNRegionCode region = VPNRegionCode::tokyo;
    std::optional<std::string> grantNonce;
    std::optional<std::string> allocationTransferSecret;
    std::optional<std::string> requestKey;
    std::optional<std::string> nextCredential;
    std::optional<std::string> grant;
    std::optional<std::string> grantExpiresAt;
    std::optional<std::string> grantAuthorizationExpiresAt;
    std::optional<DedicatedIPStatus> resultStatus;
    bool resultAuthorizationRecovered = false;
    // Milliseconds since 1970-01-01T00:00:00Z.
    std::int64_t startedAt = 0;

    // The validating construction: rounds startedAt down to whole milliseconds; throws
    // DedicatedIPCredentialStoreError(invalidBundle) when a rule fails.
    static DedicatedIPCredentialOperation
    make(DedicatedIPCredentialOperationPurpose purpose, VPNRegionCode region, std::optional<std::string> grantNonce,
         std::optional<std::string> allocationTransferSecret, std::optional<std::string> requestKey,
         std::optional<std::string> nextCredential, std::optional<std::string> grant,
         std::optional<std::string> grantExpiresAt, std::optional<std::string> grantAuthorizationExpiresAt,
         std::optional<DedicatedIPStatus> resultStatus, bool resultAuthorizationRecovered, Date startedAt);

    // The same operation with the grant and its two expiries recorded; re-checks every rule.
    DedicatedIPCredentialOperation recordingGrant(std::string grant, std::string expiresAt,
                                                  std::string authorizationExpiresAt) const;
    // The same operation with the redemption's status recorded; re-checks every rule.
    DedicatedIPCredentialOperation recordingResult(DedicatedIPStatus status, bool recoveredAuthorization) const;

    // Every rule, as a stored operation must satisfy them.
    bool isValid() const;
    Date startedAtDate() const { return Date::fromUnixMilliseconds(startedAt); }

    static DedicatedIPCredentialOperation decode(const JsonValue& v);
    JsonValue encode() const;
    bool operator==(const DedicatedIPCredentialOperation&) const = default;
};

} // namespace korvel
