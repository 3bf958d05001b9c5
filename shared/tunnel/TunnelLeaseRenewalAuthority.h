#pragma once

#include "platform/bundle/Bundle.h"
#include "platform/errors/KorvelError.h"
#include "platform/json/Json.h"
#include "platform/types/Date.h"
#include "shared/models/TunnelWireRecords.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

namespace korvel {

class TunnelLeaseRenewalAuthorityError : public KorvelError {
public:
    enum class Case { invalidStoredRecord, invalidBinding, signatureUnsupported, signatureInvalid, signingKeyMissing };
    explicit TunnelLeaseRenewalAuthorityError(Case c) : case_(c) {}
    Case kind() const { return case_; }
    std::string errorDescription() const override;
    bool operator==(const TunnelLeaseRenewalAuthorityError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// The signed part of a renewal reply: every field but the signature.
struct TunnelLeaseRenewalUnsignedPayload {
    std::int64_t schemaVersion = 0;
    std::string renewalAttemptId;
    std::string sessionId;
    std::string nodeId;
    std::string protocolName;
    std::int64_t configVersion = 0;
    std::string clientIdentitySha256;
    std::string previousExpiresAt;
    std::string expiresAt;
    std::optional<std::string> authorizationExpiresAt;
    std::string issuedAt;
    TunnelLeaseRenewalRuntimeAck runtimeAck;

    static TunnelLeaseRenewalUnsignedPayload from(const TunnelLeaseRenewalResponse& response);
    JsonValue encode() const;
    // Compact, sorted keys, "/" unescaped: the bytes the service signs.
    Bytes canonicalMessage() const;
};

// Decides whether the renewal stored in a lease journal record is genuine and fits the record. Pure: the
// current time and the bundle that holds the verification key are arguments.
class TunnelLeaseRenewalAuthority {
public:
    // The renewed expiry. allowLocalDigest admits "local-sha256:" signatures; only callers built for the mock
    // core pass true.
    static Date verify(const TunnelLeaseJournalRecord& record, const platform::Bundle& bundle, Date now,
                       bool allowLocalDigest);
    static void validateBinding(const TunnelLeaseRenewalResponse& response,
                                const TunnelLeaseJournalRecord& recordBeforeRenewal, Date now);
    static void verifySignature(const TunnelLeaseRenewalResponse& response, const platform::Bundle& bundle,
                                bool allowLocalDigest);
};

} // namespace korvel
