/*
 * Checks in which order LinuxTunnelHosting opens, keeps, hands over and closes the host of a
 * tunnel run, and that its answers arrive through the event loop. The fixture's factories record
 * every fake host and fake provider they make, so the n-th launch is found at index n - 1 of both
 * lists. A typical test launches and starts a run, pumps the loop until the fake provider has been
 * called, answers through the callback that provider stored, and pumps again until the result
 * arrives. One test puts the real provider in place of the fake, and another drives the hosting
 * through LocalVPNService.
 */
#include "extension/hosting/LinuxTunnelHosting.h"
#include "extension/provider/PacketTunnelProvider.h"
#include "platform/testing/FakePathMonitor.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/testing/RecordingKillSwitchSink.h"
#include "platform/testing/RecordingTunnelHost.h"
#include "platform/tunnelhost/LocalVPNService.h"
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
        // The recording host stores the configuration and protocolConfiguration() below reads it
        // back, so a test sees what the hosting passed to the host factory. The recording member
        // is declared further down but already exists here, because members are initialised before
        // the constructor body runs.
        recording->setProtocolConfiguration(std::move(protocol));
    }

    void open() override
    {
        // Noted before the possible throw, so an open that fails still shows up in the list. This
        // is why a failed start is expected as open, close and not as close alone.
        events.push_back("open");
        if (openError)
            std::rethrow_exception(openError);
    }
    void close() override
    {
        events.push_back("close");
        // Dropping an adopted interface runs its destructor, which writes to the list of the host
        // that first made it. So when the second host closes after a takeover, the entry appears
        // in the first host's keptEnd.
        adopted.reset();
    }
    // The interface as a run kept it: dropped, it tells the host that made it.
    struct Kept : KeptInterface {
        // Shared, not a reference, because the kept interface can outlive the host that made it.
        std::shared_ptr<std::vector<std::string>> madeBy;
        // Written on destruction, so it doesn't matter who held the interface last: a release, a
        // failed run or a later close. An empty list means the interface still exists or was never
        // kept.
        ~Kept() override { madeBy->emplace_back("kept interface taken back"); }
    };
    std::unique_ptr<KeptInterface> closeKeepingInterface() override
    {
        // A keeping stop is recorded as keep in place of close, so the event list alone tells
        // which way a run ended.
        events.push_back("keep");
        auto kept = std::make_unique<Kept>();
        kept->madeBy = keptEnd;
        return kept;
    }
    void adopt(std::unique_ptr<KeptInterface> kept) override
    {
        // A null interface gets a name of its own, so a hosting that called adopt with nothing to
        // hand over would fail the comparison: no expected list contains it.
        events.push_back(kept ? "adopt" : "adopt nothing");
        // Ownership is taken before the possible throw, as open notes its event first. If adopting
        // fails, the interface belongs to this host and goes away with its close.
        adopted = std::move(kept);
        if (openError)
            std::rethrow_exception(openError);
    }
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
    // Null lets open and adopt succeed; otherwise both throw it.
    std::exception_ptr openError;
    std::vector<std::string> events;
    // What became of the interface this host kept.
    std::shared_ptr<std::vector<std::string>> keptEnd = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<KeptInterface> adopted;
};

// A provider that answers when the test says so.
class FakeProvider : public platform::PacketTunnelProvider {
public:
    using platform::PacketTunnelProvider::PacketTunnelProvider;

