/*
 * Runs LinuxTunnelHosting on real interfaces and checks that the machine returns to its earlier
 * state after a failed start, a stop, the release of a kept interface or a failed takeover. The
 * hosting gets its provider from makeProvider, launch() gives a HostedTunnel, and starting that
 * leads to the provider's startTunnel. The tests plug in the real provider, one that just applies
 * settings, or one that also counts packets. Results come through callbacks, so the helpers pump
 * the Qt event loop until they arrive. The baseline snapshot is taken before the hosting is built.
 */
#include "extension/hosting/LinuxTunnelHosting.h"
#include "extension/provider/PacketTunnelProvider.h"
#include "platform/testing/FakePathMonitor.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::ipOutput;
using korvel::testing::tunnelHostVisibleState;

namespace {

constexpr const char* kInterface = "kvhosting0";

// Returns the condition's value after the loop, so one that came true in the last pass still
// counts; false means that 10 seconds went by.
bool runLoopUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// A provider that puts a tunnel's settings on the machine at start and takes them back at stop.
class SettingsProvider : public platform::PacketTunnelProvider {
public:
    using platform::PacketTunnelProvider::PacketTunnelProvider;

    void startTunnel(std::optional<ProviderOptions>, ErrorCompletion completion) override
    {
        PacketTunnelNetworkSettings settings("198.51.100.10");
        IPv4Settings v4;
        v4.addresses = {"10.77.0.2"};
        v4.subnetMasks = {"255.255.255.255"};
        v4.includedRoutes = {IPv4Route::defaultRoute()};
        settings.ipv4Settings = v4;
        DNSSettings dns;
        dns.servers = {"10.255.0.1"};
        dns.matchDomains = std::vector<std::string>{""};
        settings.dnsSettings = dns;
        // The completion is handed on as it is, so the start succeeds or fails with the applying
        // of the settings.
        setTunnelNetworkSettings(settings, std::move(completion));
    }
    // Removes nothing itself; what disappears from the machine after a stop was taken back by the
    // hosting side.
    void stopTunnel(ProviderStopReason, std::function<void()> completion) override { completion(); }
};

// Also writes the resolver file, so it must be called before the baseline snapshot is taken.
LinuxTunnelHost::Options hostOptions(const QTemporaryDir& dir)
{
    LinuxTunnelHost::Options options;
    options.interfaceName = kInterface;
    options.resolvConfPath = dir.filePath("resolv.conf").toStdString();
    options.dnsMode = LinuxTunnelHost::DNSMode::resolvConf;
    std::ofstream(options.resolvConfPath) << "nameserver 192.0.2.53\n";
    return options;
}

// The provider configuration is an empty JSON object. SettingsProvider ignores it, but the real
// provider finds no signed configuration in it and fails to start.
VPNProfile tunnelProfile()
{
    VPNProfile profile;
    profile.identifier = "profile";
    profile.isEnabled = true;
    profile.protocolConfiguration =
        TunnelProviderProtocol(SharedIdentifiers::tunnelExtensionBundleIdentifier, JsonValue::object());
    return profile;
}

// Returns the start's error, so a true value means failure: EXPECT_TRUE on it expects a failed
// start and ASSERT_FALSE a good one. A timeout gives null but has already failed the test.
std::exception_ptr startAndWait(HostedTunnel& tunnel)
{
    bool done = false;
    std::exception_ptr result;
    tunnel.start(std::nullopt, [&](std::exception_ptr error) {
        result = error;
        done = true;
    });
    EXPECT_TRUE(runLoopUntil([&] { return done; }));
    return result;
}

} // namespace

TEST(LinuxTunnelHostingNamespaceTest, TheRealProviderFailingToStartLeavesTheMachineAsItWas)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    korvel::testing::prepareStandInNetwork();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LinuxTunnelHosting::Options options;
    options.host = hostOptions(dir);
    options.makeProvider = [](std::shared_ptr<TunnelProviderHost> host) {
        korvel::PacketTunnelProvider::Dependencies dependencies;
        // A fake monitor keeps the real provider from depending on the state of the machine's
        // network.
        dependencies.makePathMonitor = [] { return std::make_shared<FakePathMonitor>(); };
        return std::shared_ptr<platform::PacketTunnelProvider>(
            korvel::PacketTunnelProvider::create(std::move(host), dependencies));
    };
    const auto before = tunnelHostVisibleState(options.host.resolvConfPath);
    LinuxTunnelHosting hosting(options);

    // No signed configuration: the start fails after the interface was made.
    auto tunnel = hosting.launch(tunnelProfile(), 0, {});
    EXPECT_TRUE(startAndWait(*tunnel));
    EXPECT_EQ(tunnelHostVisibleState(options.host.resolvConfPath), before);
    // Looks for the interface by name as well, since it had been made before the start failed.
    EXPECT_EQ(ipOutput({"link", "show"}).find(kInterface), std::string::npos);
}

