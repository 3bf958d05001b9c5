#include "tests/e2e/EndToEndFixture.h"
#include "tests/e2e/LinkWatch.h"

#include "platform/vpn/KillSwitch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace
} // namespace korvel::e2e
