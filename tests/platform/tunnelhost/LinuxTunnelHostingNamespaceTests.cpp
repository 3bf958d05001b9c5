#include "extension/hosting/LinuxTunnelHosting.h"
#include "extension/provider/PacketTunnelProvider.h"
#include "platform/testing/FakePathMonitor.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/platform/tunnelhost/NetnsSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <fstream>

using namespace korvel;
using namespace korvel::platform;
using korvel::testing::ipOutput;
using korvel::testing::tunnelHostVisibleState;

namespace {

constexpr const char* kInterface = "kvhosting0";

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
        setTunnelNetworkSettings(settings, std::move(completion));
    }
    void stopTunnel(ProviderStopReason, std::function<void()> completion) override { completion(); }
};

LinuxTunnelHost::Options hostOptions(const QTemporaryDir& dir)
{
    LinuxTunnelHost::Options options;
    options.interfaceName = kInterface;
    options.resolvConfPath = dir.filePath("resolv.conf").toStdString();
    options.dnsMode = LinuxTunnelHost::DNSMode::resolvConf;
    std::ofstream(options.resolvConfPath) << "nameserver 192.0.2.53\n";
    return options;
}

VPNProfile tunnelProfile()
{
    VPNProfile profile;
    profile.identifier = "profile";
    profile.isEnabled = true;
    profile.protocolConfiguration =
        TunnelProviderProtocol(SharedIdentifiers::tunnelExtensionBundleIdentifier, JsonValue::object());
    return profile;
}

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
        dependencies.makePathMonitor = [] { return std::make_shared<FakePathMonitor>(); };
        return std::shared_ptr<platform::PacketTunnelProvider>(
            korvel::PacketTunnelProvider::create(std::move(host), dependencies));
    };
    const auto before = tunnelHostVisibleState(options.host.resolvConfPath);
    LinuxTunnelHosting hosting(options);

    // No signed configuration: the start fails after the interface was made.
    auto tunnel = hosting.launch(tunnelProfile(), {});
    EXPECT_TRUE(startAndWait(*tunnel));
    EXPECT_EQ(tunnelHostVisibleState(options.host.resolvConfPath), before);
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

    auto tunnel = hosting.launch(tunnelProfile(), {});
    ASSERT_FALSE(startAndWait(*tunnel));
    EXPECT_NE(ipOutput({"addr", "show", "dev", kInterface}).find("10.77.0.2"), std::string::npos);
    EXPECT_NE(ipOutput({"-4", "route", "show", "table", std::to_string(options.host.routeTable)}).find(kInterface),
              std::string::npos);

    // A second run may not take the interface from under the first.
    auto second = hosting.launch(tunnelProfile(), {});
    EXPECT_TRUE(startAndWait(*second));
    EXPECT_NE(ipOutput({"addr", "show", "dev", kInterface}).find("10.77.0.2"), std::string::npos);

    bool stopped = false;
    tunnel->stop(ProviderStopReason::userInitiated, [&] { stopped = true; });
    ASSERT_TRUE(runLoopUntil([&] { return stopped; }));
    EXPECT_EQ(tunnelHostVisibleState(options.host.resolvConfPath), before);
}
