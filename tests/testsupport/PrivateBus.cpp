#include "tests/testsupport/PrivateBus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

extern char** environ;

namespace korvel::testing {
namespace {

// The descriptor the daemon prints its address to.
constexpr int kAddressFd = 3;

// True once a whole line arrived; false when the writer went away first.
bool readLine(int fd)
{
    char c = 0;
    for (;;) {
        const auto n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
    }
}

} // namespace

PrivateBus::PrivateBus(const QString& dir)
{
    address_ = "unix:path=" + dir.toStdString() + "/bus";
    const std::string config = dir.toStdString() + "/bus.conf";
    FILE* file = std::fopen(config.c_str(), "w");
    std::fprintf(file,
                 "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>",
                 address_.c_str());
    std::fclose(file);

    // The daemon prints its address only once it listens. The socket file is no sign of that: it appears at
    // bind(), and a client that connects before listen() is refused and stays without a bus.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kAddressFd);
    const std::string configArg = "--config-file=" + config;
    const std::string printArg = "--print-address=" + std::to_string(kAddressFd);
    const char* argv[] = {"dbus-daemon", configArg.c_str(), printArg.c_str(), "--nofork", "--nopidfile", nullptr};
    if (::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Only the daemon holds the writing end now, so a daemon that dies early ends the read.
    ::close(ready[1]);
    if (pid_ > 0 && !readLine(ready[0])) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ::close(ready[0]);
}

PrivateBus::~PrivateBus()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

} // namespace korvel::testing
