#pragma once

#include "platform/concurrency/Task.h"
#include "platform/vpn/VPNService.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// Why the user's stop of another user's blocking profile did not happen.
enum class ForeignStopRefusal {
    ownerSignedIn, // the host lets it go only while its owner has no session
    failed,        // the host could not be reached or did not stop it
};

// Other users' profiles that hold the machine's kill switch table against this user (identifiers only, as the
// tunnel host tells them), and where the user's stop of them stands.
struct ForeignBlocking {
    std::vector<std::string> profiles;
    bool stopping = false;
    std::optional<ForeignStopRefusal> refusal;

    bool operator==(const ForeignBlocking&) const = default;
};

// Asks the service to stop each profile in turn; none refused gives no refusal. A profile the host no longer
// knows blocks nothing and is not a refusal; an owner still signed in refuses it at once; any other failure
// ends the round, since the rest would meet it too.
Task<std::optional<ForeignStopRefusal>> stopForeignProfiles(std::shared_ptr<platform::VPNService> service,
                                                            std::vector<std::string> profiles);

} // namespace korvel
