/*
 * Runs a host binary as a child process for a test: start() forks and execs it with an environment
 * aimed at the test's folder, waitUntilListening() polls its Unix socket, and stop() signals and
 * reaps it. The methods share pid_, which is positive from a successful fork until the child is
 * reaped and -1 otherwise, so stop() sends no signal once the child has been reaped.
 */
#include "tests/testsupport/TunnelHostProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace korvel::testing {

// folder_ is declared before controlSocket_, so it is already set when the default socket path is
// built from it.
TunnelHostProcess::TunnelHostProcess(std::filesystem::path folder, std::filesystem::path binary,
                                     std::filesystem::path controlSocket)
    : folder_(std::move(folder)), binary_(std::move(binary)),
      controlSocket_(controlSocket.empty() ? folder_ / "control.sock" : std::move(controlSocket))
{
    std::ofstream(folder_ / "resolv.conf") << "nameserver 192.0.2.53\n";
}

TunnelHostProcess::~TunnelHostProcess()
{
    stop(SIGKILL);
}

void TunnelHostProcess::start()
{
    // Built before the fork: the child only calls dup2 and exec. Appended, not "name=" + value: GCC 12 at -O3
    // reads the inserting operator+ as writing out of bounds.
    const auto setting = [](std::string_view name, const std::string& value) {
        return std::string(name).append("=").append(value);
    };
    std::vector<std::string> variables = {
        setting("KORVEL_CONTROL_SOCKET", socketPath()),
        setting("KORVEL_VPN_PROFILES_FILE", (folder_ / "vpn-profiles.json").string()),
        setting("KORVEL_ALLOWED_USERS_FILE", (folder_ / "allowed-users").string()),
        setting("KORVEL_SYSTEM_KEYCHAIN_DIR", (folder_ / "keychain").string()),
        setting("KORVEL_RESOLV_CONF", resolvConf().string()),
        setting("KORVEL_LOG_STDERR", "1"),
        setting("KORVEL_RESTRICT_CONTROL_FOLDER", restrictControlFolder ? "1" : "0"),
    };
    if (timingMarks)
        variables.emplace_back("KORVEL_TIMING_MARKS=1");
    // Inherited KORVEL_ settings are dropped so that the caller's shell cannot change the run; the
    // rest is copied because execve replaces the whole environment.
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "KORVEL_", 7) != 0)
            variables.emplace_back(*entry);
    // These pointers lead into the strings of variables, so they are taken after its last append:
    // growth could move the strings.
    std::vector<char*> environment;
    for (auto& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    const std::string binary = binary_.string();
    char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    // O_APPEND keeps the output of earlier starts. O_CLOEXEC closes this descriptor at exec, while
    // the dup2 copies on 1 and 2 stay open.
    const int log = ::open(logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execve(binary.c_str(), argv, environment.data());
        ::_exit(127);
    }
    if (log >= 0)
        ::close(log);
}

bool TunnelHostProcess::waitUntilListening(std::chrono::milliseconds limit)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath();
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 are refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool accepted =
            fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
        if (accepted)
            return true;
        int status = 0;
        // A child that has ended is reaped here and its pid forgotten, so a later stop() returns
        // -1 instead of its status.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        ::usleep(2000);
    }
    return false;
}

int TunnelHostProcess::stop(int signal)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

} // namespace korvel::testing
