#pragma once

#include <functional>
#include <string>

namespace korvel::platform {

enum class LogLevel { info, defaultLevel, error };

// A unified-log-style logger. Messages go to syslog (stderr in development builds, or when
// KORVEL_LOG_STDERR=1). Never pass secrets, tokens or HTTP headers.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void info(const std::string& message) const { log(LogLevel::info, message); }
    void notice(const std::string& message) const { log(LogLevel::defaultLevel, message); }
    void error(const std::string& message) const { log(LogLevel::error, message); }
    void log(LogLevel level, const std::string& message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    struct Entry {
        std::string subsystem;
        std::string category;
        LogLevel level;
        std::string message;
    };
    // Tests: every entry goes to the sink as well while one is set.
    static void setCaptureSink(std::function<void(const Entry&)> sink);

private:
    std::string subsystem_;
    std::string category_;
};

} // namespace korvel::platform