    void startTunnel(std::optional<ProviderOptions>, ErrorCompletion completion) override
    {
        // The count tells a test that the hosting has reached the provider. The completion is only
        // stored, so a run stays in its starting state for as long as the test needs, for instance
        // while a second run tries to start.
        starts += 1;
        pendingStart = std::move(completion);
    }
    void stopTunnel(ProviderStopReason reason, std::function<void()> completion) override
    {
        stopReasons.push_back(reason);
        // While this is held the provider counts as still stopping. Tests wait for it to become
        // non-null before they call it, since an empty function can't be called.
        pendingStop = std::move(completion);
    }
    void handleAppMessage(Bytes message, MessageCompletion completion) override
    {
        // The reply is the message with one byte added, so a correct answer shows that the message
        // went in unchanged and the reply came out: 01 becomes 01 21. It is given inside the call,
        // so any delay a test sees comes from the hosting.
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
    // An enabled profile with an empty provider configuration. Passing nullopt leaves a protocol
    // without a provider bundle, which is a different case from a profile without any protocol.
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
        // The lambdas capture the fixture, so a hosting must not make hosts or providers after its
        // test has ended. The list keeps its own reference to each host, which lets a test read
        // the events after the tunnel was dropped.
        options.makeHost = [this](std::optional<TunnelProviderProtocol> protocol) {
            auto host = std::make_shared<FakeHost>(std::move(protocol));
            // The error is moved out and cleared, so it hits just the next host made. The host
            // after it opens normally without the test having to reset anything.
            if (nextOpenError)
                host->openError = std::exchange(nextOpenError, nullptr);
            hosts.push_back(host);
            return host;
        };
        if (realProvider) {
            options.makeProvider = [](std::shared_ptr<platform::TunnelProviderHost> host) {
                PacketTunnelProvider::Dependencies dependencies;
                // The real provider runs here with a fake path monitor, so it doesn't watch the
                // network of the test machine. It isn't added to the providers list, which stays
                // empty in this mode.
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
        // Kept apart from the error because a null error means success and can't also mean that no
        // answer has come yet.
        bool done = false;
        std::exception_ptr error;
    };

    std::shared_ptr<StartResult> start(HostedTunnel& tunnel)
    {
        // The completion holds its own reference to the result, so an answer that arrives late
        // writes to memory that still exists.
        auto result = std::make_shared<StartResult>();
        tunnel.start(std::nullopt, [result](std::exception_ptr error) {
            result->done = true;
            result->error = error;
        });
        // Checked at every start in this file: an answer given inside the call would reach the
        // caller before start had even returned.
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
    // The bundle is right and only the protocol is taken away, so this case can't be refused for
    // its provider. The one named "a prefix of ours" has our identifier plus .extra, which a
    // comparison of beginnings would let through.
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
            hosting->launch(profile, 0, {});
            ADD_FAILURE() << name << " was launched";
        } catch (const platform::VPNConnectionError& error) {
            EXPECT_EQ(error.kind, platform::VPNConnectionError::Case::configurationInvalid) << name;
        }
    }
    // The refusal has to come before the host factory is called, not merely before the host is
    // opened.
    EXPECT_TRUE(hosts.empty()) << "a refused profile got a host";

    auto tunnel = hosting->launch(profileFor(tunnelBundle), 1000, {});
    ASSERT_TRUE(tunnel);
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_TRUE(hosts[0]->protocolConfiguration());
    EXPECT_EQ(hosts[0]->protocolConfiguration()->providerBundleIdentifier, tunnelBundle);
    EXPECT_TRUE(hosts[0]->events.empty()) << "launching alone must not touch the machine";
    ASSERT_EQ(providers.size(), 1u);
    // The second argument of launch comes out as the provider's profileOwner. The value 1000
    // differs from the 0 used in the other launches, so a default of zero would not pass.
    EXPECT_EQ(providers[0]->profileOwner(), 1000u) << "the provider answers for its profile's owner";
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
    // The servers are set before the configuration is encoded, so the expected list can only come
    // from reading this text. Two entries also show that their order is kept.
    const auto signedConfiguration =
        fixtures::SignedTunnelConfigurationBuilder().set("/dnsPolicy/servers", servers).base64();
    // The second case carries the same valid configuration under another bundle, so its empty
    // answer can only come from the bundle. In the last case the percent signs lie outside the
    // base64 alphabet; the expected result is an empty list and no exception.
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
    auto tunnel = hosting->launch(profileFor(tunnelBundle), 0, {});
    auto result = start(*tunnel);
    ASSERT_TRUE(runEventLoopUntil([&] { return result->done; }));
    EXPECT_TRUE(result->error);
    ASSERT_EQ(hosts.size(), 1u);
    // The host is opened before the provider is asked to start, so a provider that refuses leaves
    // something to undo. The close must have happened by the time the caller hears of the error.
    EXPECT_EQ(hosts[0]->events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(LinuxTunnelHostingTest, AnInterfaceThatCannotBeMadeFailsTheStartAndFreesTheMachine)
{
    auto hosting = makeHosting();
    // Set before launch, because launch makes the host and the factory hands it the error at that
    // moment.
    nextOpenError = std::make_exception_ptr(std::runtime_error("no /dev/net/tun"));
    auto first = hosting->launch(profileFor(tunnelBundle), 0, {});
    auto failed = start(*first);
    ASSERT_TRUE(runEventLoopUntil([&] { return failed->done; }));
    ASSERT_TRUE(failed->error);
    // Rethrowing checks that the host's own error reached the caller and was not replaced by a
    // general one.
    EXPECT_THROW(std::rethrow_exception(failed->error), std::runtime_error);
    EXPECT_EQ(providers[0]->starts, 0);
    // A close after the failed open takes back whatever the open made before it failed.
    EXPECT_EQ(hosts[0]->events, (std::vector<std::string>{"open", "close"}));

    // The first tunnel object is still alive here, so it must be the failed start that frees the
    // machine, not the destruction of the tunnel.
    auto second = hosting->launch(profileFor(tunnelBundle), 0, {});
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
    auto tunnel = hosting->launch(profileFor(tunnelBundle), 0, {});
    auto result = start(*tunnel);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->starts == 1; }));
    providers[0]->pendingStart(nullptr);
    ASSERT_TRUE(runEventLoopUntil([&] { return result->done; }));

