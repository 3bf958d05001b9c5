#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>

namespace korvel::platform {

// The folder of the control socket, passable only by root and the allowed users: mode 0750 owned by root, with
// an access entry (search only) for each allowed user, so anyone else cannot even reach the socket to fill its
// backlog. Entries rather than a group: a user added to a group keeps its old groups until its next login, and
// the application asks the host right after the activation. Throws std::system_error (a file system without
// access lists refuses with EOPNOTSUPP).
void restrictControlFolder(const std::filesystem::path& folder, const std::set<uid_t>& users);

} // namespace korvel::platform
