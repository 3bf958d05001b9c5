/*
 * Passes each entry to the capture sink, if one is set, and then to either stderr or syslog, never
 * both. The sink is the only shared state and has its own mutex; a Logger itself holds just its
 * two names.
 */
#include "platform/log/Logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <syslog.h>

namespace korvel::platform {

namespace {

struct LogState {
    std::mutex mutex;
    std::function<void(const Logger::Entry&)> sink;
};

LogState& logState()
{
    // Never destroyed, so destructors of static objects can still log during exit.
    static LogState* state = new LogState;
    return *state;
}

bool toStderr()
{
#ifndef NDEBUG
    return true; // development builds
#else
    // Looked up on every call, and only the exact text "1" counts; "true" or "01" leave the output
    // on syslog.
    const char* flag = std::getenv("KORVEL_LOG_STDERR");
    return flag && std::strcmp(flag, "1") == 0;
#endif
}

const char* levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::info:
        return "info";
    case LogLevel::defaultLevel:
        return "default";
    case LogLevel::error:
        return "error";
    }
    return "default";
}

int syslogPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::defaultLevel:
        return LOG_NOTICE;
    case LogLevel::error:
        return LOG_ERR;
    }
    return LOG_NOTICE;
}

} // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category))
{
}

void Logger::log(LogLevel level, const std::string& message) const
{
    // The sink is copied under the lock and called after it is released. A sink that logs or calls
    // setCaptureSink would otherwise deadlock on the mutex.
    std::function<void(const Entry&)> sink;
    {
        auto& state = logState();
        std::lock_guard<std::mutex> guard(state.mutex);
        sink = state.sink;
    }
    if (sink)
        sink(Entry{subsystem_, category_, level, message});
    if (toStderr()) {
        std::fprintf(stderr, "[%s:%s] %s: %s\n", subsystem_.c_str(), category_.c_str(), levelName(level),
                     message.c_str());
        return;
    }
    // The message is an argument, never the format.
    ::syslog(syslogPriority(level), "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), message.c_str());
}

void Logger::setCaptureSink(std::function<void(const Entry&)> sink)
{
    auto& state = logState();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.sink = std::move(sink);
}

} // namespace korvel::platform
