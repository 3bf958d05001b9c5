#pragma once

#include "platform/types/Date.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvel::platform {

struct ProcessMemory {
    std::uint64_t residentBytes = 0;     // VmRSS
    std::uint64_t peakResidentBytes = 0; // VmHWM
    std::uint64_t virtualBytes = 0;      // VmSize
};

class ProcessInfo {
public:
    static std::optional<std::string> environment(const std::string& name);
    // Seconds since boot, not counting suspend.
    static Duration systemUptime();
    static std::optional<ProcessMemory> memory();
    static int processIdentifier();

    // $XDG_DATA_HOME, else ~/.local/share; empty when neither is known.
    static std::filesystem::path dataHomeDirectory();
    // $XDG_CONFIG_HOME, else ~/.config; empty when neither is known.
    static std::filesystem::path configHomeDirectory();
    // $XDG_CACHE_HOME, else ~/.cache; empty when neither is known.
    static std::filesystem::path cacheHomeDirectory();
    // Figures from the text of /proc/<pid>/status; nullopt when VmRSS is missing.
    static std::optional<ProcessMemory> parseProcStatus(const std::string& text);
};

} // namespace korvel::platform
