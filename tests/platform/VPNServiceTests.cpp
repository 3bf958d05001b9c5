/*
 * Runs one set of tests against a VPN service twice, called directly in this process and reached
 * through a Unix control socket, then adds tests for the socket alone, for on-demand rules with a
 * kill switch, and for the client's reconnecting. The shared fixture wires a memory store, a
 * recording kill switch and fake providers into a LocalVPNService. In the socket variant a
 * VPNControlServer and a RemoteVPNService stand in front of it, so a call crosses the socket while
 * its effects are checked on the fixture's own objects. Work is queued to the event loop, so tests
 * run the loop until a condition holds, or drain it to show that nothing more happens. Tests play
 * a restart by replacing the server or the local service while store and hosting live on. Those
 * that connect or listen as another user need root and are skipped without it.
 */
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/concurrency/OneShot.h"
#include "platform/log/Logger.h"
#include "platform/log/Milestones.h"
#include "platform/testing/FakeNetworkObserver.h"
#include "platform/testing/MemoryVPNPreferencesStore.h"
#include "platform/testing/RecordingKillSwitchSink.h"
#include "platform/tunnelhost/InProcessTunnelHosting.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "platform/tunnelhost/VPNControlServer.h"
#include "platform/vpn/RemoteVPNService.h"
#include "tests/testsupport/ManualClocksSupport.h"
#include "tests/testsupport/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

using namespace korvel;
using namespace korvel::platform;

namespace vpn_service_tests {
namespace {

// The application the services are created for. The raw greetings in the socket tests spell the
// same name out inside their JSON, so both have to change together; otherwise the host would close
// those peers as an application it does not serve.
const std::string app = "com.korvel.vpn.macos";
// The one provider identifier the hosting is set up with. A profile that names another can be
// saved, but its start is refused as configurationInvalid.
const std::string bundle = "com.korvel.vpn.macos.tunnel";

// A provider that records what reaches it and answers when the test says so.
class FakeProvider : public PacketTunnelProvider {
public:
    using PacketTunnelProvider::PacketTunnelProvider;

    // One of three outcomes, decided by what configureProvider set before the launch: startError
    // fails the start, answerStart completes it at once, and otherwise the completion is parked
    // for the test to call. The error is looked at first, so a test that sets startError need not
    // clear answerStart.
    void startTunnel(std::optional<ProviderOptions> options, ErrorCompletion completion) override
    {
        // Recorded before a completion can run, so the options are here by the time a start counts
        // as answered. An absent value stays distinct from an empty set of options; on-demand
        // starts are expected to bring the absent one.
        startOptions.push_back(std::move(options));
        // Handed over while the start is still open. The table tests rely on this order: they read
        // the kill switch right after the status turns connected and expect the resolvers of these
        // settings in it.
        if (settingsOnStart)
            setTunnelNetworkSettings(*settingsOnStart, [](std::exception_ptr) {});
        if (startError) {
            completion(startError);
        } else if (answerStart) {
            completion(nullptr);
        } else {
            // The run stays in its start until the test calls this, which opens the window for a
            // second start or a stop in between.
            pendingStart = std::move(completion);
        }
    }
    // Completes at once, so a stop lasts no longer than the service itself needs. The recorded
    // reasons also count the stops: a test that expects a list of one shows that the provider was
    // not stopped twice.
    void stopTunnel(ProviderStopReason reason, std::function<void()> completion) override
    {
        stopReasons.push_back(reason);
        completion();
    }
    // Parks the message together with its reply. No answer goes out until a test calls the
    // completion, which lets tests answer out of order, twice, from another thread or not at all.
    void handleAppMessage(Bytes message, MessageCompletion completion) override
    {
        // Tests take the same mutex while they poll messages, since the vector may reallocate
        // under a reader when another message is appended.
        std::lock_guard lock(mutex);
        messages.emplace_back(std::move(message), std::move(completion));
    }

    // A new provider answers its start by default, so a test has to act only if it wants the start
    // to hang.
    bool answerStart = true;
    std::exception_ptr startError;
    // Applied before the start completes.
    std::optional<PacketTunnelNetworkSettings> settingsOnStart;
    // Empty until a start has been parked. Tests wait for it to become callable first, as calling
    // an empty std::function throws.
    ErrorCompletion pendingStart;
    // One entry for each startTunnel call on this object. An empty list tells a provider launched
    // for a message alone from one that ran a tunnel.
    std::vector<std::optional<ProviderOptions>> startOptions;
    std::vector<ProviderStopReason> stopReasons;
    // Taken around messages; the other records are read and written without it.
    std::mutex mutex;
    std::vector<std::pair<Bytes, MessageCompletion>> messages;
};

// Status notifications one connection object received.
struct StatusRecorder {
    // The context member is the receiver of the connection, so Qt cuts it when the recorder goes
    // and the lambda's captured this is not used afterwards. The session is captured as a raw
    // pointer: a shared one would keep the session alive through its own signal and defeat the
    // test that drops a connection object.
    explicit StatusRecorder(const std::shared_ptr<TunnelProviderSession>& session)
    {
        // Reads the status when the signal is delivered, not when the change was made. Two changes
        // delivered late could therefore both be recorded with the later value, which is why tests
        // drain between changes they want to see apart.
        QObject::connect(session.get(), &TunnelProviderSession::statusDidChange, &context,
                         [this, raw = session.get()] { seen.push_back(raw->status()); });
    }
    QObject context;
    std::vector<VPNStatus> seen;
};

// The same contract, with the tunnels run in this process and behind the tunnel host's control socket.
enum class Hosting { inProcess, controlSocket };

// Tests speak to service, the outermost piece, and look behind it through store, killSwitch, local
// and providers. Those four live in this process in both variants, so the same checks hold whether
// or not a socket lies in between.
class VPNServiceTest : public ::testing::TestWithParam<Hosting> {
protected:
    // Members with initializers exist before this body runs, so store, killSwitch and directory
    // can be handed out here. The order of the rest matters: the hosting before the engine, the
    // engine before the server, and a listening server before the client.
    VPNServiceTest()
    {
        InProcessTunnelHosting::Options options;
        options.providerBundleIdentifier = bundle;
        // Called for a launch, so providers lists the runs in order and its size counts them. Runs
        // launched for a message alone are counted as well. configureProvider is looked up through
        // this at that moment: a test that changes it affects the next run and not one that exists
        // already.
        options.makeProvider = [this](std::shared_ptr<TunnelProviderHost> host) {
            auto made = std::make_shared<FakeProvider>(std::move(host));
            // Has to come before the provider is handed to the hosting, so that startError,
            // answerStart and the settings are in place when startTunnel is called.
            configureProvider(*made);
            providers.push_back(made);
            return made;
        };
        // Returns the member's value at the time of the question, so a test can change the
        // expected servers between two starts without building a new hosting.
        options.expectedDNSServers = [this](const VPNProfile&) { return expectedDNSServers; };
        hosting = std::make_shared<InProcessTunnelHosting>(options);
        LocalVPNService::Options serviceOptions;
        serviceOptions.killSwitch = killSwitch;
        serviceOptions.tunnelInterface = "kvtun0";
        local = LocalVPNService::create(store, app, hosting, serviceOptions);
        // The in-process variant ends here: service is the engine itself and server stays null.
        if (GetParam() == Hosting::inProcess) {
            service = local;
            return;
        }
        const auto socketPath = (directory.path() / "control.sock").string();
        VPNControlServer::Options serverOptions;
        serverOptions.socketPath = socketPath;
        // Shorter than the time tests wait, so a peer that begins a frame and then falls silent is
        // closed while the test still looks.
        serverOptions.frameTimeoutMs = 1000;
        // Another application gets a null service, which is how the socket tests reach the case of
        // an application not served here.
        serverOptions.serviceFor = [this](const std::string& application) {
            return application == app ? local : nullptr;
        };
        server = std::make_unique<VPNControlServer>(serverOptions);
        // Listening comes before the client is created, so its first connect finds a socket and
        // the fixture does not depend on a retry.
        server->listen();
        RemoteVPNService::Options clientOptions;
        clientOptions.socketPath = socketPath;
        // A lost host is first looked for again after 50 ms, which keeps tests that replace the
        // server short.
        clientOptions.reconnectDelayMs = 50;
        auto remote = RemoteVPNService::create(app, clientOptions);
        service = remote;
        // The greeting has to be through before the test body runs; without a host, calls end in
        // serviceUnavailable. This is an EXPECT because gtest's fatal assertions cannot be used in
        // a constructor.
        EXPECT_TRUE(runEventLoopUntil([&] { return remote->isConnected(); }));
    }

    // Comes back when the save has completed, so the profile is stored and enabled. Calling it
    // again makes a further profile rather than changing the first: after savedManager("a") and
    // savedManager("b") a load gives two.
    std::shared_ptr<VPNManager> savedManager(const std::string& tunnelConfig = "config-1")
    {
        auto manager = service->makeManager();
        manager->protocolConfiguration = TunnelProviderProtocol(bundle, JsonValue{{"tunnelConfig", tunnelConfig}});
        manager->isEnabled = true;
        runUntilDone(service->saveToPreferences(manager));
        return manager;
    }

    // Uses a start without options. If the tunnel does not come up, waitFor reports it and the
    // manager is still returned, so the caller's own checks run on.
    std::shared_ptr<VPNManager> connected()
    {
        auto manager = savedManager();
        manager->connection()->startVPNTunnel();
        waitFor(manager, VPNStatus::connected);
        return manager;
    }

    // Stops at the first match and so does not tell how often the status changed on the way;
    // StatusRecorder is there for that. The fatal assertion leaves this function alone: after a
    // timeout the calling test goes on. It also returns at once if the status already matches, so
    // a wait for disconnected right before a launch proves nothing.
    static void waitFor(const std::shared_ptr<VPNManager>& manager, VPNStatus status)
    {
        ASSERT_TRUE(runEventLoopUntil([&] { return manager->connection()->status() == status; }))
            << "status stayed " << static_cast<int>(manager->connection()->status());
    }

    // Lets every queued hop run, over the control socket too.
    static void drain()
    {
        // Two queues are emptied in turn, Qt's events and the main thread executor's, since work
        // from one can post to the other. Fifty rounds are a bound and not a condition: drain
        // suits showing that nothing further happens, while a test that needs a result waits with
        // runEventLoopUntil.
        for (int i = 0; i < 50; ++i) {
            QCoreApplication::processEvents();
            MainThreadExecutor::shared().runPending();
        }
    }

    // The provider of the latest launch, so it means another object after the next one. At least
    // one launch must have happened: back() on an empty vector is undefined.
    FakeProvider& provider() const { return *providers.back(); }

    // Has to stay callable, since the hosting's lambda calls it without a check. Tests that are
    // done with a setting put an empty lambda back, not a null function.
    std::function<void(FakeProvider&)> configureProvider = [](FakeProvider&) {};
    // What the hosting tells of a start's DNS servers before it.
    std::vector<std::string> expectedDNSServers;
    // Outlives the services built over it. That is how a restart is played: a new LocalVPNService
    // reads what the one before it stored.
    std::shared_ptr<MemoryVPNPreferencesStore> store = std::make_shared<MemoryVPNPreferencesStore>();
    // The host's kill switch; only profiles that include all networks want a table.
    std::shared_ptr<RecordingKillSwitchSink> killSwitch = std::make_shared<RecordingKillSwitchSink>();
    std::shared_ptr<InProcessTunnelHosting> hosting;
    // The engine behind the socket, or service itself without one. Socket tests ask it for the
    // host's view of a tunnel when the client's copy may be out of date.
    std::shared_ptr<LocalVPNService> local;
    // Declared before server and service and therefore destroyed after them, so the socket's
    // folder still exists while the server goes.
    korvel::testing::TemporaryDirectory directory;
    // Null in the in-process variant. Resetting it plays a host that goes away, with the
    // difference that local and its tunnels run on.
    std::unique_ptr<VPNControlServer> server;
    // Either local or the RemoteVPNService. The tests that cast it to RemoteVPNService belong to a
    // suite that is instantiated with controlSocket alone, which is what makes the cast hold.
    std::shared_ptr<VPNService> service;
    // Keeps a reference to each provider made, so the records of a stopped run can still be read.
    // A check of use_count has to count this one in.
    std::vector<std::shared_ptr<FakeProvider>> providers;
};

TEST_P(VPNServiceTest, EveryLoadGivesNewObjectsInTheSameOrder)
{
    savedManager("a");
    savedManager("b");
    auto first = runUntilDone(service->loadAllFromPreferences());
    auto second = runUntilDone(service->loadAllFromPreferences());
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Identity must differ and content must not: the managers and their connections are new
        // objects, while the profile fields below compare equal.
        EXPECT_NE(first[i], second[i]);
        EXPECT_NE(first[i]->connection(), second[i]->connection());
        // The casts limit the comparison to the profile part of the manager and leave the
        // connection object out.
        EXPECT_EQ(static_cast<const VPNProfile&>(*first[i]), static_cast<const VPNProfile&>(*second[i]));
    }
    EXPECT_EQ(*first[0]->protocolConfiguration->providerText("tunnelConfig"), "a");
    EXPECT_EQ(*first[1]->protocolConfiguration->providerText("tunnelConfig"), "b");
}

TEST_P(VPNServiceTest, SaveStoresACopyAndReloadOverwritesTheObject)
{
    auto manager = savedManager("saved");
    // Set before the call to save, so it belongs to the save: the stored profile has to show this
    // one rule.
    manager->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
    // Not awaited yet. The edits that follow fall between the request and its completion, and must
    // stay out of what is written whichever step has already run.
    auto saving = service->saveToPreferences(manager);
    // Changes made after the call are not part of the save, nor of the stored copy afterwards.
    (*manager->protocolConfiguration->providerConfiguration)["tunnelConfig"] = "edited";
    manager->isOnDemandEnabled = true;
    runUntilDone(saving);
    // Made after the completion, to show that the store does not share the list with the manager:
    // the manager now has two rules and the stored copy still one.
    manager->onDemandRules->push_back(OnDemandRule::disconnect());

    const auto stored = store->stored(app);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(*stored[0].protocolConfiguration->providerText("tunnelConfig"), "saved");
    EXPECT_FALSE(stored[0].isOnDemandEnabled);
    EXPECT_EQ(stored[0].onDemandRules->size(), 1u);

    // The reload discards the manager's later edits: tunnelConfig goes from "edited" back to
    // "saved", on-demand from true to false, and the rules from two to one.
    runUntilDone(service->loadFromPreferences(manager));
    EXPECT_EQ(static_cast<const VPNProfile&>(*manager), stored[0]);
}

TEST_P(VPNServiceTest, ReloadOfAnUnsavedOrRemovedProfileFails)
{
    auto unsaved = service->makeManager();
    // A manager that was never saved has nothing to read back. It fails with the same error type
    // as one whose profile has been removed, so callers handle both in one place.
    EXPECT_THROW(runUntilDone(service->loadFromPreferences(unsaved)), VPNPreferencesError);
    auto manager = savedManager();
    runUntilDone(service->removeFromPreferences(manager));
    EXPECT_TRUE(store->stored(app).empty());
    EXPECT_THROW(runUntilDone(service->loadFromPreferences(manager)), VPNPreferencesError);
}

TEST_P(VPNServiceTest, InjectedStoreFaultsReachTheCaller)
{
    struct Case {
        const char* name;
        std::function<void(MemoryVPNPreferencesStore::Faults&)> fault;
        // Switches on-demand off on a manager whose profile had it on, saves and reloads.
        std::function<void(const VPNManager&)> check;
        // The two flags end a case at its expected throw, so check may be null there. A case that
        // sets neither flag has to bring a check, as calling an empty one would throw.
        bool saveFails = false;
        bool reloadFails = false;
    };
    const auto failure = std::make_exception_ptr(VPNPreferencesError(VPNPreferencesError::Case::writeFailed, "x"));
    const Case cases[] = {
        {"failing save", [&](auto& f) { f.save = failure; }, nullptr, true, false},
        {"failing load", [&](auto& f) { f.load = failure; }, nullptr, false, true},
        {"keeps on-demand on", [](auto& f) { f.keepOnDemandEnabled = true; },
         [](const VPNManager& m) { EXPECT_TRUE(m.isOnDemandEnabled); }, false, false},
        {"keeps a rule", [](auto& f) { f.keepOneRule = true; },
         [](const VPNManager& m) {
             ASSERT_TRUE(m.onDemandRules);
             EXPECT_EQ(*m.onDemandRules, std::vector<OnDemandRule>{OnDemandRule::connect()});
         },
         false, false},
        {"rules absent instead of empty", [](auto& f) { f.emptyRulesAsAbsent = true; },
         [](const VPNManager& m) { EXPECT_FALSE(m.onDemandRules.has_value()); }, false, false},
        {"tunnelConfig changed", [](auto& f) { f.replaceTunnelConfig = "other attempt"; },
         [](const VPNManager& m) {
             EXPECT_EQ(*m.protocolConfiguration->providerText("tunnelConfig"), "other attempt");
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the round before injected, so that the setup of this round works:
        // savedManager and the save of one connect rule. The new fault is set only after that and
        // meets the second save and the reload. Profiles of earlier rounds stay in the store, but
        // each check looks at its own manager.
        store->setFaults({});
        auto manager = savedManager();
        manager->isOnDemandEnabled = true;
        manager->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(manager));

        MemoryVPNPreferencesStore::Faults faults;
        c.fault(faults);
        store->setFaults(faults);
        manager->isOnDemandEnabled = false;
        // An empty list and not an absent one. The fault that turns empty rules into absent ones
        // can be seen only through this difference.
        manager->onDemandRules = std::vector<OnDemandRule>{};
        if (c.saveFails) {
            EXPECT_THROW(runUntilDone(service->saveToPreferences(manager)), VPNPreferencesError);
            continue;
        }
        runUntilDone(service->saveToPreferences(manager));
        if (c.reloadFails) {
            // The load fault has to reach the caller by both ways of loading, the reload of one
            // manager and the load of the whole list.
            EXPECT_THROW(runUntilDone(service->loadFromPreferences(manager)), VPNPreferencesError);
            EXPECT_THROW(runUntilDone(service->loadAllFromPreferences()), VPNPreferencesError);
            continue;
        }
        runUntilDone(service->loadFromPreferences(manager));
        c.check(*manager);
    }
}

TEST_P(VPNServiceTest, FailingRemoveKeepsTheProfile)
{
    auto manager = savedManager();
    MemoryVPNPreferencesStore::Faults faults;
    faults.remove = std::make_exception_ptr(VPNPreferencesError(VPNPreferencesError::Case::writeFailed, "x"));
    store->setFaults(faults);
    EXPECT_THROW(runUntilDone(service->removeFromPreferences(manager)), VPNPreferencesError);
    // A failed removal leaves both sides as they were: the profile is still stored, and the
    // connection reads disconnected and not invalid, as it would after a removal that worked.
    EXPECT_EQ(store->stored(app).size(), 1u);
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);
}

TEST_P(VPNServiceTest, StartOptionsReachTheProviderByteExact)
{
    // Holds the 256 byte values once each, so a transport that treats a zero, a quote or the upper
    // half specially would change the comparison.
    Bytes every(256);
    for (std::size_t i = 0; i < every.size(); ++i)
        every[i] = static_cast<std::uint8_t>(i);
    // One value of each kind. The empty bytes must not turn into an absent entry, the text has to
    // keep its embedded zero (hence the explicit length of 3), and the integer -1, the fraction
    // 0.5 and the flag must come back with their types.
    const ProviderOptions options = {
        {"korvelDirectConnectionMaterial", every},
        {"empty", Bytes{}},
        {"text", std::string("a\0b", 3)},
        {"number", std::int64_t{-1}},
        {"ratio", 0.5},
        {"flag", true},
    };
    auto manager = savedManager();
    manager->connection()->startVPNTunnel(options);
    waitFor(manager, VPNStatus::connected);
    ASSERT_EQ(provider().startOptions.size(), 1u);
    EXPECT_EQ(provider().startOptions[0], options);
}

TEST_P(VPNServiceTest, RefusedStartsThrowAndChangeNothing)
{
    struct Case {
        const char* name;
        // Returns a manager in the state that is to be refused. The start itself happens once for
        // all cases in the loop below.
        std::function<std::shared_ptr<VPNManager>()> make;
        VPNConnectionError::Case expected;
    };
    const Case cases[] = {
        {"never saved", [&] { return service->makeManager(); }, VPNConnectionError::Case::configurationInvalid},
        {"saved disabled",
         [&] {
             auto m = savedManager();
             m->isEnabled = false;
             runUntilDone(service->saveToPreferences(m));
             return m;
         },
         VPNConnectionError::Case::configurationDisabled},
        {"enabled only in memory",
         [&] {
             auto m = savedManager();
             m->isEnabled = false;
             runUntilDone(service->saveToPreferences(m));
             // Switched on in memory after the disabled profile was saved. The refusal shows that
             // a start goes by the stored profile and not by the field of the object at hand.
             m->isEnabled = true;
             return m;
         },
         VPNConnectionError::Case::configurationDisabled},
        {"provider not served here",
         [&] {
             auto m = savedManager();
             // The save accepts an identifier this host does not serve; the refusal comes with the
             // start.
             m->protocolConfiguration->providerBundleIdentifier = "com.example.tunnel";
             runUntilDone(service->saveToPreferences(m));
             return m;
         },
         VPNConnectionError::Case::configurationInvalid},
        {"removed",
         [&] {
             auto m = savedManager();
             runUntilDone(service->removeFromPreferences(m));
             return m;
         },
         VPNConnectionError::Case::configurationInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = c.make();
        // Taken for each case because the starting point is not the same: a removed profile reads
        // invalid, a saved one disconnected. The start must leave whichever it was.
        const auto before = manager->connection()->status();
        try {
            manager->connection()->startVPNTunnel();
            ADD_FAILURE() << "the start was accepted";
        } catch (const VPNConnectionError& error) {
            EXPECT_EQ(error.kind, c.expected);
        }
        // Gives a start that had been queued in spite of the throw the time to show itself before
        // the status is compared.
        drain();
        EXPECT_EQ(manager->connection()->status(), before);
    }
    // Holds over the whole table of cases: the refusal comes before the hosting is asked to make a
    // provider.
    EXPECT_TRUE(providers.empty());
}

TEST_P(VPNServiceTest, StopReturnsAtOnceAndTheProviderStopsLater)
{
    auto manager = connected();
    manager->connection()->stopVPNTunnel();
    // The event loop has not run since the call, so the status changed inside it. The provider
    // hears of the stop only from the loop, which is why its list is still empty on the next line.
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnecting);
    EXPECT_TRUE(provider().stopReasons.empty());
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_EQ(provider().stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::userInitiated});
    EXPECT_FALSE(manager->connection()->connectedDate());
}

