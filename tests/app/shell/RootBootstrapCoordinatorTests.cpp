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
            ++bootstrapsReturned;
        });
    }
    void runBootstrap()
    {
        startBootstrap();
        drain();
    }

    CallLog log;
    FakeShellStore store{log};
    FakeShellVPN vpn{log};
    RootBootstrapCoordinator coordinator;
    int bootstrapsReturned = 0;
};

TEST_F(CoordinatorTest, AFreshStartRunsEveryStepInOrderAndConnectsThroughTheSharedExit)
{
    // The person's selected exit does not change the launch's own connect.
    store.inputs.egressMode = DedicatedIPEgressMode::privateIP;
    runBootstrap();
    EXPECT_EQ(log, (CallLog{"store.finishAccountSwitch", "store.bootstrap", "vpn.restoreInstalledTunnel",
                            "vpn.connectAtLaunch tokyo", "vpn.restoreInstalledTunnel",
                            "vpn.connectIfIdle tokyo shared 2 regions"}));
    EXPECT_TRUE(coordinator.localStatePrepared());
    EXPECT_EQ(bootstrapsReturned, 1);
}

TEST_F(CoordinatorTest, AnUnfinishedAccountSwitchEndsTheStartUpBeforeAnythingElse)
{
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
    EXPECT_EQ(log,
              (CallLog{"store.finishAccountSwitch", "store.bootstrap", "vpn.restoreInstalledTunnel",
                       "vpn.connectAtLaunch tokyo", "vpn.restoreInstalledTunnel", "store.selectRegion london London"}));

    // A tunnel region missing from the catalog is selected as the controller has it.
    log.clear();
    vpn.installedRegion = region(VPNRegionCode::sydney, "Sydney", "AU");
    runBootstrap();
    EXPECT_EQ(log.back(), "store.selectRegion sydney Sydney");
}

TEST_F(CoordinatorTest, ALaunchTheControllerHandledGetsNoSecondRefreshAlignmentOrConnect)
{
    vpn.launchHandled = true;
    vpn.active = region(VPNRegionCode::london, "London", "GB");
    runBootstrap();
    EXPECT_EQ(log, (CallLog{"store.finishAccountSwitch", "store.bootstrap", "vpn.restoreInstalledTunnel",
                            "vpn.connectAtLaunch tokyo"}));
}

TEST_F(CoordinatorTest, NoConnectionAtLaunchUnlessEveryConditionHolds)
{
    struct Case {
        const char* name;
        std::function<void(FakeShellStore&, FakeShellVPN&)> arrange;
    };
    const Case cases[] = {
        {"disclosure not accepted", [](auto& s, auto&) { s.disclosureAccepted = false; }},
        {"store blocked", [](auto& s, auto&) { s.blocked = true; }},
        {"no account", [](auto& s, auto&) { s.session.accountId.reset(); }},
        {"no device", [](auto& s, auto&) { s.session.deviceId.reset(); }},
        {"no session", [](auto& s, auto&) { s.session.sessionToken.reset(); }},
        {"preferences say no", [](auto&, auto& v) { v.autoConnect = false; }},
        {"paused", [](auto&, auto& v) { v.current = ConnectionState::paused(Date::fromUnixSeconds(1)); }},
        {"error", [](auto&, auto& v) { v.current = ConnectionState::error("x"); }},
        {"account operation owns the tunnel",
         [](auto&, auto& v) { v.owner = AccountLifecycleTunnelOwner::accountSwitch; }},
    };
    for (const auto& c : cases) {
        CallLog calls;
        FakeShellStore s(calls);
        FakeShellVPN v(calls);
        c.arrange(s, v);
        RootBootstrapCoordinator fresh;
        TaskHandle::start([&](CancellationToken) { return fresh.bootstrap(s, v); });
        drain();
        for (const auto& call : calls)
            EXPECT_EQ(call.rfind("vpn.connectIfIdle", 0), std::string::npos) << c.name;
    }
}

TEST_F(CoordinatorTest, CallsDuringARunJoinItAndALaterCallStartsAFullNewRun)
{
    store.bootstrapGate = OneShot<void>();
    startBootstrap();
    startBootstrap();
    drain();
    EXPECT_EQ(bootstrapsReturned, 0);
    store.bootstrapGate->resolve();
    drain();
    EXPECT_EQ(bootstrapsReturned, 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "store.bootstrap"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "vpn.connectAtLaunch tokyo"), 1);

    store.bootstrapGate.reset();
    log.clear();
    runBootstrap();
    EXPECT_EQ(log.front(), "store.finishAccountSwitch");
    EXPECT_EQ(std::count(log.begin(), log.end(), "store.bootstrap"), 1);
}

TEST_F(CoordinatorTest, TheRefreshAfterActivationJoinsARunningRefreshAndRespectsPendingAccountWork)
{
    runBootstrap();
    ASSERT_TRUE(coordinator.localStatePrepared());

    log.clear();
    vpn.restoreGate = OneShot<void>();
    TaskHandle::start([this](CancellationToken) { return coordinator.refreshAfterActivation(store, vpn); });
    TaskHandle::start([this](CancellationToken) { return coordinator.refreshAfterActivation(store, vpn); });
    drain();
    vpn.restoreGate->resolve();
    drain();
    EXPECT_EQ(log, (CallLog{"vpn.restoreInstalledTunnel"}));

    vpn.restoreGate.reset();
    for (auto arrange :
         {std::function<void()>([this] { store.switchResolutionRequired = true; }), std::function<void()>([this] {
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
