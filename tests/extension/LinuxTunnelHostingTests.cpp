#include "extension/hosting/LinuxTunnelHosting.h"
#include "extension/provider/PacketTunnelProvider.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/RecordingTunnelHost.h"
#include "shared/models/SharedIdentifiers.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/SignedTunnelConfigurations.h"

#include <gtest/gtest.h>

#include <QThread>

#include <stdexcept>
#include <thread>

using namespace korvel;
using platform::HostedTunnel;
using platform::ProviderOptions;
using platform::ProviderStopReason;
using platform::TunnelProviderProtocol;
using platform::VPNProfile;

namespace {

const std::string tunnelBundle = SharedIdentifiers::tunnelExtensionBundleIdentifier;

// A run's host that records opening and closing; everything else goes to a recording host.
class FakeHost : public LinuxTunnelHosting::Host {
public:
    explicit FakeHost(std::optional<TunnelProviderProtocol> protocol)
    {
        recording->setProtocolConfiguration(std::move(protocol));
    }

    void open() override
    {
        events.push_back("open");
        if (openError)
            std::rethrow_exception(openError);
    }
    void close() override { events.push_back("close"); }
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override
    {
        return recording->protocolConfiguration();
    }
    std::shared_ptr<platform::PacketTunnelFlow> packetFlow() const override { return recording->packetFlow(); }
    void applyNetworkSettings(std::optional<platform::PacketTunnelNetworkSettings> settings,
                              SettingsCompletion completion) override
    {
        recording->applyNetworkSettings(std::move(settings), std::move(completion));
    }
    void reassertingChanged(bool reasserting) override { recording->reassertingChanged(reasserting); }
    void cancelTunnel(std::exception_ptr error) override { recording->cancelTunnel(std::move(error)); }

    std::shared_ptr<platform::RecordingTunnelHost> recording = std::make_shared<platform::RecordingTunnelHost>();
    std::exception_ptr openError;
    std::vector<std::string> events;
};

// A provider that answers when the test says so.
class FakeProvider : public platform::PacketTunnelProvider {
public:
    using platform::PacketTunnelProvider::PacketTunnelProvider;

    void startTunnel(std::optional<ProviderOptions>, ErrorCompletion completion) override
    {
        starts += 1;
        pendingStart = std::move(completion);
    }
    void stopTunnel(ProviderStopReason reason, std::function<void()> completion) override
    {
        stopReasons.push_back(reason);
        pendingStop = std::move(completion);
    }
    void handleAppMessage(Bytes message, MessageCompletion completion) override
    {
        Bytes reply = message;
        reply.push_back(0x21);
        completion(reply);
    }

    int starts = 0;
    ErrorCompletion pendingStart;
    std::function<void()> pendingStop;
    std::vector<ProviderStopReason> stopReasons;
};

VPNProfile profileFor(std::optional<std::string> bundle)
{
    VPNProfile profile;
    profile.identifier = "profile";
    profile.isEnabled = true;
    profile.protocolConfiguration = TunnelProviderProtocol(std::move(bundle), JsonValue::object());
    return profile;
}

class LinuxTunnelHostingTest : public ManualClocksTest {
protected:
    // Hosting with fake hosts and, unless realProvider, fake providers.
    std::shared_ptr<LinuxTunnelHosting> makeHosting(bool realProvider = false)
    {
        LinuxTunnelHosting::Options options;
        options.makeHost = [this](std::optional<TunnelProviderProtocol> protocol) {
            auto host = std::make_shared<FakeHost>(std::move(protocol));
            if (nextOpenError)
                host->openError = std::exchange(nextOpenError, nullptr);
            hosts.push_back(host);
            return host;
        };
        if (realProvider) {
            options.makeProvider = [](std::shared_ptr<platform::TunnelProviderHost> host) {
                PacketTunnelProvider::Dependencies dependencies;
                dependencies.makePathMonitor = [] { return std::make_shared<platform::FakePathMonitor>(); };
                return std::shared_ptr<platform::PacketTunnelProvider>(
                    PacketTunnelProvider::create(std::move(host), dependencies));
            };
        } else {
            options.makeProvider = [this](std::shared_ptr<platform::TunnelProviderHost> host) {
                auto provider = std::make_shared<FakeProvider>(std::move(host));
                providers.push_back(provider);
                return provider;
            };
        }
        return std::make_shared<LinuxTunnelHosting>(options);
    }

    struct StartResult {
        bool done = false;
        std::exception_ptr error;
    };

    std::shared_ptr<StartResult> start(HostedTunnel& tunnel)
    {
        auto result = std::make_shared<StartResult>();
        tunnel.start(std::nullopt, [result](std::exception_ptr error) {
            result->done = true;
            result->error = error;
        });
        EXPECT_FALSE(result->done) << "a completion ran inside the call that started it";
        return result;
    }

