#pragma once

#include "platform/json/Json.h"
#include "shared/tunnel/TunnelIssuanceEpochBinding.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <optional>
#include <string>

namespace korvel {

// Everything the service needs to cancel one issuance.
struct TunnelIssuanceCancellationBinding {
    std::string journalId;
    std::string accountId;
    std::string deviceId;
    std::string sessionToken;
    std::string clientPublicKeyBase64;

    // nullopt unless the phase is issuing or pendingCancellation, the epoch is valid, the journal id is a
    // lower-case canonical UUID and the key is strict base64 of 32 bytes that are not all zero.
    static std::optional<TunnelIssuanceCancellationBinding> make(TunnelLeaseJournalPhase phase,
                                                                 const std::string& journalId,
                                                                 const TunnelIssuanceEpochBinding& epoch,
                                                                 const std::string& clientPublicKeyBase64);

    static TunnelIssuanceCancellationBinding decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const TunnelIssuanceCancellationBinding&) const = default;
};

namespace tunnelissuance {
bool isCanonicalJournalId(const std::string& journalId);
bool isUsableClientKey(const std::string& clientPublicKeyBase64);
} // namespace tunnelissuance

} // namespace korvel