// A stop that replaces the tunnel (another run follows) leaves the machine blocked as a drop does; only a
// plain stop by the user lifts the kill switch, also once the tunnel is already down.
TEST_P(VPNServiceTest, AReplacingStopKeepsTheKillSwitchUntilAPlainStop)
{
    auto manager = service->makeManager();
    manager->protocolConfiguration = TunnelProviderProtocol(bundle, JsonValue{{"tunnelConfig", "config-1"}});
    // Without this flag the profile wants no table, and there would be nothing for a stop to keep
    // or lift.
    manager->protocolConfiguration->includeAllNetworks = true;
    manager->isEnabled = true;
    runUntilDone(service->saveToPreferences(manager));
    // Searches the whole record of calls. A table that was removed and put back between two checks
    // looks unchanged in the table field, but leaves its removal here.
    const auto lifted = [&] {
        return std::any_of(killSwitch->calls.begin(), killSwitch->calls.end(),
                           [](const auto& call) { return call.kind == RecordingKillSwitchSink::Call::Kind::remove; });
    };

    // Two runs, so the replacing stop is followed by another start and the table has to stand
    // across the gap between them.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        manager->connection()->startVPNTunnel();
        waitFor(manager, VPNStatus::connected);
        manager->connection()->stopVPNTunnel(TunnelStopKind::replacing);
        waitFor(manager, VPNStatus::disconnected);
        drain();
        EXPECT_EQ(provider().stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::userInitiated});
        EXPECT_TRUE(killSwitch->table.has_value());
        EXPECT_FALSE(lifted()) << "the kill switch was lifted between the runs";
    }

    // The tunnel is already down here, so the table is what is left for the plain stop to act on.
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(runEventLoopUntil([&] { return !killSwitch->table.has_value(); }));
    EXPECT_TRUE(lifted());
}

TEST_P(VPNServiceTest, AFailedStartAndAProviderCancelEndDisconnected)
{
    configureProvider = [](FakeProvider& p) { p.startError = std::make_exception_ptr(std::runtime_error("no")); };
    auto manager = savedManager();
    manager->connection()->startVPNTunnel();
    // A start shows connecting before the provider has had its turn, so the application sees the
    // attempt even if it fails right away.
    EXPECT_EQ(manager->connection()->status(), VPNStatus::connecting);
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_FALSE(manager->connection()->connectedDate());

    configureProvider = [](FakeProvider&) {};
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    // The provider ends the tunnel itself and is still stopped by the service, with providerFailed
    // as the reason, so its cleanup in stopTunnel runs in this case too.
    provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_EQ(provider().stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::providerFailed});
}

// Why a start failed goes to the application with the status: the host's own refusal keeps its case and detail,
// any other failure is the provider's description; the next start clears it.
TEST_P(VPNServiceTest, AFailedStartTellsTheApplicationWhyUntilTheNextStart)
{
    using E = VPNConnectionError;
    struct Case {
        const char* name;
        std::exception_ptr error;
        E::Case kind;
        std::string detail;
    };
    const std::string changed = "/usr/lib/korvelvpn/core: expected sha256 aa, found bb";
    const Case cases[] = {
        {"the core is not the pinned file", std::make_exception_ptr(E(E::Case::coreChanged, changed)),
         E::Case::coreChanged, changed},
        {"any other failure", std::make_exception_ptr(std::runtime_error("no route to the exit")),
         E::Case::providerFailed, "no route to the exit"},
    };
    auto manager = savedManager();
    // The manager is shared by both cases on purpose of the next check: the second start is made
    // while the first failure is still held.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error is copied into the lambda, which stays in the fixture's configureProvider
        // after this round of the loop.
        configureProvider = [error = c.error](FakeProvider& p) { p.startError = error; };
        manager->connection()->startVPNTunnel();
        // Checked before the event loop runs, so the old failure must be cleared by the start call
        // itself and not by a later message.
        EXPECT_FALSE(manager->connection()->startFailure()) << "a start shows the failure of the one before";
        waitFor(manager, VPNStatus::disconnected);
        const auto failure = manager->connection()->startFailure();
        ASSERT_TRUE(failure);
        // The failure is an exception_ptr, and rethrowing it is the way to its type. Over the
        // socket the provider's own exception type is not available, so both variants have to give
        // a VPNConnectionError; anything else lands in the catch-all and fails.
        try {
            std::rethrow_exception(failure);
        } catch (const E& error) {
            EXPECT_EQ(error.kind, c.kind);
            EXPECT_EQ(error.detail, c.detail);
        } catch (...) {
            ADD_FAILURE() << "not a connection error";
        }
    }
    configureProvider = [](FakeProvider&) {};
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    EXPECT_FALSE(manager->connection()->startFailure());
    manager->connection()->stopVPNTunnel();
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_FALSE(manager->connection()->startFailure()) << "a plain stop is no failed start";
}

TEST_P(VPNServiceTest, RemovingARunningProfileStopsItsTunnel)
{
    auto manager = connected();
    runUntilDone(service->removeFromPreferences(manager));
    // Invalid as soon as the removal has completed, while the provider's stop may still be queued.
    // The drain that follows lets it arrive before its reason is read.
    EXPECT_EQ(manager->connection()->status(), VPNStatus::invalid);
    drain();
    EXPECT_EQ(provider().stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::configurationRemoved});
}

TEST_P(VPNServiceTest, MessagesGetAtMostOneReplyAndAbsentIsNotEmpty)
{
    auto manager = connected();
    // A list for each message instead of a single slot: a second answer would add an element,
    // where a slot would be overwritten unnoticed.
    std::map<int, std::vector<std::optional<Bytes>>> replies;
    for (int i = 0; i < 3; ++i)
        manager->connection()->sendProviderMessage(
            Bytes{static_cast<std::uint8_t>(i)},
            [&replies, i](std::optional<Bytes> reply) { replies[i].push_back(std::move(reply)); });
    // The messages must have reached the provider before they can be answered; sending alone only
    // queues them.
    ASSERT_TRUE(runEventLoopUntil([&] {
        std::lock_guard lock(provider().mutex);
        return provider().messages.size() == 3;
    }));
    // Used without the mutex from here on. Three messages were sent and three have arrived, so the
    // vector no longer grows and the references stay valid.
    auto& messages = provider().messages;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(messages[i].first, Bytes{static_cast<std::uint8_t>(i)});

    // Out of order, one from another thread, every one answered twice.
    std::thread([&] {
        // The first answer counts: 0x07 is expected below and 0x08 has to vanish. The join makes
        // the thread finish before the main thread answers the others.
        messages[2].second(Bytes{0x07});
        messages[2].second(Bytes{0x08});
    }).join();
    // Empty first and absent second here, absent first and 0x09 second for message 0. The first
    // answer must win in both directions, and the empty one must arrive as empty bytes and not as
    // no answer.
    messages[1].second(Bytes{});
    messages[1].second(std::nullopt);
    messages[0].second(std::nullopt);
    messages[0].second(Bytes{0x09});
    // A key appears in replies with a message's first answer, so a size of 3 says that each
    // message was answered. Second answers would only lengthen the lists, and the drain gives them
    // time to do so.
    ASSERT_TRUE(runEventLoopUntil([&] { return replies.size() == 3; }));
    drain();
    EXPECT_EQ(replies[0], (std::vector<std::optional<Bytes>>{std::nullopt}));
    EXPECT_EQ(replies[1], (std::vector<std::optional<Bytes>>{Bytes{}}));
    EXPECT_EQ(replies[2], (std::vector<std::optional<Bytes>>{Bytes{0x07}}));
}

TEST_P(VPNServiceTest, AMessageToATunnelThatIsDownGoesToAProviderLaunchedForItAlone)
{
    auto manager = savedManager();
    // Sends one message and answers it from whichever provider got it; returns that provider.
    auto exchange = [&](std::uint8_t value) -> std::shared_ptr<FakeProvider> {
        // Two layers: the outer optional tells whether an answer has come, the inner one whether
        // that answer held bytes. With one layer an absent answer could not be told from none yet.
        std::optional<std::optional<Bytes>> reply;
        manager->connection()->sendProviderMessage(Bytes{value},
                                                   [&](std::optional<Bytes> answer) { reply = std::move(answer); });
        std::shared_ptr<FakeProvider> receiver;
        EXPECT_TRUE(runEventLoopUntil([&] {
            // Looks through the whole list because the receiver is what the test wants to learn:
            // the running tunnel's provider or one launched for this message.
            for (const auto& candidate : providers) {
                std::lock_guard lock(candidate->mutex);
                for (auto& [bytes, completion] : candidate->messages)
                    if (bytes == Bytes{value} && completion) {
                        receiver = candidate;
                        // Answers with value + 1, so message 1 gets 2 and message 3 gets 4.
                        // Comparing the reply with that number ties it to this exchange.
                        completion(Bytes{static_cast<std::uint8_t>(value + 1)});
                        // Cleared after use, so the next poll does not answer again and whatever
                        // the completion captured is released before the provider's use count is
                        // read.
                        completion = nullptr;
                    }
            }
            return receiver != nullptr;
        }));
        EXPECT_TRUE(runEventLoopUntil([&] { return reply.has_value(); }));
        EXPECT_EQ(reply, std::optional<std::optional<Bytes>>(Bytes{static_cast<std::uint8_t>(value + 1)}));
        drain();
        return receiver;
    };

    auto whileNeverStarted = exchange(1);
    ASSERT_TRUE(whileNeverStarted);
    EXPECT_TRUE(whileNeverStarted->startOptions.empty()) << "a message starts no tunnel";
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);
    // Two owners are the fixture's providers list and this variable. A third would mean that the
    // service still holds a provider it launched for one message.
    EXPECT_EQ(whileNeverStarted.use_count(), 2) << "the service let the provider go once it answered";

    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    auto running = providers.back();
    EXPECT_EQ(exchange(2), running) << "a running tunnel answers through its own provider";

    manager->connection()->stopVPNTunnel();
    waitFor(manager, VPNStatus::disconnected);
    auto afterStop = exchange(3);
    EXPECT_NE(afterStop, running);
    EXPECT_TRUE(afterStop->startOptions.empty());
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);

    runUntilDone(service->removeFromPreferences(manager));
    drain();
    // With the profile gone there is nothing to launch a provider for, so the call throws at once
    // and the reply function is not needed.
    EXPECT_THROW(manager->connection()->sendProviderMessage(Bytes{4}, [](std::optional<Bytes>) {}), VPNConnectionError);
}

TEST_P(VPNServiceTest, EveryLiveConnectionOfTheProfileIsNotifiedOfEveryStatus)
{
    auto manager = savedManager();
    auto loaded = runUntilDone(service->loadAllFromPreferences());
    auto other = savedManager("other profile");
    // Works off what the saves and the load have queued, so the recorders below do not pick up a
    // notification from before the start.
    drain();
    StatusRecorder saved(manager->connection());
    StatusRecorder fromLoad(loaded.at(0)->connection());
    StatusRecorder otherProfile(other->connection());
    {
        auto gone = runUntilDone(service->loadAllFromPreferences());
        StatusRecorder dropped(gone.at(0)->connection());
        // Drops the last holders of the managers while a recorder is still attached to one of
        // their connections; the recorder itself goes with the block.
        gone.clear(); // a connection object nobody holds any more gets nothing, and nothing breaks
    }

    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    drain();
    // The same status again is posted again.
    provider().setReasserting(false);
    // Keeps this repeat apart from the next change. Without the pause two signals could be
    // delivered together and both read the later status.
    drain();
    provider().setReasserting(true);
    drain();
    provider().setReasserting(false);
    drain();
    // In the order of the calls: connecting and connected from the start, connected again from
    // setReasserting(false) on a tunnel that was not reasserting, then reasserting and the return
    // to connected.
    const std::vector<VPNStatus> expected = {VPNStatus::connecting, VPNStatus::connected, VPNStatus::connected,
                                             VPNStatus::reasserting, VPNStatus::connected};
    EXPECT_EQ(saved.seen, expected);
    EXPECT_EQ(fromLoad.seen, expected);
    EXPECT_TRUE(otherProfile.seen.empty());
    EXPECT_EQ(loaded.at(0)->connection()->status(), VPNStatus::connected);
}

class VPNServiceConnectedDateTest : public VPNServiceTest {
protected:
    // A member of the derived class, so it is constructed after the base fixture and goes before
    // it. The test does not advance these clocks, so the order of two dates cannot come from time
    // passing.
    ScopedManualClocks clocks_;
};

TEST_P(VPNServiceConnectedDateTest, NewOnEveryFreshConnectAndKeptWhileReasserting)
{
    auto manager = savedManager();
    const auto& connection = manager->connection();
    EXPECT_FALSE(connection->connectedDate());
    connection->startVPNTunnel();
    EXPECT_FALSE(connection->connectedDate()) << "connecting";
    waitFor(manager, VPNStatus::connected);
    const auto first = connection->connectedDate();
    ASSERT_TRUE(first);

    provider().setReasserting(true);
    waitFor(manager, VPNStatus::reasserting);
    // Reasserting continues the same connection. Comparing with first rules out a cleared date as
    // well as a renewed one.
    EXPECT_EQ(connection->connectedDate(), first);
    provider().setReasserting(false);
    waitFor(manager, VPNStatus::connected);
    EXPECT_EQ(connection->connectedDate(), first);

    // The clock stands still, and the next connection still gets a later date.
    connection->stopVPNTunnel();
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_FALSE(connection->connectedDate());
    connection->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    ASSERT_TRUE(connection->connectedDate());
    // Strictly later although the clock has not moved, so the bare clock reading is not enough for
    // a date: two connections in the same instant must remain distinguishable by it.
    EXPECT_GT(*connection->connectedDate(), *first);
}

TEST_P(VPNServiceTest, AStartWhileStartingOrUpStartsNothingNew)
{
    // Leaves the start open, so the second call meets a tunnel that is still connecting.
    configureProvider = [](FakeProvider& p) { p.answerStart = false; };
    auto manager = savedManager();
    manager->connection()->startVPNTunnel();
    // The launch and the call to startTunnel are separate steps, so both are waited for. The
    // emptiness check has to come first, as provider() needs a launch.
    ASSERT_TRUE(runEventLoopUntil([&] { return !providers.empty() && provider().pendingStart; }));
    manager->connection()->startVPNTunnel();
    provider().pendingStart(nullptr);
    waitFor(manager, VPNStatus::connected);
    manager->connection()->startVPNTunnel();
    drain();
    // Three start calls were made, one of them during the start and one while connected, and they
    // add up to one launch with one startTunnel.
    EXPECT_EQ(providers.size(), 1u);
    EXPECT_EQ(provider().startOptions.size(), 1u);
}

TEST_P(VPNServiceTest, AStopDuringTheStartWinsOverALateStartCompletion)
{
    configureProvider = [](FakeProvider& p) { p.answerStart = false; };
    auto manager = savedManager();
    manager->connection()->startVPNTunnel();
    ASSERT_TRUE(runEventLoopUntil([&] { return !providers.empty() && provider().pendingStart; }));
    manager->connection()->stopVPNTunnel();
    waitFor(manager, VPNStatus::disconnected);
    // Arrives when the run is already over. The service has to take this completion without
    // showing the tunnel as connected again.
    provider().pendingStart(nullptr);
    drain();
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);
    EXPECT_FALSE(manager->connection()->connectedDate());
}

// gtest allows only letters, digits and underscores in these names and wants them to differ, since
// they become part of the test's name.
std::string hostingName(const ::testing::TestParamInfo<Hosting>& info)
{
    return info.param == Hosting::inProcess ? "InProcess" : "ControlSocket";
}

