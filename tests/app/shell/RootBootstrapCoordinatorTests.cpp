/*
 * Runs the start-up coordinator against a fake store and a fake VPN controller that write their
 * calls into one log, so the order across both is compared as a single list. A test sets flags or
 * gates on the fakes, starts a run as a task and calls drain() to let it go on until it ends or
 * waits at a gate. Only then does it read the log and the coordinator's prepared state.
 */
#include "app/shell/RootBootstrapCoordinator.h"
#include "platform/concurrency/TaskHandle.h"
#include "tests/app/shell/ShellTestSupport.h"

#include <gtest/gtest.h>

namespace korvel::test {
namespace {

using ::testing::ElementsAre;

class CoordinatorTest : public ::testing::Test {
protected:
    // Starts the start-up; the run goes on in its own task.
    TaskHandle startBootstrap()
    {
        return TaskHandle::start([this](CancellationToken) -> Task<void> {
            auto running = coordinator.bootstrap(store, vpn);
            co_await running;
            // Counted after the await, so a caller still waiting for the run is not in the number.
            ++bootstrapsReturned;
        });
    }
    void runBootstrap()
    {
        startBootstrap();
        drain();
    }

    // Declared before the fakes, which take it in their initialisers: members are initialised in
    // the order of their declaration.
    CallLog log;
    FakeShellStore store{log};
    FakeShellVPN vpn{log};
    RootBootstrapCoordinator coordinator;
    int bootstrapsReturned = 0;
};

TEST_F(CoordinatorTest, AFreshStartRunsEveryStepInOrderAndEndsWithTheControllersAutoConnectRule)
{
    // The controller's rule takes the launch's connect through the shared exit; it gets the request as it stands.
    store.inputs.egressMode = DedicatedIPEgressMode::privateIP;
    // The tunnel is restored on both sides of connectAtLaunch, so the rule at the end is asked
    // with the state after that attempt.
    runBootstrap();
    EXPECT_EQ(log, (CallLog{"store.finishAccountSwitch", "store.bootstrap", "vpn.restoreInstalledTunnel",
                            "vpn.connectAtLaunch tokyo", "vpn.restoreInstalledTunnel",
                            "vpn.autoConnectIfPreferred tokyo private_ip 2 regions accepted allowed"}));
    EXPECT_TRUE(coordinator.localStatePrepared());
    EXPECT_EQ(bootstrapsReturned, 1);
}

TEST_F(CoordinatorTest, AnUnfinishedAccountSwitchEndsTheStartUpBeforeAnythingElse)
{
    // The switch is tried and fails, so the log holds that one call and the store is not
    // bootstrapped.
    store.accountSwitchFinishes = false;
    runBootstrap();
    EXPECT_EQ(log, (CallLog{"store.finishAccountSwitch"}));
    EXPECT_FALSE(coordinator.localStatePrepared());

    // Until a later run prepares, coming back to the window refreshes nothing.
    log.clear();
    TaskHandle::start([this](CancellationToken) { return coordinator.refreshAfterActivation(store, vpn); });
    drain();
    EXPECT_TRUE(log.empty());
}

TEST_F(CoordinatorTest, APendingDeletionStopsTheTunnelOnEveryRunAndGoesNoFurther)
{
    store.pendingDeletion = true;
    runBootstrap();
    // The second run repeats both calls, which shows that the first leaves no mark that would skip
    // the stop.
    runBootstrap();
    EXPECT_EQ(log, (CallLog{"store.finishAccountSwitch", "vpn.stopTunnelForAccountLifecycle",
                            "store.finishAccountSwitch", "vpn.stopTunnelForAccountLifecycle"}));
    EXPECT_FALSE(coordinator.localStatePrepared());
}

TEST_F(CoordinatorTest, AnInstalledTunnelSelectsItsCatalogRegionAndIsNotConnectedAgain)
{
    // The catalog's London differs from the tunnel's copy only in its city text.
    vpn.installedRegion = region(VPNRegionCode::london, "London (tunnel)", "GB");
    runBootstrap();
    // The controller's rule, asked after the selection, finds the tunnel connected.
    EXPECT_EQ(log,
              (CallLog{"store.finishAccountSwitch", "store.bootstrap", "vpn.restoreInstalledTunnel",
                       "vpn.connectAtLaunch tokyo", "vpn.restoreInstalledTunnel", "store.selectRegion london London",
                       "vpn.autoConnectIfPreferred london shared 2 regions accepted allowed"}));

    // A tunnel region missing from the catalog is selected as the controller has it.
    log.clear();
    // The catalog has no Sydney, so the name in the log can only come from the tunnel's own
    // region.
    vpn.installedRegion = region(VPNRegionCode::sydney, "Sydney", "AU");
    runBootstrap();
    // Guards the index below: size() is unsigned, and with fewer than two entries the subtraction
    // would wrap.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "store.selectRegion sydney Sydney");
    EXPECT_EQ(log.back(), "vpn.autoConnectIfPreferred sydney shared 2 regions accepted allowed");
}

TEST_F(CoordinatorTest, ALaunchTheControllerHandledGetsNoSecondRefreshAlignmentOrConnect)
{
    vpn.launchHandled = true;
    // London differs from the selected Tokyo, so an alignment, if one ran, would show up as
    // store.selectRegion in the log.
    vpn.active = region(VPNRegionCode::london, "London", "GB");
    runBootstrap();
    EXPECT_EQ(log, (CallLog{"store.finishAccountSwitch", "store.bootstrap", "vpn.restoreInstalledTunnel",
                            "vpn.connectAtLaunch tokyo"}));
}

TEST_F(CoordinatorTest, TheLaunchAutoConnectGetsWhatTheStoreSaysAndNeverConnectsOnItsOwn)
{
    // The session, the preferences, the state and an account change's claim are the controller's to judge.
    struct Case {
        const char* name;
        std::function<void(FakeShellStore&)> arrange;
        const char* asked;
    };
    const Case cases[] = {
        {"everything allows it", [](auto&) {}, "vpn.autoConnectIfPreferred tokyo shared 2 regions accepted allowed"},
        {"disclosure not accepted", [](auto& s) { s.disclosureAccepted = false; },
         "vpn.autoConnectIfPreferred tokyo shared 2 regions allowed"},
        {"store blocked", [](auto& s) { s.blocked = true; },
         "vpn.autoConnectIfPreferred tokyo shared 2 regions accepted"},
    };
    // New fakes and a new coordinator for each case, so neither a changed flag nor a prepared
    // state carries over.
    for (const auto& c : cases) {
        CallLog calls;
        FakeShellStore s(calls);
        FakeShellVPN v(calls);
        c.arrange(s);
        RootBootstrapCoordinator fresh;
        // The capture is by reference, so the drain has to come before these locals go out of
        // scope at the end of the loop body.
        TaskHandle::start([&](CancellationToken) { return fresh.bootstrap(s, v); });
        drain();
        ASSERT_FALSE(calls.empty()) << c.name;
        EXPECT_EQ(calls.back(), c.asked) << c.name;
        // rfind with position 0 matches at the start only, which makes it a prefix test: npos
        // means the call is not a connectIfIdle.
        for (const auto& call : calls)
            EXPECT_EQ(call.rfind("vpn.connectIfIdle", 0), std::string::npos) << c.name;
    }
}

TEST_F(CoordinatorTest, CallsDuringARunJoinItAndALaterCallStartsAFullNewRun)
{
    // The gate holds the first run inside store.bootstrap, so the second call arrives while it is
    // still under way.
    store.bootstrapGate = OneShot<void>();
    startBootstrap();
    startBootstrap();
    drain();
    EXPECT_EQ(bootstrapsReturned, 0);
    store.bootstrapGate->resolve();
    drain();
    // Both callers return from the one run: two returns against a single store.bootstrap.
    EXPECT_EQ(bootstrapsReturned, 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "store.bootstrap"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "vpn.connectAtLaunch tokyo"), 1);

