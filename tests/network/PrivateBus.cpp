/*
 * Gives a test a D-Bus session bus of its own: the constructor writes a configuration into the
 * given folder, starts dbus-daemon as a child and waits up to ten seconds for its socket, and the
 * destructor ends and reaps that child.
 */
#include "tests/network/PrivateBus.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvel::testing {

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
    const std::string configArg = "--config-file=" + config;
    // --nofork keeps the daemon the direct child, so pid_ stays the process the destructor signals
    // and waits for.
    const char* argv[] = {"dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", nullptr};
    if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    // The socket appears once the daemon listens.
    const auto socketPath = dir.toStdString() + "/bus";
    QElapsedTimer timer;
    timer.start();
    while (pid_ > 0 && ::access(socketPath.c_str(), F_OK) != 0 && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

PrivateBus::~PrivateBus()
{
    // After a failed spawn pid_ is -1, and kill(-1) would signal every process the user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

} // namespace korvel::testing
