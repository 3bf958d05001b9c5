#include "tests/e2e/EndToEndFixture.h"

#include "platform/crypto/Crypto.h"

#include <algorithm>
#include <functional>

namespace korvel::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

// Connects expecting a failure: the connect ends false with a published error that has a text, and afterwards
// every lease it was issued is revoked and the machine is as it was.
class FailedConnectTest : public EndToEndTest {
protected:
    // eachTurn runs at every turn of the wait for the connect's end.
    void expectFailedConnect(const std::string& before, const std::function<void()>& eachTurn = {})
    {
        Task<bool> connecting = connect();
        auto outcome = std::make_shared<testdetail::Outcome<bool>>();
        auto collector = testdetail::collect(connecting, outcome);
        ASSERT_TRUE(waitFor(
            [&] {
                if (eachTurn)
                    eachTurn();
                return outcome->done;
            },
            100s));
        ASSERT_FALSE(outcome->error);
        EXPECT_FALSE(*outcome->value);
        EXPECT_EQ(controller->state().kind, Kind::error);
        EXPECT_FALSE(controller->state().message.empty());
        const auto kinds = takeStates();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::connected), 0);
        EXPECT_TRUE(waitFor([&] {
            const auto leases = tunnelService->leases();
            return std::all_of(leases.begin(), leases.end(), [](const auto& lease) { return lease.revoked; });
        })) << "a lease of the failed connect was never revoked";
        EXPECT_TRUE(tokyo->clients().empty());
        EXPECT_TRUE(waitFor([&] { return machineState() == before; }, 10s)) << "before:\n"
                                                                            << before << "\nafter:\n"
                                                                            << machineState();
    }
};

TEST_F(FailedConnectTest, AConfigurationSignedWithAnotherKeyIsRefusedBeforeAnyPacketMoves)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto before = machineState();
    tunnelService->configurationKeyOverride.emplace();
    expectFailedConnect(before);
    EXPECT_GE(tunnelService->configurationRequests(), 1);
    // Not one handshake reached the server.
    EXPECT_EQ(tokyo->transfer().received, 0u);
    EXPECT_EQ(tokyo->probeRequests(), 0);
}

TEST_F(FailedConnectTest, AnUnavailableServiceEndsInAnErrorWithoutATunnel)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto before = machineState();
    tunnelService->configurationFailure =
        test::FakeAnswer::error(503, "service_unavailable", "The service is down for maintenance.");
    expectFailedConnect(before);
    EXPECT_GE(tunnelService->configurationRequests(), 1);
    EXPECT_TRUE(tunnelService->leases().empty());
    EXPECT_EQ(tokyo->transfer().received, 0u);
}

TEST_F(FailedConnectTest, AnUnreachableServerIsRetriedThenReportedAsAnError)
{
    KORVEL_IN_NETWORK_NAMESPACE();
    useManualClocks();
    ASSERT_NO_FATAL_FAILURE(buildWorld());
    const auto before = machineState();
    ASSERT_TRUE(tokyo->setReachable(false));
    // No handshake can be answered: each attempt's readiness time passes on virtual time.
    expectFailedConnect(before, [&] {
        if (hostHasATunnelUpNotStopped())
            manualClocks->clocks().advance(250ms);
    });
    // Each try had a lease of its own.
    EXPECT_GE(tunnelService->configurationRequests(), 2);
    EXPECT_EQ(tokyo->transfer().received, 0u);
}

} // namespace
} // namespace korvel::e2e
