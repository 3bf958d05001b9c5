/*
 * Runs the controller through region switches and through the connect made at launch, with the
 * session, backend, tunnel host and kill switch supplied by the test fixture. Each helper stores
 * the session before it calls the controller, and the returned task is then run while the test
 * clock advances. The tests compare the result with what is left behind: state, active lease, kill
 * switch table, backend requests and the command lock. The case tables reuse one fixture, so what
 * a case arranged is undone before the next one.
 */
#include "tests/app/vpn/TunnelStartTestSupport.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <gtest/gtest.h>

using namespace korvel;
using namespace korvel::platform;
using namespace std::chrono_literals;

namespace {

VPNRegion regionOf(VPNRegionCode code)
{
    return VPNRegion(code, "City", "JP", NodeStatus::healthy, 40);
}

// Starts tunnels like its base, but lets a test name regions whose host starts and yet never
// proves its data plane. That is how a switch is made to fail after the new attempt has been
// prepared.
class RegionSwitchTest : public TunnelStartTest {
protected:
    RegionSwitchTest()
    {
        // Hosts in the regions listed here never prove their data plane.
        const auto start = providerStart;
        // The handler being replaced is copied first and called from inside the new one, so the
        // base's start behaviour is kept. With the set holding "london", a start for london
        // reports an unproven data plane and one for tokyo a proven one. Without material the
        // region is empty text.
        providerStart = [this, start](const std::optional<ProviderOptions>& options) {
            auto outcome = start(options);
            const auto region = material ? material->journal.preferredRegion.value_or("") : "";
            diagnostics.authenticatedDataPlane = !unprovenRegions.contains(region);
            return outcome;
        };
    }

    void connectTokyo()
    {
        const auto with = context();
        sessionIs(with);
        connectTo(with);
    }

    // Writes the session anew on every call, so an account left out by one case does not stay
    // missing in the next.
    Task<RegionSwitchResult> switchTo(VPNRegionCode code, std::optional<std::string> accountId = "acct_0123456789")
    {
        const auto with = context();
        sessions->session = {std::move(accountId), with.session.deviceId, with.session.sessionToken};
        return controller->switchRegion(regionOf(code), with.region, DedicatedIPEgressMode::shared);
    }

    void disconnectAndSettle()
    {
        controller->disconnect();
        // The disconnect finishes in the background, so the clock is moved in steps of 100ms with
        // one pass of the event loop after each. The bound of 100 steps, 10 seconds of test time,
        // turns a command that never ends into a failed expectation and not a hang.
        for (int step = 0; step < 100 && controller->connectionCommandInFlight(); ++step) {
            clocks().advance(100ms);
            runEventLoopUntil([] { return false; }, 0ms);
        }
        EXPECT_EQ(controller->state(), ConnectionState::disconnected());
    }