    std::exception_ptr nextOpenError;
    std::vector<std::shared_ptr<FakeHost>> hosts;
    std::vector<std::shared_ptr<FakeProvider>> providers;
};

TEST_F(LinuxTunnelHostingTest, OnlyTheTunnelHostsOwnProfilesAreLaunched)
{
    auto hosting = makeHosting();
    VPNProfile withoutProtocol = profileFor(tunnelBundle);
    withoutProtocol.protocolConfiguration.reset();
    const std::vector<std::pair<std::string, VPNProfile>> refused = {
        {"no protocol", withoutProtocol},
        {"no provider bundle", profileFor(std::nullopt)},
        {"another provider", profileFor("com.example.other.tunnel")},
        {"a prefix of ours", profileFor(tunnelBundle + ".extra")},
        {"our application", profileFor("com.korvel.vpn.macos")},
    };
    for (const auto& [name, profile] : refused) {
        try {
            hosting->launch(profile, {});
            ADD_FAILURE() << name << " was launched";
        } catch (const platform::VPNConnectionError& error) {
            EXPECT_EQ(error.kind, platform::VPNConnectionError::Case::configurationInvalid) << name;
        }
    }
    EXPECT_TRUE(hosts.empty()) << "a refused profile got a host";

    auto tunnel = hosting->launch(profileFor(tunnelBundle), {});
    ASSERT_TRUE(tunnel);
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_TRUE(hosts[0]->protocolConfiguration());
    EXPECT_EQ(hosts[0]->protocolConfiguration()->providerBundleIdentifier, tunnelBundle);
    EXPECT_TRUE(hosts[0]->events.empty()) << "launching alone must not touch the machine";
}

// The DNS servers a start would apply, told before it from the profile's configuration (the kill switch takes its
// final form with them); nothing for a profile the hosting does not run or a configuration it cannot read.
TEST_F(LinuxTunnelHostingTest, TheDNSServersOfAStartAreToldBeforeIt)
{
    auto hosting = makeHosting();
    const auto withConfiguration = [](std::optional<std::string> bundle, JsonValue configuration) {
        auto profile = profileFor(std::move(bundle));
        profile.protocolConfiguration->providerConfiguration = std::move(configuration);
        return profile;
    };
    const auto servers = JsonValue::array({"10.255.0.1", "10.255.0.2"});
    const auto signedConfiguration =
        fixtures::SignedTunnelConfigurationBuilder().set("/dnsPolicy/servers", servers).base64();
    const struct {
        const char* what;
        VPNProfile profile;
        std::vector<std::string> expected;
    } cases[] = {
        {"a signed configuration",
         withConfiguration(tunnelBundle, JsonValue{{"tunnelConfig", signedConfiguration}}),
         {"10.255.0.1", "10.255.0.2"}},
        {"another provider's profile",
         withConfiguration("com.example.other.tunnel", JsonValue{{"tunnelConfig", signedConfiguration}}),
         {}},
        {"no configuration", profileFor(tunnelBundle), {}},
        {"a configuration that is not one", withConfiguration(tunnelBundle, JsonValue{{"tunnelConfig", "%%%"}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hosting->expectedDNSServers(c.profile), c.expected);
    }
    EXPECT_TRUE(hosts.empty()) << "telling the servers made a host";
    EXPECT_TRUE(providers.empty()) << "telling the servers made a provider";
}

TEST_F(LinuxTunnelHostingTest, TheRealProviderFailingToStartClosesTheHost)
{
    auto hosting = makeHosting(true);
    // No signed configuration in the profile: the provider refuses to start.
    auto tunnel = hosting->launch(profileFor(tunnelBundle), {});
    auto result = start(*tunnel);
    ASSERT_TRUE(runEventLoopUntil([&] { return result->done; }));
    EXPECT_TRUE(result->error);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(LinuxTunnelHostingTest, AnInterfaceThatCannotBeMadeFailsTheStartAndFreesTheMachine)
{
    auto hosting = makeHosting();
    nextOpenError = std::make_exception_ptr(std::runtime_error("no /dev/net/tun"));
    auto first = hosting->launch(profileFor(tunnelBundle), {});
    auto failed = start(*first);
    ASSERT_TRUE(runEventLoopUntil([&] { return failed->done; }));
    ASSERT_TRUE(failed->error);
    EXPECT_THROW(std::rethrow_exception(failed->error), std::runtime_error);
    EXPECT_EQ(providers[0]->starts, 0);
    // A close after the failed open takes back whatever the open made before it failed.
    EXPECT_EQ(hosts[0]->events, (std::vector<std::string>{"open", "close"}));

    auto second = hosting->launch(profileFor(tunnelBundle), {});
    auto result = start(*second);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[1]->starts == 1; }));
    providers[1]->pendingStart(nullptr);
    ASSERT_TRUE(runEventLoopUntil([&] { return result->done; }));
    EXPECT_FALSE(result->error);
    EXPECT_EQ(hosts[1]->events, (std::vector<std::string>{"open"}));
}

TEST_F(LinuxTunnelHostingTest, StopClosesTheHostOnlyAfterTheProviderStopped)
{
    auto hosting = makeHosting();
    auto tunnel = hosting->launch(profileFor(tunnelBundle), {});
    auto result = start(*tunnel);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->starts == 1; }));
    providers[0]->pendingStart(nullptr);
    ASSERT_TRUE(runEventLoopUntil([&] { return result->done; }));

    std::vector<std::string> seenAtStopCompletion;
    bool stopped = false;
    tunnel->stop(ProviderStopReason::userInitiated, [&] {
        stopped = true;
        seenAtStopCompletion = hosts[0]->events;
    });
    EXPECT_FALSE(stopped);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->pendingStop != nullptr; }));
    // The service may drop its tunnel at once (a removed profile): the stop still finishes first.
    tunnel.reset();
    drainEventLoop();
    EXPECT_EQ(hosts[0]->events, (std::vector<std::string>{"open"})) << "closed while the provider still stopped";
    EXPECT_EQ(providers[0]->stopReasons, (std::vector<ProviderStopReason>{ProviderStopReason::userInitiated}));

    providers[0]->pendingStop();
    ASSERT_TRUE(runEventLoopUntil([&] { return stopped; }));
    EXPECT_EQ(seenAtStopCompletion, (std::vector<std::string>{"open", "close"}));
}

