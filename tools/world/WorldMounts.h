#pragma once

#include <filesystem>
#include <string>

namespace korvel::world {

// What the world's programs see of the machine's files instead of its own.
struct WorldFiles {
    std::string hosts;            // /etc/hosts
    std::string resolvConf;       // /etc/resolv.conf
    std::string caCertificatePem; // the only certificate authority in /etc/ssl/certs
};

// Gives the calling process's mount namespace (which must be its own) a private /run, keeping the user's
// runtime folder (where the display's and the session bus's sockets are) and making /run/wireguard and
// /run/korvelvpn, and puts the files over the machine's. The machine's own files stay as they are. An empty text,
// else what failed.
std::string isolateMounts(const std::filesystem::path& folder, const WorldFiles& files);

} // namespace korvel::world