// Runs each test of the suite once on the engine and once through the socket. A test that fails
// under ControlSocket alone points at the client, the server or the frames between them.
INSTANTIATE_TEST_SUITE_P(Hostings, VPNServiceTest, ::testing::Values(Hosting::inProcess, Hosting::controlSocket),
                         hostingName);
INSTANTIATE_TEST_SUITE_P(Hostings, VPNServiceConnectedDateTest,
                         ::testing::Values(Hosting::inProcess, Hosting::controlSocket), hostingName);

// What only the control socket has: peers, frames and a host that goes away.
class VPNControlSocketTest : public VPNServiceTest {
protected:
    // Has to give the path the base constructor uses: tests put a new server here and count on the
    // fixture's client to find it by its own retries.
    std::string socketPath() const { return (directory.path() / "control.sock").string(); }

    // A raw peer that has connected; -1 when the connect failed.
    int rawPeer() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is a short array of fixed size; snprintf keeps the copy within it and ends it
        // with a zero.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        // The socket is non-blocking from here on, after a connect that could still wait.
        // closedByHost and the tests' own reads rely on read() coming back when the host has sent
        // nothing; otherwise they would hold up the event loop the host runs on.
        return fd;
    }

    // A short write counts as a failure instead of being continued, so the host gets the bytes as
    // the test laid them out. The assertion leaves this helper only; the calling test goes on.
    static void writeAll(int fd, const std::string& bytes)
    {
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Puts the body's length in front as four bytes, highest first, without counting the header
    // itself: a body of 300 bytes is preceded by 00 00 01 2c. Each cast keeps the lowest eight
    // bits of the shifted number, so no masks are needed.
    static std::string framed(const std::string& body)
    {
        const auto size = static_cast<std::uint32_t>(body.size());
        std::string out = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                           static_cast<char>(size)};
        return out + body;
    }

    // Runs the loop until the host has closed the raw peer (it reads end of stream).
    static bool closedByHost(int fd)
    {
        return runEventLoopUntil([fd] {
            char buffer[4096];
            // Reads away what the host sent earlier, such as a welcome, because the end of the
            // stream shows only behind it. Zero means closed; a negative result, normally that
            // nothing is waiting, goes back to the event loop for another try.
            for (;;) {
                const auto n = ::read(fd, buffer, sizeof buffer);
                if (n == 0)
                    return true;
                if (n < 0)
                    return false;
            }
        });
    }
};

// An application that connects after a start failed learns why from the host's greeting.
TEST_P(VPNControlSocketTest, AClientThatComesLaterLearnsWhyTheStartFailed)
{
    configureProvider = [](FakeProvider& p) {
        p.startError = std::make_exception_ptr(
            VPNConnectionError(VPNConnectionError::Case::coreChanged, "core: expected sha256 aa, found bb"));
    };
    auto manager = savedManager();
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::disconnected);
    // Created after the status is back to disconnected, so this client cannot have heard of the
    // failure as it happened. What it knows must come with the greeting and its own load.
    RemoteVPNService::Options clientOptions;
    clientOptions.socketPath = socketPath();
    auto later = RemoteVPNService::create(app, clientOptions);
    ASSERT_TRUE(runEventLoopUntil([&] { return later->isConnected(); }));
    auto managers = runUntilDone(later->loadAllFromPreferences());
    ASSERT_EQ(managers.size(), 1u);
    const auto failure = managers[0]->connection()->startFailure();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const VPNConnectionError& error) {
        EXPECT_EQ(error.kind, VPNConnectionError::Case::coreChanged);
        EXPECT_EQ(error.detail, "core: expected sha256 aa, found bb");
    } catch (...) {
        ADD_FAILURE() << "not a connection error";
    }
}

TEST_P(VPNControlSocketTest, AFaultyPeerLosesOnlyItsOwnConnection)
{
    // Kept without its header because one case frames it together with a second request. It has to
    // be a greeting the host accepts, so that the missing id of the following load is the only
    // thing out of order.
    const std::string hello = R"({"type":"hello","version":1,"application":"com.korvel.vpn.macos"})";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The raw headers by their numbers: 00 10 00 01 announces 1048577 bytes, one more than 1 MiB,
    // while 00 00 00 20 announces 32 bytes of which seven follow, so the host waits for the rest
    // until its frame timeout of one second.
    const Case cases[] = {
        {"oversized frame", std::string("\x00\x10\x00\x01", 4) + "{}"},
        {"empty frame", std::string(4, '\0')},
        {"not JSON", framed("{\"type\":")},
        {"not an object", framed("[1,2]")},
        {"other protocol version", framed(R"({"type":"hello","version":2,"application":"com.korvel.vpn.macos"})")},
        {"a request before the greeting", framed(R"({"type":"load","id":1})")},
        {"an application not served here", framed(R"({"type":"hello","version":1,"application":"other"})")},
        {"a request without an id", framed(hello) + framed(R"({"type":"load"})")},
        {"a frame that never finishes", std::string("\x00\x00\x00\x20", 4) + "{\"type\""},
    };
    auto manager = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = rawPeer();
        ASSERT_GE(fd, 0);
        writeAll(fd, c.bytes);
        EXPECT_TRUE(closedByHost(fd));
        ::close(fd);
        // The application's own connection carries on.
        EXPECT_EQ(manager->connection()->status(), VPNStatus::connected);
        EXPECT_EQ(runUntilDone(service->loadAllFromPreferences()).size(), 1u);
    }
    // What remains is the fixture's own client. A closed peer that the server still counted would
    // raise the number and in time use up its places.
    EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_P(VPNControlSocketTest, APeerIsCheckedAgainstTheAllowedUsersBeforeItIsHeard)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // A directory every user may pass through, so only the peer check decides.
    char pattern[] = "/tmp/korvel-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // mkdtemp has filled in the pattern in place and made the folder with mode 0700. The wider
    // mode set next is needed for a child that has given up root to get as far as the socket.
    const std::string folder = pattern;
    ::chmod(folder.c_str(), 0755);
    const auto path = folder + "/control.sock";

    struct Case {
        const char* name;
        std::set<uid_t> allowed;
        bool welcomed;
    };
    // The child connects as uid 65534. An empty set refuses it just as a set with another uid
    // does, so empty does not stand for everyone.
    const Case cases[] = {
        {"not allowed", {}, false},
        {"another user allowed", {4242}, false},
        {"allowed", {65534}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VPNControlServer::Options options;
        options.socketPath = path;
        // Reads the set when the server asks. The reference to c holds, as the server is destroyed
        // at the end of the same round.
        options.allowedUsers = [&c] { return c.allowed; };
        options.serviceFor = [this](const std::string&) { return local; };
        VPNControlServer other(options);
        other.listen();

        // A process of its own, because giving up root cannot be taken back and would spoil the
        // remaining tests. The child leaves through _exit, so the cleanup of gtest and Qt does not
        // run a second time in the copy.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The group is changed before the user: without root the process could no longer change
        // it.
        if (child == 0) {
            // As nobody: greet, then report whether the host answered before closing.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::_exit(4);
            const auto greeting = framed(R"({"type":"hello","version":1,"application":"com.korvel.vpn.macos"})");
            // A refused peer may find the connection closed before it can even write.
            ::signal(SIGPIPE, SIG_IGN);
            if (::write(fd, greeting.data(), greeting.size()) != static_cast<ssize_t>(greeting.size()))
                ::_exit(1);
            char buffer[64];
            // Waits until the host answers or closes. A welcome gives a positive count; a close
            // gives 0 and a reset connection -1, which both count as refused.
            const auto n = ::read(fd, buffer, sizeof buffer);
            ::_exit(n > 0 ? 0 : 1);
        }
        int status = 0;
        // Asks without waiting from inside the event loop. The server runs on this very thread, so
        // a blocking waitpid would keep it from serving the child, and the child from ending.
        ASSERT_TRUE(runEventLoopUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
        ASSERT_TRUE(WIFEXITED(status));
        // A setup that did not work exits with 3 or 4, which matches neither expected value and so
        // does not pass for a refusal.
        EXPECT_EQ(WEXITSTATUS(status), c.welcomed ? 0 : 1);
    }
    std::filesystem::remove_all(folder);
}

namespace {

// Every line logged while it lives.
struct CapturedLog {
    // The sink holds this, so the object must stay where it is while it captures, and the
    // destructor takes the sink away before lines is destroyed. Captures do not nest: the
    // destructor leaves no sink behind, whichever was set before.
    CapturedLog()
    {
        Logger::setCaptureSink([this](const Logger::Entry& entry) { lines.push_back(entry.message); });
    }
    ~CapturedLog() { Logger::setCaptureSink(nullptr); }
    // Finds the text anywhere in a line and in any line since the capture began. A test that wants
    // only newer lines has to clear lines first.
    bool has(const std::string& text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    std::vector<std::string> lines;
};

} // namespace

// The socket is served only from a folder nobody else may write: another user who could would put a listener of
// their own in its place, or swap the file whose mode the host sets.
TEST_P(VPNControlSocketTest, AFolderAnotherUserMayWriteIsNotServed)
{
    struct Case {
        const char* name;
        mode_t folderMode;
        // Of the folder; -1: the test's own.
        int folderOwner;
        mode_t parentMode;
        bool served;
    };
    // The folder and its parent are judged by different rules. A folder others may write is
    // refused even with the sticky bit, as they could still create names in it. A parent others
    // may write is accepted with that bit, because there they can neither rename nor delete a
    // folder that is not theirs.
    const Case cases[] = {
        {"private", 0700, -1, 0700, true},
        {"passable by all", 0755, -1, 0755, true},
        {"writable by its group", 0770, -1, 0700, false},
        {"writable by all", 0777, -1, 0700, false},
        {"sticky but writable by all", 01777, -1, 0700, false},
        {"in a folder writable by all", 0755, -1, 0777, false},
        {"in a sticky folder writable by all", 0755, -1, 01777, true},
        {"another user's", 0755, 4242, 0700, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a folder to another user takes root. Without it this one case is left out and the
        // rest of the table still runs.
        if (c.folderOwner >= 0 && ::geteuid() != 0)
            continue;
        const auto parent = directory.path() / "parent";
        const auto folder = parent / "run";
        std::filesystem::create_directories(folder);
        // The modes are set explicitly since those of create_directories depend on the umask,
        // which would take away the very write bits the cases are about.
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.parentMode), 0);
        if (c.folderOwner >= 0) {
            ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(c.folderOwner), 0), 0);
        }
        VPNControlServer::Options options;
        options.socketPath = (folder / "control.sock").string();
        options.serviceFor = [this](const std::string&) { return local; };
        VPNControlServer other(options);
        if (c.served) {
            EXPECT_NO_THROW(other.listen());
        } else {
            try {
                other.listen();
                ADD_FAILURE() << "served";
            } catch (const std::runtime_error& error) {
                // Checks the wording so that listen() failing for some other reason is not counted
                // as the refusal.
                EXPECT_NE(std::string(error.what()).find("refusing to serve"), std::string::npos) << error.what();
            }
            // After a refusal there must be no socket file either, so a client finds nothing to
            // connect to.
            EXPECT_FALSE(std::filesystem::exists(folder / "control.sock"));
        }
        std::filesystem::remove_all(parent);
    }
}

