#include "app/copy/AppCopy.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/tunnelhost/LocalVPNService.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/app/vpn/VPNControllerTestSupport.h"
#include "tests/testsupport/LeaseJournalFixtures.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace korvel;
using namespace korvel::platform;

namespace {

const std::string app = SharedIdentifiers::applicationBundleIdentifier;

// A provider whose stops the test can hold: the tunnel then stays disconnecting.
class StopHoldingProvider : public ScriptedTunnelProvider {
public:
    StopHoldingProvider(std::shared_ptr<TunnelProviderHost> host, const bool& hold)
        : ScriptedTunnelProvider(std::move(host)), hold_(hold)
    {
    }

    void stopTunnel(ProviderStopReason reason, std::function<void()> completion) override
    {
        if (hold_) {
            held.push_back(std::move(completion));
            return;
        }
        ScriptedTunnelProvider::stopTunnel(reason, std::move(completion));
    }

    std::vector<std::function<void()>> held;

private:
    const bool& hold_;
};

TunnelLeaseJournalRecord leaseRecord(const std::string& journalId, const std::string& sessionId)
{
    auto record = fixtures::activeLeaseRecord(fixtures::tunnelConfiguration(fixtures::TunnelFixtureLane::wireGuard));
    record.journalId = journalId;
    record.tunnelSessionId = sessionId;
    return record;
}

// The fixture's tunnel host with providers whose stops the test can hold.
class StopHoldingHosting : public VPNControllerFixture {
protected:
    StopHoldingHosting()
    {
        InProcessTunnelHosting::Options hosting;
        hosting.providerBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
        hosting.makeProvider = [this](std::shared_ptr<TunnelProviderHost> host) {
            auto made = std::make_shared<StopHoldingProvider>(std::move(host), holdStops);
            made->onStart = providerStart;
            made->onMessage = providerMessage;
            providers.push_back(made);
            return made;
        };
        service = LocalVPNService::create(store, app, std::make_shared<InProcessTunnelHosting>(hosting));
    }

    bool holdStops = false;
};

// The stops, the attempt's retirement and the launch restore's stop, built from their rooms over that host.
class OnDemandSuppressionTest : public WithTunnelRooms<StopHoldingHosting> {
protected:
    // An installed profile with on-demand on, its tunnel started and connected when asked.
    std::shared_ptr<VPNManager> install(bool running)
    {
        auto made = installProfile();
        made->isOnDemandEnabled = true;
        made->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(made));
        if (running) {
            made->connection()->startVPNTunnel();
            EXPECT_TRUE(runEventLoopUntil([&] { return made->connection()->status() == VPNStatus::connected; }));
        }
        return made;
    }

    std::optional<VPNProfile> storedProfile() const
    {
        auto all = store->stored(app);
        return all.empty() ? std::nullopt : std::optional<VPNProfile>(all.front());
    }

    // What a command that asks for the tunnel to stay down does first: a new intent, the flag, the lease out.
    std::uint64_t askToStayDown()
    {
        const auto generation = run.raiseOnDemandIntent(OnDemandIntent::keepDown);
        ledger.takeActiveLease();
        return generation;
    }

    // What a connect started meanwhile does: a newer intent, the flag cleared, perhaps a lease of its own.
    void connectMeanwhile(bool installsLease)
    {
        run.raiseOnDemandIntent(OnDemandIntent::bringUp);
        if (installsLease)
            ledger.activate(newer);
    }

    std::vector<std::string> stagedJournalIds() const
    {
        std::vector<std::string> ids;
        for (const auto& record : ledger.journal().pendingRevocations())
            ids.push_back(record.journalId);
        return ids;
    }

    std::optional<std::string> activeLeaseId() const
    {
        return ledger.activeLease() ? std::optional<std::string>(ledger.activeLease()->record.journalId) : std::nullopt;
    }

    void releaseHeldStops()
    {
        holdStops = false;
        for (auto& provider : providers) {
            auto held = std::move(static_cast<StopHoldingProvider&>(*provider).held);
            for (auto& completion : held)
                completion();
        }
        drainEventLoop();
    }

