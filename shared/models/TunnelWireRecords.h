#pragma once

#include "platform/json/Json.h"
#include "platform/types/Date.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// JSON bodies exchanged for the life of a tunnel. Time stamps stay the service's ISO 8601 text.
namespace korvel {

// The client's view of its network; kept in lease journal records too.
struct TunnelNetworkProfileRequest {
    std::string mode;
    std::int64_t reconnectAttempt = 0;
    std::vector<std::string> recentFailureReasons;
    std::string routingCohort;
    std::string accessNetwork;

    static TunnelNetworkProfileRequest decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const TunnelNetworkProfileRequest&) const = default;
};

struct TunnelAttemptCancellationRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;

    JsonValue encode() const;
};

enum class TunnelAttemptCancellationState { notIssued, revocationPending };
std::string rawValue(TunnelAttemptCancellationState state);
std::optional<TunnelAttemptCancellationState> tunnelAttemptCancellationStateFromRawValue(std::string_view raw);

struct TunnelAttemptCancellationResponse {
    TunnelAttemptCancellationState state = TunnelAttemptCancellationState::notIssued;
    std::optional<std::string> revocationId;

    static TunnelAttemptCancellationResponse decode(const JsonValue& value);
    bool operator==(const TunnelAttemptCancellationResponse&) const = default;
};

struct TunnelRevocationRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelSessionId;
    std::string revocationId;

    JsonValue encode() const;
};

struct TunnelRevocationResponse {
    bool revoked = false;
    std::string revocationId;
    bool convergenceReceiptAvailable = false;

    static TunnelRevocationResponse decode(const JsonValue& value);
    bool operator==(const TunnelRevocationResponse&) const = default;
};

struct TunnelRevocationConvergenceRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;

    JsonValue encode() const;
};

// The service's signed receipt that a revocation has reached the node.
struct TunnelRevocationConvergenceResponse {
    std::int64_t schemaVersion = 0;
    std::string contract;
    std::string revocationId;
    std::string revocationBindingSha256;
    std::string nodeId;
    std::string databaseRevokedAt;
    bool converged = false;
    std::optional<std::string> runtimeRevisionSha256;
    std::optional<std::string> runtimeAckObservedAt;
    std::string checkedAt;
    bool rawSessionIdentifiersReturned = false;
    bool secretValuesPrinted = false;
    std::string receiptSignature;

    static TunnelRevocationConvergenceResponse decode(const JsonValue& value);
    bool operator==(const TunnelRevocationConvergenceResponse&) const = default;
};

struct TunnelLeaseRenewalRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelSessionId;
    std::string renewalAttemptId;
    std::string nodeId;
    std::string protocol;
    std::int64_t configVersion = 0;
    std::string clientIdentitySha256;
    std::string expectedExpiresAt;

    JsonValue encode() const;
};

struct TunnelLeaseRenewalRuntimeAck {
    std::string state;
    std::string kind;
    std::string revisionSha256;

    static TunnelLeaseRenewalRuntimeAck decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const TunnelLeaseRenewalRuntimeAck&) const = default;
};

// The service's signed renewal of a lease; kept in the lease journal.
struct TunnelLeaseRenewalResponse {
    std::int64_t schemaVersion = 0;
    std::string renewalAttemptId;
    std::string sessionId;
    std::string nodeId;
    std::string protocol;
    std::int64_t configVersion = 0;
    std::string clientIdentitySha256;
    std::string previousExpiresAt;
    std::string expiresAt;
    std::optional<std::string> authorizationExpiresAt;
    std::string issuedAt;
    TunnelLeaseRenewalRuntimeAck runtimeAck;
    std::string renewalSignature;

    // expiresAt as an internet date-time with fractional seconds; absent when it does not parse.
    std::optional<Date> expiresAtDate() const;

    static TunnelLeaseRenewalResponse decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const TunnelLeaseRenewalResponse&) const = default;
};

struct TunnelClientSignalRequest {
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string tunnelSessionId;
    std::string platform;
    std::string appVersion;
    std::string outcome;
    std::optional<std::string> failureCode;
    std::optional<std::int64_t> connectMs;
    std::optional<TunnelNetworkProfileRequest> networkProfile;

    JsonValue encode() const;
    bool operator==(const TunnelClientSignalRequest&) const = default;
};

struct TunnelClientSignalResponse {
    bool accepted = false;
    std::optional<std::string> reason;
    std::string privacy;
    std::optional<std::string> aggregationWindow;
    std::optional<std::string> signalScope;

    bool countedForRouteLearning() const;
    bool duplicateSessionSignalIgnored() const;

    static TunnelClientSignalResponse decode(const JsonValue& value);
    bool operator==(const TunnelClientSignalResponse&) const = default;
};

struct DiagnosticUploadRequest {
    std::optional<std::string> accountId;
    std::string platform;
    std::string appVersion;
    std::string summary;
    std::map<std::string, std::string> payload;

    JsonValue encode() const;
    bool operator==(const DiagnosticUploadRequest&) const = default;
};

} // namespace korvel
