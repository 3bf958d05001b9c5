/*
 * Drives a real controller through disconnect, pause and idle reconnect against a scripted tunnel
 * host and virtual clocks. A test usually brings a tunnel up with connectTunnel, issues a command,
 * checks what the controller shows at once, then calls settleCommand and checks what the finished
 * task left behind. That split matters because a command changes state, lease and suppression flag
 * before its task runs. The lease ledger and run state are read through testAccess, while host,
 * stored defaults and API fake show the effects outside the controller. Table tests reuse one
 * controller, so each row first undoes what the row before it arranged.
 */
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

// Commands on a verified tunnel of the scripted host.
class DisconnectPauseTest : public TunnelStartTest {
protected:
    // Sets the session before connecting, so the connect runs for the same context. The ASSERT
    // leaves only this helper when it fails; the calling test carries on from the next statement.
    void connectTunnel()
    {
        const auto with = context();
        sessionIs(with);
        connectTo(with);
        ASSERT_TRUE(testAccess(*controller).leases().activeLease().has_value());
    }

    // Names the same region as the chosen one and as the single entry of the list. It calls
    // sessionIs on each use, so a test that damaged the session gets it back here.
    void pause(double seconds)
    {
        const auto with = context();
        sessionIs(with);
        controller->pause(seconds, {with.region, {with.region}});
    }

    std::vector<ConnectionState> published;
    // Declared after the vector and therefore destroyed first, which cuts the connection before
    // the vector it writes to is gone.
    QObject observer;

    // Reads the state when the notification arrives, so a state reported twice is listed twice.
    // Call it after connectTunnel, or the states of the connect land in the list as well.
    void recordStates()
    {
        QObject::connect(controller.get(), &ObservableObject::didChange, &observer, [this](const QString& property) {
            if (property == "state")
                published.push_back(controller->state());
        });
    }
};

TEST_F(DisconnectPauseTest, DisconnectTakesTheTunnelDownAndHandsTheLeaseToRevocation)
{
    connectTunnel();
    // Copied before the command, because the ledger is empty as soon as disconnect returns and the
    // revocation is compared with this session at the end.
    const auto lease = *testAccess(*controller).leases().activeLease();
    recordStates();
    const auto generation = testAccess(*controller).run().onDemandIntentGeneration();
    controller->disconnect();
    // From here to settleCommand the stop task has not finished; these checks pin down what
    // disconnect does synchronously.
    EXPECT_EQ(controller->state(), ConnectionState::disconnecting()) << "at once";
    EXPECT_TRUE(controller->connectionCommandInFlight());
    EXPECT_FALSE(testAccess(*controller).leases().activeLease().has_value()) << "taken out for the stop";
    EXPECT_EQ(testAccess(*controller).run().onDemandIntentGeneration(), generation + 1);
    EXPECT_TRUE(testAccess(*controller).run().manualOnDemandSuppression());
    settleCommand();
    EXPECT_FALSE(controller->connectionCommandInFlight());
    EXPECT_EQ(clocks().pendingSleepers(), 0u) << "nothing of the stop is left waiting";
    // Disconnecting at once (the system's own status may repeat it), disconnected once the tunnel is down.
    ASSERT_GE(published.size(), 2u);
    EXPECT_EQ(published.front(), ConnectionState::disconnecting());
    EXPECT_EQ(published.back(), ConnectionState::disconnected());
    // The count is left open since a repeated disconnecting is allowed, but a single connected or
    // error in between would fail here.
    for (const auto& state : published)
        EXPECT_TRUE(state == ConnectionState::disconnecting() || state == ConnectionState::disconnected());
    EXPECT_EQ(testAccess(*controller).run().manager()->connection()->status(), VPNStatus::disconnected);
    EXPECT_FALSE(killSwitchSink->table.has_value()) << "the user chose to be without the tunnel";
    EXPECT_FALSE(savedProfiles().front()->isOnDemandEnabled);
    EXPECT_FALSE(slot(TunnelLeaseJournalSlot::active()).has_value());
    ASSERT_FALSE(api->revocations.empty());
    EXPECT_EQ(api->revocations.front().tunnelSessionId, *lease.record.tunnelSessionId);
}

