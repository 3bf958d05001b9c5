#pragma once

#include <filesystem>
#include <string>

namespace korvel {

// Where the installed tunnel host keeps and finds things. The service unit's environment may move each one
// (development runs and tests do); only root starts the host, so only root decides.
struct TunnelHostSettings {
    // KORVEL_CONTROL_SOCKET
    std::string controlSocket = "/run/korvelvpn/control.sock";
    // KORVEL_RESTRICT_CONTROL_FOLDER ("0" leaves the socket's folder as it is: tests that share one)
    bool restrictControlFolder = true;
    // KORVEL_VPN_PROFILES_FILE
    std::filesystem::path profilesFile = "/var/lib/korvelvpn/vpn-profiles.json";
    // KORVEL_ALLOWED_USERS_FILE
    std::filesystem::path allowedUsersFile = "/etc/korvelvpn/allowed-users";
    // KORVEL_SYSTEM_KEYCHAIN_DIR
    std::filesystem::path keychainDirectory = "/var/lib/korvelvpn/keychain";
    // KORVEL_RESOLV_CONF: the resolver file rewritten where systemd-resolved does not run.
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    // KORVEL_TIMING_MARKS ("1": the moments of each start go to standard error, for a benchmark)
    bool timingMarks = false;

    static TunnelHostSettings fromEnvironment();
};

} // namespace korvel
