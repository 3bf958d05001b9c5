#pragma once

#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/Task.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class QDBusMessage;

namespace korvel::platform {

// Whether a user has a session on this machine now, asked of logind on the system bus: its user is online or
// active. A user logind does not know, or one whose sessions are closing or who only lingers, has none.
//
// Asks without blocking: every question goes out on one connection, kept for the object's life (made again at
// the next question once it is lost), and its answer resumes the caller from the main loop, so a logind that hangs
// holds nobody but its askers. Main thread.
class LogindSessions {
public:
    struct Options {
        // A bus to use instead of the system bus (tests).
        std::optional<std::string> busAddress;
        // Each call to logind; on the continuous clock of Clocks::shared().
        Duration timeout = std::chrono::seconds(1);
    };

    LogindSessions() : LogindSessions(Options{}) {}
    explicit LogindSessions(Options options);
    ~LogindSessions();
    LogindSessions(const LogindSessions&) = delete;
    LogindSessions& operator=(const LogindSessions&) = delete;

    // Throws std::runtime_error when logind cannot be asked (no bus, an error, no answer in time).
    Task<bool> hasSession(uid_t user);

private:
    struct Bus;
    static Task<QDBusMessage> call(std::shared_ptr<Bus> bus, Options options, QDBusMessage message);

    Options options_;
    std::shared_ptr<Bus> bus_;
};

} // namespace korvel::platform
