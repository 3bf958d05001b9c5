#include "app/vpn/VPNControllerError.h"
#include "tests/app/vpn/TunnelRoomsTestSupport.h"
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

class PauseTimerTest : public TunnelStartHost {
protected:
    // Each reconnect makes exactly one request: the service refuses it for good.
    PauseTimerTest()
    {
        api->onFetchConfiguration = [](const TunnelConfigurationFetchInput&) -> Task<TunnelConfiguration> {
            throw KorvelAPIError::invalidResponse();
        };
        sessions->session = {"acct_0123456789", "dev_0123", "ks_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG"};
    }

    // It names the private exit; a pause always ends through the shared one.
    ConnectRequest reconnectTarget() const
    {
        const VPNRegion tokyo(VPNRegionCode::tokyo, "Tokyo", "JP", NodeStatus::healthy);
        return {tokyo, {tokyo}, DedicatedIPEgressMode::privateIP};
    }

    // A pause as a launch finds it stored: paused state, stored end and a running timer.
    void pauseFor(Duration length)
    {
        const Date end = clocks().wallNow().adding(length);
        defaults->set(preferences::pausedUntil.key, end.timeIntervalSince1970());
        ASSERT_TRUE(runUntilDone(controller->connectAtLaunch(reconnectTarget())));
        ASSERT_EQ(controller->state().kind, ConnectionState::Kind::paused);
    }

    // The disconnect command ends the pause, its timer and its stored end.
    void disconnected()
    {
        controller->disconnect();
        ASSERT_TRUE(runEventLoopUntil([&] {
            return controller->state() == ConnectionState::disconnected() && !controller->connectionCommandInFlight();
        }));
    }

    void runFor(Duration length)
    {
        const auto until = clocks().continuousNow() + length;
        while (clocks().continuousNow() < until) {
            clocks().advance(100ms);
            runEventLoopUntil([] { return false; }, 0ms);
        }
    }
};

TEST_F(PauseTimerTest, AStoredPauseIsRestoredOnlyWithinTwoHours)
{
    // A launch keeps a stored end within two hours ahead in force; one already past is over, so the launch
    // reconnects; one further ahead is dropped and one not positive is no pause, both left to the caller.
    enum class Launch { leftToTheCaller, paused, reconnected };
    struct Case {
        const char* name;
        std::optional<double> aheadSeconds; // absent: nothing stored
        bool storeRaw;                      // store aheadSeconds itself, not now + ahead
        Launch launch;
        bool keptStored;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, false, Launch::leftToTheCaller, false},
        {"zero", 0.0, true, Launch::leftToTheCaller, true},
        {"negative", -5.0, true, Launch::leftToTheCaller, true},
        {"7300 s ahead", 7300.0, false, Launch::leftToTheCaller, false},
        {"an hour ago", -3600.0, false, Launch::reconnected, false},
        {"7000 s ahead", 7000.0, false, Launch::paused, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->configurationFetches.clear();
        defaults->removeObject(preferences::pausedUntil.key);
        std::optional<double> stored;
        if (c.aheadSeconds)
            stored = c.storeRaw ? *c.aheadSeconds : clocks().wallNow().timeIntervalSince1970() + *c.aheadSeconds;
        if (stored)
            defaults->set(preferences::pausedUntil.key, *stored);
        const bool settled = runAdvancing(controller->connectAtLaunch(reconnectTarget()));
        EXPECT_EQ(settled, c.launch != Launch::leftToTheCaller);
        EXPECT_EQ(api->configurationFetches.size(), c.launch == Launch::reconnected ? 1u : 0u);
        EXPECT_EQ(controller->state().kind == ConnectionState::Kind::paused, c.launch == Launch::paused);
        if (c.launch == Launch::paused) {
            EXPECT_DOUBLE_EQ(controller->state().pausedUntil.timeIntervalSince1970(), *stored);
        }
        EXPECT_EQ(pauseStored(), c.keptStored);
    }
}

TEST_F(PauseTimerTest, TheEndOfAPauseReconnectsThroughTheSharedExit)
{
    // The last connect went through the private exit. Its profile goes, so the tunnel host has no pause of its
    // own to end, and the service refuses every request after it.
    const auto refuse = api->onFetchConfiguration;
    connectTo(context(DedicatedIPEgressMode::privateIP));
    disconnected();
    stopTunnelHosts();
    ASSERT_EQ(controller->activeEgressMode(), DedicatedIPEgressMode::privateIP);
    api->onFetchConfiguration = refuse;
    api->configurationFetches.clear();

    pauseFor(60s);
    runFor(59s);
    EXPECT_TRUE(api->configurationFetches.empty());
    runFor(2s);
    ASSERT_EQ(api->configurationFetches.size(), 1u) << "one reconnect";
    EXPECT_EQ(api->configurationFetches.front().egressMode, DedicatedIPEgressMode::shared);
    EXPECT_FALSE(pauseStored());
    EXPECT_FALSE(controller->connectionCommandInFlight());
}

