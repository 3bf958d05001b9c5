#pragma once

#include "platform/json/Json.h"
#include "platform/types/Date.h"
#include "shared/models/APIEndpointManifest.h"
#include "shared/models/TunnelWireRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class TunnelLeaseJournalPhase { issuing, pendingCancellation, prepared, active, failed, pendingRevoke };

std::string rawValue(TunnelLeaseJournalPhase phase);
// Exact, case-sensitive; nullopt for any other text.
std::optional<TunnelLeaseJournalPhase> tunnelLeaseJournalPhaseFromRawValue(std::string_view text);

// The durable memory of one tunnel lease, from the request for a tunnel until its revocation. Both
// deliverables read and write it; the JSON form is shared by the keychain items, the start material and the
// journal messages.
struct TunnelLeaseJournalRecord {
    std::int64_t version = 1;
    std::string journalId;
    TunnelLeaseJournalPhase phase = TunnelLeaseJournalPhase::issuing;
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::optional<std::string> tunnelSessionId;
    std::string clientPublicKeyBase64;
    std::optional<std::string> clientIdentitySha256;
    std::optional<std::string> nodeId;
    std::optional<std::string> tunnelProtocol;
    std::optional<std::int64_t> configVersion;
    std::optional<std::string> expiresAt; // the signed configuration's text, kept unchanged
    std::optional<std::string> renewalAttemptId;
    std::string platform;
    std::optional<std::string> egressMode;
    std::optional<std::string> dedicatedIPCredentialCommitment;
    std::optional<std::string> preferredRegion;
    TunnelNetworkProfileRequest networkProfile;
    std::optional<std::string> previousNodeId;
    std::vector<std::string> endpointBaseURLStrings;
    std::optional<SignedAPIEndpointManifest> endpointManifestEnvelope;
    std::optional<TunnelLeaseRenewalResponse> latestRenewal;
    Date updatedAt;

    bool isCompleteRevocationBinding() const;
    bool isCompleteLeaseBinding() const;
    bool requiresLegacyDedicatedCredentialRetirement() const;
    std::optional<Date> signedExpiryDate() const;
    bool hasSameRevocationBinding(const TunnelLeaseJournalRecord& other) const;
    bool hasSameIssuanceLineage(const TunnelLeaseJournalRecord& other) const;

    // An internet date-time that carries fractional seconds; nullopt for any other form.
    static std::optional<Date> parseISO8601(std::string_view text);

    // Dates (updatedAt and those of the endpoint manifest) take the given form: ISO 8601 whole seconds in
    // the journal's own items and messages, seconds since 2001 inside the credential bundle.
    static TunnelLeaseJournalRecord decode(const JsonValue& value, JsonDateStrategy dates = JsonDateStrategy::iso8601);
    JsonValue encode(JsonDateStrategy dates = JsonDateStrategy::iso8601) const;
    // The keychain item: compact, sorted keys, ISO 8601 dates.
    Bytes keychainData() const;

    bool operator==(const TunnelLeaseJournalRecord&) const = default;

private:
    bool hasCompleteSessionFields() const;
};

// Where a record lives: three fixed slots and one revoke slot per tunnel session.
class TunnelLeaseJournalSlot {
public:
    enum class Kind { issuance, active, failed, pendingRevoke };

    static TunnelLeaseJournalSlot issuance() { return TunnelLeaseJournalSlot(Kind::issuance, {}); }
    static TunnelLeaseJournalSlot active() { return TunnelLeaseJournalSlot(Kind::active, {}); }
    static TunnelLeaseJournalSlot failed() { return TunnelLeaseJournalSlot(Kind::failed, {}); }
    static TunnelLeaseJournalSlot pendingRevoke(std::string sessionId)
    {
        return TunnelLeaseJournalSlot(Kind::pendingRevoke, std::move(sessionId));
    }

    Kind kind() const { return kind_; }
    const std::string& sessionId() const { return sessionId_; }
    // "issuance-v1", "active-v1", "failed-v1" or "revoke-" + SHA-256 hex of the session id.
    std::string account() const;

    bool operator==(const TunnelLeaseJournalSlot&) const = default;

private:
    TunnelLeaseJournalSlot(Kind kind, std::string sessionId) : kind_(kind), sessionId_(std::move(sessionId)) {}
    Kind kind_;
    std::string sessionId_;
};

// The whole journal read at one moment.
struct TunnelLeaseJournalSnapshot {
    std::optional<TunnelLeaseJournalRecord> issuance;
    std::optional<TunnelLeaseJournalRecord> active;
    std::optional<TunnelLeaseJournalRecord> failed;
    std::vector<TunnelLeaseJournalRecord> pendingRevocations;

    bool isEmpty() const { return !issuance && !active && !failed && pendingRevocations.empty(); }
    bool operator==(const TunnelLeaseJournalSnapshot&) const = default;
};

} // namespace korvel
