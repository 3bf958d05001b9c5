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

    static DirectTunnelJournalRequest decode(const JsonValue& value);
    JsonValue encode() const;
    bool operator==(const DirectTunnelJournalRequest&) const = default;
};

} // namespace korvel
