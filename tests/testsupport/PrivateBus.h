#pragma once

#include <QString>

#include <sys/types.h>
#include <string>

namespace korvel::testing {

// A private bus for one test: dbus-daemon on a socket in the test's own directory, accepting connections
// once constructed (or not running).
class PrivateBus {
public:
    explicit PrivateBus(const QString& dir);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return pid_ > 0; }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace korvel::testing
