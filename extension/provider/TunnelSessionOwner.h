#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace korvel {

// Which user a tunnel session's lease record in the tunnel host belongs to: the owner of the profile whose
// verified start stored it. Kept as an item of its own (account "owner-v1") beside the record, in the session's
// journal service of the system store. The application messages answer for a record only to its owner; a record
// stored before owners were kept has none. Keychain failures arrive as KeychainStatusError.
class TunnelSessionOwner {
public:
    static constexpr const char* account = "owner-v1";

    static std::optional<uid_t> load(const std::string& sessionId);
    // A verified start's claim: keeps the owner when the session has none; throws
    // TunnelLeaseJournalError(recordConflict) when it is another user's.
    static void claim(const std::string& sessionId, uid_t owner);
    // A missing item counts as removed.
    static void remove(const std::string& sessionId);
};

} // namespace korvel
