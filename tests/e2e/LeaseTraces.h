#pragma once

#include "platform/types/Bytes.h"

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::e2e {

// What identifies one lease and its device key wherever a copy of it is kept.
struct LeaseTraces {
    std::string sessionId;
    std::string journalId;
    std::string clientPublicKey;
    Bytes privateKey;
};

// The items of a file keychain folder that belong to the lease: any item of the journal or identity services
// (the application's and the tunnel host's, per-session copies included), or whose name or bytes carry one of
// the lease's identifiers or its private key. Each as "service / account".
std::vector<std::string> leaseItems(const std::filesystem::path& keychain, const LeaseTraces& lease);
// One item a line, for a failure's message.
std::string listed(const std::vector<std::string>& items);

} // namespace korvel::e2e
