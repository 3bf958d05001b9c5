#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace korvel::platform {

// Whether a user has a session on this machine now, asked of logind on the system bus: its user is online
// or active. A user logind does not know, or one whose sessions are closing or who only lingers, has none.
// Blocks for at most timeoutMs; throws std::runtime_error when logind cannot be asked (no bus, no answer).
// busAddress: a bus to use instead of the system bus (tests). Any thread.
bool userHasSession(uid_t user, int timeoutMs = 1000, const std::optional<std::string>& busAddress = std::nullopt);

} // namespace korvel::platform