TEST(LinuxTunnelHostingNamespaceTest, StopTakesBackWhatTheRunPutOnTheMachine)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    korvel::testing::prepareStandInNetwork();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LinuxTunnelHosting::Options options;
    options.host = hostOptions(dir);
    options.makeProvider = [](std::shared_ptr<TunnelProviderHost> host) {
        return std::make_shared<SettingsProvider>(std::move(host));
    };
    const auto before = tunnelHostVisibleState(options.host.resolvConfPath);
    LinuxTunnelHosting hosting(options);

    auto tunnel = hosting.launch(tunnelProfile(), 0, {});
    ASSERT_FALSE(startAndWait(*tunnel));
    EXPECT_NE(ipOutput({"addr", "show", "dev", kInterface}).find("10.77.0.2"), std::string::npos);
    EXPECT_NE(ipOutput({"-4", "route", "show", "table", std::to_string(options.host.routeTable)}).find(kInterface),
              std::string::npos);

    // A second run may not take the interface from under the first.
    auto second = hosting.launch(tunnelProfile(), 0, {});
    EXPECT_TRUE(startAndWait(*second));
    // The refused start must not have cleaned up the interface that the first run still uses.
    EXPECT_NE(ipOutput({"addr", "show", "dev", kInterface}).find("10.77.0.2"), std::string::npos);

    bool stopped = false;
    tunnel->stop(ProviderStopReason::userInitiated, [&] { stopped = true; });
    ASSERT_TRUE(runLoopUntil([&] { return stopped; }));
    EXPECT_EQ(tunnelHostVisibleState(options.host.resolvConfPath), before);
}

namespace {

// Puts the tunnel's settings on the machine and keeps what reaches it from the interface.
class ReadingProvider : public SettingsProvider {
public:
    using SettingsProvider::SettingsProvider;

    void startTunnel(std::optional<ProviderOptions> options, ErrorCompletion completion) override
    {
        // Fails before any settings go in, so whatever has to be taken back afterwards is what the
        // previous run left.
        if (failStart) {
            completion(std::make_exception_ptr(std::runtime_error("the configuration does not verify")));
            return;
        }
        // Reading begins before the start is reported as done, so a packet sent right after
        // startAndWait finds a reader. After an error no read is begun.
        SettingsProvider::startTunnel(std::move(options),
                                      [this, completion = std::move(completion)](std::exception_ptr error) {
                                          if (!error)
                                              read();
                                          completion(error);
                                      });
    }

    // Each read delivers one batch, so the callback adds its size and asks again.
    void read()
    {
        packetFlow()->readPackets([this](const std::vector<Bytes>& packets, const std::vector<std::int32_t>&) {
            received += static_cast<int>(packets.size());
            read();
        });
    }

    // Atomic because the test polls it while batches may still be coming in.
    std::atomic<int> received{0};
    bool failStart = false;
};

// Gives 0 when no interface has this name.
int interfaceIndex()
{
    return static_cast<int>(::if_nametoindex(kInterface));
}

// One unmarked datagram into the tunnel's default route.
void sendIntoTheTunnel()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "203.0.113.9", &to.sin_addr);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

} // namespace