// Where the file system keeps no access lists, a restricted folder is refused rather than opened to all.
TEST_P(VPNControlSocketTest, AFolderWithoutAccessListsIsNotOpenedToEveryone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a file system without access lists";
    const auto folder = directory.path() / "ramfs";
    std::filesystem::create_directories(folder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Both the new mount namespace and the mount end with the child. The parent goes on seeing its
    // ordinary folder, which it can remove as usual.
    if (child == 0) {
        // ramfs keeps no extended attributes, so no access lists; mounted in a namespace of the child alone.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("ramfs", folder.c_str(), "ramfs", 0, "mode=0755") != 0)
            ::_exit(3);
        VPNControlServer::Options options;
        options.socketPath = (folder / "control.sock").string();
        // Asks the server to narrow the folder to the allowed users. The allowed uid does not own
        // the folder, so letting it in without opening the mode to others would take an access
        // list, which this mount cannot store.
        options.restrictFolder = true;
        options.allowedUsers = [] { return std::set<uid_t>{4242}; };
        options.serviceFor = [this](const std::string&) { return local; };
        VPNControlServer other(options);
        try {
            other.listen();
        } catch (const std::runtime_error& error) {
            struct stat info {};
            // Masks out the bits for group and others. The mount starts with 0755, which would
            // leave 055 here; a closed folder leaves 0.
            const bool closed = ::stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) == 0;
            const bool said = std::string(error.what()).find("without access lists") != std::string::npos;
            ::_exit(closed && said && !std::filesystem::exists(folder / "control.sock") ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    // A plain wait is enough, unlike in the tests whose child talks to the server: this child
    // needs nothing from the parent's event loop.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 3 says that the namespace or the mount was not to be had, which tells nothing about the
    // server, so the test is skipped and not failed.
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "ramfs cannot be mounted here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served, 2: refused but left open or unsaid";
}

// A listener of another user at the socket's path never hears the application's greeting.
TEST_P(VPNControlSocketTest, TheApplicationGreetsOnlyARootListener)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    char pattern[] = "/tmp/korvel-impostor-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    ::chmod(folder.c_str(), 0777);
    const auto path = folder + "/control.sock";
    // The child reports with two bytes: the first once it listens, the second about what it heard,
    // 1 for nothing and 2 for a greeting.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t impostor = ::fork();
    ASSERT_GE(impostor, 0);
    if (impostor == 0) {
        ::close(report[0]);
        // Done before the socket listens, because the uid the kernel gives a client for the other
        // end of a Unix socket is the one the listener had at its listen().
        if (::setgid(4242) != 0 || ::setuid(4242) != 0)
            ::_exit(3);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 4) != 0)
            ::_exit(4);
        const char ready = 1;
        [[maybe_unused]] auto written = ::write(report[1], &ready, 1);
        const int peer = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        // What the application sent before it left: nothing, or its greeting.
        const auto n = peer >= 0 ? ::read(peer, buffer, sizeof buffer) : -1;
        const char heard = n > 0 ? 2 : 1;
        written = ::write(report[1], &heard, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char byte = 0;
    // Waits for the child to listen, so the client's first connect finds it. The parent has closed
    // its own writing end before, so a child that died early gives an end of file here and a
    // failed assertion instead of a hang.
    ASSERT_EQ(::read(report[0], &byte, 1), 1);
    const CapturedLog notices;
    RemoteVPNService::Options options;
    options.socketPath = path;
    auto remote = RemoteVPNService::create(app, options);
    // Looks at the pipe with a timeout of zero inside the event loop: the client has to run for
    // the child to hear from it, or to see it leave.
    ASSERT_TRUE(runEventLoopUntil([&] {
        pollfd entry{report[0], POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }));
    ASSERT_EQ(::read(report[0], &byte, 1), 1);
    // The child's verdict comes from its read(): a client that connects, checks the uid and closes
    // gives it 0 bytes and so a 1 here.
    EXPECT_EQ(byte, 1) << "the greeting reached another user's listener";
    EXPECT_FALSE(remote->isConnected());
    EXPECT_TRUE(notices.has("runs as uid 4242"));
    int status = 0;
    ::waitpid(impostor, &status, 0);
    ::close(report[0]);
    // The cancelled reconnect's sleep ends on the event loop, and its frame with it.
    remote.reset();
    drain();
    std::filesystem::remove_all(folder);
}

// A socket that is not there, and one this user may not open, are said as such.
TEST_P(VPNControlSocketTest, AMissingOrClosedSocketIsSaidPlainly)
{
    const auto missing = (directory.path() / "absent.sock").string();
    const CapturedLog notices;
    RemoteVPNService::Options options;
    options.socketPath = missing;
    auto remote = RemoteVPNService::create(app, options);
    ASSERT_TRUE(runEventLoopUntil([&] { return notices.has("control socket"); }));
    // The wait above ends with the first line about a control socket, so the path is checked in
    // the first thing said and not in a later retry.
    EXPECT_TRUE(notices.has("there is no control socket at " + missing)) << notices.lines.back();
    EXPECT_FALSE(notices.has("Invalid name"));
    // The cancelled reconnect's sleep ends on the event loop, and its frame with it.
    remote.reset();
    drain();
}

TEST_P(VPNControlSocketTest, ALostHostFailsWhatWaitsAndTheServiceReconnects)
{
    configureProvider = [](FakeProvider& p) { p.answerStart = true; };
    auto manager = connected();
    std::vector<std::optional<Bytes>> replies;
    manager->connection()->sendProviderMessage(Bytes{1}, [&](std::optional<Bytes> reply) { replies.push_back(reply); });
    // The message must be with the provider, and unanswered, when the host goes; only then is
    // there a reply the client still owes its caller.
    ASSERT_TRUE(runEventLoopUntil([&] {
        std::lock_guard lock(provider().mutex);
        return provider().messages.size() == 1;
    }));

    // Takes the socket away and leaves local running: the tunnel stays up while the client loses
    // sight of it.
    server.reset();
    ASSERT_TRUE(runEventLoopUntil([&] { return !replies.empty(); }));
    EXPECT_EQ(replies, (std::vector<std::optional<Bytes>>{std::nullopt}));
    // Invalid, although the tunnel runs on in the engine: without a host the client has no state
    // it could vouch for. Invalid also makes this differ from a tunnel that has really come down.
    EXPECT_EQ(manager->connection()->status(), VPNStatus::invalid);
    try {
        manager->connection()->startVPNTunnel();
        ADD_FAILURE() << "a start without the host was accepted";
    } catch (const VPNConnectionError& error) {
        EXPECT_EQ(error.kind, VPNConnectionError::Case::serviceUnavailable);
    }
    EXPECT_THROW(runUntilDone(service->loadAllFromPreferences()), VPNConnectionError);

    // The host comes back; the tunnel it still runs shows again.
    VPNControlServer::Options options;
    options.socketPath = socketPath();
    options.serviceFor = [this](const std::string&) { return local; };
    // A new server over the same engine and at the same path. The client gets no hint and has to
    // find it by its own retries.
    server = std::make_unique<VPNControlServer>(options);
    server->listen();
    // No start was made since the loss, so connected can only come from what the new greeting
    // tells.
    waitFor(manager, VPNStatus::connected);
    EXPECT_EQ(runUntilDone(service->loadAllFromPreferences()).size(), 1u);
}

TEST_P(VPNControlSocketTest, AStartTheHostRefusesAfterAllIsUndoneAndTold)
{
    auto manager = savedManager();
    // Disabled behind the application's back: its mirror still lets the start through.
    auto stored = store->stored(app).at(0);
    stored.isEnabled = false;
    // Written straight into the store, past the service, so no client is told and the mirror keeps
    // the enabled profile.
    store->save(app, stored);
    StatusRecorder recorder(manager->connection());

    manager->connection()->startVPNTunnel();
    EXPECT_EQ(manager->connection()->status(), VPNStatus::connecting);
    ASSERT_TRUE(runEventLoopUntil([&] { return !recorder.seen.empty(); }));
    // The one notification is the return to disconnected. The connecting state that the call
    // itself set was visible through status(), but had not been announced when the host's refusal
    // came.
    EXPECT_EQ(recorder.seen, std::vector<VPNStatus>{VPNStatus::disconnected});
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);
    EXPECT_TRUE(providers.empty());
    // The refusal now shows at once.
    EXPECT_THROW(manager->connection()->startVPNTunnel(), VPNConnectionError);
}

TEST_P(VPNControlSocketTest, TheUsersStopOfATunnelThatDroppedReachesTheHost)
{
    // The host again, now with a kill switch; the application's service finds it by itself.
    auto sink = std::make_shared<RecordingKillSwitchSink>();
    LocalVPNService::Options options;
    options.killSwitch = sink;
    options.tunnelInterface = "kvtun0";
    // Built over the same store and hosting, so saved profiles and launches continue as before;
    // what differs is the sink this test watches.
    local = LocalVPNService::create(store, app, hosting, options);
    server.reset();
    VPNControlServer::Options serverOptions;
    serverOptions.socketPath = socketPath();
    serverOptions.serviceFor = [this](const std::string&) { return local; };
    server = std::make_unique<VPNControlServer>(serverOptions);
    server->listen();
    auto* remote = static_cast<RemoteVPNService*>(service.get());
    ASSERT_TRUE(runEventLoopUntil([&] { return remote->isConnected(); }));

    auto manager = savedManager();
    manager->protocolConfiguration->includeAllNetworks = true;
    runUntilDone(service->saveToPreferences(manager));
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_TRUE(sink->table.has_value()) << "a drop keeps blocking";

    // The client already shows the tunnel as down, yet the call has to go out to the host, since
    // the table is still up there and nothing else would lift it.
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(runEventLoopUntil([&] { return !sink->table.has_value(); }));
}

// The person disconnects while the host is away (restarting): the host hears it once it greets.
TEST_P(VPNControlSocketTest, AStopMadeWhileTheHostIsAwayReachesItOnceItGreets)
{
    auto manager = savedManager();
    manager->protocolConfiguration->includeAllNetworks = true;
    runUntilDone(service->saveToPreferences(manager));
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    auto* remote = static_cast<RemoteVPNService*>(service.get());

    server.reset();
    // The client learns of the loss on the event loop. Waiting for it makes sure that the stop
    // below is made without a host and is not written to the old connection.
    ASSERT_TRUE(runEventLoopUntil([&] { return !remote->isConnected(); }));
    manager->connection()->stopVPNTunnel();
    drain();
    // Asked of the engine itself: the stop has not reached it, so the tunnel runs and the table
    // stands. This is the state the next greeting has to end.
    EXPECT_EQ(local->statusOf(manager->identifier), VPNStatus::connected);
    ASSERT_TRUE(killSwitch->table.has_value());

    VPNControlServer::Options options;
    options.socketPath = socketPath();
    options.serviceFor = [this](const std::string&) { return local; };
    server = std::make_unique<VPNControlServer>(options);
    server->listen();
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_TRUE(runEventLoopUntil([&] { return !killSwitch->table.has_value(); }));

    // Greeted again with the tunnel down, the stop is told again; a start ends it.
    killSwitch->calls.clear();
    server.reset();
    ASSERT_TRUE(runEventLoopUntil([&] { return !remote->isConnected(); }));
    auto stored = store->recordOf(app, manager->identifier);
    // Takes the stored stop back behind the service, so the flag can return only if the client
    // tells its stop again when it is greeted.
    stored.stoppedByApplication = false;
    store->setRecord(app, manager->identifier, stored);
    server = std::make_unique<VPNControlServer>(options);
    server->listen();
    ASSERT_TRUE(runEventLoopUntil([&] { return remote->isConnected(); }));
    EXPECT_TRUE(runEventLoopUntil([&] { return store->recordOf(app, manager->identifier).stoppedByApplication; }));
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    server.reset();
    ASSERT_TRUE(runEventLoopUntil([&] { return !remote->isConnected(); }));
    // This greeting follows a start made after the stop. The start must have ended the remembered
    // stop; if the client still told it, the tunnel would go down here.
    server = std::make_unique<VPNControlServer>(options);
    server->listen();
    waitFor(manager, VPNStatus::connected);
    drain();
    EXPECT_EQ(local->statusOf(manager->identifier), VPNStatus::connected) << "an old stop undid a later start";
}

// A pause goes to the host with its end; one made while the host was away is told at its greeting unless it has
// ended meanwhile (the application's own timer has started the tunnel again by then).
TEST_P(VPNControlSocketTest, APauseReachesTheHostWithItsEndUntilItEnds)
{
    ScopedManualClocks scoped;
    auto manager = savedManager();
    manager->protocolConfiguration->includeAllNetworks = true;
    runUntilDone(service->saveToPreferences(manager));
    const auto id = manager->identifier;
    // The end is a point in wall time and not a duration, so time that passes while the host is
    // away counts against the pause.
    auto end = scoped.clocks().wallNow().addingSeconds(60);
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    manager->connection()->pauseVPNTunnel(end);
    waitFor(manager, VPNStatus::disconnected);
    // The record's fields in order: the owner, whether the application stopped the tunnel, and the
    // end of the pause. A pause sets the last two together; the start further down has to clear
    // both, or a restarted host would go on treating the tunnel as paused.
    EXPECT_EQ(store->recordOf(app, id), (VPNProfileRecord{0u, true, end}));
    EXPECT_FALSE(killSwitch->table.has_value());
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    EXPECT_EQ(store->recordOf(app, id), (VPNProfileRecord{0u, false, std::nullopt}));

    auto* remote = static_cast<RemoteVPNService*>(service.get());
    VPNControlServer::Options options;
    options.socketPath = socketPath();
    options.serviceFor = [this](const std::string&) { return local; };
    // Both pauses last 60 seconds. With the host away for 10 the end is still ahead, so it is told
    // and the tunnel goes down. After 70 the end has passed, and the tunnel must run on as if
    // there had been no pause.
    const struct {
        const char* what;
        int secondsAway;
        bool told;
    } cases[] = {{"a pause still in force", 10, true}, {"a pause that ended while the host was away", 70, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        // The pause below is made only when the client has noticed the loss, so it has to be
        // remembered and cannot be sent at once.
        ASSERT_TRUE(runEventLoopUntil([&] { return !remote->isConnected(); }));
        end = scoped.clocks().wallNow().addingSeconds(60);
        manager->connection()->pauseVPNTunnel(end);
        scoped.clocks().advance(std::chrono::seconds(c.secondsAway));
        server = std::make_unique<VPNControlServer>(options);
        server->listen();
        ASSERT_TRUE(runEventLoopUntil([&] { return remote->isConnected(); }));
        drain();
        if (c.told) {
            waitFor(manager, VPNStatus::disconnected);
            EXPECT_EQ(store->recordOf(app, id), (VPNProfileRecord{0u, true, end}));
            // Brings the tunnel up again, so that the checks after this branch hold for both cases
            // and the next round begins with a running tunnel.
            manager->connection()->startVPNTunnel();
        }
        // Reached by both: the case that was told has just been started again, the other was not
        // stopped at all.
        waitFor(manager, VPNStatus::connected);
        EXPECT_EQ(local->statusOf(id), VPNStatus::connected);
        EXPECT_EQ(store->recordOf(app, id), (VPNProfileRecord{0u, false, std::nullopt}));
    }
}

// One client's save or removal is told to the others, so their application looks at the profile again.
TEST_P(VPNControlSocketTest, OtherClientsHearOfAChangedProfile)
{
    RemoteVPNService::Options options;
    options.socketPath = socketPath();
    auto other = RemoteVPNService::create(app, options);
    ASSERT_TRUE(runEventLoopUntil([&] { return other->isConnected(); }));
    std::vector<std::string> heard;
    QObject::connect(other.get(), &VPNService::profileDidChange,
                     [&](const QString& identifier) { heard.push_back(identifier.toStdString()); });

    auto manager = savedManager();
    // This client saved nothing itself, so what it hears must have been passed on by the host.
    ASSERT_TRUE(runEventLoopUntil([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard[0], manager->identifier);
    runUntilDone(service->removeFromPreferences(manager));
    ASSERT_TRUE(runEventLoopUntil([&] { return heard.size() == 2; }));
    EXPECT_EQ(heard[1], manager->identifier);
    // A refused save changes nothing and tells nothing.
    EXPECT_THROW(runUntilDone(service->saveToPreferences(manager)), VPNPreferencesError);
    drain();
    EXPECT_EQ(heard.size(), 2u);
}

// The round trips the application waits for, from its own marks.
class RoundTrips {
public:
    RoundTrips()
    {
        // The sink captures this, so the destructor has to clear it before the counter goes. Marks
        // with another beginning are ignored.
        Milestones::setSink([this](std::string_view name, std::int64_t) {
            if (name.starts_with("app: host round trip"))
                ++count_;
        });
    }
    ~RoundTrips() { Milestones::setSink({}); }
    // Reads and resets in one step, so a call gives the round trips since the call before. Tests
    // also use it just to discard what a setup has cost.
    int take() { return count_.exchange(0); }

private:
    std::atomic<int> count_{0};
};

// A save's answer tells what a load would answer, so a load after the service's own save needs no round trip
// while nothing can have changed the profiles: another client's save, the host's own change (which comes with a
// stop of the tunnel) and a save still under way make it ask, and what it answers is what the host stores.
TEST_P(VPNControlSocketTest, ALoadAsksTheHostOnlyWhenTheProfilesMayHaveChanged)
{
    RemoteVPNService::Options options;
    options.socketPath = socketPath();
    auto other = RemoteVPNService::create(app, options);
    ASSERT_TRUE(runEventLoopUntil([&] { return other->isConnected(); }));
    int heard = 0;
    QObject::connect(service.get(), &VPNService::profileDidChange, [&](const QString&) { ++heard; });
    auto manager = savedManager();
    // Created after savedManager, so the round trips of the setup are not in the count.
    RoundTrips roundTrips;
    const struct {
        const char* what;
        std::function<void()> between;
        // What the load after between may cost: 0 if the service can answer from its own last
        // save, 1 if it has to ask the host.
        int loadRoundTrips;
    } cases[] = {
        {"nothing", [] {}, 0},
        {"its own start, up",
         [&] {
             manager->connection()->startVPNTunnel();
             waitFor(manager, VPNStatus::connected);
         },
         0},
        {"another client's save",
         [&] {
             auto others = runUntilDone(other->loadAllFromPreferences());
             ASSERT_EQ(others.size(), 1u);
             others[0]->localizedDescription = "renamed by another client";
             // Remembered before the other client saves, so the wait ends with this very change.
             // Without the wait the load could be made before the service has heard that its
             // knowledge is out of date.
             const int before = heard;
             runUntilDone(other->saveToPreferences(others[0]));
             ASSERT_TRUE(runEventLoopUntil([&] { return heard > before; }));
         },
         1},
        {"the host's own change, with a stop",
         [&] {
             manager->connection()->startVPNTunnel();
             waitFor(manager, VPNStatus::connected);
             auto stored = store->stored(app);
             stored[0].isOnDemandEnabled = false;
             stored[0].localizedDescription = "changed by the host";
             // Saved through the engine, past the socket client, as the host does on its own. The
             // stop that follows is what makes the client doubt the profiles it knows.
             runUntilDone(local->saveProfile(stored[0]));
             local->stopTunnel(manager->identifier, ProviderStopReason::providerFailed);
             waitFor(manager, VPNStatus::disconnected);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round begins with the service's own save, whose answer is what a following load may
        // be served from. It costs exactly one round trip.
        runUntilDone(service->saveToPreferences(manager));
        ASSERT_EQ(roundTrips.take(), 1);
        c.between();
        // Discards what between itself has cost, such as a start, so the next count belongs to the
        // load alone.
        roundTrips.take();
        const auto loaded = runUntilDone(service->loadAllFromPreferences());
        EXPECT_EQ(roundTrips.take(), c.loadRoundTrips);
        const auto stored = store->stored(app);
        ASSERT_EQ(loaded.size(), stored.size());
        EXPECT_EQ(static_cast<const VPNProfile&>(*loaded[0]), stored[0]);
        // Brings the manager up to what is stored now. The next round saves it again, and would
        // otherwise write its older fields over the change made in this one.
        runUntilDone(service->loadFromPreferences(manager));
    }

    // A load while a save is under way answers after it, with what it stored.
    manager->localizedDescription = "saved while loading";
    // Neither task is awaited before the other exists, so the load is asked for while the save is
    // open. An answer from earlier knowledge would show the old description.
    auto saving = service->saveToPreferences(manager);
    auto loading = service->loadAllFromPreferences();
    runUntilDone(saving);
    const auto loaded = runUntilDone(loading);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->localizedDescription, "saved while loading");
}

// Another user's profile that holds the table reaches the application only as blocking, and its stop there is
// the host's to allow: refused while the owner has a session, taken once the owner has left.
TEST_P(VPNControlSocketTest, AnotherUsersBlockingProfileIsSeenAndStoppedOnlyOnceItsOwnerIsAway)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    constexpr uid_t owner = 1000;
    constexpr uid_t user = 4242;
    char pattern[] = "/tmp/korvel-blocking-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    ::chmod(folder.c_str(), 0755);

    std::set<uid_t> loggedOut;
    auto sink = std::make_shared<RecordingKillSwitchSink>();
    LocalVPNService::Options hostOptions;
    hostOptions.killSwitch = sink;
    hostOptions.tunnelInterface = "kvtun0";
    // Looks at loggedOut each time it is asked, so the owner can leave in the middle of the test
    // without a new host.
    hostOptions.hasSession = [&loggedOut](uid_t who) -> Task<bool> { co_return !loggedOut.count(who); };
    // A host with a store of its own beside the fixture's, so the profiles of the two do not mix;
    // the hosting that launches providers is shared.
    auto host = LocalVPNService::create(std::make_shared<MemoryVPNPreferencesStore>(), app, hosting, hostOptions);
    VPNControlServer::Options serverOptions;
    serverOptions.socketPath = folder + "/control.sock";
    serverOptions.allowedUsers = [] { return std::set<uid_t>{user}; };
    serverOptions.serviceFor = [&host](const std::string&) { return host; };
    auto other = std::make_unique<VPNControlServer>(serverOptions);
    other->listen();

    VPNProfile blocking;
    TunnelProviderProtocol protocol(bundle, JsonValue{{"tunnelConfig", "c"}});
    protocol.includeAllNetworks = true;
    blocking.protocolConfiguration = protocol;
    blocking.isEnabled = true;
    // Saved with the owner's uid given directly, where a save over the socket would carry the uid
    // of the peer.
    const auto owners = runUntilDone(host->saveProfileAs(blocking, owner));
    drain();
    ASSERT_TRUE(sink->table) << "a blocking profile that is down holds the table";

    // The peer's uid is taken at its connect, the listener's at its listen.
    ASSERT_EQ(::seteuid(user), 0);
    RemoteVPNService::Options clientOptions;
    clientOptions.socketPath = serverOptions.socketPath;
    auto remote = RemoteVPNService::create(app, clientOptions);
    // Kept in a variable and asserted only after the return to root. A fatal assertion here would
    // leave the test, and the rest of the process, running as the other user.
    const bool connectedAsUser = runEventLoopUntil([&] { return remote->isConnected(); });
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(connectedAsUser);
    int changes = 0;
    QObject::connect(remote.get(), &VPNService::foreignBlockingDidChange, [&] { ++changes; });
    // Known from the connect on: the signal was attached just before, and no change has come
    // through it yet.
    EXPECT_EQ(remote->foreignBlockingProfiles(), std::vector<std::string>{owners});
    EXPECT_EQ(runUntilDone(remote->loadProfiles()).size(), 0u) << "the profile itself is the owner's";

    // Gives the kind of the refusal, or nothing when the stop was taken, so that both outcomes can
    // be compared with one line each.
    const auto stopCase = [&]() -> std::optional<VPNConnectionError::Case> {
        try {
            runUntilDone(remote->stopForeignTunnel(owners));
            return std::nullopt;
        } catch (const VPNConnectionError& error) {
            return error.kind;
        }
    };
    EXPECT_EQ(stopCase(), VPNConnectionError::Case::notPermitted) << "taken from an owner who is present";
    drain();
    EXPECT_TRUE(sink->table);
    EXPECT_EQ(remote->foreignBlockingProfiles(), std::vector<std::string>{owners});
    // The refused stop must not signal a change either, since the list of blocking profiles is the
    // same as before.
    EXPECT_EQ(changes, 0);

    loggedOut.insert(owner);
    EXPECT_EQ(stopCase(), std::nullopt);
    EXPECT_TRUE(runEventLoopUntil([&] { return !sink->table; }));
    EXPECT_TRUE(remote->foreignBlockingProfiles().empty()) << "the answer did not tell the rescue";
    EXPECT_EQ(changes, 1);

    // The client goes first and its cancelled work is drained, then the server, and last the
    // folder that holds the socket.
    remote.reset();
    drain();
    other.reset();
    std::filesystem::remove_all(folder);
}

TEST_P(VPNControlSocketTest, AStopFromAnOlderPeerWithoutItsKindIsAPlainStop)
{
    auto manager = savedManager();
    manager->protocolConfiguration->includeAllNetworks = true;
    runUntilDone(service->saveToPreferences(manager));
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    // Leaves the profile down but still blocking. That makes the kind of the next stop visible: a
    // plain one lifts the table, a replacing one would leave it.
    manager->connection()->stopVPNTunnel(TunnelStopKind::replacing);
    waitFor(manager, VPNStatus::disconnected);
    drain();
    ASSERT_TRUE(killSwitch->table.has_value());

    const int fd = rawPeer();
    ASSERT_GE(fd, 0);
    // Greeting and stop are written by hand and in one go. The stop has no field for its kind, and
    // the table going away is the sign that the host took it as a plain one.
    writeAll(fd, framed(R"({"type":"hello","version":1,"application":"com.korvel.vpn.macos"})") +
                     framed(R"({"type":"stop","id":1,"reason":1,"profile":")" + manager->identifier + R"("})"));
    EXPECT_TRUE(runEventLoopUntil([&] { return !killSwitch->table.has_value(); }));
    ::close(fd);
}

TEST_P(VPNControlSocketTest, ABadHeaderAfterTheGreetingClosesTheConnectionAtOnce)
{
    const std::string hello = framed(R"({"type":"hello","version":1,"application":"com.korvel.vpn.macos"})");
    const std::string load = framed(R"({"type":"load","id":1})");
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The last case puts a complete request in front, so the bad header has to be found in the
    // bytes left over behind a good frame, and not only at the start of a read.
    const Case cases[] = {
        {"empty frame", std::string(4, '\0')},
        {"oversized frame", std::string("\x00\x10\x00\x01", 4)},
        {"empty frame behind a request", load + std::string(4, '\0')},
    };
    auto manager = connected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = rawPeer();
        ASSERT_GE(fd, 0);
        writeAll(fd, hello);
        // Two are the fixture's client and this peer. The greeting is sent alone and worked off
        // first, so the bad header meets a peer that has already been welcomed and whose greeting
        // timer no longer matters.
        ASSERT_TRUE(runEventLoopUntil([&] { return server->connectionCount() == 2; }));
        drain();
        writeAll(fd, c.bytes);
        // Well before any timer of the host could end it.
        EXPECT_TRUE(runEventLoopUntil([&] { return server->connectionCount() == 1; }, std::chrono::milliseconds(500)));
        EXPECT_TRUE(closedByHost(fd));
        ::close(fd);
    }
    EXPECT_EQ(manager->connection()->status(), VPNStatus::connected);
}

TEST_P(VPNControlSocketTest, ConnectionsAreCappedPerUserAndInTotal)
{
    for (const bool perUser : {true, false}) {
        SCOPED_TRACE(perUser ? "per user" : "in total");
        server.reset();
        VPNControlServer::Options options;
        options.socketPath = socketPath();
        options.serviceFor = [this](const std::string&) { return local; };
        // The limit under test is 3 and the other one 100, so a peer that is closed in this round
        // can only have met that one.
        options.maximumConnectionsPerUser = perUser ? 3 : 100;
        options.maximumConnections = perUser ? 100 : 3;
        server = std::make_unique<VPNControlServer>(options);
        server->listen();
        auto* remote = static_cast<RemoteVPNService*>(service.get());
        ASSERT_TRUE(runEventLoopUntil([&] { return remote->isConnected(); }));

        std::vector<int> peers;
        for (int i = 0; i < 3; ++i) {
            peers.push_back(rawPeer());
            ASSERT_GE(peers.back(), 0);
        }
        // The service's connection and two of these fit; the last is closed as it comes.
        EXPECT_TRUE(closedByHost(peers.back()));
        ::close(peers.back());
        // Taken off the list because its descriptor is closed already. The loop at the end would
        // otherwise close that number again, which by then may belong to another connection.
        peers.pop_back();
        EXPECT_EQ(server->connectionCount(), 3u);
        // A place that frees up is taken again.
        ::close(peers.back());
        peers.pop_back();
        // The server learns of the closed peer on the event loop. A new one that came before would
        // still find the places full.
        ASSERT_TRUE(runEventLoopUntil([&] { return server->connectionCount() == 2; }));
        peers.push_back(rawPeer());
        writeAll(peers.back(), framed(R"({"type":"hello","version":1,"application":"com.korvel.vpn.macos"})"));
        // Waits for a welcome and not just for the connect, since connect() also succeeds for a
        // peer that the host closes right after accepting it.
        EXPECT_TRUE(runEventLoopUntil([&] {
            char buffer[64];
            return ::read(peers.back(), buffer, sizeof buffer) > 0;
        })) << "no welcome";
        for (const int fd : peers)
            ::close(fd);
    }
}

TEST_P(VPNControlSocketTest, RunningOutOfDescriptorsLeavesTheSocketListening)
{
    auto manager = savedManager();
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // Peers queue up until this process has no descriptor left for the host to accept them with.
    int open = 0;
    // Counts the descriptors in use below 4096 by asking for their flags, which fails for a number
    // that is not open.
    for (int fd = 0; fd < 4096; ++fd)
        open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    rlimit tight = original;
    // Leaves room for about 40 more. Server and peers share this process, so a peer costs one
    // descriptor here and another when it is accepted: the 40 peers tried below would need 80.
    tight.rlim_cur = static_cast<rlim_t>(open + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> peers;
    for (int i = 0; i < 40; ++i) {
        // Running out shows here as well: if socket() fails, connect() on -1 fails too and rawPeer
        // returns -1. The loop does not run the event loop, so none of these peers is accepted in
        // the meantime.
        const int fd = rawPeer();
        if (fd < 0)
            break;
        peers.push_back(fd);
    }
    ASSERT_FALSE(peers.empty());
    // The host takes what it can; the others it must refuse, not stop listening.
    for (int i = 0; i < 20; ++i)
        drain();
    // The limit holds for the whole process, so it goes back before the checks that need
    // descriptors of their own, such as the new peer below.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    for (const int fd : peers)
        ::close(fd);

    // Down to the fixture's client: the peers that were accepted have been noticed as closed, and
    // those that were not have left no trace in the count.
    ASSERT_TRUE(runEventLoopUntil([&] { return server->connectionCount() == 1; }));
    const int fd = rawPeer();
    ASSERT_GE(fd, 0) << "the socket no longer listens";
    writeAll(fd, framed(R"({"type":"hello","version":1,"application":"com.korvel.vpn.macos"})"));
    EXPECT_TRUE(runEventLoopUntil([&] {
        char buffer[64];
        return ::read(fd, buffer, sizeof buffer) > 0;
    })) << "no welcome";
    ::close(fd);
    EXPECT_EQ(runUntilDone(service->loadAllFromPreferences()).size(), 1u);
}

TEST_P(VPNControlSocketTest, UnfinishedFramesAreCappedPerUser)
{
    server.reset();
    VPNControlServer::Options options;
    options.socketPath = socketPath();
    options.serviceFor = [this](const std::string&) { return local; };
    // 153600 bytes. Each peer below sends a little over 102400 bytes of a frame it does not
    // finish, so one of them fits and two, at more than 204800, do not.
    options.maximumBufferedBytesPerUser = 150u << 10;
    server = std::make_unique<VPNControlServer>(options);
    server->listen();
    auto* remote = static_cast<RemoteVPNService*>(service.get());
    ASSERT_TRUE(runEventLoopUntil([&] { return remote->isConnected(); }));

    // Two peers each hold most of a frame of nearly the largest size.
    const std::string hello = framed(R"({"type":"hello","version":1,"application":"com.korvel.vpn.macos"})");
    // The header 00 0f ff 00 announces 1048320 bytes, 256 less than 1 MiB, so the frame itself is
    // allowed. A little over 100 KiB of it are sent, and the host has to hold them while it waits
    // for the rest.
    const std::string start = std::string("\x00\x0f\xff\x00", 4) + "{\"type\":\"" + std::string(100u << 10, 'x');
    std::vector<int> peers;
    for (int i = 0; i < 2; ++i) {
        peers.push_back(rawPeer());
        ASSERT_GE(peers.back(), 0);
        writeAll(peers.back(), hello + start);
    }
    // A single look without running the event loop, unlike closedByHost, because both peers have
    // to be watched within the same wait.
    const auto closed = [](int fd) {
        char buffer[4096];
        for (;;) {
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
        }
    };
    int closedPeers = 0;
    ASSERT_TRUE(runEventLoopUntil([&] {
        for (auto& fd : peers) {
            if (fd >= 0 && closed(fd)) {
                ::close(fd);
                // Marks the place as closed, so later polls do not read a descriptor that is gone
                // and the cleanup at the end skips it.
                fd = -1;
                ++closedPeers;
            }
        }
        return closedPeers > 0;
    }));
    drain();
    // Still one after the drain. Closing the first peer gave its bytes back, which brings the user
    // under the limit again and leaves no ground to close the second.
    EXPECT_EQ(closedPeers, 1);
    EXPECT_EQ(server->connectionCount(), 2u) << "the other peer waits for the rest of its frame";
    // The service is not affected.
    EXPECT_TRUE(runUntilDone(service->loadAllFromPreferences()).empty());
    for (const int fd : peers)
        if (fd >= 0)
            ::close(fd);
}

TEST_P(VPNControlSocketTest, RefusalsAreLoggedAtAMeasuredRate)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    char pattern[] = "/tmp/korvel-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    ::chmod(folder.c_str(), 0755);
    const auto path = folder + "/control.sock";
    // Counts how often the server looked the allowed users up. 50 at the end shows that each
    // connect was checked, although a single line was logged for them.
    int asked = 0;
    VPNControlServer::Options options;
    options.socketPath = path;
    options.allowedUsers = [&asked] {
        ++asked;
        return std::set<uid_t>{};
    };
    options.serviceFor = [this](const std::string&) { return local; };
    VPNControlServer other(options);
    other.listen();
    std::vector<std::string> refusals;
    Logger::setCaptureSink([&](const Logger::Entry& entry) {
        if (entry.message.find("refused") != std::string::npos)
            refusals.push_back(entry.message);
    });

    constexpr int attempts = 50;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        for (int i = 0; i < attempts; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::_exit(4);
            // Closed by the host without a word.
            char buffer[8];
            // Waits for the host's close before the next connect, so the attempts come one after
            // another and the host meets 50 separate peers. Anything read, or an error, would not
            // be the wordless close and ends the child with 1.
            if (::read(fd, buffer, sizeof buffer) != 0)
                ::_exit(1);
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = 0;
    // The loop has to run while the child connects, since the server that refuses it lives on this
    // thread.
    ASSERT_TRUE(runEventLoopUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    Logger::setCaptureSink(nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(asked, attempts);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find("uid 65534"), std::string::npos) << refusals[0];
    std::filesystem::remove_all(folder);
}

// With the control socket alone: in process there is neither a server nor a RemoteVPNService for
// these tests to use.
INSTANTIATE_TEST_SUITE_P(Hostings, VPNControlSocketTest, ::testing::Values(Hosting::controlSocket), hostingName);

// The errors logged while it lives.
struct CapturedErrors {
    // Uses the same capture slot of the logger as CapturedLog, so a test keeps one of the two
    // alive at a time.
    CapturedErrors()
    {
        Logger::setCaptureSink([this](const Logger::Entry& entry) {
            if (entry.level == LogLevel::error)
                errors.push_back(entry.message);
        });
    }
    ~CapturedErrors() { Logger::setCaptureSink(nullptr); }
    std::vector<std::string> errors;
};

// The engine with on-demand and a kill switch: a network the test sets and a sink that records.
class VPNServiceOnDemandTest : public VPNServiceTest {
protected:
    // The base constructor has already built an engine, with another kill switch and without a
    // network. restart() puts one in its place that has the members of this class, which are
    // initialised by now.
    VPNServiceOnDemandTest() { restart(); }

    // A new service over the same store, as after a restart of the system's service.
    void restart()
    {
        LocalVPNService::Options options;
        options.networkObserver = network;
        options.killSwitch = sink;
        options.tunnelInterface = "kvtun0";
        // Plays the question to logind. It is counted before the wait, so a question can be seen
        // while it is still open; whether it then fails or is answered is decided after the wait,
        // from what the members say at that time.
        options.hasSession = [this](uid_t user) -> Task<bool> {
            ++sessionQuestions;
            if (logindAnswer)
                co_await logindAnswer->wait();
            if (sessionsUnknown)
                throw std::runtime_error("logind: the system bus cannot be reached");
            co_return !loggedOut.count(user);
        };
        options.attachedNetworks = [this] {
            if (attachedFault)
                std::rethrow_exception(attachedFault);
            return attachedNetworks;
        };
        // The new engine is created before the assignment releases the old one, so for a moment
        // both exist. A test that needs a time without a host resets local and service itself
        // first.
        local = LocalVPNService::create(store, app, hosting, options);
        service = local;
    }

    // The users logind would say have no session; whether logind cannot be asked at all; while set, logind answers
    // only once it is resolved; how often it was asked.
    std::set<uid_t> loggedOut;
    bool sessionsUnknown = false;
    std::optional<OneShot<bool>> logindAnswer;
    int sessionQuestions = 0;

    // Leaves the identifier alone, so saving the result makes a new profile. To save over an
    // existing one a test has to set the identifier it got from the first save.
    static VPNProfile profile(bool onDemand, std::optional<std::vector<OnDemandRule>> rules = std::nullopt,
                              bool includeAllNetworks = false)
    {
        VPNProfile made;
        TunnelProviderProtocol protocol(bundle, JsonValue{{"tunnelConfig", "c"}});
        protocol.includeAllNetworks = includeAllNetworks;
        made.protocolConfiguration = protocol;
        made.isEnabled = true;
        made.isOnDemandEnabled = onDemand;
        made.onDemandRules = std::move(rules);
        return made;
    }

    std::shared_ptr<VPNManager> saved(const VPNProfile& fields)
    {
        auto manager = service->makeManager();
        // Assigns the profile part as a whole and leaves the manager's connection object as it is.
        static_cast<VPNProfile&>(*manager) = fields;
        runUntilDone(service->saveToPreferences(manager));
        return manager;
    }

    // Waits until the provider of the nth run has answered its start.
    void waitForRun(const std::shared_ptr<VPNManager>& manager, std::size_t run)
    {
        // Asks for exactly this number of launches over all profiles of the test, so one launch
        // too many makes it time out instead of passing.
        ASSERT_TRUE(runEventLoopUntil([&] {
            return providers.size() == run && manager->connection()->status() == VPNStatus::connected;
        })) << providers.size()
            << " runs, status " << static_cast<int>(manager->connection()->status());
    }

    // The table the sink should hold: without arguments it blocks and lets no resolver through.
    // Fields not set here keep their defaults, so the test with attached networks compares that
    // field by itself and not the whole table.
    static KillSwitchRules table(std::vector<std::string> resolvers = {}, bool allowLocalNetworks = false)
    {
        KillSwitchRules rules;
        rules.tunnelInterface = "kvtun0";
        rules.resolvers = std::move(resolvers);
        rules.allowLocalNetworks = allowLocalNetworks;
        return rules;
    }

    // Rules are tried in order and the first that matches decides: on the Wi-Fi "Home" the tunnel
    // goes down, elsewhere the connect rule behind it applies. Swapped, the connect rule would
    // match everywhere and the other would not be reached.
    static inline const std::vector<OnDemandRule> notAtHome{
        {OnDemandRuleAction::disconnect, OnDemandInterfaceType::wiFi, std::vector<std::string>{"Home"}},
        OnDemandRule::connect()};

    // Starts on a Wi-Fi where notAtHome says connect, so saving an on-demand profile starts it at
    // once unless the test moves to another network first.
    std::shared_ptr<FakeNetworkObserver> network = std::make_shared<FakeNetworkObserver>(CurrentNetwork::wiFi("Cafe"));
    // Not the base fixture's killSwitch: that one stays with the engine the base constructor made,
    // and tests of this class do not see changes through it.
    std::shared_ptr<RecordingKillSwitchSink> sink = std::make_shared<RecordingKillSwitchSink>();
    // The machine's networks outside the tunnel, as the host reads them.
    std::vector<std::string> attachedNetworks;
    // While this is set, reading the attached networks fails with it, whatever the list says.
    std::exception_ptr attachedFault;
};

TEST_P(VPNServiceOnDemandTest, StartsWithoutOptionsAndFollowsTheNetwork)
{
    // The save alone brings the tunnel up, as on-demand is judged right then; no start is called.
    auto manager = saved(profile(true, notAtHome));
    waitForRun(manager, 1);
    EXPECT_EQ(provider().startOptions, std::vector<std::optional<ProviderOptions>>{std::nullopt});

    network->setNetwork(CurrentNetwork::wiFi("Home"));
    waitFor(manager, VPNStatus::disconnected);
    drain();
    EXPECT_EQ(providers.size(), 1u) << "the disconnect rule keeps it down";
    // A stop made by the rules carries the reason none, which tells it from the userInitiated of
    // an application's stop.
    EXPECT_EQ(provider().stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::none});

    // The disconnect rule is for Wi-Fi only, so Ethernet falls through to the connect rule and a
    // second run begins.
    network->setNetwork(CurrentNetwork::ofType(CurrentNetwork::Type::ethernet));
    waitForRun(manager, 2);
    // Without a network nothing is decided: the tunnel is left as it is.
    network->setNetwork(CurrentNetwork::ofType(CurrentNetwork::Type::none));
    drain();
    EXPECT_EQ(manager->connection()->status(), VPNStatus::connected);
    EXPECT_TRUE(provider().stopReasons.empty());
}

TEST_P(VPNServiceOnDemandTest, OnlyEnabledProfilesWithOnDemandOnAreStarted)
{
    // Set before the saves: at "Home" the rules hold the first profile down, so nothing runs until
    // the three profiles exist.
    network->setNetwork(CurrentNetwork::wiFi("Home"));
    auto atHome = saved(profile(true, notAtHome));
    auto withoutOnDemand = saved(profile(false, notAtHome));
    auto disabledProfile = profile(true);
    disabledProfile.isEnabled = false;
    auto disabled = saved(disabledProfile);
    // Begins like the name in the rule and must still not match it. The rule wants the whole name,
    // so the connect rule applies.
    network->setNetwork(CurrentNetwork::wiFi("Home 2"));
    waitForRun(atHome, 1);
    drain();
    EXPECT_EQ(providers.size(), 1u);
    EXPECT_EQ(withoutOnDemand->connection()->status(), VPNStatus::disconnected);
    EXPECT_EQ(disabled->connection()->status(), VPNStatus::disconnected);

    // A save that turns on-demand on is evaluated at once; so is one that adds a disconnect rule.
    withoutOnDemand->isOnDemandEnabled = true;
    runUntilDone(service->saveToPreferences(withoutOnDemand));
    // The second launch of the whole test, not of this profile: the first was the tunnel of
    // atHome, which is still up.
    waitForRun(withoutOnDemand, 2);
    atHome->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::disconnect()};
    runUntilDone(service->saveToPreferences(atHome));
    waitFor(atHome, VPNStatus::disconnected);
}

TEST_P(VPNServiceOnDemandTest, ADropOrAnApplicationStopBringsTheTunnelBack)
{
    auto manager = saved(profile(true));
    waitForRun(manager, 1);
    provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
    waitForRun(manager, 2);
    EXPECT_EQ(providers[0]->stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::providerFailed});

    // As the system does: the application cannot keep an on-demand tunnel down...
    manager->connection()->stopVPNTunnel();
    // The stop is carried out, as the reason recorded by the second provider shows, and on-demand
    // then launches a third.
    waitForRun(manager, 3);
    EXPECT_EQ(providers[1]->stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::userInitiated});

    // ...unless the rules say disconnect on this network,
    network->setNetwork(CurrentNetwork::wiFi("Home"));
    manager->onDemandRules = notAtHome;
    runUntilDone(service->saveToPreferences(manager));
    waitFor(manager, VPNStatus::disconnected);
    network->setNetwork(CurrentNetwork::wiFi("Cafe"));
    waitForRun(manager, 4);
    // ...or on-demand is off.
    manager->isOnDemandEnabled = false;
    runUntilDone(service->saveToPreferences(manager));
    // Switching on-demand off does not end the running tunnel. The stop does, and now nothing
    // brings it back.
    manager->connection()->stopVPNTunnel();
    waitFor(manager, VPNStatus::disconnected);
    drain();
    EXPECT_EQ(providers.size(), 4u);
}

TEST_P(VPNServiceOnDemandTest, AFailedStartWaitsForTheNextEvent)
{
    CapturedErrors captured;
    configureProvider = [](FakeProvider& p) {
        p.startError = std::make_exception_ptr(std::runtime_error("no route to the exit"));
    };
    auto manager = saved(profile(true));
    // The launch is awaited first because the status reads disconnected before the start too, and
    // waitFor alone could return without anything having been tried.
    ASSERT_TRUE(runEventLoopUntil([&] { return providers.size() == 1; }));
    waitFor(manager, VPNStatus::disconnected);
    drain();
    // No retry by itself: a start that fails at once would otherwise be repeated without a pause.
    EXPECT_EQ(providers.size(), 1u);
    // The reason is logged once, with the profile it belongs to.
    const auto logged = std::count_if(captured.errors.begin(), captured.errors.end(), [](const std::string& m) {
        return m.find("could not start: no route to the exit") != std::string::npos;
    });
    EXPECT_EQ(logged, 1) << ::testing::PrintToString(captured.errors);
    configureProvider = [](FakeProvider&) {};
    // The change from one network with a connect rule to another is event enough for a new try,
    // although the decision is the same as before.
    network->setNetwork(CurrentNetwork::wiFi("Other"));
    waitForRun(manager, 2);
}

TEST_P(VPNServiceOnDemandTest, TheTableFollowsTheProfileAndItsTunnel)
{
    PacketTunnelNetworkSettings settings("203.0.113.1");
    settings.dnsSettings = DNSSettings{{"10.64.0.1"}, std::vector<std::string>{""}, false};
    // Captures the settings by reference and copies them at each launch, so the providers of this
    // test announce the same resolver.
    configureProvider = [&](FakeProvider& p) { p.settingsOnStart = settings; };
    auto fields = profile(false, std::nullopt, true);
    // Shows in the table as allowLocalNetworks, the second argument of table() in the checks that
    // follow.
    fields.protocolConfiguration->excludeLocalNetworks = true;
    auto manager = saved(fields);
    // Enabled: the table stands before any tunnel, with no DNS at all.
    EXPECT_EQ(sink->table, table({}, true));

    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    // The resolver comes from the settings the provider applied during its start; the hosting was
    // given no expected servers in this test.
    EXPECT_EQ(sink->table, table({"10.64.0.1"}, true));
    provider().setReasserting(true);
    waitFor(manager, VPNStatus::reasserting);
    EXPECT_EQ(sink->table, table({"10.64.0.1"}, true));

    // A drop keeps blocking, without the resolver of the run that ended.
    provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_EQ(sink->table, table({}, true));
    // The application's stop lifts it.
    manager->connection()->stopVPNTunnel();
    // Checked without running the event loop: in process the table is lifted within the stop call,
    // also when the tunnel is already down.
    EXPECT_EQ(sink->table, std::nullopt);

    // On-demand keeps it while the rules keep the tunnel down, whoever stopped it.
    network->setNetwork(CurrentNetwork::wiFi("Home"));
    manager->isOnDemandEnabled = true;
    manager->onDemandRules = notAtHome;
    // At "Home" no tunnel may start, and yet the save puts the table up again that the stop had
    // lifted: with on-demand on, blocking follows the profile and not the last stop.
    runUntilDone(service->saveToPreferences(manager));
    EXPECT_EQ(sink->table, table({}, true));
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(sink->table, table({}, true));

    // Disabling takes it away and stops the tunnel.
    network->setNetwork(CurrentNetwork::wiFi("Cafe"));
    waitFor(manager, VPNStatus::connected);
    manager->isEnabled = false;
    runUntilDone(service->saveToPreferences(manager));
    // The table goes with the save, while the tunnel comes down only afterwards. The check after
    // the drain shows that the end of that run does not put it back.
    EXPECT_EQ(sink->table, std::nullopt);
    waitFor(manager, VPNStatus::disconnected);
    drain();
    EXPECT_EQ(provider().stopReasons, std::vector<ProviderStopReason>{ProviderStopReason::configurationDisabled});
    EXPECT_EQ(sink->table, std::nullopt);

    // So does removing the profile.
    manager->isEnabled = true;
    manager->isOnDemandEnabled = false;
    runUntilDone(service->saveToPreferences(manager));
    // Enabled again but without on-demand: no tunnel starts, and the table stands all the same.
    EXPECT_EQ(sink->table, table({}, true));
    runUntilDone(service->removeFromPreferences(manager));
    EXPECT_EQ(sink->table, std::nullopt);
}

// DHCP renewals may go to the networks the machine is attached to as they are now: a network change rewrites the
// table; networks that cannot be read leave only the broadcast.
TEST_P(VPNServiceOnDemandTest, TheDHCPExceptionFollowsTheAttachedNetworks)
{
    attachedNetworks = {"192.168.1.0/24"};
    auto manager = saved(profile(false, std::nullopt, true));
    ASSERT_TRUE(sink->table);
    EXPECT_EQ(sink->table->dhcpServerNetworks, attachedNetworks);

    attachedNetworks = {"10.20.0.0/16", "192.168.1.0/24"};
    // The networks are read again because of this change. The table is checked straight after the
    // call, so it is rewritten within it.
    network->setNetwork(CurrentNetwork::wiFi("Elsewhere"));
    ASSERT_TRUE(sink->table);
    EXPECT_EQ(sink->table->dhcpServerNetworks, attachedNetworks);

    CapturedErrors captured;
    // A read that fails empties the list but leaves the table in place, so the blocking does not
    // depend on knowing the networks. The failure is logged once and with its cause.
    attachedFault = std::make_exception_ptr(std::runtime_error("netlink refused"));
    network->setNetwork(CurrentNetwork::wiFi("Cafe"));
    ASSERT_TRUE(sink->table);
    EXPECT_TRUE(sink->table->dhcpServerNetworks.empty());
    ASSERT_EQ(captured.errors.size(), 1u);
    EXPECT_NE(captured.errors[0].find("netlink refused"), std::string::npos) << captured.errors[0];
}

// A start puts the table in its final form once, before its provider runs: the settings it applies then change
// nothing. Settings other than those expected still win.
TEST_P(VPNServiceOnDemandTest, EachStartChangesTheTableOnceBeforeItsProviderRuns)
{
    PacketTunnelNetworkSettings settings("203.0.113.1");
    settings.dnsSettings = DNSSettings{{"10.64.0.1", "2001:db8::53"}, std::vector<std::string>{""}, false};
    // Filled from configureProvider, which runs while the provider is being made. An entry is
    // therefore the table as it stood before startTunnel was called.
    std::vector<std::optional<KillSwitchRules>> tableAtEachStart;
    configureProvider = [&](FakeProvider& p) {
        p.settingsOnStart = settings;
        tableAtEachStart.push_back(sink->table);
    };
    const struct {
        const char* what;
        std::vector<std::string> expected;
        // Whether the machine was open (the user's stop) or blocked (the table of a tunnel that is down).
        bool fromStopped;
        // How many calls the sink gets over the whole start: 1 if the expected servers were those
        // applied, 2 if the table had to be written again.
        std::size_t changes;
    } cases[] = {
        {"from a stop, the servers as the settings write them", {"10.64.0.1", "2001:db8::53"}, true, 1},
        {"from a blocked machine, the servers written loosely", {"10.64.0.1", "2001:DB8:0::53", "10.64.0.1"}, false, 1},
        {"from a stop, a server that is no address left out",
         {"resolver.example", "10.64.0.1", "2001:db8::53"},
         true,
         1},
        {"from a stop, other servers than those applied", {"10.64.0.9"}, true, 2},
        {"from a stop, nothing known before", {}, true, 2},
    };
    auto manager = saved(profile(false, std::nullopt, true));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectedDNSServers = c.expected;
        if (c.fromStopped) {
            // In the first round no tunnel has run yet, and the stop only lifts the table that the
            // save put up.
            manager->connection()->stopVPNTunnel();
            waitFor(manager, VPNStatus::disconnected);
            ASSERT_EQ(sink->table, std::nullopt);
        } else {
            // Needs the tunnel that the round before left connected, so a case that begins from a
            // blocked machine cannot be the first in the table.
            provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
            waitFor(manager, VPNStatus::disconnected);
            ASSERT_EQ(sink->table, table());
        }
        // Counted from after the stop or the drop, whose own change of the table is not part of
        // the start.
        const auto before = sink->calls.size();
        tableAtEachStart.clear();
        manager->connection()->startVPNTunnel();
        waitFor(manager, VPNStatus::connected);
        drain();
        EXPECT_EQ(sink->table, table({"10.64.0.1", "2001:db8::53"}));
        EXPECT_EQ(sink->calls.size() - before, c.changes);
        ASSERT_EQ(tableAtEachStart.size(), 1u);
        // Closed before the provider exists.
        ASSERT_TRUE(tableAtEachStart[0].has_value());
        // With two changes the table at the launch still holds the expected servers and differs
        // from the final one, so the comparison is made only where one write had to be enough.
        if (c.changes == 1) {
            EXPECT_EQ(tableAtEachStart[0], sink->table);
        }
    }
    // The expected servers end with the run: a drop blocks with no DNS at all.
    provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_EQ(sink->table, table());
}

// A region switch (a replacing stop, then the next start) keeps the table as it stands while the old run goes,
// and changes it at most once, only for servers of its own; a plain stop after a replacing one still takes DNS
// away.
TEST_P(VPNServiceOnDemandTest, ARegionSwitchChangesTheTableAtMostOnce)
{
    PacketTunnelNetworkSettings settings("203.0.113.1");
    settings.dnsSettings = DNSSettings{{"10.64.0.1"}, std::vector<std::string>{""}, false};
    configureProvider = [&](FakeProvider& p) { p.settingsOnStart = settings; };
    expectedDNSServers = {"10.64.0.1"};
    auto manager = saved(profile(false, std::nullopt, true));
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    ASSERT_EQ(sink->table, table({"10.64.0.1"}));
    const struct {
        const char* what;
        std::string servers;
        // 0 when the table already says what the new run needs, so the sink is not called at all;
        // 1 when the resolver differs and has to be let through.
        std::size_t changes;
    } switches[] = {
        {"to a region with the same resolver", "10.64.0.1", 0},
        {"to a region with a resolver of its own", "10.64.0.7", 1},
    };
    for (const auto& c : switches) {
        SCOPED_TRACE(c.what);
        const auto before = sink->calls.size();
        manager->connection()->stopVPNTunnel(TunnelStopKind::replacing);
        waitFor(manager, VPNStatus::disconnected);
        // The drain lets the old run finish completely. Counting calls after it also catches a
        // table that was changed and then set back.
        drain();
        EXPECT_EQ(sink->calls.size(), before) << "the table changed while the old run went";
        // Settings and expectation change together, as for a region whose servers are known before
        // its start. The provider's lambda refers to settings, so the next launch applies the new
        // one.
        settings.dnsSettings->servers = {c.servers};
        expectedDNSServers = {c.servers};
        manager->connection()->startVPNTunnel();
        waitFor(manager, VPNStatus::connected);
        drain();
        EXPECT_EQ(sink->table, table({c.servers}));
        EXPECT_EQ(sink->calls.size() - before, c.changes);
    }
    manager->connection()->stopVPNTunnel(TunnelStopKind::replacing);
    waitFor(manager, VPNStatus::disconnected);
    // The application gives up on the switch: its stop lifts the table; a later start blocks without old servers.
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(sink->table, std::nullopt);
    // Neither expected servers nor DNS settings: the table of this start must not hold a resolver
    // left from the runs before.
    expectedDNSServers = {};
    settings.dnsSettings.reset();
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    EXPECT_EQ(sink->table, table());
    // A drop after a replacing stop's run started anew takes its servers away too.
    settings.dnsSettings = DNSSettings{{"10.64.0.1"}, std::vector<std::string>{""}, false};
    manager->connection()->stopVPNTunnel(TunnelStopKind::replacing);
    waitFor(manager, VPNStatus::disconnected);
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    EXPECT_EQ(sink->table, table({"10.64.0.1"}));
    provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_EQ(sink->table, table());
}

TEST_P(VPNServiceOnDemandTest, AChangeTheKillSwitchRefusesIsLoggedAndNeverOpensTheMachine)
{
    CapturedErrors captured;
    const auto& errors = captured.errors;
    auto manager = saved(profile(false, std::nullopt, true));
    ASSERT_EQ(sink->table, table());

    // The sink refuses to remove the table while the stop itself goes through. The machine stays
    // blocked, which is the side this has to fail on, and the reason goes to the log.
    sink->removeFault = std::make_exception_ptr(KillSwitchError("removing the table", "nft exited with status 1"));
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(sink->table, table()) << "still blocked";
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("nft exited with status 1"), std::string::npos) << errors[0];

    // The next event tries again.
    sink->removeFault = nullptr;
    // The save is the next event. The user's stop is still stored, so the table is unwanted and
    // the second attempt to lift it succeeds.
    runUntilDone(service->saveToPreferences(manager));
    EXPECT_EQ(sink->table, std::nullopt);

    // A start whose table cannot be put in place is refused: the tunnel would run with the machine open.
    sink->applyFault = std::make_exception_ptr(KillSwitchError("applying the table", "refused"));
    try {
        manager->connection()->startVPNTunnel();
        ADD_FAILURE() << "started without its table";
    } catch (const VPNConnectionError& error) {
        EXPECT_EQ(error.kind, VPNConnectionError::Case::killSwitchUnavailable);
        // The sink's own words reach the application in the detail, so it can say more than that
        // the kill switch is unavailable.
        EXPECT_NE(error.detail.find("refused"), std::string::npos) << error.detail;
    }
    EXPECT_EQ(errors.size(), 2u);
    drain();
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);
    EXPECT_TRUE(providers.empty()) << "a provider ran";
    EXPECT_EQ(sink->table, std::nullopt) << "the user's stop still stands";

    // A profile saved while its table cannot be put in place: the application learns it before it asks.
    auto second = saved(profile(false, std::nullopt, true));
    const auto refusal = local->startRefusals().at(second->identifier);
    ASSERT_TRUE(refusal);
    try {
        std::rethrow_exception(refusal);
    } catch (const VPNConnectionError& error) {
        EXPECT_EQ(error.kind, VPNConnectionError::Case::killSwitchUnavailable);
    }
    runUntilDone(service->removeFromPreferences(second));

    sink->applyFault = nullptr;
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    EXPECT_EQ(sink->table, table());
    // The entry is still there but empty once the table can be put up; at() would throw if the
    // profile had no entry.
    EXPECT_FALSE(local->startRefusals().at(manager->identifier));
    manager->connection()->stopVPNTunnel();
    waitFor(manager, VPNStatus::disconnected);
    EXPECT_EQ(sink->table, std::nullopt);
}

