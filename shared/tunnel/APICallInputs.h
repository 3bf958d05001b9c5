#pragma once

#include "platform/json/Json.h"

#include <cstdint>
#include <optional>
#include <string>

// Inputs of the client's calls: plain values, passed on unchanged.
namespace korvel {

struct TunnelLeaseJournalRecord;

struct TunnelAttemptCancellationInput {
    std::string tunnelAttemptId;
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;

    bool operator==(const TunnelAttemptCancellationInput&) const = default;
};

// Kept inside the account-switch tunnel cleanup record, so its member names are stored data.
struct TunnelRevocationInput {
    std::string revocationId;
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelSessionId;

    static TunnelRevocationInput decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const TunnelRevocationInput&) const = default;
};

// Built only from a lease journal record that fully describes a leased, renewable tunnel.
class TunnelRenewalInput {
public:
    // Throws KorvelAPIError::invalidResponse() for an incomplete record or a malformed renewal attempt id.
    explicit TunnelRenewalInput(const TunnelLeaseJournalRecord& record);

    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelSessionId;
    std::string renewalAttemptId;
    std::string nodeId;
    std::string tunnelProtocol;
    std::int64_t configVersion = 0;
    std::string clientIdentitySha256;
    std::string expectedExpiresAt;

    bool operator==(const TunnelRenewalInput&) const = default;
};

struct SupportTicketCreationInput {
    std::optional<std::string> accountId;
    std::optional<std::string> deviceId;
    std::optional<std::string> sessionToken;
    std::optional<std::string> accountAccessToken;
    std::string idempotencyKey;
    std::string subject;
    std::string message;

    bool operator==(const SupportTicketCreationInput&) const = default;
};

struct AccountRestoreInput {
    std::string supportCode;
    std::string recoveryKey;

    bool operator==(const AccountRestoreInput&) const = default;
};

} // namespace korvel