    std::set<std::string> unprovenRegions;
};

TEST_F(RegionSwitchTest, ASwitchIsRefusedUnlessConnectedAndFree)
{
    connectTokyo();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        VPNRegionCode target;
        std::optional<std::string> accountId;
        RegionSwitchResult result;
    };
    // Asking for the region already in use is "unchanged", not a failure. The other rows each
    // break one precondition and keep the remaining ones intact.
    const Case cases[] = {
        {"same region", [] {}, VPNRegionCode::tokyo, "acct_0123456789", RegionSwitchResult::unchanged},
        {"no account", [] {}, VPNRegionCode::london, std::nullopt, RegionSwitchResult::failed},
        {"a command runs", [this] { anotherCommandHoldsTheLock(true); }, VPNRegionCode::london, "acct_0123456789",
         RegionSwitchResult::failed},
        {"legacy retirement pending", [this] { testAccess(*controller).leases().setLegacyRetirementPending(true); },
         VPNRegionCode::london, "acct_0123456789", RegionSwitchResult::failed},
        // Last: the cases before it leave the tunnel connected.
        {"not connected", [this] { disconnectAndSettle(); }, VPNRegionCode::london, "acct_0123456789",
         RegionSwitchResult::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes back what the previous case arranged, so that each refusal has a single cause.
        anotherCommandHoldsTheLock(false);
        testAccess(*controller).leases().setLegacyRetirementPending(false);
        c.arrange();
        // Read after the case is arranged, because one case holds the lock itself. A refused
        // switch must leave that lock held and must not leave its own behind.
        const auto inFlight = controller->connectionCommandInFlight();
        EXPECT_EQ(runAdvancing(switchTo(c.target, c.accountId)), c.result);
        EXPECT_EQ(controller->connectionCommandInFlight(), inFlight);
        // The one fetch belongs to the initial connect. A second would mean that the refused
        // switch had already asked the backend for a configuration.
        EXPECT_TRUE(api->configurationFetches.size() == 1) << "no attempt was prepared";
    }
}

TEST_F(RegionSwitchTest, ASwitchMovesTheTunnelAndRevokesTheOldLease)
{
    connectTokyo();
    // A copy, since the switch replaces the active lease and the old session id is needed
    // afterwards.
    const auto old = *testAccess(*controller).leases().activeLease();
    EXPECT_EQ(runAdvancing(switchTo(VPNRegionCode::london)), RegionSwitchResult::switched);
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_EQ(controller->activeRegion()->id, VPNRegionCode::london);
    EXPECT_FALSE(controller->connectionCommandInFlight());
    ASSERT_TRUE(testAccess(*controller).leases().activeLease().has_value());
    EXPECT_EQ(testAccess(*controller).leases().activeLease()->record.preferredRegion, "london");
    ASSERT_FALSE(api->revocations.empty());
    EXPECT_EQ(api->revocations.front().tunnelSessionId, *old.record.tunnelSessionId);
}

TEST_F(RegionSwitchTest, TheKillSwitchBlocksBetweenTheTwoTunnelsUntilTheUserDisconnects)
{
    connectTokyo();
    ASSERT_TRUE(killSwitchSink->table.has_value());
    // Drops the calls made by the first connect, so the loop below judges only those of the
    // switch.
    killSwitchSink->calls.clear();
    EXPECT_EQ(runAdvancing(switchTo(VPNRegionCode::london)), RegionSwitchResult::switched);
    // Looking at the table after the switch would not be enough: a removal followed by a new
    // installation ends with a table too, but leaves a gap in between.
    for (const auto& call : killSwitchSink->calls)
        EXPECT_NE(call.kind, RecordingKillSwitchSink::Call::Kind::remove) << "lifted during the switch";
    EXPECT_TRUE(killSwitchSink->table.has_value());

    disconnectAndSettle();
    EXPECT_FALSE(killSwitchSink->table.has_value());
}

TEST_F(RegionSwitchTest, WhenTheNewAttemptCannotBePreparedTheOldTunnelKeepsRunning)
{
    connectTokyo();
    const auto old = *testAccess(*controller).leases().activeLease();
    // Installed after the first connect, so only the switch meets the error. The lambda has no
    // co_await or co_return and is therefore an ordinary function, which throws at the call
    // itself.
    api->onFetchConfiguration = [](const TunnelConfigurationFetchInput&) -> Task<TunnelConfiguration> {
        throw KorvelAPIError::invalidResponse();
    };
    EXPECT_EQ(runAdvancing(switchTo(VPNRegionCode::london)), RegionSwitchResult::failed);
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_EQ(testAccess(*controller).run().manager()->connection()->status(), VPNStatus::connected);
    // An unchanged record shows that the old lease was neither replaced nor renewed by the failed
    // attempt.
    EXPECT_EQ(testAccess(*controller).leases().activeLease()->record, old.record);
    EXPECT_EQ(controller->activeRegion()->id, VPNRegionCode::tokyo);
    EXPECT_FALSE(controller->connectionCommandInFlight());
}

TEST_F(RegionSwitchTest, ANewTunnelThatFailsIsRolledBackToThePreviousRegion)
{
    connectTokyo();
    // Only the target is unproven, so the return to tokyo can succeed.
    unprovenRegions = {"london"};
    killSwitchSink->calls.clear();
    EXPECT_EQ(runAdvancing(switchTo(VPNRegionCode::london)), RegionSwitchResult::rolledBack);
    for (const auto& call : killSwitchSink->calls)
        EXPECT_NE(call.kind, RecordingKillSwitchSink::Call::Kind::remove) << "lifted during the rollback";
    EXPECT_EQ(controller->state(), ConnectionState::connected());
    EXPECT_EQ(controller->activeRegion()->id, VPNRegionCode::tokyo);
    EXPECT_EQ(testAccess(*controller).leases().activeLease()->record.preferredRegion, "tokyo");
    // The rollback restores the connection but does not hide the failure, which stays recorded
    // against london.
    EXPECT_TRUE(testAccess(*controller).attemptHistory().recentRegionFailures().contains(VPNRegionCode::london));
    EXPECT_FALSE(controller->connectionCommandInFlight());

    // Now the way back fails as well, so the result is "failed" and the controller ends in the
    // error state.
    unprovenRegions = {"london", "tokyo"};
    EXPECT_EQ(runAdvancing(switchTo(VPNRegionCode::london)), RegionSwitchResult::failed);
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::error);
    // Whatever the failure left, the user's disconnect afterwards lifts the kill switch.
    disconnectAndSettle();
    EXPECT_FALSE(killSwitchSink->table.has_value());
}