TEST_P(VPNServiceOnDemandTest, AStartReconcilesTheTableAndStartsOnDemandTunnels)
{
    // A table left by an earlier run. Its resolver is in none of the expected tables, so one that
    // was merely kept cannot pass for one that was put right.
    const auto stale = table({"10.99.0.1"});
    struct Case {
        const char* what;
        std::optional<VPNProfile> stored;
        std::optional<KillSwitchRules> expected;
    };
    auto disabled = profile(true, std::nullopt, true);
    disabled.isEnabled = false;
    const Case cases[] = {
        {"no profile: the stale table goes", std::nullopt, std::nullopt},
        {"a profile without the flags", profile(false), std::nullopt},
        {"a disabled profile", disabled, std::nullopt},
        {"a profile that wants it: kept, with no DNS until the tunnel says", profile(false, std::nullopt, true),
         table()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Store and sink are replaced before restart(), which hands both to the new engine. The
        // table is checked right after it, so it is settled while the service is created.
        store = std::make_shared<MemoryVPNPreferencesStore>();
        if (c.stored)
            store->save(app, *c.stored);
        sink = std::make_shared<RecordingKillSwitchSink>();
        // Set directly on the sink and not through a call, so the sink's record holds the new
        // service's calls alone.
        sink->table = stale;
        restart();
        using Call = RecordingKillSwitchSink::Call;
        // A single reconcile, also when the table has to go: then it carries no rules. Changing
        // the table in one step leaves no moment in which it is gone and not yet back.
        EXPECT_EQ(sink->calls, std::vector<Call>{(Call{Call::Kind::reconcile, c.expected})});
        EXPECT_EQ(sink->table, c.expected);
    }

    // Until the profiles can be read, whatever stands stays.
    store = std::make_shared<MemoryVPNPreferencesStore>();
    store->save(app, profile(true, std::nullopt, true));
    MemoryVPNPreferencesStore::Faults faults;
    faults.load = std::make_exception_ptr(VPNPreferencesError(VPNPreferencesError::Case::unreadable, "x"));
    store->setFaults(faults);
    sink = std::make_shared<RecordingKillSwitchSink>();
    sink->table = stale;
    {
        CapturedErrors captured;
        restart();
        EXPECT_EQ(captured.errors.size(), 1u);
    }
    // A store that cannot be read must not be taken for one without profiles, for which the stale
    // table would have been removed.
    EXPECT_TRUE(sink->calls.empty());
    // Once they can, the table is reconciled and on-demand runs.
    store->setFaults({});
    auto loaded = runUntilDone(service->loadAllFromPreferences());
    EXPECT_EQ(sink->table, table());
    ASSERT_EQ(loaded.size(), 1u);
    waitForRun(loaded[0], 1);

    // A stored on-demand profile starts with the service.
    restart();
    loaded = runUntilDone(service->loadAllFromPreferences());
    ASSERT_EQ(loaded.size(), 1u);
    // The second launch counted over both engines, as providers keeps the run of the one before.
    waitForRun(loaded[0], 2);
}

// What a new service (a restarted host) does with each way the last run's tunnel came down.
TEST_P(VPNServiceOnDemandTest, TheApplicationsPlainStopOutlivesARestartUntilTheNextStart)
{
    using Stop = std::function<void(const std::shared_ptr<VPNManager>&)>;
    const struct {
        const char* what;
        Stop stop;
        // False for the crash, where the old engine is replaced with its tunnel still up; waiting
        // for disconnected would run into the timeout.
        bool down;
        std::optional<KillSwitchRules> afterRestart;
    } cases[] = {
        {"a plain stop lets traffic flow", [](const auto& m) { m->connection()->stopVPNTunnel(); }, true, std::nullopt},
        {"a replacing stop keeps blocking",
         [](const auto& m) { m->connection()->stopVPNTunnel(TunnelStopKind::replacing); }, true, table()},
        {"a drop keeps blocking",
         [this](const auto&) { provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("x"))); },
         true, table()},
        {"a crash while up keeps blocking", [](const auto&) {}, false, table()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = saved(profile(false, std::nullopt, true));
        manager->connection()->startVPNTunnel();
        waitFor(manager, VPNStatus::connected);
        c.stop(manager);
        if (c.down)
            waitFor(manager, VPNStatus::disconnected);
        drain();
        restart();
        EXPECT_EQ(sink->table, c.afterRestart);
        auto loaded = runUntilDone(service->loadAllFromPreferences());
        ASSERT_EQ(loaded.size(), 1u);
        // The store is shared by the rounds, so a profile left here would want its table in the
        // next one, and the load there would find two.
        runUntilDone(service->removeFromPreferences(loaded[0]));
        EXPECT_EQ(sink->table, std::nullopt);
    }

    // The next start ends the stop: a restart after it blocks again, also when that start failed.
    auto manager = saved(profile(false, std::nullopt, true));
    // No tunnel has run for this profile. The stop is stored all the same, and the restart below
    // goes by what is stored.
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(store->recordOf(app, manager->identifier).stoppedByApplication);
    restart();
    EXPECT_EQ(sink->table, std::nullopt);
    configureProvider = [](FakeProvider& p) {
        p.answerStart = true;
        p.startError = std::make_exception_ptr(std::runtime_error("no"));
    };
    // The manager from before belongs to the engine that was replaced, so the start has to go
    // through one loaded from the new service.
    auto loaded = runUntilDone(service->loadAllFromPreferences());
    ASSERT_EQ(loaded.size(), 1u);
    loaded[0]->connection()->startVPNTunnel();
    waitFor(loaded[0], VPNStatus::disconnected);
    // Cleared by the start itself, although that start failed: the user asked for the tunnel
    // again, and so for the blocking that goes with it.
    EXPECT_FALSE(store->recordOf(app, manager->identifier).stoppedByApplication);
    restart();
    EXPECT_EQ(sink->table, table());
}