    std::vector<std::string> seenAtStopCompletion;
    bool stopped = false;
    tunnel->stop(ProviderStopReason::userInitiated, [&] {
        stopped = true;
        // A copy of the events at the moment of the completion. Reading them after the loop had
        // run on would not show whether the close came before or after the caller was told.
        seenAtStopCompletion = hosts[0]->events;
    });
    EXPECT_FALSE(stopped);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->pendingStop != nullptr; }));
    // The service may drop its tunnel at once (a removed profile): the stop still finishes first.
    tunnel.reset();
    // Runs whatever is already queued, so that a close sent too early would have happened before
    // the next check.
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
    auto first = hosting->launch(profileFor(tunnelBundle), 0, {});
    auto firstResult = start(*first);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->starts == 1; }));

    // Still starting: the machine is held from the open on.
    auto second = hosting->launch(profileFor(tunnelBundle), 0, {});
    auto secondResult = start(*second);
    ASSERT_TRUE(runEventLoopUntil([&] { return secondResult->done; }));
    EXPECT_TRUE(secondResult->error);
    // Refused before the open: even a short open and close by the second run could disturb the
    // interface the first one holds.
    EXPECT_TRUE(hosts[1]->events.empty()) << "the second run touched the machine";
    EXPECT_EQ(providers[1]->starts, 0);

    bool stopped = false;
    first->stop(ProviderStopReason::superceded, [&] { stopped = true; });
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->pendingStop != nullptr; }));
    // The stop is answered while the start of this run is still open, which sets up the late
    // failure below.
    providers[0]->pendingStop();
    ASSERT_TRUE(runEventLoopUntil([&] { return stopped; }));
    // A late start failure of the stopped run must not close what the next run opens.
    auto third = hosting->launch(profileFor(tunnelBundle), 0, {});
    auto thirdResult = start(*third);
    ASSERT_TRUE(runEventLoopUntil([&] { return providers[2]->starts == 1; }));
    // By now the third run holds the machine. If the first run's failure closed whatever is
    // current, hosts[2] would show a close; if it closed its own host again, hosts[0] would show
    // two.
    providers[0]->pendingStart(std::make_exception_ptr(std::runtime_error("late")));
    ASSERT_TRUE(runEventLoopUntil([&] { return firstResult->done; }));
    EXPECT_EQ(hosts[2]->events, (std::vector<std::string>{"open"}));
    EXPECT_EQ(hosts[0]->events, (std::vector<std::string>{"open", "close"}));
}