class LaunchConnectTest : public TunnelStartTest {
protected:
    Task<bool> connectAtLaunch(std::optional<std::string> accountId = "acct_0123456789")
    {
        const auto with = context();
        sessions->session = {std::move(accountId), with.session.deviceId, with.session.sessionToken};
        return controller->connectAtLaunch({with.region, {with.region}});
    }

    void storePauseEnd(double secondsFromNow)
    {
        // The end is stored as an absolute time in seconds, taken from the test's wall clock: 600
        // lies ahead, 0 is this very moment and -60 has passed.
        defaults->set(preferences::pausedUntil.key, clocks().wallNow().timeIntervalSince1970() + secondsFromNow);
    }
};

TEST_F(LaunchConnectTest, TheLaunchFollowsAStoredPause)
{
    struct Case {
        const char* name;
        std::optional<double> pauseEndsIn; // absent: no pause stored
        std::optional<std::string> accountId;
        std::function<void()> arrange;
        // Tells whether the stored pause decided the launch, not whether a tunnel came up: an
        // expired pause with legacy retirement pending is settled without a connect.
        bool settled;
        bool pausedAfter;
        bool connects;
        bool storedAfter;
    };
    // A pause ending exactly now counts as over and leads to a connect. Without an account the
    // stored pause is dropped and nothing is settled. When a running command or an account
    // operation is in the way, the launch counts as settled but the stored pause is kept, even
    // though the controller does not show it.
    const Case cases[] = {
        {"no pause", std::nullopt, "acct_0123456789", [] {}, false, false, false, false},
        {"pause without a device session", 600.0, std::nullopt, [] {}, false, false, false, false},
        {"pause in force", 600.0, "acct_0123456789", [] {}, true, true, false, true},
        {"pause in force, a command runs", 600.0, "acct_0123456789", [this] { anotherCommandHoldsTheLock(true); }, true,
         false, false, true},
        {"pause ending now", 0.0, "acct_0123456789", [] {}, true, false, true, false},
        {"pause over, legacy retirement pending", -60.0, "acct_0123456789", [this] { leaveLegacyRetirementPending(); },
         true, false, false, false},
        // Claimed before the pause is stored, since the claim's drain ends a pause.
        {"an account operation owns the tunnel", 600.0, "acct_0123456789", [this] { claimForSwitch(); }, true, false,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A launch of its own for each case: nothing shown, held, claimed or paused.
        anotherCommandHoldsTheLock(false);
        retireController();
        controller = makeController();
        prepared(standardConfiguration(), context());
        resetKeychain();
        // The launch of this case must account for every fetch seen below, so those of earlier
        // cases are removed.
        api->configurationFetches.clear();
        c.arrange();
        if (c.pauseEndsIn)
            storePauseEnd(*c.pauseEndsIn);
        // The last connect used another exit: the launch's connect must ask for the shared one itself.
        testAccess(*controller).arrangeLastConnectEgress(DedicatedIPEgressMode::privateIP);
        // Sampled after the arrangement, so a lock held by the case is expected to remain held and
        // any other launch must end without one.
        const bool inFlight = controller->connectionCommandInFlight();
        EXPECT_EQ(runAdvancing(connectAtLaunch(c.accountId)), c.settled);
        EXPECT_EQ(controller->state().kind == ConnectionState::Kind::paused, c.pausedAfter);
        EXPECT_EQ(!api->configurationFetches.empty(), c.connects);
        if (c.connects) {
            EXPECT_EQ(api->configurationFetches.front().egressMode, DedicatedIPEgressMode::shared);
            EXPECT_EQ(controller->state(), ConnectionState::connected());
            // Ends this case's tunnel before the next iteration replaces the controller.
            stopTunnel();
        }
        EXPECT_EQ(defaults->object(preferences::pausedUntil.key).has_value(), c.storedAfter);
        EXPECT_EQ(controller->connectionCommandInFlight(), inFlight);
        if (c.pausedAfter) {
            // Exactly one sleeper, so the restored pause has a timer and it was not armed twice.
            EXPECT_EQ(clocks().pendingSleepers(), 1u) << "the timer is armed again";
            EXPECT_TRUE(testAccess(*controller).run().manualOnDemandSuppression());
        }
    }
}

} // namespace