// A region switch on the machine: the replacing stop keeps the interface (the same index) with its address and
// routes but gives the machine its resolver back (the next start looks its endpoint up there), the next run takes
// the interface over and reads what is sent into it; a release, or a next run that fails to start, leaves the
// machine as it was before the first run.
TEST(LinuxTunnelHostingNamespaceTest, ARegionSwitchKeepsTheInterfaceForTheNextRun)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    korvel::testing::prepareStandInNetwork();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LinuxTunnelHosting::Options options;
    options.host = hostOptions(dir);
    // Keeps each provider alive after its tunnel is gone, so the old run's packet count can still
    // be read.
    std::vector<std::shared_ptr<ReadingProvider>> providers;
    bool nextFails = false;
    options.makeProvider = [&](std::shared_ptr<TunnelProviderHost> host) {
        auto provider = std::make_shared<ReadingProvider>(std::move(host));
        // Hands the flag to one provider and clears it, so a failure asked for in one case cannot
        // leak into a later run.
        provider->failStart = std::exchange(nextFails, false);
        providers.push_back(provider);
        return provider;
    };
    const auto before = tunnelHostVisibleState(options.host.resolvConfPath);
    LinuxTunnelHosting hosting(options);
    const auto stopKeeping = [&](HostedTunnel& tunnel) {
        bool stopped = false;
        tunnel.stopKeepingInterface(ProviderStopReason::userInitiated, [&] { stopped = true; });
        return runLoopUntil([&] { return stopped; });
    };

    const struct {
        const char* what;
        // After the keeping stop: a release, or a next run that fails to start; neither: a next run.
        bool release;
        bool nextFails;
    } cases[] = {
        {"the next run takes it over", false, false},
        {"a release takes it back", true, false},
        {"a next run that fails takes it back", false, true},
    };
    // All cases share one hosting, so each has to end at the baseline for the next to start from
    // it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = hosting.launch(tunnelProfile(), 0, {});
        ASSERT_FALSE(startAndWait(*first));
        // The kernel numbers a new interface afresh, so an equal index later means the same
        // interface and not a new one under the old name.
        const int index = interfaceIndex();
        ASSERT_NE(index, 0);
        // The state with everything applied, resolver included; the takeover has to arrive at
        // exactly this again.
        const auto applied = tunnelHostVisibleState(options.host.resolvConfPath);
        const auto routes = ipOutput({"-4", "route", "show", "table", std::to_string(options.host.routeTable)});
        ASSERT_NE(routes.find(kInterface), std::string::npos);
        ASSERT_TRUE(stopKeeping(*first));
        EXPECT_EQ(interfaceIndex(), index);
        EXPECT_NE(ipOutput({"addr", "show", "dev", kInterface}).find("10.77.0.2"), std::string::npos);
        EXPECT_EQ(ipOutput({"-4", "route", "show", "table", std::to_string(options.host.routeTable)}), routes);
        // DNS is already back while the address and routes above are still in place.
        EXPECT_EQ(korvel::testing::readTextFile(options.host.resolvConfPath), "nameserver 192.0.2.53\n");
        // Drops the old tunnel object before the release or the next launch; the kept interface
        // must outlive it.
        first.reset();

        if (c.release) {
            hosting.releaseKeptInterface();
            EXPECT_EQ(tunnelHostVisibleState(options.host.resolvConfPath), before);
            continue;
        }
        // Set before the launch so that the next provider made picks it up.
        nextFails = c.nextFails;
        auto second = hosting.launch(tunnelProfile(), 0, {});
        const auto started = startAndWait(*second);
        // The start must fail in the failing case and succeed in the takeover.
        EXPECT_EQ(started != nullptr, c.nextFails);
        if (c.nextFails) {
            EXPECT_EQ(tunnelHostVisibleState(options.host.resolvConfPath), before);
            continue;
        }
        EXPECT_EQ(interfaceIndex(), index) << "the interface was made anew";
        EXPECT_EQ(tunnelHostVisibleState(options.host.resolvConfPath), applied);
        // What is sent now reaches the new run, none of it the old one.
        const int oldReceived = providers[providers.size() - 2]->received;
        sendIntoTheTunnel();
        EXPECT_TRUE(runLoopUntil([&] { return providers.back()->received > 0; }));
        EXPECT_EQ(providers[providers.size() - 2]->received, oldReceived);

        bool stopped = false;
        second->stop(ProviderStopReason::userInitiated, [&] { stopped = true; });
        ASSERT_TRUE(runLoopUntil([&] { return stopped; }));
        // The second run never made the interface, yet its plain stop has to remove it and return
        // to the state from before the first run.
        EXPECT_EQ(tunnelHostVisibleState(options.host.resolvConfPath), before);
    }
}