    // Without the gate the next run goes straight through, and the cleared log counts its calls
    // alone.
    store.bootstrapGate.reset();
    log.clear();
    runBootstrap();
    EXPECT_EQ(log.front(), "store.finishAccountSwitch");
    EXPECT_EQ(std::count(log.begin(), log.end(), "store.bootstrap"), 1);
}

TEST_F(CoordinatorTest, TheRefreshAfterActivationJoinsARunningRefreshAndRespectsPendingAccountWork)
{
    runBootstrap();
    // A refresh before preparation logs nothing, so without this the empty logs at the end would
    // prove nothing.
    ASSERT_TRUE(coordinator.localStatePrepared());

    log.clear();
    vpn.restoreGate = OneShot<void>();
    TaskHandle::start([this](CancellationToken) { return coordinator.refreshAfterActivation(store, vpn); });
    TaskHandle::start([this](CancellationToken) { return coordinator.refreshAfterActivation(store, vpn); });
    drain();
    vpn.restoreGate->resolve();
    drain();
    // Two refreshes were asked for while the gate was closed, and one restore served both.
    EXPECT_EQ(log, (CallLog{"vpn.restoreInstalledTunnel"}));

    vpn.restoreGate.reset();
    // The elements are wrapped in std::function because a braced list needs one common type, and
    // two lambdas never share one.
    for (auto arrange :
         {std::function<void()>([this] { store.switchResolutionRequired = true; }), std::function<void()>([this] {
              // Cleared again so that the pending deletion alone has to hold the refresh back.
              store.switchResolutionRequired = false;
              store.pendingDeletion = true;
          })}) {
        arrange();
        log.clear();
        TaskHandle::start([this](CancellationToken) { return coordinator.refreshAfterActivation(store, vpn); });
        drain();
        EXPECT_TRUE(log.empty());
    }
}

} // namespace
} // namespace korvel::test
