#pragma once

#include <filesystem>
#include <memory>

namespace korvel::platform {

// The system's Low Power Mode setting. Linux has no such switch; the desktop's power profile stands in for it.
class LowPowerMode {
public:
    virtual ~LowPowerMode() = default;
    // Read anew on every call.
    virtual bool isEnabled() const = 0;

    // The process-wide source (a PowerProfileLowPowerMode unless replaced); replaceable in tests.
    static std::shared_ptr<const LowPowerMode> system();
    static void setSystem(std::shared_ptr<const LowPowerMode> source);
};

// On when power-profiles-daemon's active profile is "power-saver": as the process's PowerProfileMonitor last
// heard it over D-Bus (when followsMonitor), else as its state file says ("Profile=power-saver"), or, without
// that file, when the kernel's ACPI platform profile is "low-power" (the kernel's name for that profile). Off
// when none can be read. The process's default source follows the monitor: the file is written after the change
// is announced.
class PowerProfileLowPowerMode : public LowPowerMode {
public:
    explicit PowerProfileLowPowerMode(
        std::filesystem::path daemonStateFile = "/var/lib/power-profiles-daemon/state.ini",
        std::filesystem::path platformProfileFile = "/sys/firmware/acpi/platform_profile", bool followsMonitor = false);
    bool isEnabled() const override;

private:
    std::filesystem::path daemonStateFile_;
    std::filesystem::path platformProfileFile_;
    bool followsMonitor_;
};

// A fixed answer, for tests and for builds without a power profile.
class FixedLowPowerMode : public LowPowerMode {
public:
    explicit FixedLowPowerMode(bool enabled) : enabled_(enabled) {}
    bool isEnabled() const override { return enabled_; }

private:
    bool enabled_;
};

} // namespace korvel::platform
