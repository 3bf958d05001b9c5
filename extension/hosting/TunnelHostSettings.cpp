/*
 * Lays environment variables over the defaults the struct's members start with, so a variable that
 * is not set leaves its member alone.
 */
#include "extension/hosting/TunnelHostSettings.h"

#include "platform/process/ProcessInfo.h"

namespace korvel {

TunnelHostSettings TunnelHostSettings::fromEnvironment()
{
    TunnelHostSettings settings;
    const auto take = [](const char* name, auto& field) {
        // An empty variable counts as unset, so it cannot blank out a path.
        if (auto value = platform::ProcessInfo::environment(name); value && !value->empty())
            field = *value;
    };
    take("KORVEL_CONTROL_SOCKET", settings.controlSocket);
    take("KORVEL_VPN_PROFILES_FILE", settings.profilesFile);
    take("KORVEL_ALLOWED_USERS_FILE", settings.allowedUsersFile);
    take("KORVEL_SYSTEM_KEYCHAIN_DIR", settings.keychainDirectory);
    take("KORVEL_RESOLV_CONF", settings.resolvConf);
    // Only the exact text "0" lifts the restriction; "false" or "no" leaves it on.
    if (auto value = platform::ProcessInfo::environment("KORVEL_RESTRICT_CONTROL_FOLDER"); value && *value == "0")
        settings.restrictControlFolder = false;
    // Likewise only "1" turns the marks on.
    if (auto value = platform::ProcessInfo::environment("KORVEL_TIMING_MARKS"); value && *value == "1")
        settings.timingMarks = true;
    return settings;
}

} // namespace korvel