// A pause is a plain stop with an end: it holds through restarts of the host, and at its end the table is back
// and the tunnel starts, with or without the application, also when the host was down at that moment.
TEST_P(VPNServiceOnDemandTest, APauseOutlivesARestartAndEndsAtItsTime)
{
    ScopedManualClocks scoped;
    auto& clocks = scoped.clocks();
    // Comes back when the tunnel is down and the queued work has run, so a test can move the clock
    // right after it.
    const auto pause = [&](const std::shared_ptr<VPNManager>& manager, double seconds) {
        manager->connection()->pauseVPNTunnel(clocks.wallNow().addingSeconds(seconds));
        waitFor(manager, VPNStatus::disconnected);
        drain();
    };
    const auto runningProfile = [&] {
        auto manager = saved(profile(false, std::nullopt, true));
        manager->connection()->startVPNTunnel();
        waitFor(manager, VPNStatus::connected);
        return manager;
    };

    auto manager = runningProfile();
    const auto end = clocks.wallNow().addingSeconds(60);
    pause(manager, 60);
    EXPECT_EQ(sink->table, std::nullopt);
    EXPECT_EQ(store->recordOf(app, manager->identifier), (VPNProfileRecord{0u, true, end}));
    // Two rounds of 29 seconds make 58 of the pause's 60. The 2 seconds after the loop reach its
    // end, so an engine that began the pause anew at each restart would not start the tunnel
    // there.
    for (const int restarts : {1, 2}) {
        SCOPED_TRACE(restarts);
        restart();
        clocks.advance(std::chrono::seconds(29));
        drain();
        EXPECT_EQ(sink->table, std::nullopt);
        EXPECT_EQ(local->statusOf(manager->identifier), VPNStatus::disconnected);
    }
    const auto runs = providers.size();
    clocks.advance(std::chrono::seconds(2));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(manager->identifier) == VPNStatus::connected; }));
    EXPECT_EQ(providers.size(), runs + 1);
    // Started by the host itself, so there are no options from an application.
    EXPECT_EQ(provider().startOptions, std::vector<std::optional<ProviderOptions>>{std::nullopt});
    EXPECT_EQ(sink->table, table());
    EXPECT_EQ(store->recordOf(app, manager->identifier), (VPNProfileRecord{0u, false, std::nullopt}));

    // Its end passed while no host ran: the next host ends it at once; a refused start still blocks.
    manager = runUntilDone(service->loadAllFromPreferences()).at(0);
    pause(manager, 60);
    // The fixture's two references to the engine go before the clock moves, which restart() alone
    // would not do: it makes the new engine first. The end of the pause then falls into the time
    // between.
    local.reset();
    service.reset();
    clocks.advance(std::chrono::seconds(61));
    configureProvider = [](FakeProvider& p) { p.startError = std::make_exception_ptr(std::runtime_error("no")); };
    restart();
    ASSERT_TRUE(runEventLoopUntil([&] { return providers.size() == runs + 2; }));
    drain();
    EXPECT_EQ(local->statusOf(manager->identifier), VPNStatus::disconnected);
    // The pause ended even though its start failed: the table is back and the stored stop is gone,
    // as after a drop.
    EXPECT_EQ(sink->table, table());
    EXPECT_FALSE(store->recordOf(app, manager->identifier).stoppedByApplication);
    configureProvider = [](FakeProvider&) {};
    runUntilDone(service->removeFromPreferences(runUntilDone(service->loadAllFromPreferences()).at(0)));

    // With the application connected, its own timer ends the pause; the host ends it only after a grace.
    manager = runningProfile();
    local->setApplicationPresence([] { return true; });
    pause(manager, 60);
    // 61 seconds plus the grace less 2 is one second short of the pause's end plus the grace, so
    // nothing may have started. The 2 seconds below go one second past it.
    clocks.advance(std::chrono::seconds(61) + LocalVPNService::applicationPauseGrace - std::chrono::seconds(2));
    drain();
    EXPECT_EQ(sink->table, std::nullopt);
    EXPECT_EQ(local->statusOf(manager->identifier), VPNStatus::disconnected);
    clocks.advance(std::chrono::seconds(2));
    EXPECT_TRUE(runEventLoopUntil([&] { return local->statusOf(manager->identifier) == VPNStatus::connected; }));
    EXPECT_EQ(sink->table, table());
    local->setApplicationPresence(nullptr);
    runUntilDone(service->removeFromPreferences(manager));

    // What ends a pause before its time: a plain stop keeps the tunnel down for good, a start runs on, a removal
    // forgets it.
    using Step = std::function<void(const std::shared_ptr<VPNManager>&)>;
    const struct {
        const char* what;
        Step step;
        // The status a minute after the step, when the forgotten end of the pause has gone by;
        // together with table it tells whether the step held.
        VPNStatus after;
        std::optional<KillSwitchRules> table;
    } cases[] = {
        {"a plain stop", [](const auto& m) { m->connection()->stopVPNTunnel(); }, VPNStatus::disconnected,
         std::nullopt},
        {"a start",
         [](const auto& m) {
             m->connection()->startVPNTunnel();
             waitFor(m, VPNStatus::connected);
         },
         VPNStatus::connected, table()},
        {"a removal", [this](const auto& m) { runUntilDone(service->removeFromPreferences(m)); }, VPNStatus::invalid,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto paused = runningProfile();
        pause(paused, 60);
        c.step(paused);
        // Counted after the step, since a start in it launches a provider of its own. The end of
        // the old pause, one second before the clock stops, must add none.
        const auto before = providers.size();
        clocks.advance(std::chrono::seconds(61));
        drain();
        EXPECT_EQ(providers.size(), before);
        EXPECT_EQ(local->statusOf(paused->identifier), c.after);
        EXPECT_EQ(sink->table, c.table);
        // For a removed profile there is neither a record to look at nor anything left to remove.
        if (c.after != VPNStatus::invalid) {
            EXPECT_EQ(store->recordOf(app, paused->identifier).pausedUntil, std::nullopt);
            runUntilDone(service->removeFromPreferences(paused));
        }
    }
}

