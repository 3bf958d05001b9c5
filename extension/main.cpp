#include "extension/hosting/LinuxTunnelHosting.h"
#include "platform/concurrency/MainThread.h"
#include "platform/keychain/Keychain.h"
#include "platform/process/ProcessInfo.h"
#include "platform/vpn/LinuxTunnelHost.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvelvpn-tunnel"));

    // The tunnel host keeps its secrets in a root-only store; a development run may point it elsewhere.
    const auto keychainDir = korvel::platform::ProcessInfo::environment("KORVEL_SYSTEM_KEYCHAIN_DIR")
                                 .value_or("/var/lib/korvelvpn/keychain");
    korvel::platform::KeychainStores::configureSystemDirectory(keychainDir);

    // SIGTERM and SIGINT end the event loop from the main thread, so shutdown runs the normal path.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return 1;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    // Each VPN profile's provider runs on a LinuxTunnelHost of its own, made, opened and closed by the hosting
    // (one run holds the machine's interface at a time).
    using korvel::platform::LinuxTunnelHost;
    korvel::LinuxTunnelHosting::Options hostingOptions;
    // What a crashed run left in the system goes before anything else happens.
    LinuxTunnelHost::removeLeftovers(hostingOptions.host);
    auto hosting = std::make_shared<korvel::LinuxTunnelHosting>(hostingOptions);

    // CONTROL SERVER: created here, once it exists. It listens on /run/korvelvpn/control.sock, keeps the VPN
    // profiles and drives a VPN service over `hosting`, and stops the running tunnels when the loop below ends.
    // Its peers are root and the users of platform::AllowedUsers::read(), read at each connection because the
    // activation script adds users while the host runs (a file it cannot trust leaves root alone).
    (void)hosting;

    const int status = app.exec();
    return status;
}
