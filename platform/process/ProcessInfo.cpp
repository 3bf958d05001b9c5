/*
 * Answers questions about the running process from the environment, the password database, the
 * monotonic clock and /proc. The XDG directories share one lookup: the variable, then a path below
 * the home directory, then an empty path. Memory figures are fetched as text and parsed in a
 * separate step, so the parser also works on text from elsewhere. Nothing is cached between calls.
 */
#include "platform/process/ProcessInfo.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <pwd.h>
#include <unistd.h>

namespace korvel::platform {

namespace {

std::filesystem::path homeDirectory()
{
    // An unset, empty or relative HOME falls through to the effective user's password entry, which
    // must be absolute too.
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return pw->pw_dir;
    return {};
}

// XDG says relative values are invalid and must be ignored.
std::filesystem::path xdgDirectory(const char* variable, const char* fallbackBelowHome)
{
    if (const char* value = std::getenv(variable); value && *value == '/')
        return value;
    auto home = homeDirectory();
    // Without this check the result would be a relative path such as ".config", resolved against
    // the working directory.
    if (home.empty())
        return {};
    return home / fallbackBelowHome;
}

} // namespace

std::optional<std::string> ProcessInfo::environment(const std::string& name)
{
    // A variable set to nothing yields an empty string; nullopt means it is not set at all.
    if (const char* value = std::getenv(name.c_str()))
        return std::string(value);
    return std::nullopt;
}

Duration ProcessInfo::systemUptime()
{
    // CLOCK_MONOTONIC stops while the system is suspended (CLOCK_BOOTTIME would not).
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::optional<ProcessMemory> ProcessInfo::parseProcStatus(const std::string& text)
{
    ProcessMemory memory;
    bool sawResident = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        std::uint64_t* target = nullptr;
        if (key == "VmRSS")
            target = &memory.residentBytes;
        else if (key == "VmHWM")
            target = &memory.peakResidentBytes;
        else if (key == "VmSize")
            target = &memory.virtualBytes;
        if (!target)
            continue;
        std::istringstream value(line.substr(colon + 1));
        std::uint64_t amount = 0;
        std::string unit;
        // Extraction skips the padding after the colon, so "VmRSS:   2048 kB" gives 2048 and then
        // 2097152 bytes. A line without a number leaves its field at zero and does not count as
        // seen.
        if (!(value >> amount))
            continue;
        value >> unit;
        // The kernel reports these in kB (units of 1024 bytes).
        *target = unit == "kB" ? amount * 1024 : amount;
        if (target == &memory.residentBytes)
            sawResident = true;
    }
    // Only VmRSS is required; a missing VmHWM or VmSize stays 0 in the result.
    if (!sawResident)
        return std::nullopt;
    return memory;
}

std::optional<ProcessMemory> ProcessInfo::memory()
{
    std::ifstream in("/proc/self/status");
    if (!in)
        return std::nullopt;
    std::stringstream text;
    // Copies up to end of file, since files in /proc report a size of zero.
    text << in.rdbuf();
    return parseProcStatus(text.str());
}

int ProcessInfo::processIdentifier()
{
    return static_cast<int>(::getpid());
}

std::filesystem::path ProcessInfo::dataHomeDirectory()
{
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path ProcessInfo::configHomeDirectory()
{
    return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path ProcessInfo::cacheHomeDirectory()
{
    return xdgDirectory("XDG_CACHE_HOME", ".cache");
}

} // namespace korvel::platform
