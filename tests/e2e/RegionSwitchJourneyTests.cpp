#include "tests/e2e/EndToEndFixture.h"
#include "tests/e2e/LinkWatch.h"

#include <net/if.h>

#include <set>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;

// A switch to another region while traffic flows: the new region carries it afterwards, the old lease is
// revoked, and nothing but WireGuard to the two servers ever leaves on the physical link: the kill switch
// keeps blocking between the old tunnel's stop and the new one's start. The tunnel's interface is the same one
// throughout (a new interface would get a new index), so the new run took it over.
TEST_F(EndToEndTest, ARegionSwitchLeaksNothingOutsideTheTunnel)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    ASSERT_NO_FATAL_FAILURE(addSecondRegion());
    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    const auto first = tunnelService->leases().at(0);
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "tokyo"));
    const int tokyoEchoes = tokyo->echoedDatagrams();
    EXPECT_GE(tokyoEchoes, 1);

    // nft numbers every table it makes: the same handle afterwards shows the switch never replaced the table, so
    // it never stood in another form (both regions name the same resolver).
    const auto killSwitchTable = [] {
        std::string output;
        korvel::testing::runProgram({"nft", "-a", "list", "table", "inet", "korvelvpn"}, &output);
        return output;
    };
    const auto tableBefore = killSwitchTable();
    const auto interfaceBefore = ::if_nametoindex("korvel0");
    ASSERT_NE(interfaceBefore, 0u);
    ASSERT_NE(tableBefore.find("# handle"), std::string::npos) << tableBefore;
    LinkWatch watch("kvphys0");
    ASSERT_TRUE(watch.ok());
    Chatter chatter(innerHost);
    RegionSwitchResult result = RegionSwitchResult::failed;
    ASSERT_NO_THROW(result = run(controller->switchRegion(region(VPNRegionCode::singapore), region(),
                                                          DedicatedIPEgressMode::shared),
                                 std::chrono::milliseconds(90s)));
    EXPECT_EQ(result, RegionSwitchResult::switched) << controller->state().message;
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::connected);
    EXPECT_GT(chatter.stop(), 0);
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "singapore"));
    const auto sent = watch.finishAfterSentinel();
    EXPECT_EQ(killSwitchTable(), tableBefore);
    EXPECT_EQ(::if_nametoindex("korvel0"), interfaceBefore) << "the switch made the tunnel's interface anew";

    const std::set<std::string> allowed{"139.162.100.25:51820/17", "139.162.100.26:51821/17"};
    for (const auto& packet : sent)
        EXPECT_TRUE(allowed.count(packet)) << "left outside the tunnel: " << packet;
    EXPECT_GE(singapore->echoedDatagrams(), 1);
    EXPECT_EQ(singapore->lastEchoSource(), clientAddress);
    EXPECT_TRUE(waitFor([&] { return tunnelService->lease(first.sessionId)->revoked; }));
    EXPECT_TRUE(tokyo->clients().empty());
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

} // namespace
} // namespace korvel::e2e
