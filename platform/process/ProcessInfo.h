#pragma once

#include "platform/types/Date.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::platform {

struct ProcessMemory {
    std::uint64_t residentBytes = 0;  // VmRSS
    std::uint64_t peakResidentBytes = 0; // VmHWM
    std::uint64_t virtualBytes = 0;   // VmSize
};

class ProcessInfo {
public:
    static std::optional<std::string> environment(const std::string& name);
    // Seconds since boot, not counting suspend.
    static Duration systemUptime();
    static std::optional<ProcessMemory> memory();
    static int processIdentifier();
};

} // namespace korvel::platform
