#pragma once

#include "platform/json/Json.h"

#include <string>

namespace korvel {

// "direct-journal" or "direct-purge" for one tunnel session's record.
struct DirectTunnelJournalRequest {
    std::string command;
    std::string sessionId;
    std::string journalId;

    static constexpr const char* journalCommand = "direct-journal";
    static constexpr const char* purgeCommand = "direct-purge";
    // A journal request may also ride on a diagnostics message, as its member "journal"; the tunnel host then
    // puts its journal reply into the diagnostics answer as "directJournal". A host that leaves the member out
    // (an older one, or a record of another session) is asked again with the journal message alone.
    static constexpr const char* diagnosticsMember = "journal";
    static constexpr const char* diagnosticsReplyMember = "directJournal";

    static DirectTunnelJournalRequest decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const DirectTunnelJournalRequest&) const = default;
};

} // namespace korvel