// A keeping stop (a region switch) leaves the interface to the next run, which takes it over instead of making one;
// a release takes it back, also one that comes while the old run still stops, and a next run that fails to start
// takes back what it took over.
TEST_F(LinuxTunnelHostingTest, AKeepingStopLeavesTheInterfaceToTheNextRunOrAReleaseTakesItBack)
{
    const auto started = [&](LinuxTunnelHosting& hosting, std::exception_ptr outcome = nullptr) {
        auto tunnel = hosting.launch(profileFor(tunnelBundle), 0, {});
        auto result = start(*tunnel);
        // The launch just before added the newest provider, so the last index is this run's. The
        // checks in this lambda are EXPECT because the ASSERT macros return without a value, and
        // this lambda returns the tunnel.
        const auto index = providers.size() - 1;
        EXPECT_TRUE(runEventLoopUntil([&] { return providers[index]->starts == 1; }));
        providers[index]->pendingStart(outcome);
        EXPECT_TRUE(runEventLoopUntil([&] { return result->done; }));
        EXPECT_EQ(result->error != nullptr, outcome != nullptr);
        return tunnel;
    };
    // Stops the run whose provider is the index-th, releasing after the provider was told when asked to.
    const auto stopKeeping = [&](LinuxTunnelHosting& hosting, HostedTunnel& tunnel, std::size_t index,
                                 bool releaseMeanwhile) {
        // An ASSERT in here leaves only the lambda, not the test, so the caller wraps the call in
        // ASSERT_NO_FATAL_FAILURE.
        bool stopped = false;
        tunnel.stopKeepingInterface(ProviderStopReason::userInitiated, [&] { stopped = true; });
        if (releaseMeanwhile)
            hosting.releaseKeptInterface();
        ASSERT_TRUE(runEventLoopUntil([&] { return providers[index]->pendingStop != nullptr; }));
        providers[index]->pendingStop();
        ASSERT_TRUE(runEventLoopUntil([&] { return stopped; }));
    };
    using Events = std::vector<std::string>;
    const Events taken{"kept interface taken back"};
    // In the third case the release comes before the provider has finished stopping, so the run
    // ends with a plain close: nothing is kept and the first host's list stays empty. In the
    // fourth, the second host adopts the interface, its start fails, and its close drops the
    // interface, which writes the entry into the first host's list.
    const struct {
        const char* what;
        bool releaseWhileStopping;
        bool releaseAfter;
        std::exception_ptr nextStart;
        Events first, second, firstKept;
    } cases[] = {
        {"the next run takes it over", false, false, nullptr, {"open", "keep"}, {"adopt"}, {}},
        {"released before the next run", false, true, nullptr, {"open", "keep"}, {"open"}, taken},
        {"released while the old run still stops", true, false, nullptr, {"open", "close"}, {"open"}, {}},
        {"the next run fails to start",
         false,
         false,
         std::make_exception_ptr(std::runtime_error("verification failed")),
         {"open", "keep"},
         {"adopt", "close"},
         taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from empty lists makes the indexes 0, 1 and 2 mean the first, second and third
        // run in every case.
        hosts.clear();
        providers.clear();
        auto hosting = makeHosting();
        auto first = started(*hosting);
        ASSERT_NO_FATAL_FAILURE(stopKeeping(*hosting, *first, 0, c.releaseWhileStopping));
        if (c.releaseAfter)
            hosting->releaseKeptInterface();
        auto second = started(*hosting, c.nextStart);
        EXPECT_EQ(hosts[0]->events, c.first);
        EXPECT_EQ(hosts[1]->events, c.second);
        // Must be read before the second run is stopped: in the first case that stop closes the
        // second host, drops the adopted interface and adds an entry to this list.
        EXPECT_EQ(*hosts[0]->keptEnd, c.firstKept);
        // Whatever happened, a plain stop of what runs leaves nothing kept: the third run makes its own.
        if (!c.nextStart) {
            bool stopped = false;
            second->stop(ProviderStopReason::userInitiated, [&] { stopped = true; });
            ASSERT_TRUE(runEventLoopUntil([&] { return providers[1]->pendingStop != nullptr; }));
            providers[1]->pendingStop();
            ASSERT_TRUE(runEventLoopUntil([&] { return stopped; }));
        }
        EXPECT_FALSE(hosts[1]->adopted);
        started(*hosting);
        EXPECT_EQ(hosts[2]->events, Events{"open"});
    }
}

// Through the VPN service: a region switch's next start takes over the interface the replacing stop kept, and
// whatever ends the switch without that start takes it back with the table (the person's stop, the profile
// removed or disabled), while a next start that fails leaves the machine blocked.
TEST_F(LinuxTunnelHostingTest, ARegionSwitchKeepsTheInterfaceUntilTheNextRunOrTheSwitchsEnd)
{
    using platform::VPNStatus;
    enum class End { nextStart, failedNextStart, personsStop, personsStopWhileStopping, removed, disabled };
    // The two last columns are separate because they can differ: after a next start that fails,
    // the interface is gone but the table still stands, so traffic stays blocked. An empty second
    // list means that no further run was started.
    const struct {
        const char* what;
        End end;
        std::vector<std::string> first, second;
        bool firstKeptTakenBack;
        bool tableStands;
    } cases[] = {
        {"the next start", End::nextStart, {"open", "keep"}, {"adopt"}, false, true},
        {"a next start that fails", End::failedNextStart, {"open", "keep"}, {"adopt", "close"}, true, true},
        {"the person's stop", End::personsStop, {"open", "keep"}, {}, true, false},
        {"the person's stop while the old run stops",
         End::personsStopWhileStopping,
         {"open", "close"},
         {},
         false,
         false},
        {"the profile removed", End::removed, {"open", "keep"}, {}, true, false},
        {"the profile disabled", End::disabled, {"open", "keep"}, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hosts.clear();
        providers.clear();
        auto store = std::make_shared<platform::MemoryVPNPreferencesStore>();
        auto sink = std::make_shared<platform::RecordingKillSwitchSink>();
        platform::LocalVPNService::Options options;
        options.killSwitch = sink;
        auto service = platform::LocalVPNService::create(store, "com.korvel.vpn", makeHosting(), options);
        auto profile = profileFor(tunnelBundle);
        // Saved without an identifier, so the service assigns one. It is then put back into the
        // profile, so the later save that disables it changes this profile and doesn't add
        // another.
        profile.identifier.clear();
        profile.protocolConfiguration->includeAllNetworks = true;
        const auto identifier = runUntilDone(service->saveProfile(profile));
        profile.identifier = identifier;
        const auto status = [&] { return service->statusOf(identifier); };

        service->startTunnel(identifier, std::nullopt);
        // The size is tested first because the service launches later, through the loop: until
        // then providers[0] doesn't exist.
        ASSERT_TRUE(runEventLoopUntil([&] { return providers.size() == 1 && providers[0]->starts == 1; }));
        providers[0]->pendingStart(nullptr);
        ASSERT_TRUE(runEventLoopUntil([&] { return status() == VPNStatus::connected; }));
        // The kind replacing marks this stop as the first half of a switch. The stops further down
        // leave it out, and those stand for the person ending the connection.
        service->stopTunnel(identifier, ProviderStopReason::userInitiated, platform::TunnelStopKind::replacing);
        ASSERT_TRUE(runEventLoopUntil([&] { return providers[0]->pendingStop != nullptr; }));
        if (c.end == End::personsStopWhileStopping)
            service->stopTunnel(identifier, ProviderStopReason::userInitiated);
        providers[0]->pendingStop();
        ASSERT_TRUE(runEventLoopUntil([&] { return status() == VPNStatus::disconnected; }));
        // Between the two runs the status is disconnected, yet the table must stand. The excluded
        // case has already had its ending stop, so the table may be gone.
        if (c.end != End::personsStopWhileStopping) {
            ASSERT_TRUE(sink->table.has_value()) << "the table went while the switch ran";
        }

        switch (c.end) {
        case End::nextStart:
        case End::failedNextStart:
            service->startTunnel(identifier, std::nullopt);
            ASSERT_TRUE(runEventLoopUntil([&] { return providers.size() == 2 && providers[1]->starts == 1; }));
            providers[1]->pendingStart(c.end == End::nextStart ? nullptr
                                                               : std::make_exception_ptr(std::runtime_error("no")));
            ASSERT_TRUE(runEventLoopUntil([&] {
                return status() == (c.end == End::nextStart ? VPNStatus::connected : VPNStatus::disconnected);
            }));
            break;
        case End::personsStop:
            // The profile is already disconnected here, so there is no run to stop. The call still
            // has work to do: it ends the switch, which gives up the kept interface and the table.
            service->stopTunnel(identifier, ProviderStopReason::userInitiated);
            break;
        case End::personsStopWhileStopping:
            break;
        case End::removed:
            runUntilDone(service->removeProfile(identifier));
            break;
        case End::disabled:
            profile.isEnabled = false;
            runUntilDone(service->saveProfile(profile));
            break;
        }
        // Three of the endings cause no change of status that could be waited for, so the queued
        // work is run to its end before the results are read.
        drainEventLoop();
        EXPECT_EQ(hosts[0]->events, c.first);
        EXPECT_EQ(hosts.size() > 1 ? hosts[1]->events : std::vector<std::string>{}, c.second);
        EXPECT_EQ(!hosts[0]->keptEnd->empty(), c.firstKeptTakenBack);
        EXPECT_EQ(sink->table.has_value(), c.tableStands);
    }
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
            // An exception_ptr can't be read directly; throwing it again is the way to get its
            // message.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            cancels.emplace_back(e.what());
        }
        onMainThread.push_back(QThread::currentThread() == qApp->thread());
    };
    auto tunnel = hosting->launch(profileFor(tunnelBundle), 0, events);
    auto& provider = *providers[0];

    // From a worker thread, as the path monitor would.
    std::thread([&] {
        // The thread is joined before the checks, so all three calls have returned while the main
        // loop has not run. The lists must still be empty then: the events are queued, not
        // delivered on the calling thread.
        provider.setReasserting(true);
        provider.setReasserting(false);
        provider.cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("lease lost")));
    }).join();
    EXPECT_TRUE(reasserting.empty());
    EXPECT_TRUE(cancels.empty());
    // The cancellation was sent last, so once it arrives the two earlier events must have arrived
    // too. The comparisons below then check their order, and the three thread entries cover two
    // reasserting events and one cancellation.
    ASSERT_TRUE(runEventLoopUntil([&] { return cancels.size() == 1; }));
    EXPECT_EQ(reasserting, (std::vector<bool>{true, false}));
    EXPECT_EQ(cancels, (std::vector<std::string>{"lease lost"}));
    EXPECT_EQ(onMainThread, (std::vector<bool>{true, true, true}));
    // The machine host keeps its own reasserting state.
    EXPECT_EQ(hosts[0]->recording->reassertingChanges(), (std::vector<bool>{true, false}));
    // The two kinds of event take different ways: reasserting goes to the host as well as to the
    // service, while the cancellation goes to the service alone, which decides about the stop.
    EXPECT_TRUE(hosts[0]->recording->cancelErrors().empty());

    // The outer optional tells whether an answer has come, the inner one whether it carried data.
    // With a single optional, an empty answer would look like none at all.
    std::optional<std::optional<Bytes>> reply;
    tunnel->sendMessage(Bytes{0x01}, [&](std::optional<Bytes> answer) { reply = std::move(answer); });
    EXPECT_FALSE(reply);
    ASSERT_TRUE(runEventLoopUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, (Bytes{0x01, 0x21}));
}

} // namespace