    const TunnelLeaseJournalRecord lease = leaseRecord("journal-taken", "session-taken-1");
    const TunnelLeaseJournalRecord newer = leaseRecord("journal-newer", "session-newer-1");
    const ConnectionState finalState = ConnectionState::paused(Date(1000));
};

TEST_F(OnDemandSuppressionTest, TheTunnelGoesDownTheLeaseToRevocationAndTheFinalStateIsShown)
{
    for (const bool withProfile : {true, false}) {
        SCOPED_TRACE(withProfile ? "a running tunnel" : "no profile saved");
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        run.adopted(nullptr);
        ledger.journal().removeAll();
        std::shared_ptr<VPNManager> installed = withProfile ? install(true) : nullptr;
        rooms.showConnection(ConnectionState::disconnecting(), VPNRegion(), board.runtimeSnapshot());
        const auto generation = askToStayDown();

        runAdvancing(stops.keepTunnelDown(finalState, generation, ActiveTunnelLease{lease}));
        EXPECT_EQ(board.state.get(), finalState);
        EXPECT_FALSE(board.activeRegion.get());
        EXPECT_FALSE(ledger.activeLease());
        EXPECT_EQ(stagedJournalIds(), std::vector<std::string>{lease.journalId});
        if (withProfile) {
            EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected);
            EXPECT_FALSE(storedProfile()->isOnDemandEnabled);
            EXPECT_TRUE(storedProfile()->onDemandRules->empty());
        }
        EXPECT_TRUE(defaults->boolValue(preferences::manualOnDemandSuppression.key)) << "the flag stays";
    }
}

TEST_F(OnDemandSuppressionTest, ANewerIntentWins)
{
    enum class When { beforeItStarts, beforeTheStop, duringTheStopWait };
    struct Case {
        const char* name;
        When when;
        bool newerLease;
        // The overtaken request still hands its lease to revocation once its tunnel is down.
        bool revokes;
        std::optional<std::string> leftLease;
        bool stopped;
    };
    const Case cases[] = {
        {"a connect before it starts", When::beforeItStarts, true, false, "journal-newer", false},
        {"a connect before its stop, with a lease", When::beforeTheStop, true, false, "journal-newer", false},
        {"a connect before its stop, no lease yet", When::beforeTheStop, false, false, "journal-taken", false},
        {"a connect during its stop wait", When::duringTheStopWait, true, true, "journal-newer", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        run.adopted(nullptr);
        ledger.journal().removeAll();
        auto installed = install(true);
        board.state = ConnectionState::disconnecting();
        const auto generation = askToStayDown();
        if (c.when == When::beforeItStarts)
            connectMeanwhile(c.newerLease);

        holdStops = c.when == When::duringTheStopWait;
        auto request = stops.keepTunnelDown(finalState, generation, ActiveTunnelLease{lease});
        // It is now waiting for the profile to load.
        if (c.when == When::beforeTheStop)
            connectMeanwhile(c.newerLease);
        if (c.when == When::duringTheStopWait) {
            ASSERT_TRUE(runEventLoopUntil([&] { return clocks().pendingSleepers() == 1; }));
            EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnecting);
            connectMeanwhile(c.newerLease);
            releaseHeldStops();
        }
        runAdvancing(request);

        EXPECT_EQ(board.state.get(), ConnectionState::disconnecting()) << "nothing published";
        EXPECT_EQ(activeLeaseId(), c.leftLease);
        EXPECT_EQ(stagedJournalIds(),
                  c.revokes ? std::vector<std::string>{lease.journalId} : std::vector<std::string>{});
        EXPECT_EQ(installed->connection()->status(), c.stopped ? VPNStatus::disconnected : VPNStatus::connected);
        EXPECT_EQ(storedProfile()->isOnDemandEnabled, !c.stopped && c.when != When::duringTheStopWait);
    }
}