// The host's own stop: what would bring a tunnel back (its coming down, a network change, a pause's end, a request)
// starts none, and the journal says the host stopped it.
TEST_P(VPNServiceOnDemandTest, NoTunnelStartsOnceTheHostIsStopping)
{
    ScopedManualClocks scoped;
    auto& clocks = scoped.clocks();
    // Two profiles for two ways a tunnel comes up without a request: this one through on-demand,
    // the other through the end of its pause.
    auto onDemand = saved(profile(true, std::nullopt, true));
    waitForRun(onDemand, 1);
    auto paused = saved(profile(false, std::nullopt, true));
    paused->connection()->startVPNTunnel();
    waitFor(paused, VPNStatus::connected);
    const auto end = clocks.wallNow().addingSeconds(60);
    paused->connection()->pauseVPNTunnel(end);
    waitFor(paused, VPNStatus::disconnected);
    drain();
    const auto runs = providers.size();

    // Capturing begins after the setup, so the check at the end that no line says a tunnel starts
    // covers the shutdown and what follows, not the starts before it.
    CapturedLog log;
    local->shutDown();
    EXPECT_TRUE(runEventLoopUntil([&] { return !local->hasActiveTunnels(); })) << "a tunnel runs after the stop";
    drain();
    EXPECT_EQ(providers.size(), runs) << "on-demand started the tunnel again";
    network->setNetwork(CurrentNetwork::ofType(CurrentNetwork::Type::ethernet));
    // One second past the end of the pause, which would have started the paused tunnel on a host
    // that goes on running.
    clocks.advance(std::chrono::seconds(61));
    drain();
    EXPECT_EQ(providers.size(), runs);
    try {
        local->startTunnel(paused->identifier, std::nullopt);
        ADD_FAILURE() << "a start was taken while the host stops";
    } catch (const VPNConnectionError& error) {
        EXPECT_EQ(error.kind, VPNConnectionError::Case::stopping);
    }
    EXPECT_EQ(providers.size(), runs);
    // The pause is the next run's to end; the table stands as the profiles want it.
    EXPECT_EQ(store->recordOf(app, paused->identifier), (VPNProfileRecord{0u, true, end}));
    EXPECT_EQ(sink->table, table());
    const auto who = "The VPN tunnel " + onDemand->identifier + " of uid 0";
    EXPECT_TRUE(log.has(who + " stops: the host's shutdown")) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.has(who + " is down")) << ::testing::PrintToString(log.lines);
    EXPECT_FALSE(log.has(" starts")) << ::testing::PrintToString(log.lines);
}

// The journal's line for a raised table names why: the start that needs it (also when a new profile's save raises
// it before its first start), or a tunnel that is down without its user's stop, as after a crash of the host.
TEST_P(VPNServiceOnDemandTest, TheTablesJournalLineSaysWhyItIsRaised)
{
    CapturedLog log;
    auto manager = saved(profile(false, std::nullopt, true));
    drain();
    const auto who = manager->identifier + " of uid 0";
    const auto raised = [&](const std::string& why) {
        EXPECT_TRUE(log.has("The kill switch table is up: " + why)) << ::testing::PrintToString(log.lines);
    };
    raised("for the start of " + who + ", saved and not started yet");
    EXPECT_FALSE(log.has("without a stop")) << ::testing::PrintToString(log.lines);
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    manager->connection()->stopVPNTunnel();
    waitFor(manager, VPNStatus::disconnected);
    drain();
    ASSERT_EQ(sink->table, std::nullopt);

    // has() looks at the lines captured so far, and the first raise already contains the text the
    // next check is after. Without clearing, that check would pass on the old line.
    log.lines.clear();
    manager->connection()->startVPNTunnel();
    waitFor(manager, VPNStatus::connected);
    raised("for the start of " + who);
    EXPECT_FALSE(log.has("without a stop")) << ::testing::PrintToString(log.lines);

    // After a crash of the host the tunnel that ran is down without its user's stop.
    log.lines.clear();
    // The tunnel is up at this moment, and the record holds no stop. To the new engine it is a
    // tunnel that ended without its user having asked for it.
    restart();
    drain();
    raised(who + " is down without a stop by its user");
    EXPECT_FALSE(log.has("not started yet")) << ::testing::PrintToString(log.lines);
}

// Saves, stops and removals over the control socket carry the peer's uid.
TEST_P(VPNServiceOnDemandTest, AProfileIsChangedOnlyByTheUserWhoSavedItOrByRoot)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    auto created = runUntilDone(local->saveProfileAs(profile(false, std::nullopt, true), owner));
    EXPECT_EQ(store->recordOf(app, created).owner, owner);
    local->startTunnel(created, std::nullopt);
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(created) == VPNStatus::connected; }));

    // What another user's save would do to the owner: the same profile without its blocking. The
    // identifier makes it a change of the existing profile and not a new one.
    auto withoutKillSwitch = profile(false);
    withoutKillSwitch.identifier = created;
    // Makes one call that has to be refused. stop says which error type is due: VPNConnectionError
    // for a stop, VPNPreferencesError for a save or a removal. Afterwards the number of saves, the
    // running tunnel and the table must be as before.
    const auto refused = [&](const char* what, const std::function<void()>& call, bool stop) {
        SCOPED_TRACE(what);
        const auto saves = store->saveCount();
        try {
            call();
            ADD_FAILURE() << "allowed";
        } catch (const VPNPreferencesError& error) {
            EXPECT_FALSE(stop);
            EXPECT_EQ(error.kind, VPNPreferencesError::Case::notPermitted);
        } catch (const VPNConnectionError& error) {
            EXPECT_TRUE(stop);
            EXPECT_EQ(error.kind, VPNConnectionError::Case::notPermitted);
        }
        drain();
        EXPECT_EQ(store->saveCount(), saves);
        EXPECT_EQ(local->statusOf(created), VPNStatus::connected);
        EXPECT_EQ(sink->table, table());
    };
    refused(
        "another user's save", [&] { runUntilDone(local->saveProfileAs(withoutKillSwitch, other)); }, false);
    refused(
        "another user's stop",
        [&] {
            runUntilDone(local->stopTunnelAs(created, ProviderStopReason::userInitiated, TunnelStopKind::plain, other));
        },
        true);
    refused(
        "another user's removal", [&] { runUntilDone(local->removeProfileAs(created, other)); }, false);
    EXPECT_EQ(store->stored(app).size(), 1u);

    // Root may change it and the owner stays; so may the owner.
    auto rootsSave = profile(false, std::nullopt, true);
    rootsSave.identifier = created;
    runUntilDone(local->saveProfileAs(rootsSave, 0));
    EXPECT_EQ(store->recordOf(app, created).owner, owner);
    runUntilDone(local->saveProfileAs(rootsSave, owner));
    runUntilDone(local->stopTunnelAs(created, ProviderStopReason::userInitiated, TunnelStopKind::plain, owner));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(created) == VPNStatus::disconnected; }));
    EXPECT_EQ(sink->table, std::nullopt);

    // A profile without an owner is root's: nobody else claims it by saving, stopping or removing it.
    auto record = store->recordOf(app, created);
    // Takes the owner out of the record directly in the store, giving a profile that no user is
    // named for.
    record.owner.reset();
    store->setRecord(app, created, record);
    EXPECT_THROW(
        runUntilDone(local->stopTunnelAs(created, ProviderStopReason::userInitiated, TunnelStopKind::plain, other)),
        VPNConnectionError);
    EXPECT_THROW(runUntilDone(local->saveProfileAs(withoutKillSwitch, other)), VPNPreferencesError);
    // Also the user it used to belong to is refused: who saved it once does not count if the
    // record does not say so.
    EXPECT_THROW(runUntilDone(local->removeProfileAs(created, owner)), VPNPreferencesError);
    EXPECT_EQ(store->recordOf(app, created).owner, std::nullopt) << "a refused call claimed it";
    runUntilDone(local->saveProfileAs(rootsSave, 0));
    EXPECT_EQ(store->recordOf(app, created).owner, std::nullopt) << "root's save keeps what the file holds";
    runUntilDone(local->removeProfileAs(created, 0));
    EXPECT_TRUE(store->stored(app).empty());

    // Root's own new profile is root's.
    const auto rootsOwn = runUntilDone(local->saveProfileAs(profile(false), 0));
    // A new profile saved by root gets uid 0 written down, where the profile without an owner
    // above was left without one by root's save.
    EXPECT_EQ(store->recordOf(app, rootsOwn).owner, 0u);
    EXPECT_THROW(runUntilDone(local->removeProfileAs(rootsOwn, owner)), VPNPreferencesError);
}

// Every run of a profile's provider is told whose profile it serves, the runs launched for a message alone
// too: the provider answers for that user's lease records only. A profile without an owner is root's.
TEST_P(VPNServiceOnDemandTest, EachRunOfAProfileKnowsItsOwner)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    const auto owners = runUntilDone(local->saveProfileAs(profile(false), owner));
    const auto others = runUntilDone(local->saveProfileAs(profile(false), other));
    const auto roots = runUntilDone(local->saveProfileAs(profile(false), 0));
    struct Case {
        std::string identifier;
        uid_t user;
    };
    for (const Case& c : {Case{owners, owner}, Case{others, other}, Case{roots, 0}}) {
        SCOPED_TRACE(c.user);
        const auto runs = providers.size();
        local->sendMessageAs(
            c.identifier, Bytes{1}, [](std::optional<Bytes>) {}, c.user);
        // No tunnel is up for this profile, so the message launches a provider of its own.
        ASSERT_TRUE(runEventLoopUntil([&] { return providers.size() == runs + 1; }));
        EXPECT_EQ(provider().profileOwner(), c.user) << "a message's run";
        local->startTunnelAs(c.identifier, std::nullopt, c.user);
        ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(c.identifier) == VPNStatus::connected; }));
        EXPECT_EQ(provider().profileOwner(), c.user) << "a start's run";
        local->sendMessageAs(
            c.identifier, Bytes{1}, [](std::optional<Bytes>) {}, 0);
        drain();
        // Two launches in this round, the message's and the start's. A third would mean that
        // root's message was not handed to the provider that is already running.
        EXPECT_EQ(providers.size(), runs + 2) << "root's message goes to the running tunnel";
        local->stopTunnelAs(c.identifier, ProviderStopReason::userInitiated, TunnelStopKind::plain, c.user);
        ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(c.identifier) == VPNStatus::disconnected; }));
    }
}

// Another user's start, load and message of the owner's profile: refused, the owner's stored stop and the table
// as the owner left them, and nothing of the profile shown.
TEST_P(VPNServiceOnDemandTest, AnotherUserNeitherStartsNorSeesTheOwnersProfile)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    auto created = runUntilDone(local->saveProfileAs(profile(false, std::nullopt, true), owner));
    runUntilDone(local->startTunnelAs(created, std::nullopt, owner));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(created) == VPNStatus::connected; }));
    runUntilDone(local->stopTunnelAs(created, ProviderStopReason::userInitiated, TunnelStopKind::plain, owner));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(created) == VPNStatus::disconnected; }));
    ASSERT_EQ(sink->table, std::nullopt);
    // Taken with the owner's tunnel down and the table lifted, the state the refused calls below
    // must leave untouched.
    const auto runs = providers.size();

    try {
        runUntilDone(local->startTunnelAs(created, std::nullopt, other));
        ADD_FAILURE() << "another user's start was taken";
    } catch (const VPNConnectionError& error) {
        EXPECT_EQ(error.kind, VPNConnectionError::Case::notPermitted);
    }
    // The bare call is what throws: the refusal of a message does not come through a task that
    // would have to be waited for.
    EXPECT_THROW(local->sendMessageAs(
                     created, Bytes{1}, [](std::optional<Bytes>) {}, other),
                 VPNConnectionError);
    drain();
    EXPECT_EQ(providers.size(), runs) << "a provider ran for another user";
    EXPECT_TRUE(store->recordOf(app, created).stoppedByApplication) << "the owner's stop was undone";
    EXPECT_EQ(sink->table, std::nullopt) << "the table went up again";
    // A new engine decides by the stored record. It would bring up a table that an undone stop had
    // left wanting, even if the old engine had kept it down.
    restart();
    drain();
    EXPECT_EQ(sink->table, std::nullopt) << "the table came back after a restart";

    // Another user gets an empty list and no refusal, so the answer does not tell that the profile
    // exists. Its owner and root see it.
    EXPECT_TRUE(runUntilDone(local->loadProfilesAs(other)).empty());
    EXPECT_EQ(runUntilDone(local->loadProfilesAs(owner)).size(), 1u);
    EXPECT_EQ(runUntilDone(local->loadProfilesAs(0)).size(), 1u);
    EXPECT_FALSE(local->isVisibleTo(created, other));
    EXPECT_TRUE(local->isVisibleTo(created, owner));
    EXPECT_TRUE(local->isVisibleTo(created, 0));
}

