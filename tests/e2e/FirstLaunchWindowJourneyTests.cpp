#include "app/style/PremiumButton.h"
#include "app/views/sheets/DataUseDisclosureSheetView.h"
#include "tests/e2e/WindowJourney.h"
#include "tools/world/FarSide.h"

#include <algorithm>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// First launch, in English: the application makes an anonymous account at the service by itself, the locations
// tab lists the service's regions, the dashboard's button asks for the data-use disclosure and connects once it
// is accepted, "Protected" shows only after the probe went through the tunnel, packets through it are counted at
// the Tokyo exit, and the same button disconnects and leaves the machine as it was.
TEST_F(WindowJourneyTest, FirstLaunchCreatesAnAccountConnectsCarriesTrafficAndDisconnects)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(launch("en"));
    const auto before = machineState();

    // The account is made without a question; the button offers the connection once it is there.
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; }, 60s)) << primaryActionTitle();
    ASSERT_EQ(world->accounts()->accountCount(), 1u);
    EXPECT_EQ(world->accounts()->registeredDeviceCount(), 1u);

    clickTab(AppTab::locations);
    ASSERT_TRUE(waitFor([&] { return find("location-region-tokyo") && find("location-region-singapore"); }))
        << "the locations tab does not list the service's regions";
    EXPECT_TRUE(find("location-region-tokyo")->accessibleName().contains("Tokyo"));
    EXPECT_TRUE(find("location-region-singapore")->accessibleName().contains("Singapore"));
    clickTab(AppTab::connect);

    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    auto* disclosure = waitForDisclosure();
    ASSERT_NE(disclosure, nullptr) << "no data-use disclosure";
    EXPECT_EQ(world->tunnels().configurationRequests(), 0);
    disclosure->acceptButton()->click();

    ASSERT_TRUE(waitFor([&] { return connectionKind() == Kind::connected; }, 90s)) << heroStatus();
    ASSERT_TRUE(waitFor([&] { return heroStatus() == "Protected"; })) << heroStatus();
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Disconnect"; })) << primaryActionTitle();
    // The first connected state came after the exit had answered the probe through the tunnel.
    const auto connected =
        std::find_if(published.begin(), published.end(), [](const Published& p) { return p.kind == Kind::connected; });
    ASSERT_NE(connected, published.end());
    EXPECT_GE(connected->probeRequests, 1);
    EXPECT_EQ(
        std::count_if(published.begin(), published.end(), [](const Published& p) { return p.kind == Kind::error; }), 0);

    // The lease names the account the window made, and its endpoint was looked up by name outside the tunnel.
    const auto leases = world->tunnels().leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].accountId, world->accounts()->accounts().at(0).accountId);
    EXPECT_EQ(leases[0].region, "tokyo");
    EXPECT_TRUE(mentions(world->internet().nameServer().log(), "query[A] tyo-wg-07.edge.korvelvpn.net"))
        << world->internet().nameServer().log();

    // Traffic through the tunnel, counted at the exit.
    auto* tokyo = world->exit("tokyo");
    EXPECT_TRUE(mentions(routeOf(innerHost), "dev korvel")) << routeOf(innerHost);
    const auto transferBefore = tokyo->transfer();
    EXPECT_TRUE(world::udpEchoOnce(innerHost, 7, "through the window's tunnel"));
    EXPECT_EQ(tokyo->lastEchoSource(), leases[0].clientAddress);
    const auto transferAfter = tokyo->transferPast(transferBefore);
    EXPECT_GT(transferAfter.received, transferBefore.received);
    EXPECT_GT(transferAfter.sent, transferBefore.sent);

    ASSERT_NO_FATAL_FAILURE(click("connection-primary-action"));
    ASSERT_TRUE(waitFor([&] { return connectionKind() == Kind::disconnected; }, 60s)) << heroStatus();
    ASSERT_TRUE(waitFor([&] { return primaryActionTitle() == "Connect"; })) << primaryActionTitle();
    ASSERT_TRUE(waitFor([&] { return world->tunnels().lease(leases[0].sessionId)->revoked; }));
    EXPECT_TRUE(tokyo->clients().empty());
    ASSERT_TRUE(waitFor([&] { return machineState() == before; }, 10s)) << "before:\n"
                                                                        << before << "\nafter:\n"
                                                                        << machineState();
}

} // namespace
} // namespace korvel::e2e
