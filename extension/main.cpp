#include "extension/hosting/LinuxTunnelHosting.h"
#include "extension/hosting/TunnelHostSettings.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/Logger.h"
#include "platform/log/Milestones.h"
#include "platform/power/LogindSessions.h"
#include "platform/power/LogindSleepWatcher.h"
#include "platform/process/AllowedUsers.h"
#include "platform/process/CommandLine.h"
#include "platform/tunnelhost/KillSwitchSink.h"
#include "platform/tunnelhost/LinuxTunnelHost.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/tunnelhost/NetworkManagerObserver.h"
#include "platform/tunnelhost/ServiceProviderManagers.h"
#include "platform/tunnelhost/VPNControlServer.h"
#include "shared/models/SharedIdentifiers.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <linux/capability.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

int signalPipe[2] = {-1, -1};

const korvel::platform::CommandLineAnswers commandLine{
    "korvelvpn-tunnel", KORVEL_VERSION,
    "Usage: korvelvpn-tunnel [--help | --version]\n"
    "The korvelVPN packet-tunnel host: serves the korvelVPN application's VPN profiles on the control socket\n"
    "/run/korvelvpn/control.sock, verifies each signed tunnel configuration, loads the tunnel core, moves the\n"
    "tunnel's packets and keeps the kill switch (the nftables table inet korvelvpn).\n"
    "\n"
    "It runs as the systemd service korvelvpn-tunnel.service, as root with CAP_NET_ADMIN; the application sets\n"
    "the service up through polkit. Its log: journalctl -u korvelvpn-tunnel.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "See korvelvpn-tunnel(8).\n",
    true};

constexpr const char* needsNetworkAdministration =
    "korvelvpn-tunnel: needs CAP_NET_ADMIN (root) for the tunnel device, its routes and the kill switch.\n"
    "It runs as the systemd service korvelvpn-tunnel.service, which the korvelVPN application sets up through\n"
    "polkit (by hand: systemctl start korvelvpn-tunnel.service). See korvelvpn-tunnel(8).\n";

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv)
{
    // Answered before anything else runs, so a look at the options changes nothing on the machine.
    if (const auto answered = korvel::platform::answerCommandLine(
            {argv + (argc > 0 ? 1 : 0), std::size_t(argc > 1 ? argc - 1 : 0)}, commandLine))
        return *answered;
    // Started by hand without it, the host would fail at its first table or device and say so only in the journal.
    if (!korvel::platform::hasEffectiveCapability(CAP_NET_ADMIN)) {
        std::fputs(needsNetworkAdministration, stderr);
        return 1;
    }
    // Large blocks are mapped and unmapped on their own. Left to itself the allocator raises that threshold
    // once the first is freed, and then keeps the buffers of every tunnel the host has run in its threads'
    // arenas, resident, long after the tunnel ended.
    ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvelvpn-tunnel"));
    const korvel::platform::Logger log("com.korvel.vpn.tunnel", "host");
    const auto settings = korvel::TunnelHostSettings::fromEnvironment();
    // A benchmark that started this host reads the moments of its starts from its standard error; nothing
    // else is written anywhere for them.
    if (settings.timingMarks)
        korvel::platform::Milestones::writeLinesTo(STDERR_FILENO);

    // The tunnel host keeps its secrets in a root-only store.
    korvel::platform::KeychainStores::configureSystemDirectory(settings.keychainDirectory);

    // SIGTERM and SIGINT end the event loop from the main thread, so shutdown runs the normal path.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return 1;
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
    hostingOptions.host.resolvConfPath = settings.resolvConf;
    // The expired-profile stop changes the profiles this host serves, once the service below exists.
    auto managers = std::make_shared<korvel::platform::ServiceProviderManagers>();
    hostingOptions.managers = managers;
    // What a crashed run left in the system goes before anything else happens.
    LinuxTunnelHost::removeLeftovers(hostingOptions.host);
    auto hosting = std::make_shared<korvel::LinuxTunnelHosting>(hostingOptions);

    // The application's profiles and tunnels; the host serves that one application.
    const std::string application = korvel::SharedIdentifiers::applicationBundleIdentifier;
    std::shared_ptr<korvel::platform::LocalVPNService> service;
    std::optional<korvel::platform::VPNControlServer> server;
    try {
        auto store = std::make_shared<korvel::platform::FileVPNPreferencesStore>(settings.profilesFile);
        // The kill switch is reconciled with what the stored profiles want before anything else runs, so a
        // table a crashed run left keeps the machine blocked until then.
        korvel::platform::LocalVPNService::Options serviceOptions;
        serviceOptions.killSwitch = std::make_shared<korvel::platform::NftKillSwitchSink>();
        serviceOptions.networkObserver = std::make_shared<korvel::platform::NetworkManagerObserver>();
        serviceOptions.tunnelInterface = hostingOptions.host.interfaceName;
        // Another allowed user may stop a tunnel whose owner has no session left; logind is asked on one
        // connection, and a logind that hangs holds only the request that asked.
        auto sessions = std::make_shared<korvel::platform::LogindSessions>();
        serviceOptions.hasSession = [sessions](uid_t user) { return sessions->hasSession(user); };
        serviceOptions.attachedNetworks = [interface = hostingOptions.host.interfaceName] {
            return korvel::platform::KillSwitch::attachedIPv4Networks(interface);
        };
        service = korvel::platform::LocalVPNService::create(store, application, hosting, serviceOptions);
        managers->setService(service);

        korvel::platform::VPNControlServer::Options serverOptions;
        serverOptions.socketPath = settings.controlSocket;
        // Only root and the allowed users may pass the socket's folder, so nobody else can fill its backlog.
        serverOptions.restrictFolder = settings.restrictControlFolder;
        // Asked at every connection of a user other than root, and read again whenever the file changed: the
        // activation script adds users while the host runs. A file the host cannot trust leaves root alone.
        korvel::platform::AllowedUsers::Source allowedSource;
        allowedSource.path = settings.allowedUsersFile;
        auto allowedUsers = std::make_shared<korvel::platform::AllowedUsers::Cache>(allowedSource);
        serverOptions.allowedUsers = [allowedUsers] { return allowedUsers->current(); };
        serverOptions.serviceFor = [service, application](const std::string& asked) {
            return asked == application ? service : nullptr;
        };
        server.emplace(serverOptions);
        server->listen();
        // The journal's first line: what runs, where it listens and for whom.
        std::string users;
        try {
            for (const auto uid : allowedUsers->current())
                users += (users.empty() ? "" : ", ") + std::to_string(uid);
        } catch (const std::exception& error) {
            users = std::string("none (") + error.what() + ")";
        }
        log.notice(std::string("korvelvpn-tunnel ") + KORVEL_VERSION + " serves the control socket " +
                   server->socketPath() + " to root and the allowed users: " + (users.empty() ? "none" : users));
    } catch (const std::exception& error) {
        log.error(std::string("the tunnel host cannot start: ") + error.what());
        return 1;
    }

    // Sleep and wake reach the running tunnels from logind; the machine waits for their sleep to finish.
    const korvel::platform::LogindSleepWatcher sleepWatcher(
        [service](std::function<void()> done) { service->sleepAllTunnels(std::move(done)); },
        [service] { service->wakeAllTunnels(); });

    const int status = app.exec();
    // Tunnels stop with the host; a stop waits for a renewal in flight, so let them finish first. The kill
    // switch stays as the profiles want it.
    service->shutDown();
    for (int round = 0; round < 100 && service->hasActiveTunnels(); ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    server.reset();
    return status;
}
