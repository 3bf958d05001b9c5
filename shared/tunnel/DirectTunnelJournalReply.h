#pragma once

#include "platform/json/Json.h"
#include "shared/tunnel/TunnelLeaseJournalRecord.h"

#include <optional>

namespace korvel {

// The tunnel host's answer to a journal message. Its record comes with an empty session token: the application
// holds the account's own, which the host never changes.
struct DirectTunnelJournalReply {
    std::optional<TunnelLeaseJournalRecord> journal;
    bool removed = false;

    static DirectTunnelJournalReply decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const DirectTunnelJournalReply&) const = default;

    // Which of two copies of a lease record survives: the incoming one (just received) or the stored one.
    // Throws TunnelLeaseJournalError::invalidRecord for an unusable incoming record or a later expiry
    // without a renewal, recordConflict for an unusable or foreign stored record.
    static TunnelLeaseJournalRecord verifiedJournal(const TunnelLeaseJournalRecord& incoming,
                                                    const std::optional<TunnelLeaseJournalRecord>& stored);
};

} // namespace korvel
