/*
 * Decides whether power saving is on by asking up to three sources in order, the monitor's live
 * state, the daemon's state file and the kernel's platform profile, and stops at the first that
 * has an answer. The process-wide source sits in a function-local static behind a mutex. Callers
 * get a shared_ptr to it, so one still in use outlives its replacement, and its file reads run
 * outside the lock.
 */
#include "platform/power/LowPowerMode.h"

#include "platform/power/PowerProfileMonitor.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace korvel::platform {

namespace {

std::mutex systemMutex;

std::shared_ptr<const LowPowerMode> followingSource()
{
    return std::make_shared<PowerProfileLowPowerMode>("/var/lib/power-profiles-daemon/state.ini",
                                                      "/sys/firmware/acpi/platform_profile", true);
}

// Call with systemMutex held: the reference is to the shared pointer itself, which setSystem()
// overwrites.
std::shared_ptr<const LowPowerMode>& systemSource()
{
    static std::shared_ptr<const LowPowerMode> source = followingSource();
    return source;
}

std::string trimmed(const std::string& s)
{
    const auto begin = s.find_first_not_of(" \t\r\n");
    // A blank line ends here; substr() would throw with npos as its start.
    if (begin == std::string::npos)
        return {};
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

// The "Profile" entry of the daemon's [State] section; none when the file is missing or has no entry.
std::optional<std::string> daemonProfile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[') {
            section = line;
            continue;
        }
        const auto equals = line.find('=');
        // The first match wins, and "Profile = power-saver" gives "power-saver". An empty value
        // still counts as an entry, so the kernel's file is not consulted then.
        if (section == "[State]" && equals != std::string::npos && trimmed(line.substr(0, equals)) == "Profile")
            return trimmed(line.substr(equals + 1));
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<const LowPowerMode> LowPowerMode::system()
{
    std::lock_guard lock(systemMutex);
    return systemSource();
}

void LowPowerMode::setSystem(std::shared_ptr<const LowPowerMode> source)
{
    std::lock_guard lock(systemMutex);
    systemSource() = source ? std::move(source) : followingSource();
}

PowerProfileLowPowerMode::PowerProfileLowPowerMode(std::filesystem::path daemonStateFile,
                                                   std::filesystem::path platformProfileFile, bool followsMonitor)
    : daemonStateFile_(std::move(daemonStateFile)), platformProfileFile_(std::move(platformProfileFile)),
      followsMonitor_(followsMonitor)
{
}

bool PowerProfileLowPowerMode::isEnabled() const
{
    // A live "off" is an answer too; only an unknown state goes on to the files.
    if (followsMonitor_)
        if (const auto live = PowerProfileMonitor::systemPowerSaver())
            return *live;
    if (const auto profile = daemonProfile(daemonStateFile_))
        return *profile == "power-saver";
    std::ifstream in(platformProfileFile_);
    std::string value;
    if (!in || !std::getline(in, value))
        return false;
    return trimmed(value) == "low-power";
}

} // namespace korvel::platform
