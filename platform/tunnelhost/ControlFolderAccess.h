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

// The folder the control socket may be served from, with its links resolved: it and every folder above it are
// owned by root or by host (the host's own user) and are no links; it is writable by nobody else, and a folder
// above only when sticky. Anyone else who could write there could put a listener of their own in the socket's
// place, or have the host change the mode of a file of their choosing. Throws std::runtime_error saying which
// folder fails and why.
std::filesystem::path checkedControlFolder(const std::filesystem::path& folder, uid_t host);

} // namespace korvel::platform