TEST_F(DisconnectPauseTest, DisconnectRunsFromAnyStateButDisconnectingAndOnlyWithoutAnotherOwner)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Whether disconnect is accepted; a refused one must leave the state, the generation and
        // the suppression flag as they were.
        bool runs;
    };
    const Case cases[] = {
        {"disconnected", [] {}, true},
        {"after an error", [this] { arrangeRefusedForAnInactivePlan(); }, true},
        {"disconnecting", [this] { systemHoldsTunnelAt(VPNStatus::disconnecting); }, false},
        {"a command runs", [this] { anotherCommandHoldsTheLock(true); }, false},
        {"an account operation owns the tunnel", [this] { claimForSwitch(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The held tunnel goes first, since the state must read disconnected before the next row
        // is arranged. The lock and the claims follow, or a later row would be refused for an
        // earlier row's reason.
        releaseHeldTunnel();
        ASSERT_EQ(controller->state(), ConnectionState::disconnected());
        anotherCommandHoldsTheLock(false);
        giveBackClaims();
        // A row that runs leaves the suppression set, and the refused rows after it expect it to
        // be unset.
        defaults->removeObject(preferences::manualOnDemandSuppression.key);
        c.arrange();
        // Taken after arrange, which may itself move the state: the disconnecting row has to stay
        // at disconnecting, not at disconnected.
        const auto before = controller->state();
        const auto generation = testAccess(*controller).run().onDemandIntentGeneration();
        controller->disconnect();
        EXPECT_EQ(testAccess(*controller).run().onDemandIntentGeneration(), generation + (c.runs ? 1 : 0));
        if (c.runs) {
            settleCommand();
            EXPECT_EQ(controller->state(), ConnectionState::disconnected());
            EXPECT_TRUE(testAccess(*controller).run().manualOnDemandSuppression());
            EXPECT_FALSE(controller->connectionCommandInFlight());
        } else {
            EXPECT_EQ(controller->state(), before);
            EXPECT_FALSE(testAccess(*controller).run().manualOnDemandSuppression());
        }
    }
}

TEST_F(DisconnectPauseTest, AStopOvertakenByAConnectPublishesNothingAndGivesTheLeaseBack)
{
    connectTunnel();
    const auto lease = *testAccess(*controller).leases().activeLease();
    // The lease leaves the ledger here while the stop task is still pending, which opens the gap
    // the next two statements use.
    controller->disconnect();
    // A connect cleared the suppression before the stop task ran.
    defaults->set(preferences::manualOnDemandSuppression.key, false);
    testAccess(*controller).arrangeShownState(ConnectionState::connecting());
    settleCommand();
    EXPECT_EQ(controller->state(), ConnectionState::connecting()) << "nothing published";
    ASSERT_TRUE(testAccess(*controller).leases().activeLease().has_value());
    // Compares the revocation binding and not the whole record: what counts is that the returned
    // lease can still be revoked as the same one.
    EXPECT_TRUE(testAccess(*controller).leases().activeLease()->record.hasSameRevocationBinding(lease.record));
    EXPECT_FALSE(controller->connectionCommandInFlight());
}

TEST_F(DisconnectPauseTest, APauseIsCappedStoredAndEndsWithAReconnect)
{
    connectTunnel();
    // Virtual time stands still until advance is called, so the pause length below can be compared
    // exactly.
    const auto now = clocks().wallNow();
    // 10800 seconds is above the cap, so the pause ends 7200 seconds after now and not three hours
    // later.
    pause(10800);
    const auto until = pauseInForce();
    ASSERT_TRUE(until.has_value());
    EXPECT_DOUBLE_EQ(until->timeIntervalSince(now), 7200);
    EXPECT_EQ(controller->state(), ConnectionState::paused(*until));
    const auto stored = defaults->object(preferences::pausedUntil.key);
    ASSERT_TRUE(stored.has_value());
    // The stored value is a plain double of seconds since 1970, the same instant the paused state
    // carries.
    EXPECT_DOUBLE_EQ(std::get<double>(stored->value), until->timeIntervalSince1970());
    settleCommand();
    EXPECT_EQ(controller->state(), ConnectionState::paused(*until)) << "the stop confirmed it";
    EXPECT_NE(testAccess(*controller).run().manager()->connection()->status(), VPNStatus::connected);
    EXPECT_FALSE(killSwitchSink->table.has_value()) << "the user chose to be without the tunnel meanwhile";

    pause(60);
    EXPECT_EQ(pauseInForce(), until) << "a second pause does nothing";

    // The first connect already fetched a configuration, so only the difference from here tells
    // that the reconnect fetched exactly one more.
    const auto fetches = api->configurationFetches.size();
    clocks().advance(7200s);
    // At most 300 steps of 100 ms, so the reconnect has 30 virtual seconds to reach connected
    // before the loop gives up and the check below fails.
    for (int step = 0; step < 300 && controller->state() != ConnectionState::connected(); ++step) {
        // Virtual time waits while a probe talks to the loopback service.
        runEventLoopUntil([&] { return *probesInFlight == 0; }, 2000ms);
        clocks().advance(100ms);
    }
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_EQ(api->configurationFetches.size(), fetches + 1);
    EXPECT_FALSE(pauseStored());
}

TEST_F(DisconnectPauseTest, APauseNeedsAConnectedTunnelAPositiveLengthAndTheDeviceSession)
{
    connectTunnel();
    const auto with = context();
    sessionIs(with);
    // Session and tunnel are both good here, so zero and -5 can be refused for their length alone.
    controller->pause(0, {with.region, {}});
    controller->pause(-5, {with.region, {}});
    // The reverse case: 60 seconds is a valid length, but the session no longer names an account.
    sessions->session.accountId.reset();
    controller->pause(60, {with.region, {}});
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_FALSE(pauseInForce().has_value());
    // The error a refused connect shows: no pause starts from it.
    controller->disconnect();
    settleCommand();
    arrangeRefusedForAnInactivePlan();
    ASSERT_EQ(controller->state().kind, ConnectionState::Kind::error);
    // The helper sets the session again, which leaves the error state as the reason for the
    // refusal.
    pause(60);
    EXPECT_FALSE(pauseInForce().has_value());
}

TEST_F(DisconnectPauseTest, ADisconnectDuringAPauseEndsItSoTheTimerNoLongerReconnects)
{
    connectTunnel();
    pause(120);
    controller->disconnect();
    // The first disconnect is dropped, not queued. Only the one issued after settleCommand ends
    // the pause.
    EXPECT_TRUE(pauseInForce().has_value()) << "refused while the pause's stop holds the lock";
    settleCommand();
    controller->disconnect();
    settleCommand();
    EXPECT_FALSE(pauseInForce().has_value());
    EXPECT_FALSE(defaults->object(preferences::pausedUntil.key).has_value());
    const auto fetches = api->configurationFetches.size();
    // 30 steps of 10 seconds make 300 virtual seconds, well past the 120 second pause, so a timer
    // left alive would have fired and fetched.
    for (int step = 0; step < 30; ++step) {
        clocks().advance(10s);
        // The predicate never holds and the timeout is zero: this only gives the event loop a turn
        // for whatever the clock step woke.
        runEventLoopUntil([] { return false; }, 0ms);
    }
    EXPECT_EQ(api->configurationFetches.size(), fetches);
    EXPECT_EQ(controller->state(), ConnectionState::disconnected());
}

TEST_F(DisconnectPauseTest, AReconnectRunsOnlyFromAnIdleStateWithNothingElseHoldingTheTunnel)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a command runs", [this] { anotherCommandHoldsTheLock(true); }},
        {"an account operation", [this] { claimForDeletion(); }},
        {"connecting", [this] { systemHoldsTunnelAt(VPNStatus::connecting); }},
        {"disconnecting", [this] { systemHoldsTunnelAt(VPNStatus::disconnecting); }},
        {"connected",
         [this] {
             // This connect fetches a configuration of its own; without the clear the check for no
             // fetches would fail although connectIfIdle did nothing.
             connectTo(context());
             api->configurationFetches.clear();
         }},
        // Last: nothing here retires the lease again.
        {"legacy retirement pending", [this] { leaveLegacyRetirementPending(); }},
    };
    const auto with = context();
    // A valid session for every row, so a refusal comes from the arranged obstacle and not from a
    // missing login.
    sessionIs(with);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        releaseHeldTunnel();
        anotherCommandHoldsTheLock(false);
        giveBackClaims();
        c.arrange();
        EXPECT_FALSE(runAdvancing(controller->connectIfIdle({with.region, {with.region}})));
        EXPECT_TRUE(api->configurationFetches.empty());
    }
}

} // namespace
