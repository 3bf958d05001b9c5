/*
 * Plain value types holding the JSON bodies for issuing, redeeming, revoking and checking
 * dedicated-IP credentials and for reading the status. A caller fills the members and then calls
 * encode(), which is const and checks nothing, so the values have to be right beforehand.
 */
#pragma once

#include "platform/json/Json.h"

#include <optional>
#include <string>

// Request bodies of the dedicated-IP calls; only ever encoded. Absent optional members are left out.
namespace korvel {

struct DedicatedIPCredentialGrantIssueRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    // Purpose and region are text here, while DedicatedIPCredentialAPI takes typed values, so they
    // are converted before this struct is filled.
    std::string purpose;
    std::string region;
    std::string grantNonce;
    std::string credentialCommitment;
    std::string licenseSecret;
    std::optional<std::string> allocationTransferSecret;
    std::string requestKey;

    JsonValue encode() const;
    // Compares member by member; an absent optional differs from one that holds an empty string.
    bool operator==(const DedicatedIPCredentialGrantIssueRequest&) const = default;
};

struct DedicatedIPCredentialRedeemRequest {
    std::string grant;
    std::string credential;
    std::optional<std::string> nextCredential;

    JsonValue encode() const;
    bool operator==(const DedicatedIPCredentialRedeemRequest&) const = default;
};

struct DedicatedIPCredentialRevokeRequest {
    std::string credential;
    std::string licenseSecret;

    JsonValue encode() const;
    bool operator==(const DedicatedIPCredentialRevokeRequest&) const = default;
};

struct DedicatedIPCredentialRevocationStatusRequest {
    std::string operationId;
    std::string purpose;
    std::string credential;
    std::string licenseSecret;

    JsonValue encode() const;
    bool operator==(const DedicatedIPCredentialRevocationStatusRequest&) const = default;
};

struct DedicatedIPStatusRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;

    JsonValue encode() const;
    bool operator==(const DedicatedIPStatusRequest&) const = default;
};

} // namespace korvel
