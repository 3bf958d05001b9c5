#include "platform/log/Milestones.h"
#include "tests/e2e/EndToEndFixture.h"
#include "tests/testsupport/VPNControllerTestAccess.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The round trips to the host a connect waits for, by kind: one save before the start and one of the on-demand
// rules after it, besides the provider messages (readiness, which carries the journal's read back); each save's
// answer serves the reload after it, and once the controller holds its profile no connect loads the list again.
TEST_F(EndToEndTest, AConnectWaitsForTwoProfileRoundTripsToTheHost)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    std::mutex lock;
    std::map<std::string, int> asked;
    const std::string prefix = "app: host round trip: ";
    platform::Milestones::setSink([&](std::string_view name, std::int64_t) {
        if (!name.starts_with(prefix))
            return;
        std::lock_guard guard(lock);
        ++asked[std::string(name.substr(prefix.size()))];
    });
    struct Unset {
        ~Unset() { platform::Milestones::setSink({}); }
    } unset;
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "the first connect" : "a later connect");
        {
            std::lock_guard guard(lock);
            asked.clear();
        }
        ASSERT_NO_FATAL_FAILURE(connectAndWait());
        std::map<std::string, int> seen;
        {
            std::lock_guard guard(lock);
            seen = asked;
        }
        EXPECT_EQ(seen["load"], first ? 1 : 0);
        EXPECT_EQ(seen["save"], 2);
        EXPECT_EQ(seen["remove"], 0);
        // A readiness snapshot at least; the journal comes with it.
        EXPECT_GE(seen["message"], 1);
        ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
    }
}

// Connect, traffic through the tunnel, disconnect: connected is published only after the probe went through the
// tunnel, pings and datagrams reach the far side's inner address through it, and a disconnect leaves the machine
// as it was and the lease revoked at the service.
TEST_F(EndToEndTest, ConnectCarriesTrafficAndDisconnectLeavesNothingBehind)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto before = machineState();
    // Without a tunnel the inner address is routed out of the physical link, where nothing answers.
    EXPECT_TRUE(contains(routeTo(innerHost), "dev kvphys0")) << routeTo(innerHost);

    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    const auto kinds = takeStates();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), Kind::connecting);
    EXPECT_EQ(kinds.back(), Kind::connected);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::connected), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::error), 0);
    // The first connected state came after the far side answered the probe through the tunnel.
    const auto firstConnected = std::find_if(published.begin(), published.end(),
                                             [](const Published& p) { return p.state.kind == Kind::connected; });
    ASSERT_NE(firstConnected, published.end());
    EXPECT_GE(firstConnected->probeRequests, 1);

    // One lease, issued for this device's key and kept in the journal while it runs.
    const auto leases = tunnelService->leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(tokyo->clients(), std::vector<std::string>{leases[0].clientPublicKey});
    const auto active = testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active());
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->tunnelSessionId, leases[0].sessionId);

    // Real packets through the tunnel: the far side sees them come from the tunnel address, and counts them.
    EXPECT_TRUE(contains(routeTo(innerHost), "dev korvel")) << routeTo(innerHost);
    const auto transferBefore = tokyo->transfer();
    const auto innerBefore = tokyo->innerReceivedPackets();
    EXPECT_TRUE(pingOnce(innerHost, 1));
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "through the tunnel"));
    EXPECT_EQ(tokyo->lastEchoSource(), clientAddress);
    EXPECT_GE(tokyo->echoedDatagrams(), 1);
    EXPECT_GE(tokyo->innerReceivedPackets(), innerBefore + 2);
    const auto transferAfter = tokyo->transferPast(transferBefore);
    EXPECT_GT(transferAfter.received, transferBefore.received);
    EXPECT_GT(transferAfter.sent, transferBefore.sent);

    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
    EXPECT_EQ(takeStates().back(), Kind::disconnected);
    // The lease is revoked at the service, which took the key off the node, and the journal is empty.
    ASSERT_TRUE(waitFor([&] { return tunnelService->lease(leases[0].sessionId)->revoked; }));
    EXPECT_TRUE(tokyo->clients().empty());
    // The active slot is empty; the revoked record stays staged until the tunnel host's copy can be purged.
    EXPECT_FALSE(testAccess(*controller).leases().journal().load(TunnelLeaseJournalSlot::active()).has_value());
    // Routes, rules, links, addresses, the resolver file and nftables are as they were.
    ASSERT_TRUE(waitFor([&] { return machineState() == before; }, 10s)) << "before:\n"
                                                                        << before << "\nafter:\n"
                                                                        << machineState();
    EXPECT_FALSE(contains(nftRuleset(), "korvel"));
    EXPECT_TRUE(contains(routeTo(innerHost), "dev kvphys0")) << routeTo(innerHost);
    // Nobody asked the host for the moments of its start.
    EXPECT_FALSE(contains(hostLog(), "korvel-milestone")) << hostLog();
}

// The service names its WireGuard endpoints by host name. The tunnel host asks the machine's name server (out in
// the stand-in internet, as its resolver file says) before the tunnel's resolver and routes are in place, from a
// marked socket the kill switch lets through, and the core connects to that address: the tunnel carries traffic
// as it does with an address.
TEST_F(EndToEndTest, AnEndpointGivenByHostNameIsLookedUpOutsideTheTunnel)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const std::string name = "tyo-wg-07.edge.korvelvpn.net";
    const auto started = internet->startNameServer({"--host-record=" + name + ",139.162.100.25"},
                                                   folder->path() / "world" / "far" / "dnsmasq.log");
    ASSERT_TRUE(started.empty()) << started;
    tunnelService->addRegion({"tokyo", "tokyo-edge-e2e", tokyo, "Tokyo", "JP", name});

    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    EXPECT_TRUE(contains(routeTo(innerHost), "dev korvel")) << routeTo(innerHost);
    EXPECT_TRUE(pingOnce(innerHost, 1));
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "through the tunnel by name"));
    EXPECT_EQ(tokyo->lastEchoSource(), clientAddress);
    // Asked from the physical link, not from inside the tunnel.
    const auto queries = internet->nameServer().log();
    EXPECT_TRUE(contains(queries, "query[A] " + name + " from 192.0.2.2")) << queries;
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

} // namespace
} // namespace korvel::e2e