TEST_F(PauseTimerTest, ATimerThatIsNoLongerTheCurrentOneOrMeetsAnotherOwnerDoesNothing)
{
    enum class Meanwhile { cleared, pausedAgain, commandRunning, accountSwitch, connected };
    for (const auto meanwhile : {Meanwhile::cleared, Meanwhile::pausedAgain, Meanwhile::commandRunning,
                                 Meanwhile::accountSwitch, Meanwhile::connected}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        api->configurationFetches.clear();
        anotherCommandHoldsTheLock(false);
        giveBackClaims();
        pauseFor(60s);
        runFor(30s);
        switch (meanwhile) {
        case Meanwhile::cleared:
            disconnected();
            EXPECT_EQ(clocks().pendingSleepers(), 0u) << "the timer ended with the pause";
            break;
        case Meanwhile::pausedAgain:
            pauseFor(120s);
            break;
        case Meanwhile::commandRunning:
            anotherCommandHoldsTheLock(true);
            break;
        case Meanwhile::accountSwitch:
            testAccess(*controller).arrangeAccountChangeClaim(AccountLifecycleTunnelOwner::accountSwitch);
            break;
        case Meanwhile::connected:
            testAccess(*controller).arrangeShownState(ConnectionState::connected());
            break;
        }
        const auto stateBefore = controller->state();
        runFor(40s);
        EXPECT_TRUE(api->configurationFetches.empty()) << "no reconnect";
        EXPECT_EQ(controller->state(), stateBefore);
        switch (meanwhile) {
        case Meanwhile::pausedAgain:
            EXPECT_TRUE(pauseInForce().has_value()) << "the newer pause stands";
            runFor(90s);
            EXPECT_EQ(api->configurationFetches.size(), 1u) << "the newer timer reconnects once";
            break;
        case Meanwhile::accountSwitch:
            EXPECT_TRUE(pauseStored()) << "left to the account operation";
            break;
        case Meanwhile::commandRunning:
        case Meanwhile::connected:
            EXPECT_FALSE(pauseStored()) << "the pause ended";
            break;
        case Meanwhile::cleared:
            break;
        }
        anotherCommandHoldsTheLock(false);
        giveBackClaims();
        disconnected();
    }
}

TEST_F(PauseTimerTest, ATimerALaunchLeftRunningDoesNotEndTheNextPause)
{
    // The wall clock passes the stored end before the timer's 60 s have run: the launch reconnects and
    // replaces the timer's handle without cancelling it, so only its generation tells it apart.
    pauseFor(60s);
    clocks().setWallNow(clocks().wallNow().addingSeconds(90));
    ASSERT_TRUE(runUntilDone(controller->connectAtLaunch(reconnectTarget())));
    ASSERT_EQ(api->configurationFetches.size(), 1u) << "the launch reconnects";
    api->configurationFetches.clear();

    pauseFor(120s);
    runFor(70s);
    EXPECT_TRUE(api->configurationFetches.empty()) << "the old timer ended the newer pause";
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::paused);
    EXPECT_TRUE(pauseStored());
    runFor(60s);
    EXPECT_EQ(api->configurationFetches.size(), 1u) << "the newer timer reconnects once";
    EXPECT_FALSE(pauseStored());
}

// The profile store's switch-off of on-demand, which an account change's stop relies on, built from its rooms.
class OnDemandSwitchOffTest : public WithTunnelRooms<VPNControllerFixture> {};

TEST_F(OnDemandSwitchOffTest, OnDemandOffIsProvenByTheReloadedProfile)
{
    struct Case {
        const char* name;
        MemoryVPNPreferencesStore::Faults faults;
        bool succeeds;
    };
    MemoryVPNPreferencesStore::Faults absentRules;
    absentRules.emptyRulesAsAbsent = true;
    MemoryVPNPreferencesStore::Faults ruleSurvives;
    ruleSurvives.keepOneRule = true;
    MemoryVPNPreferencesStore::Faults stillOn;
    stillOn.keepOnDemandEnabled = true;
    const Case cases[] = {
        {"rules read back as absent", absentRules, true},
        {"one rule survives", ruleSurvives, false},
        {"on-demand stays on", stillOn, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->setFaults({});
        auto installed = installProfile();
        installed->isOnDemandEnabled = true;
        installed->onDemandRules = std::vector<OnDemandRule>{OnDemandRule::connect()};
        runUntilDone(service->saveToPreferences(installed));
        store->setFaults(c.faults);
        if (c.succeeds) {
            EXPECT_NO_THROW(runUntilDone(profiles.reloadAndDisableOnDemand(installed)));
        } else {
            try {
                runUntilDone(profiles.reloadAndDisableOnDemand(installed));
                ADD_FAILURE() << "proved";
            } catch (const VPNControllerError& error) {
                EXPECT_EQ(error.kind(), VPNControllerError::Case::onDemandSuppressionFailed);
            }
        }
    }
}

} // namespace
