#include "extension/provider/PacketTunnelProvider.h"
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

    // The provider on the Linux pieces. The VPN service's control channel hands it the profile, opens the
    // interface and drives start, stop, sleep, wake and the application's messages.
    using korvel::platform::LinuxTunnelHost;
    const LinuxTunnelHost::Options options;
    // What a crashed run left in the system goes before anything else happens.
    LinuxTunnelHost::removeLeftovers(options);
    auto host = std::make_shared<LinuxTunnelHost>(options);
    auto provider = korvel::PacketTunnelProvider::create(host);
    std::weak_ptr<korvel::PacketTunnelProvider> weakProvider = provider;
    // A provider that gives up is answered with a stop, as the system would, once its call has returned.
    host->setCancelHandler([weakProvider, host](std::exception_ptr) {
        korvel::postToMainThread([weakProvider, host] {
            if (auto current = weakProvider.lock()) {
                current->runStop(korvel::platform::ProviderStopReason::providerFailed, [host] { host->close(); });
            }
        });
    });

    const int status = app.exec();
    bool stopped = false;
    provider->runStop(korvel::platform::ProviderStopReason::none, [&stopped] { stopped = true; });
    // A stop waits for a renewal in flight; let it finish before the interface goes.
    for (int round = 0; round < 100 && !stopped; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    host->close();
    return status;
}