// A tunnel whose owner has no session left: another user may stop it and start its own, and the owner's stored
// stop stays as the owner left it; while the owner has a session neither is allowed.
TEST_P(VPNServiceOnDemandTest, AnotherUserMayEndATunnelWhoseOwnerHasNoSessionLeft)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    const CapturedLog journal;
    const auto logged = [&](const std::string& text) { return journal.has(text); };
    // On-demand and the kill switch: left to itself it would come back and block.
    const auto owners = runUntilDone(local->saveProfileAs(profile(true, std::nullopt, true), owner));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(owners) == VPNStatus::connected; }));
    const auto own = runUntilDone(local->saveProfileAs(profile(false), other));

    EXPECT_THROW(
        runUntilDone(local->stopTunnelAs(owners, ProviderStopReason::userInitiated, TunnelStopKind::plain, other)),
        VPNConnectionError);
    EXPECT_EQ(local->statusOf(owners), VPNStatus::connected);

    loggedOut.insert(owner);
    runUntilDone(local->stopTunnelAs(owners, ProviderStopReason::userInitiated, TunnelStopKind::plain, other));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(owners) == VPNStatus::disconnected; }));
    // A change of network is what on-demand acts on. A tunnel that had only been stopped would
    // come back here and block again.
    network->setNetwork(CurrentNetwork::wiFi("Library"));
    drain();
    EXPECT_EQ(local->statusOf(owners), VPNStatus::disconnected) << "on-demand brought it back";
    EXPECT_EQ(sink->table, std::nullopt);
    // The takeover must not be written down as the owner's own stop, or the owner would find a
    // stop on returning that they did not make.
    EXPECT_FALSE(store->recordOf(app, owners).stoppedByApplication) << "the owner's stored stop changed";
    EXPECT_EQ(store->recordOf(app, owners).owner, owner);
    EXPECT_TRUE(logged("of uid 1000, who has no session, is stopped for uid 1001"));
    EXPECT_TRUE(logged("of uid 1000 stops: another user took over"));
    EXPECT_TRUE(logged("The kill switch table is lifted: no profile wants it"));

    // The owner back: its own start runs it again, and another user's start of its own ends it again first.
    loggedOut.clear();
    runUntilDone(local->startTunnelAs(owners, std::nullopt, owner));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(owners) == VPNStatus::connected; }));
    try {
        runUntilDone(local->startTunnelAs(own, std::nullopt, other));
    } catch (const VPNConnectionError& error) {
        ADD_FAILURE() << "refused while no tunnel was another's to end: " << error.what();
    }
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(own) == VPNStatus::connected; }));
    // The owner has a session again, so both tunnels run side by side and the other user's start
    // ends nothing.
    EXPECT_EQ(local->statusOf(owners), VPNStatus::connected) << "a present owner's tunnel was ended";
    runUntilDone(local->stopTunnelAs(own, ProviderStopReason::userInitiated, TunnelStopKind::plain, other));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(own) == VPNStatus::disconnected; }));

    loggedOut.insert(owner);
    // This start sets the away owner's tunnel going down and is itself refused while that is under
    // way. The same call is accepted once the other tunnel has come down.
    EXPECT_THROW(runUntilDone(local->startTunnelAs(own, std::nullopt, other)), VPNConnectionError);
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(owners) == VPNStatus::disconnected; }));
    runUntilDone(local->startTunnelAs(own, std::nullopt, other));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(own) == VPNStatus::connected; }));
    EXPECT_FALSE(store->recordOf(app, owners).stoppedByApplication);
}

// While logind cannot be asked, an owner counts as present: another user's stop is refused and its own start
// leaves the owner's tunnel running.
TEST_P(VPNServiceOnDemandTest, AnOwnerWhoseSessionsCannotBeAskedForCountsAsPresent)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    const CapturedLog journal;
    const auto owners = runUntilDone(local->saveProfileAs(profile(true, std::nullopt, true), owner));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(owners) == VPNStatus::connected; }));
    const auto own = runUntilDone(local->saveProfileAs(profile(false), other));

    // The owner has in fact left, and only the question fails. The refusal therefore comes from
    // not knowing, and not from an answer that the owner is there.
    loggedOut.insert(owner);
    sessionsUnknown = true;
    EXPECT_THROW(
        runUntilDone(local->stopTunnelAs(owners, ProviderStopReason::userInitiated, TunnelStopKind::plain, other)),
        VPNConnectionError);
    runUntilDone(local->startTunnelAs(own, std::nullopt, other));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(own) == VPNStatus::connected; }));
    drain();
    EXPECT_EQ(local->statusOf(owners), VPNStatus::connected) << "taken from an owner who may be present";
    EXPECT_TRUE(journal.has("The sessions of a user cannot be asked for: logind: the system bus cannot be reached"));
}

// A profile of an owner who left that is down and still blocks (never stopped by its user): another user's own start
// or its stop lifts the table, the rescue outlives a restart of the host until the profile's next start, and the
// other user sees that the profile blocks until then; an owner with a session keeps it.
TEST_P(VPNServiceOnDemandTest, AnAwayOwnersBlockingProfileIsRescuedForGoodUntilItsNextStart)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    const auto owners = runUntilDone(local->saveProfileAs(profile(false, std::nullopt, true), owner));
    const auto own = runUntilDone(local->saveProfileAs(profile(false), other));
    drain();
    ASSERT_EQ(sink->table, table()) << "a blocking profile that is down holds the table";
    EXPECT_EQ(local->foreignTableHoldersFor(other), std::vector<std::string>{owners});
    EXPECT_TRUE(local->foreignTableHoldersFor(owner).empty()) << "its own is not another's";
    EXPECT_TRUE(local->foreignTableHoldersFor(0).empty()) << "root sees every profile";

    // The two ways another user can get out of the blocking. Both have to leave the same record
    // behind, so the checks in the loop are shared.
    const struct {
        const char* name;
        std::function<void()> rescue;
    } rescues[] = {
        {"the other user's stop of it",
         [&] {
             runUntilDone(local->stopTunnelAs(owners, ProviderStopReason::userInitiated, TunnelStopKind::plain, other));
         }},
        {"the other user's start of its own", [&] { runUntilDone(local->startTunnelAs(own, std::nullopt, other)); }},
    };
    for (const auto& rescue : rescues) {
        SCOPED_TRACE(rescue.name);
        // While the owner has a session the table stays.
        loggedOut.clear();
        // While the owner is present the two differ: the stop of the owner's profile is refused,
        // whereas a start of the user's own profile is accepted and just leaves the table
        // standing.
        if (std::string(rescue.name).find("stop") != std::string::npos)
            EXPECT_THROW(rescue.rescue(), VPNConnectionError);
        else
            rescue.rescue();
        drain();
        EXPECT_EQ(sink->table, table()) << "taken from an owner who is present";

        loggedOut.insert(owner);
        rescue.rescue();
        drain();
        EXPECT_EQ(sink->table, std::nullopt);
        // A mark of its own in the record, beside the owner's stop. It is what the restart below
        // has to go by, since the stop flag stays false.
        EXPECT_TRUE(store->recordOf(app, owners).takenOver);
        EXPECT_FALSE(store->recordOf(app, owners).stoppedByApplication) << "the owner's stored stop changed";
        EXPECT_TRUE(local->foreignTableHoldersFor(other).empty());
        // Needed after the case of the start, where the user's own tunnel is running; after the
        // other case there is nothing to stop.
        runUntilDone(local->stopTunnelAs(own, ProviderStopReason::userInitiated, TunnelStopKind::plain, other));

        // The owner still away: a restart of the host keeps the rescue.
        restart();
        drain();
        EXPECT_EQ(sink->table, std::nullopt) << "the table came back after a restart";
        EXPECT_EQ(local->statusOf(owners), VPNStatus::disconnected);

        // The owner's next start ends it: its table is back, also after a restart.
        loggedOut.clear();
        runUntilDone(local->startTunnelAs(owners, std::nullopt, owner));
        ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(owners) == VPNStatus::connected; }));
        EXPECT_FALSE(store->recordOf(app, owners).takenOver);
        // Ends the owner's run without a stop by its user. The profile is then down and blocks
        // again, which is the state the next round has to start from.
        provider().cancelTunnelWithError(std::make_exception_ptr(std::runtime_error("gone")));
        ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(owners) == VPNStatus::disconnected; }));
        restart();
        drain();
        ASSERT_EQ(sink->table, table()) << "the owner's own start did not end the rescue";
    }
}

// logind is asked without holding the service: while it has not answered, other calls are served and the tunnel
// runs on; each owner is asked once per start, and only when one of its tunnels holds the table.
TEST_P(VPNServiceOnDemandTest, AnotherUsersStopAndStartWaitForLogindWithoutHoldingTheService)
{
    constexpr uid_t owner = 1000;
    constexpr uid_t other = 1001;
    const auto owners = runUntilDone(local->saveProfileAs(profile(true, std::nullopt, true), owner));
    // A second tunnel of the same owner. It tells one question per owner from one per tunnel, as
    // both would have to be ended for the other user.
    const auto ownersSecond = runUntilDone(local->saveProfileAs(profile(true, std::nullopt, true), owner));
    ASSERT_TRUE(runEventLoopUntil([&] {
        return local->statusOf(owners) == VPNStatus::connected && local->statusOf(ownersSecond) == VPNStatus::connected;
    }));
    drain();
    const auto own = runUntilDone(local->saveProfileAs(profile(false), other));
    loggedOut.insert(owner);

    // Set back after the setup, so the counts below belong to the calls that follow.
    sessionQuestions = 0;
    runUntilDone(local->startTunnelAs(owners, std::nullopt, owner));
    EXPECT_EQ(sessionQuestions, 0) << "asked for a start that takes nothing over";

    // From here on each question stays open until resolve() is called, which holds the stop and
    // the start at the same point.
    logindAnswer.emplace();
    auto stopping = local->stopTunnelAs(owners, ProviderStopReason::userInitiated, TunnelStopKind::plain, other);
    auto starting = local->startTunnelAs(own, std::nullopt, other);
    drain();
    EXPECT_FALSE(stopping.isReady());
    EXPECT_FALSE(starting.isReady());
    EXPECT_EQ(runUntilDone(local->loadProfilesAs(owner)).size(), 2u) << "the service waited with logind";
    EXPECT_NE(local->statusOf(owners), VPNStatus::disconnected);
    // One for the stop and one for the start, although the start is up against two tunnels of that
    // owner; asking for each tunnel would give three.
    EXPECT_EQ(sessionQuestions, 2) << "one question for the stop, one for the owner of both tunnels";

    logindAnswer->resolve(true);
    runUntilDone(stopping);
    EXPECT_THROW(runUntilDone(starting), VPNConnectionError) << "the tunnels of the away owner are still stopping";
    EXPECT_EQ(sessionQuestions, 2) << "an owner asked once for each of its tunnels";
    ASSERT_TRUE(runEventLoopUntil([&] {
        return local->statusOf(owners) == VPNStatus::disconnected &&
               local->statusOf(ownersSecond) == VPNStatus::disconnected;
    }));
    runUntilDone(local->startTunnelAs(own, std::nullopt, other));
    ASSERT_TRUE(runEventLoopUntil([&] { return local->statusOf(own) == VPNStatus::connected; }));
}

// In process only: these tests call and replace local, and service has to be that same object for
// the managers to see it.
INSTANTIATE_TEST_SUITE_P(Hostings, VPNServiceOnDemandTest, ::testing::Values(Hosting::inProcess), hostingName);

} // namespace

// A tunnel host played by hand on a listening socket: it counts the connections it accepts, then closes or
// greets them.
class HandPlayedHost {
public:
    explicit HandPlayedHost(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // Stops at the first step that fails, so the flag is true only with a socket that is bound
        // and listening. A constructor cannot use fatal assertions, so the tests ask
        // isListening().
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 16) == 0;
    }
    ~HandPlayedHost()
    {
        closePeers();
        ::close(fd_);
    }
    bool isListening() const { return listening_; }

    // Accepts what waits; returns all connections accepted so far.
    int accepted()
    {
        // The listening socket does not block, so accept4 returns -1 once nobody waits and ends
        // the loop. The running count is kept apart from peers_, which closePeers empties: it goes
        // on rising over the drops.
        for (int peer; (peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            peers_.push_back(peer);
            ++accepted_;
        }
        return accepted_;
    }
    void closePeers()
    {
        for (const int peer : peers_)
            ::close(peer);
        peers_.clear();
    }
    void greetPeers()
    {
        // The frame comes from the same code the real host and client share, so its layout cannot
        // drift from theirs. An empty profile list is enough for the client to count as connected.
        const auto welcome = vpncontrol::frame(
            {{"type", "welcome"}, {"version", vpncontrol::protocolVersion}, {"profiles", JsonValue::array()}});
        for (const int peer : peers_)
            ASSERT_EQ(::write(peer, welcome.data(), welcome.size()), static_cast<ssize_t>(welcome.size()));
    }

    // What the peers sent that waits to be read, without waiting for more.
    std::size_t bytesWaiting()
    {
        // Reads and discards what it counts. One call therefore clears what has come so far, and
        // the next tells only what was sent since.
        std::size_t total = 0;
        char buffer[4096];
        for (const int peer : peers_)
            for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
                total += static_cast<std::size_t>(n);
        return total;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
    int accepted_ = 0;
    std::vector<int> peers_;
};

// A request leaves when it is made: the caller may go on with work of its own (a keychain write while the host
// saves) before the event loop looks at the socket again.
TEST(RemoteVPNServiceRequestTest, ARequestIsOnTheSocketBeforeTheEventLoopRunsAgain)
{
    korvel::testing::TemporaryDirectory directory;
    const auto path = (directory.path() / "control.sock").string();
    HandPlayedHost host(path);
    ASSERT_TRUE(host.isListening());
    RemoteVPNService::Options options;
    options.socketPath = path;
    // Nobody advances these clocks, so no timed retry of the client can come in between.
    options.clocks = std::make_shared<ManualClocks>();
    auto service = RemoteVPNService::create(app, options);
    ASSERT_TRUE(runEventLoopUntil([&] { return host.accepted() == 1; }));
    host.greetPeers();
    ASSERT_TRUE(runEventLoopUntil([&] { return service->isConnected(); }));
    // Lets the client send what it still has to say after the welcome. The count that follows
    // throws it away, so bytes seen later can only belong to the request.
    drainEventLoop();
    (void)host.bytesWaiting();

    auto load = service->loadProfiles();
    // The event loop has not run since the call. Whatever waits here was written inside
    // loadProfiles() itself.
    EXPECT_GT(host.bytesWaiting(), 0u);
    host.closePeers();
    EXPECT_THROW(runUntilDone(load), VPNConnectionError);
    // The loss scheduled a try; the service's end cancels it, and the cancelled try ends on the event loop.
    service.reset();
    drainEventLoop();
}

TEST(RemoteVPNServiceReconnectTest, AnAbsentHostIsTriedLessOftenAndEachOutageIsLoggedOnce)
{
    using namespace std::chrono_literals;
    korvel::testing::TemporaryDirectory directory;
    const auto path = (directory.path() / "control.sock").string();
    HandPlayedHost host(path);
    ASSERT_TRUE(host.isListening());
    std::vector<std::string> logged;
    Logger::setCaptureSink([&](const Logger::Entry& entry) {
        if (entry.category == "vpn-control")
            logged.push_back(entry.message);
    });
    // Used only for its deleter, which takes the sink away on each way out of the test, a failed
    // assertion included. The address of logged serves as a non-null value, since the deleter does
    // not run for null. Declared after logged, it acts before that vector is destroyed.
    const std::unique_ptr<void, void (*)(void*)> stopCapture(&logged, [](void*) { Logger::setCaptureSink(nullptr); });
    auto clocks = std::make_shared<ManualClocks>();
    RemoteVPNService::Options options;
    options.socketPath = path;
    options.reconnectDelayMs = 1000;
    options.maximumReconnectDelayMs = 60000;
    options.clocks = clocks;
    auto service = RemoteVPNService::create(app, options);
    // The number of connects the host should have seen, beginning with the one create() makes. It
    // is compared with a running total, so an extra try shows at the next check.
    int attempts = 1;
    ASSERT_TRUE(runEventLoopUntil([&] { return host.accepted() == attempts; }));

    // The host takes each connection and drops it before greeting, as one that is not up yet.
    const auto dropAndWaitForTheNextTry = [&] {
        host.closePeers();
        // A sleeper on the manual clock means that the client has noticed the loss and set its
        // timer. Advancing the clock before that would spend time that the delay does not count.
        return runEventLoopUntil([&] { return clocks->pendingSleepers() == 1; });
    };
    // Goes to one millisecond before the delay to show that no try comes early, then over it.
    // attempts is raised between the two, so the second check wants exactly one more connect.
    const auto expectNextTryAfter = [&](std::chrono::milliseconds delay) {
        clocks->advance(delay - 1ms);
        drainEventLoop();
        EXPECT_EQ(host.accepted(), attempts) << "tried before " << delay.count() << " ms";
        clocks->advance(1ms);
        ++attempts;
        EXPECT_TRUE(runEventLoopUntil([&] { return host.accepted() == attempts; }))
            << "not tried after " << delay.count() << " ms";
    };
    // Doubles from the first delay of one second until the maximum: after 32 seconds 64 would be
    // next, which is cut to 60 and stays there.
    for (const auto delay : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        ASSERT_TRUE(dropAndWaitForTheNextTry());
        expectNextTryAfter(delay);
    }
    ASSERT_TRUE(dropAndWaitForTheNextTry());
    // Nine connections have been lost by now, the first and the eight of the loop, and together
    // they have given one line.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("cannot be reached"), std::string::npos) << logged[0];

    // A request does not wait for the next try, and its failure does not shorten the delay.
    auto load = service->loadProfiles();
    ++attempts;
    ASSERT_TRUE(runEventLoopUntil([&] { return host.accepted() == attempts; }));
    host.closePeers();
    EXPECT_THROW(runUntilDone(load), VPNConnectionError);
    // The full 60 seconds are still ahead because the clock has not moved since the timer was set;
    // the request's own connect and its loss have neither used up nor restarted the delay.
    expectNextTryAfter(60s);

    // Once the host greets, the outage's end is logged and the next loss starts again from the first delay.
    host.greetPeers();
    ASSERT_TRUE(runEventLoopUntil([&] { return service->isConnected(); }));
    ASSERT_EQ(logged.size(), 2u);
    // Ten are the nine lost connections before the request and the request's own. The connection
    // greeted here is the eleventh and succeeded.
    EXPECT_NE(logged[1].find("reachable again after 10 failed attempts"), std::string::npos) << logged[1];
    ASSERT_TRUE(dropAndWaitForTheNextTry());
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_NE(logged[2].find("connection ended"), std::string::npos) << logged[2];
    // Back to one second: the greeting ended the series of growing delays, so a short outage after
    // a long one is noticed as fast as the first.
    expectNextTryAfter(1s);

    // A service that goes leaves no try behind.
    ASSERT_TRUE(dropAndWaitForTheNextTry());
    service.reset();
    // Checked before the event loop runs, so the cancelled try leaves the clock while the service
    // is being destroyed and not at some later time.
    EXPECT_EQ(clocks->pendingSleepers(), 0u);
    // The cancelled try ends on the event loop.
    drainEventLoop();
}
} // namespace vpn_service_tests
