#include "platform/defaults/UserDefaults.h"
#include "tests/e2e/EndToEndFixture.h"
#include "tests/e2e/LinkWatch.h"

#include <set>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;

// Whenever the application takes a tunnel down to start another at once, the kill switch keeps the machine
// blocked in between: nothing but WireGuard to the server leaves on the physical link while ordinary traffic
// keeps trying.
class KillSwitchJourneyTest : public EndToEndTest {
protected:
    static void expectOnlyWireGuard(const std::multiset<std::string>& sent)
    {
        const std::set<std::string> allowed{"139.162.100.25:51820/17"};
        for (const auto& packet : sent)
            EXPECT_TRUE(allowed.count(packet)) << "left outside the tunnel: " << packet;
    }
};

// The first attempt's tunnel comes up but cannot reach its server; the connect takes it down and tries again,
// and the second attempt connects. From the first tunnel on, nothing leaks.
TEST_F(KillSwitchJourneyTest, NothingLeavesBetweenTheAttemptsOfOneConnect)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    useManualClocks();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto rulesBefore = nftRuleset();
    ASSERT_TRUE(tokyo->setReachable(false));

    Task<bool> connecting = connect();
    auto outcome = std::make_shared<testdetail::Outcome<bool>>();
    auto collector = testdetail::collect(connecting, outcome);
    // The kill switch stands once the first attempt's tunnel runs; from then on everything is watched.
    ASSERT_TRUE(waitFor([&] { return outcome->done || nftRuleset() != rulesBefore; }, 60s));
    ASSERT_FALSE(outcome->done) << controller->state().message;
    LinkWatch watch("kvphys0");
    ASSERT_TRUE(watch.ok());
    Chatter chatter(innerHost);
    // The second attempt asks for its own configuration: the server is reachable for it. The first attempt's
    // readiness time passes on virtual time.
    ASSERT_TRUE(waitFor(
        [&] {
            if (tunnelService->configurationRequests() < 2 && hostHasATunnelUpNotStopped())
                manualClocks->clocks().advance(250ms);
            return outcome->done || tunnelService->configurationRequests() >= 2;
        },
        90s));
    ASSERT_TRUE(tokyo->setReachable(true));
    ASSERT_TRUE(waitFor([&] { return outcome->done; }, 90s));
    ASSERT_FALSE(outcome->error);
    EXPECT_TRUE(*outcome->value) << controller->state().message << "\n" << hostLog();
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::connected);
    EXPECT_GT(chatter.stop(), 0);
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "tokyo"));
    expectOnlyWireGuard(watch.finishAfterSentinel());
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

// A protection change carried to the running tunnel reconnects it: the old tunnel's stop keeps the machine
// blocked until the new one runs.
TEST_F(KillSwitchJourneyTest, NothingLeavesWhileAProtectionChangeReconnects)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    ASSERT_NO_FATAL_FAILURE(connectAndWait());
    const auto first = tunnelService->leases().at(0);

    LinkWatch watch("kvphys0");
    ASSERT_TRUE(watch.ok());
    Chatter chatter(innerHost);
    defaults->set(preferences::trustedWiFi.key, true);
    ProtectionPreferenceApplyResult result = ProtectionPreferenceApplyResult::failed;
    ASSERT_NO_THROW(result = run(controller->applyProtectionSettings(true, region(), regions()), 120s));
    EXPECT_EQ(result, ProtectionPreferenceApplyResult::reconnected) << controller->state().message;
    EXPECT_EQ(controller->state().kind, ConnectionState::Kind::connected);
    EXPECT_GT(chatter.stop(), 0);
    EXPECT_TRUE(udpEchoOnce(innerHost, 7, "tokyo"));
    expectOnlyWireGuard(watch.finishAfterSentinel());
    EXPECT_TRUE(waitFor([&] { return tunnelService->lease(first.sessionId)->revoked; }));
    ASSERT_NO_FATAL_FAILURE(disconnectAndWait());
}

} // namespace
} // namespace korvel::e2e