TEST_F(OnDemandSuppressionTest, AFailureShowsItsTextAndPutsTheLeaseBackWhereNoNewerOneSits)
{
    enum class Fault { loadFails, saveFails, stopHangs };
    struct Case {
        const char* name;
        Fault fault;
        bool ledgerHoldsNewer;
        std::string_view AppCopy::*text;
    };
    const Case cases[] = {
        {"the profiles cannot be loaded", Fault::loadFails, false, &AppCopy::connectionIssue},
        {"on-demand cannot be turned off", Fault::saveFails, false, &AppCopy::connectionIssue},
        {"the stop times out after 8 seconds", Fault::stopHangs, false, &AppCopy::connectionTimeoutIssue},
        {"the stop times out, a newer lease is held", Fault::stopHangs, true, &AppCopy::connectionTimeoutIssue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setFaults({});
        holdStops = false;
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        run.adopted(nullptr);
        ledger.journal().removeAll();
        auto installed = install(true);
        const auto generation = askToStayDown();
        if (c.ledgerHoldsNewer)
            ledger.activate(newer);
        if (c.fault == Fault::loadFails)
            store->setFaults({nullptr, std::make_exception_ptr(std::runtime_error("load"))});
        if (c.fault == Fault::saveFails)
            store->setFaults({std::make_exception_ptr(std::runtime_error("save"))});
        holdStops = c.fault == Fault::stopHangs;
        const auto started = clocks().continuousNow();

        runAdvancing(stops.keepTunnelDown(finalState, generation, ActiveTunnelLease{lease}));
        EXPECT_EQ(board.state.get(), ConnectionState::error(std::string(AppCopy::current().*c.text)));
        EXPECT_EQ(activeLeaseId(), c.ledgerHoldsNewer ? newer.journalId : lease.journalId);
        EXPECT_TRUE(stagedJournalIds().empty()) << "nothing revoked";
        if (c.fault == Fault::stopHangs) {
            EXPECT_GE(clocks().continuousNow() - started, std::chrono::seconds(8));
            EXPECT_LT(clocks().continuousNow() - started, std::chrono::seconds(9));
        }
        releaseHeldStops();
        store->setFaults({});
    }

    // A failure of a request that a newer intent overtook shows nothing.
    auto installed = install(false);
    const auto generation = askToStayDown();
    board.state = ConnectionState::connecting();
    store->setFaults({nullptr, std::make_exception_ptr(std::runtime_error("load"))});
    run.adopted(nullptr);
    auto request = stops.keepTunnelDown(finalState, generation, ActiveTunnelLease{lease});
    connectMeanwhile(false);
    runAdvancing(request);
    EXPECT_EQ(board.state.get(), ConnectionState::connecting());
    EXPECT_EQ(activeLeaseId(), lease.journalId);
}

// ---- Retirement before a connect and the stop of an installed tunnel at launch ----

TEST_F(OnDemandSuppressionTest, RetirementStopsOnlyARunningTunnelAndStagesTheActiveLease)
{
    struct Case {
        const char* name;
        bool journalHoldsLease;
        bool complete;
        bool running;
        bool ledgerHoldsSame;
        bool throws;
    };
    const Case cases[] = {
        {"an empty active slot", false, true, true, true, false},
        {"a stopped tunnel", true, true, false, true, false},
        {"a running tunnel", true, true, true, true, false},
        {"the ledger holds another lease", true, true, false, false, false},
        {"an incomplete record", true, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        run.adopted(nullptr);
        ledger.journal().removeAll();
        auto installed = install(c.running);
        auto record = lease;
        if (!c.complete)
            record.nodeId.reset();
        if (c.journalHoldsLease)
            ledger.journal().save(record, TunnelLeaseJournalSlot::active());
        ledger.activate(c.ledgerHoldsSame ? record : newer);
        const int loads = store->loadCount();
        const int saves = store->saveCount();

        auto retiring = attempt.retirePreviousLease();
        if (c.throws) {
            try {
                runAdvancing(retiring);
                ADD_FAILURE() << "no error";
            } catch (const VPNControllerError& error) {
                EXPECT_EQ(error.kind(), VPNControllerError::Case::configurationUnavailable);
            }
            EXPECT_TRUE(ledger.journal().load(TunnelLeaseJournalSlot::active()));
            continue;
        }
        runAdvancing(retiring);
        if (!c.journalHoldsLease) {
            EXPECT_EQ(store->loadCount(), loads) << "the profile is not loaded";
            EXPECT_EQ(activeLeaseId(), lease.journalId);
            continue;
        }
        EXPECT_EQ(store->saveCount(), c.running ? saves + 1 : saves) << "only a running tunnel is touched";
        EXPECT_EQ(installed->connection()->status(), VPNStatus::disconnected);
        EXPECT_FALSE(ledger.journal().load(TunnelLeaseJournalSlot::active()));
        EXPECT_EQ(stagedJournalIds(), std::vector<std::string>{lease.journalId});
        EXPECT_EQ(activeLeaseId(), c.ledgerHoldsSame ? std::nullopt : std::optional<std::string>(newer.journalId));
        EXPECT_EQ(run.onDemandIntentGeneration(), 0u) << "the connect that retires manages the intent";
    }
}

TEST_F(OnDemandSuppressionTest, AnInstalledTunnelIsStoppedAtLaunchOnlyForARetirement)
{
    struct Case {
        const char* name;
        bool legacy;
        bool restored;
        bool profile;
        bool stops;
    };
    const Case cases[] = {
        {"nothing to retire", false, false, true, false},
        {"a legacy dedicated tunnel", true, false, true, true},
        {"a restored active lease", false, true, true, true},
        {"a retirement without a profile", false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& stale : runUntilDone(service->loadAllFromPreferences()))
            runUntilDone(service->removeFromPreferences(stale));
        run.adopted(nullptr);
        std::shared_ptr<VPNManager> installed = c.profile ? install(true) : nullptr;
        ledger.setLegacyRetirementPending(c.legacy);
        ledger.setRestoredLeaseRetirementPending(c.restored);
        rooms.showConnection(board.state(), VPNRegion(), board.runtimeSnapshot());
        run.started(Date(5));
        run.connectRequested();
        defaults->removeObject(preferences::manualOnDemandSuppression.key);
        const auto generation = run.onDemandIntentGeneration();

        runAdvancing(restore.stopInstalledTunnel());
        EXPECT_EQ(run.onDemandIntentGeneration(), c.stops ? generation + 1 : generation);
        EXPECT_EQ(run.disconnectWasRequested(), c.stops);
        EXPECT_EQ(defaults->object(preferences::manualOnDemandSuppression.key).has_value(), c.stops);
        EXPECT_EQ(board.activeRegion.get().has_value(), !c.stops);
        EXPECT_EQ(run.connectionStartedAt().has_value(), !c.stops);
        if (installed) {
            EXPECT_EQ(installed->connection()->status(), c.stops ? VPNStatus::disconnected : VPNStatus::connected);
            EXPECT_EQ(storedProfile()->isOnDemandEnabled, !c.stops);
        }
    }
}

} // namespace

namespace {

// Profiles in memory whose saves the test sees as they happen.
class WatchedProfileStore final : public VPNPreferencesStore {
public:
    WatchedProfileStore(std::shared_ptr<MemoryVPNPreferencesStore> inner, std::function<void()> saved)
        : inner_(std::move(inner)), saved_(std::move(saved))
    {
    }
    std::vector<VPNProfile> loadAll(const std::string& application) override { return inner_->loadAll(application); }
    std::string save(const std::string& application, const VPNProfile& profile) override
    {
        auto identifier = inner_->save(application, profile);
        saved_();
        return identifier;
    }
    void remove(const std::string& application, const std::string& identifier) override
    {
        inner_->remove(application, identifier);
    }
    VPNProfileRecord recordOf(const std::string& application, const std::string& identifier) override
    {
        return inner_->recordOf(application, identifier);
    }
    void setRecord(const std::string& application, const std::string& identifier,
                   const VPNProfileRecord& record) override
    {
        inner_->setRecord(application, identifier, record);
    }

private:
    std::shared_ptr<MemoryVPNPreferencesStore> inner_;
    std::function<void()> saved_;
};

// What a crash leaves on disk: the preferences, the profiles and the keychains.
struct Moment {
    std::string after;
    std::map<std::string, DefaultsValue> preferences;
    std::vector<VPNProfile> profiles;
    std::vector<KeychainItem> items;
    std::vector<KeychainItem> systemItems;
};

// What the next launch does with it: connects (auto-connect is wanted and the restore showed nothing a
// connect would override, as the shell asks), shows the error that asks for a connect (a retired tunnel that
// was not the user's to keep down), or keeps the tunnel quietly down.
enum class LaunchDecision { connects, asksForAConnect, staysDown };

// Connects and region switches over a world whose every durable write is noted, so a launch can be run over
// what a crash at each of them would have left.
class OnDemandIntentRecordTest : public TunnelStartTest {
protected:
    OnDemandIntentRecordTest()
    {
        const auto start = providerStart;
        providerStart = [this, start](const std::optional<ProviderOptions>& options) {
            note("the start of the tunnel");
            return start(options);
        };
        remakeWorld({}, {}, {}, {});
        serve(standardConfiguration());
        sessionIs(context());
    }

    void remakeWorld(const std::map<std::string, DefaultsValue>& preferences, const std::vector<VPNProfile>& profiles,
                     const std::vector<KeychainItem>& items, const std::vector<KeychainItem>& systemItems)
    {
        retireController();
        QObject::disconnect(writeWatch_);
        defaults = std::make_shared<MemoryDefaults>(preferences);
        UserDefaults::setStandard(defaults);
        writeWatch_ = QObject::connect(defaults.get(), &UserDefaults::valueChanged, [this](const QString& key) {
            if (key.toStdString() == preferences::manualOnDemandSuppression.key)
                ++flagWrites;
            note("the write of " + key.toStdString());
        });
        resetKeychain();
        for (const auto& item : items)
            keychain->insert(item);
        systemKeychain = std::make_shared<MemoryKeychain>();
        KeychainStores::setSystem(systemKeychain);
        for (const auto& item : systemItems)
            systemKeychain->insert(item);
        store = std::make_shared<MemoryVPNPreferencesStore>();
        for (auto profile : profiles) {
            profile.identifier.clear();
            store->save(app, profile);
        }
        auto watched = std::make_shared<WatchedProfileStore>(store, [this] { note("a profile save"); });
        service = LocalVPNService::create(watched, app, std::make_shared<InProcessTunnelHosting>(scriptedHosting()));
        controller = makeController();
        moments.clear();
        flagWrites = 0;
    }

    void note(std::string after)
    {
        if (noting)
            moments.push_back({std::move(after), defaults->dictionaryRepresentation(), store->stored(app),
                               keychain->items(), systemKeychain->items()});
    }

    bool connect()
    {
        const auto with = context();
        return runAdvancing(controller->connectIfIdle({with.region, {with.region}}));
    }

    RegionSwitchResult switchToLondon()
    {
        const auto with = context();
        const VPNRegion london(VPNRegionCode::london, "London", "GB", NodeStatus::healthy);
        return runAdvancing(controller->switchRegion(london, with.region, DedicatedIPEgressMode::shared));
    }

    // A changed protection setting applied to the running tunnel: its stop, then a connect with it.
    void reconnectWithAChangedSetting()
    {
        const bool boost = controller->loadConnectionPreferences().restrictedNetworkBoost;
        defaults->set(preferences::restrictedNetworkBoost.key, !boost);
        const auto with = context();
        EXPECT_EQ(runAdvancing(controller->applyProtectionSettings(true, with.region, {with.region})),
                  ProtectionPreferenceApplyResult::reconnected);
    }

    void disconnect()
    {
        controller->disconnect();
        for (int step = 0; step < 100 && controller->connectionCommandInFlight(); ++step) {
            clocks().advance(std::chrono::milliseconds(100));
            runEventLoopUntil([] { return false; }, std::chrono::milliseconds(0));
        }
        ASSERT_EQ(controller->state(), ConnectionState::disconnected());
    }

    // Notes the moment before the command and every durable write of it.
    template <class Command> void noted(Command command)
    {
        moments.clear();
        flagWrites = 0;
        noting = true;
        note("nothing");
        command();
        noting = false;
    }

    // A new run of the application over what the moment left, the tunnel hosts gone with the machine.
    LaunchDecision launchOver(const Moment& moment)
    {
        stopTunnelHosts();
        const auto noted = moments;
        remakeWorld(moment.preferences, moment.profiles, moment.items, moment.systemItems);
        moments = noted;
        runAdvancing(controller->restoreInstalledTunnel());
        const auto shown = controller->state().kind;
        const bool overridable = shown == ConnectionState::Kind::disconnected ||
                                 shown == ConnectionState::Kind::paused || shown == ConnectionState::Kind::error;
        if (overridable && controller->shouldAutoConnect(controller->loadConnectionPreferences()))
            return LaunchDecision::connects;
        if (shown == ConnectionState::Kind::error)
            return LaunchDecision::asksForAConnect;
        EXPECT_EQ(shown, ConnectionState::Kind::disconnected);
        return LaunchDecision::staysDown;
    }

    std::optional<bool> storedFlag() const
    {
        const auto stored = defaults->object(preferences::manualOnDemandSuppression.key);
        return stored && stored->isBool() ? std::optional<bool>(std::get<bool>(stored->value)) : std::nullopt;
    }

    std::vector<Moment> moments;
    int flagWrites = 0;
    bool noting = false;

private:
    QMetaObject::Connection writeWatch_;
};

} // namespace

// The suppression flag is written where what the user wants changes, not at each step of an attempt: a
// connect after a disconnect records its intent once, a region switch keeps the one already recorded, and
// every command ends with the stored flag saying what the run reads.
TEST_F(OnDemandIntentRecordTest, EachCommandWritesTheFlagOnlyWhereTheIntentChanges)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> command;
        int writes;
        std::optional<bool> storedAfter;
    };
    const Case cases[] = {
        {"the first connect", [] {}, [this] { EXPECT_TRUE(connect()); }, 1, false},
        {"a connect after a disconnect", [this] { connect(), disconnect(); }, [this] { EXPECT_TRUE(connect()); }, 1,
         false},
        {"a region switch", [this] { connect(); },
         [this] { EXPECT_EQ(switchToLondon(), RegionSwitchResult::switched); }, 0, false},
        {"a disconnect", [this] { connect(); }, [this] { disconnect(); }, 1, true},
        {"a protection change with a reconnect", [this] { connect(); }, [this] { reconnectWithAChangedSetting(); }, 0,
         false},
        {"a connect whose tunnel never starts", [this] { connect(), disconnect(); },
         [this] {
             startOutcome = std::make_exception_ptr(std::runtime_error("the host refused"));
             EXPECT_FALSE(connect());
         },
         2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        remakeWorld({}, {}, {}, {});
        startOutcome = std::exception_ptr();
        c.arrange();
        noted(c.command);
        EXPECT_EQ(flagWrites, c.writes);
        EXPECT_EQ(storedFlag(), c.storedAfter);
        EXPECT_EQ(testAccess(*controller).run().manualOnDemandSuppression(), c.storedAfter.value_or(false))
            << "the run reads what is stored";
    }
}