TEST_F(LinuxTunnelHostingTest, ASecondRunCannotTakeTheMachineWhileTheFirstHoldsIt)
{
    auto hosting = makeHosting();
    auto first = hosting->launch(profileFor(tunnelBundle), {});
    auto firstResult = start(*first);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->starts == 1; }));

    // Still starting: the machine is held from the open on.
    auto second = hosting->launch(profileFor(tunnelBundle), {});
    auto secondResult = start(*second);
    ASSERT_TRUE(runEventLoopUntil([&] { return secondResult->done; }));
    EXPECT_TRUE(secondResult->error);
    EXPECT_TRUE(hosts[1]->events.empty()) << "the second run touched the machine";
    EXPECT_EQ(providers[1]->starts, 0);

    bool stopped = false;
    first->stop(ProviderStopReason::superceded, [&] { stopped = true; });
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->pendingStop != nullptr; }));
    providers[0]->pendingStop();
    ASSERT_TRUE(runEventLoopUntil([&] { return stopped; }));
    // A late start failure of the stopped run must not close what the next run opens.
    auto third = hosting->launch(profileFor(tunnelBundle), {});
    auto thirdResult = start(*third);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[2]->starts == 1; }));
    providers[0]->pendingStart(std::make_exception_ptr(std::runtime_error("late")));
    ASSERT_TRUE(runEventLoopUntil([&] { return firstResult->done; }));
    EXPECT_EQ(hosts[2]->events, (std::vector<std::string>{"open"}));
    EXPECT_EQ(hosts[0]->events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(LinuxTunnelHostingTest, ProviderEventsAndRepliesReachTheServiceOnTheMainLoop)
{
    auto hosting = makeHosting();
    std::vector<bool> reasserting;
    std::vector<std::string> cancels;
    std::vector<bool> onMainThread;
    HostedTunnel::Events events;
    events.reasserting = [&](bool value) {
        reasserting.push_back(value);
        onMainThread.push_back(QThread::currentThread() == qApp->thread());
    };
    events.cancelled = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            cancels.emplace_back(e.what());
        }
        onMainThread.push_back(QThread::currentThread() == qApp->thread());
    };
    auto tunnel = hosting->launch(profileFor(tunnelBundle), events);
    auto& provider = *providers[0];

    // From a worker thread, as the path monitor would.
    std::thread([&] {
        provider.setReasserting(true);
        provider.setReasserting(false);
        provider.cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("lease lost")));
    }).join();
    EXPECT_TRUE(reasserting.empty());
    EXPECT_TRUE(cancels.empty());
    ASSERT_TRUE(runEventLoopUntil([&] { return cancels.size() == 1; }));
    EXPECT_EQ(reasserting, (std::vector<bool>{true, false}));
    EXPECT_EQ(cancels, (std::vector<std::string>{"lease lost"}));
    EXPECT_EQ(onMainThread, (std::vector<bool>{true, true, true}));
    // The machine host keeps its own reasserting state.
    EXPECT_EQ(hosts[0]->recording->reassertingChanges(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(hosts[0]->recording->cancelErrors().empty());

    std::optional<std::optional<Bytes>> reply;
    tunnel->sendMessage(Bytes{0x01}, [&](std::optional<Bytes> answer) { reply = std::move(answer); });
    EXPECT_FALSE(reply);
    ASSERT_TRUE(runEventLoopUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, (Bytes{0x01, 0x21}));
}

} // namespace
