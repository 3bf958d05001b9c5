#include "tests/e2e/EndToEndFixture.h"

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A pause on virtual time: the tunnel goes down and carries nothing while paused, the lease is revoked, and when
// the pause ends a new lease connects again.
TEST_F(EndToEndTest, APauseTakesTheTunnelDownAndItsEndConnectsAgain)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    useManualClocks();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    const auto first = tunnelService->leases().at(0);
    takeStates();

    controller->pause(30, {region(), regions()});
    EXPECT_EQ(controller->state().kind, Kind::paused);
    ASSERT_TRUE(waitFor([&] { return !controller->connectionCommandInFlight(); }, 20s));
    EXPECT_EQ(controller->state().kind, Kind::paused);
    {
        SCOPED_TRACE("paused");
        EXPECT_TRUE(waitFor([&] { return tunnelService->lease(first.sessionId)->revoked; }));
        EXPECT_TRUE(tokyo->clients().empty());
        // No tunnel: nothing is routed to the far side.
        EXPECT_FALSE(contains(routeTo(innerHost), "dev korvel")) << routeTo(innerHost);
    }

    // The end of the pause, on virtual time.
    manualClocks->clocks().advance(std::chrono::seconds(30));
    ASSERT_TRUE(waitFor([&] { return controller->state().kind == Kind::connected; }, 60s))
        << controller->state().message << "\n"
        << hostLog();
    const auto kinds = takeStates();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), Kind::connected);
    const auto leases = tunnelService->leases();
    ASSERT_EQ(leases.size(), 2u);
    EXPECT_FALSE(leases[1].revoked);
    EXPECT_EQ(tokyo->clients(), std::vector<std::string>{leases[1].clientPublicKey});
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "after the pause"));
    EXPECT_EQ(tokyo->lastEchoSource(), clientAddress);
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

} // namespace
} // namespace korvel::e2e
