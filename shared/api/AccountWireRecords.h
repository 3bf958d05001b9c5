/*
 * Holds the request and reply records of the account and device calls as plain data: requests
 * offer encode, replies offer decode. The implementation fills several of them by position, so the
 * order of members matters as much as their names.
 */
#pragma once

#include "shared/credentials/AccountCreationBinding.h"
#include "shared/credentials/AccountDeletionAppStoreRefundAction.h"

#include "platform/json/Json.h"

#include <optional>
#include <string>

// Bodies of the account and device calls.
namespace korvel {

struct AccountCreationRequest {
    std::string accountId;
    std::string appStoreAccountToken;
    std::string accountAccessToken;
    std::string locale;
    std::optional<std::string> recoveryEmail;

    static AccountCreationRequest fromBinding(const AccountCreationBinding& binding);
    JsonValue encode() const;
};

// The two values of a recovery kit, exchanged for the account credentials in
// AccountRestoreResponse.
struct AccountRestoreRequest {
    std::string supportCode;
    std::string recoveryKey;

    JsonValue encode() const;
};

struct AccountRestoreResponse {
    std::string accountId;
    std::string appStoreAccountToken;
    std::string accountAccessToken;

    static AccountRestoreResponse decode(const JsonValue& value);
    bool operator==(const AccountRestoreResponse&) const = default;
};

struct DeviceRegistrationRequest {
    std::string accountId;
    std::string platform;
    std::string deviceName;
    std::string deviceFingerprint;
    // Absent when the caller asks for no particular token; the reply's sessionToken is required
    // either way.
    std::optional<std::string> requestedSessionToken;

    JsonValue encode() const;
};

// The reply repeats the account id, so a caller can compare it with the one it registered on.
struct DeviceRegistrationResponse {
    std::string deviceId;
    std::string accountId;
    std::string sessionId;
    std::string sessionToken;

    static DeviceRegistrationResponse decode(const JsonValue& value);
    bool operator==(const DeviceRegistrationResponse&) const = default;
};

struct DeviceSessionRevocationRequest {
    std::string accountId;
    std::string platform;
    std::string deviceName;
    std::string deviceFingerprint;

    JsonValue encode() const;
};

struct DeviceSessionRevocationResponse {
    // False until decode reads a value, so a default-built record claims no success.
    bool revoked = false;

    static DeviceSessionRevocationResponse decode(const JsonValue& value);
};

// Always {"confirmation":"DELETE"}.
struct AccountDeletionRequest {
    std::string confirmation = "DELETE";

    JsonValue encode() const;
};

struct AccountDeletionResponse {
    bool deleted = false;
    // Empty when the reply names no action; deleted is still meaningful on its own.
    std::optional<AccountDeletionAppStoreRefundAction> appStoreRefundAction;

    static AccountDeletionResponse decode(const JsonValue& value);
    bool operator==(const AccountDeletionResponse&) const = default;
};

} // namespace korvel
