#pragma once

#include <optional>
#include <string>

namespace korvel {

// The device session a command runs under: the account, the device and its session token, each absent until
// the account has it.
struct DeviceSession {
    std::optional<std::string> accountId;
    std::optional<std::string> deviceId;
    std::optional<std::string> sessionToken;

    // All three are there (an empty text counts as present); a connect runs only under such a session.
    bool isComplete() const { return accountId && deviceId && sessionToken; }
    bool operator==(const DeviceSession&) const = default;
};

// Where the controller reads the session at the moment a command needs it, so no screen carries a token. The
// store provides it over its current credentials. Main thread.
class SessionSource {
public:
    virtual ~SessionSource() = default;
    virtual DeviceSession currentSession() const = 0;

protected:
    SessionSource() = default;
    SessionSource(const SessionSource&) = default;
    SessionSource& operator=(const SessionSource&) = default;
};

} // namespace korvel
