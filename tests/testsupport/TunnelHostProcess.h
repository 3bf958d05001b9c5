#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace korvel::testing {

// The tunnel host as installed, run from a binary of the build with its files in a folder of the test: control
// socket, profiles, allowed users, system keychain and resolver file. Killed when it goes.
class TunnelHostProcess {
public:
    // The control socket is in the folder unless a path is given (the installed host's, in a private /run).
    TunnelHostProcess(std::filesystem::path folder, std::filesystem::path binary,
                      std::filesystem::path controlSocket = {});
    ~TunnelHostProcess();
    TunnelHostProcess(const TunnelHostProcess&) = delete;
    TunnelHostProcess& operator=(const TunnelHostProcess&) = delete;

    std::string socketPath() const { return controlSocket_.string(); }
    // Whether the host keeps the socket's folder to root and the allowed users, as installed (off by default:
    // the tests' peers of other users share the test's folder).
    bool restrictControlFolder = false;
    // Whether the host writes the moments of its starts to its log (a benchmark's time line).
    bool timingMarks = false;
    std::filesystem::path resolvConf() const { return folder_ / "resolv.conf"; }
    // What the host wrote to its standard output and error, over every start.
    std::filesystem::path logFile() const { return folder_ / "host.log"; }

    void start();
    // Whether the host accepts connections on its control socket within the limit; false at once when it ended.
    bool waitUntilListening(std::chrono::milliseconds limit);
    bool isRunning() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit status as waitpid gives it; -1 when it did not run.
    int stop(int signal);

private:
    std::filesystem::path folder_;
    std::filesystem::path binary_;
    std::filesystem::path controlSocket_;
    pid_t pid_ = -1;
};

} // namespace korvel::testing