// A crash at any durable write of a connect or a switch leaves the next launch following what the user last
// asked for: a connect that had not yet recorded its intent leaves the user's disconnect standing quietly; once
// it had (its old profile still installed, its new one saved with on-demand off, its tunnel starting, proven or
// its rules saved), and at every step of a switch, the launch connects or asks for a connect, never quietly
// keeping the tunnel down. The profile saved before the start is also taken without the lease record stored
// beside it, as the host and the application write them at once.
TEST_F(OnDemandIntentRecordTest, ALaunchAfterACrashAtEveryWriteFollowsTheLastIntent)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> command;
        // Until the first write of the flag the launch keeps the tunnel down (unless the intent already was up).
        bool upBeforeTheFlag;
    };
    const Case cases[] = {
        {"a connect after a disconnect", [this] { connect(), disconnect(); }, [this] { EXPECT_TRUE(connect()); },
         false},
        {"a region switch", [this] { connect(); },
         [this] { EXPECT_EQ(switchToLondon(), RegionSwitchResult::switched); }, true},
        {"a protection change with a reconnect", [this] { connect(); }, [this] { reconnectWithAChangedSetting(); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopTunnelHosts();
        remakeWorld({}, {}, {}, {});
        c.arrange();
        noted(c.command);
        const auto noted = moments;
        ASSERT_GT(noted.size(), 4u);
        const std::string journalService = testAccess(*controller).leases().journal().service();
        bool flagWritten = false;
        bool sawStart = false;
        for (std::size_t at = 0; at < noted.size(); ++at) {
            const auto& moment = noted[at];
            SCOPED_TRACE("a crash after " + moment.after);
            sawStart = sawStart || moment.after == "the start of the tunnel";
            flagWritten = flagWritten || moment.after == "the write of korvelvpn.manualOnDemandSuppression";
            // The tunnel host saves the profile the start needs while the application stores the lease record
            // it carries: either may reach its disk first.
            std::vector<Moment> crashes{moment};
            if (at + 1 < noted.size() && noted[at + 1].after == "the start of the tunnel") {
                Moment early = moment;
                early.after += ", before the lease record";
                std::erase_if(early.items, [&](const KeychainItem& item) {
                    return item.attributes.service == journalService &&
                           item.attributes.account == TunnelLeaseJournalSlot::active().account();
                });
                ASSERT_LT(early.items.size(), moment.items.size()) << "the record was stored";
                crashes.push_back(std::move(early));
            }
            std::vector<LaunchDecision> decisions;
            for (const auto& crash : crashes) {
                SCOPED_TRACE(crash.after);
                decisions.push_back(launchOver(crash));
                if (flagWritten || c.upBeforeTheFlag) {
                    EXPECT_NE(decisions.back(), LaunchDecision::staysDown);
                } else {
                    EXPECT_EQ(decisions.back(), LaunchDecision::staysDown);
                }
            }
            const LaunchDecision decision = decisions.front();
            // Once the new tunnel was started, its profile is one the launch's connect takes over.
            if (sawStart) {
                EXPECT_EQ(decision, LaunchDecision::connects);
            }
        }
        EXPECT_TRUE(sawStart);
    }
}

// Whatever else writes the flag while an attempt holds a step of its own (the account's keys reset) wins: the
// run reads it at once, and the attempt's end does not write the held step over it.
TEST_F(OnDemandIntentRecordTest, AnotherWriteOfTheFlagEndsWhatTheAttemptHeld)
{
    auto& run = testAccess(*controller).run();
    run.raiseOnDemandIntent(OnDemandIntent::bringUp);
    {
        const TunnelRun::Attempt attempt = run.beginAttempt();
        run.raiseOnDemandIntentForStep(OnDemandIntent::keepDown);
        EXPECT_TRUE(run.suppressionFlagRaised());
        EXPECT_TRUE(run.manualOnDemandSuppression());
        EXPECT_FALSE(run.isOnDemandIntentActive());
        EXPECT_EQ(storedFlag(), false) << "a step is not written";
        defaults->removeObject(preferences::manualOnDemandSuppression.key);
        EXPECT_FALSE(run.suppressionFlagRaised());
        EXPECT_FALSE(run.isOnDemandIntentActive());
    }
    EXPECT_EQ(storedFlag(), std::nullopt);
    EXPECT_FALSE(defaults->object(preferences::manualOnDemandSuppression.key).has_value());
}
