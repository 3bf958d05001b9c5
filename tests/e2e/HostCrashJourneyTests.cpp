#include "tests/e2e/EndToEndFixture.h"
#include "tests/e2e/LinkWatch.h"

#include "platform/tunnelhost/KillSwitch.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;

// What leaves on the physical link while ordinary datagrams go to the gateway and to the far side's inner
// address, other than WireGuard to the server.
std::multiset<std::string> leaksWhileChatting()
{
    LinkWatch watch("kvphys0");
    if (!watch.ok())
        return {"cannot watch the link"};
    {
        Chatter gateway("192.0.2.1", 9);
        Chatter inner("10.66.0.1", 7);
        // A few rounds each; the count only has to be above zero.
        while (gateway.sent() < 5 || inner.sent() < 5)
            ::usleep(1000);
    }
    auto sent = watch.finishAfterSentinel();
    sent.erase("139.162.100.25:51820/17");
    return sent;
}

// A launch's restore of the installed tunnel (the fixture runs tasks with a value).
Task<bool> launchRestore(VPNController& controller)
{
    co_await controller.restoreInstalledTunnel();
    co_return true;
}

// The host dies while the tunnel runs: its kill switch keeps everything but the host's own sockets in, a new
// host keeps it so and brings the tunnel back, and the user's disconnect lets traffic out again.
TEST_F(EndToEndTest, AKilledHostLeavesTheMachineBlockedAndANewHostKeepsItSo)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    // Without a tunnel ordinary traffic goes out.
    EXPECT_FALSE(leaksWhileChatting().empty());
    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "before the crash"));

    const auto killed = host->stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(killed));
    ASSERT_TRUE(waitFor([&] { return !vpn->isConnected(); }));
    {
        SCOPED_TRACE("host killed");
        EXPECT_TRUE(platform::KillSwitch().isInstalled());
        EXPECT_EQ(leaksWhileChatting(), std::multiset<std::string>{});
    }

    host->start();
    ASSERT_TRUE(waitFor([&] { return vpn->isConnected(); }, 20s)) << hostLog();
    {
        SCOPED_TRACE("host restarted");
        EXPECT_TRUE(platform::KillSwitch().isInstalled());
        EXPECT_EQ(leaksWhileChatting(), std::multiset<std::string>{});
    }
    // On-demand brings the same lease back up under the new host, and the controller follows it.
    ASSERT_TRUE(waitFor([&] { return controller->state().kind == ConnectionState::Kind::connected; }, 30s))
        << controller->state().message << "\n"
        << hostLog();
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "after the restart"));
    EXPECT_EQ(tokyo->lastEchoSource(), clientAddress);
    const auto leases = tunnelService->leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_FALSE(leases[0].revoked);

    // The user's disconnect takes the block away.
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
    EXPECT_TRUE(waitFor([] { return !platform::KillSwitch().isInstalled(); }));
    EXPECT_FALSE(leaksWhileChatting().empty());
}

// The application quits while its host lies killed; the restarted host brings the tunnel back on its own, and the
// next launch's restore adopts that tunnel as it runs: the same lease, no new one from the service, connected
// only once the probe went through it, and a disconnect that leaves the machine as it was.
TEST_F(EndToEndTest, ALaunchAfterAHostCrashAdoptsTheTunnelTheNewHostRuns)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto before = machineState();
    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    const auto issued = tunnelService->leases();
    ASSERT_EQ(issued.size(), 1u);
    const auto journaled = testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active());
    ASSERT_TRUE(journaled.has_value());
    ASSERT_EQ(journaled->tunnelSessionId, issued[0].sessionId);

    ASSERT_TRUE(WIFSIGNALED(host->stop(SIGKILL)));
    ASSERT_TRUE(waitFor([&] { return !vpn->isConnected(); }));
    retireController();

    host->start();
    ASSERT_TRUE(waitFor([&] { return vpn->isConnected(); }, 20s)) << hostLog();
    {
        SCOPED_TRACE("host restarted, no application");
        EXPECT_TRUE(platform::KillSwitch().isInstalled());
        EXPECT_EQ(leaksWhileChatting(), std::multiset<std::string>{});
    }
    // On-demand brings the tunnel up under the new host without any application.
    std::vector<std::shared_ptr<platform::VPNManager>> installed;
    ASSERT_NO_THROW(installed = run(vpn->loadAllFromPreferences()));
    ASSERT_EQ(installed.size(), 1u);
    ASSERT_TRUE(waitFor([&] { return installed[0]->connection()->status() == platform::VPNStatus::connected; }, 30s))
        << hostLog();

    const auto publishedBeforeLaunch = published.size();
    const auto probesBeforeLaunch = tokyo->probeRequests();
    ASSERT_NO_FATAL_FAILURE(launchController());
    ASSERT_NO_THROW(run(launchRestore(*controller)));
    ASSERT_TRUE(waitFor([&] { return controller->state().kind == ConnectionState::Kind::connected; }, 30s))
        << controller->state().message << "\n"
        << hostLog();
    // Connected is published once, after the new launch's probe went through the tunnel.
    std::vector<Published> launched(published.begin() + static_cast<std::ptrdiff_t>(publishedBeforeLaunch),
                                    published.end());
    const auto firstConnected = std::find_if(launched.begin(), launched.end(), [](const Published& p) {
        return p.state.kind == ConnectionState::Kind::connected;
    });
    ASSERT_NE(firstConnected, launched.end());
    EXPECT_GT(firstConnected->probeRequests, probesBeforeLaunch);
    for (auto p = launched.begin(); p != firstConnected; ++p)
        EXPECT_NE(p->state.kind, ConnectionState::Kind::error) << p->state.message;

    // The lease that runs is the one issued before the crash, as the host's journal copy names it.
    const auto leases = tunnelService->leases();
    ASSERT_EQ(leases.size(), 1u) << "the restore asked the service for a new lease";
    EXPECT_FALSE(leases[0].revoked);
    ASSERT_TRUE(testAccess(*controller).leases().activeLease().has_value());
    EXPECT_EQ(testAccess(*controller).leases().activeLease()->record.tunnelSessionId, issued[0].sessionId);
    EXPECT_EQ(testAccess(*controller).leases().activeLease()->record.journalId, journaled->journalId);
    const auto hostCopy = hostJournal(*journaled);
    ASSERT_TRUE(hostCopy.has_value());
    EXPECT_EQ(hostCopy->tunnelSessionId, testAccess(*controller).leases().activeLease()->record.tunnelSessionId);
    EXPECT_EQ(hostCopy->journalId, testAccess(*controller).leases().activeLease()->record.journalId);

    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "after the relaunch"));
    EXPECT_EQ(tokyo->lastEchoSource(), clientAddress);
    EXPECT_TRUE(platform::KillSwitch().isInstalled());

    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
    ASSERT_TRUE(waitFor([&] { return tunnelService->lease(issued[0].sessionId)->revoked; }));
    EXPECT_TRUE(tokyo->clients().empty());
    EXPECT_FALSE(testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active()).has_value());
    ASSERT_TRUE(waitFor([&] { return machineState() == before; }, 10s)) << "before:\n"
                                                                        << before << "\nafter:\n"
                                                                        << machineState();
    EXPECT_FALSE(platform::KillSwitch().isInstalled());
    EXPECT_FALSE(leaksWhileChatting().empty());
}

} // namespace
} // namespace korvel::e2e
