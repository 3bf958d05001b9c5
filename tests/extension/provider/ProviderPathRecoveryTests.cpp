#include "tests/extension/provider/ProviderTestSupport.h"

using namespace korvel;
using namespace korvel::testing;
using platform::NetworkInterfaceType;
using namespace std::chrono_literals;

namespace {

platform::NetworkPath pathOn(NetworkInterfaceType type, int index, std::vector<std::string> gateways = {"192.0.2.1"})
{
    platform::NetworkPath path;
    path.status = platform::NetworkPathStatus::satisfied;
    path.availableInterfaces = {{"if" + std::to_string(index), type, index}};
    path.usedInterfaceTypes = {type};
    path.gateways = std::move(gateways);
    path.supportsIPv4 = true;
    return path;
}

class PathRecoveryTest : public ProviderTest {
protected:
    void SetUp() override { startRunning(); }
    FakeCore& core() { return *cores_.at(0); }
    std::vector<std::string> coreCallsAfterStart() { return {core().calls.begin() + 2, core().calls.end()}; }
    bool send(const platform::NetworkPath& path) { return monitors_.at(0)->send(path); }
    LogCapture log;
};

TEST(NetworkPathInterfaceKey, NamesTypeIndexFamiliesAndSortedGateways)
{
    auto path = pathOn(NetworkInterfaceType::wifi, 3, {"192.0.2.9", "192.0.2.10", "fe80::1%if3"});
    path.supportsIPv6 = true;
    EXPECT_EQ(PacketTunnelProvider::networkPathInterfaceKey(path.availableInterfaces[0], path),
              "wifi:3|v4=true|v6=true|192.0.2.10,192.0.2.9,fe80::1%if3");
    path.gateways.clear();
    EXPECT_EQ(PacketTunnelProvider::networkPathInterfaceKey({"eth0", NetworkInterfaceType::wiredEthernet, 2}, path),
              "wiredEthernet:2|v4=true|v6=true|");
}

TEST_F(PathRecoveryTest, TheFirstPathOnlyRecordsItsKeyAndAFlapChangesNothing)
{
    ASSERT_TRUE(send(pathOn(NetworkInterfaceType::wifi, 3, {"192.0.2.1", "192.0.2.2"})));
    ASSERT_TRUE(send(pathOn(NetworkInterfaceType::wifi, 3, {"192.0.2.2", "192.0.2.1"})));
    EXPECT_TRUE(coreCallsAfterStart().empty());
    EXPECT_TRUE(log.messages().empty());
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    EXPECT_TRUE(provider_->networkPathRecovery.lastInterface.has_value());
}

TEST_F(PathRecoveryTest, ANewInterfaceRestartsTheCoreAndProofClearsReasserting)
{
    send(pathOn(NetworkInterfaceType::wifi, 3));
    send(pathOn(NetworkInterfaceType::wiredEthernet, 2));
    EXPECT_EQ(coreCallsAfterStart(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"stage=transport-restart"});
    EXPECT_TRUE(provider_->reasserting());

    clocks().advance(1s);
    EXPECT_TRUE(provider_->reasserting());
    core().authenticated = true;
    clocks().advance(250ms);
    EXPECT_FALSE(provider_->reasserting());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"stage=transport-restart", "stage=transport-recovered"}));
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    EXPECT_TRUE(provider_->networkRecoveryProofTask->isFinished());
}

TEST_F(PathRecoveryTest, AnOutageParksAndTheReturnOnlyStartsTheCore)
{
    send(pathOn(NetworkInterfaceType::wifi, 3));
    platform::NetworkPath gone;
    send(gone);
    send(gone);
    EXPECT_EQ(coreCallsAfterStart(), std::vector<std::string>{"stop"});
    EXPECT_EQ(log.messages(), std::vector<std::string>{"stage=transport-offline"});
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        EXPECT_TRUE(provider_->networkPathRecovery.wasUnavailable);
        EXPECT_TRUE(provider_->core) << "the core object stays while parked";
    }
    send(pathOn(NetworkInterfaceType::wifi, 3));
    EXPECT_EQ(coreCallsAfterStart(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"stage=transport-offline", "stage=transport-restart"}));
}

TEST_F(PathRecoveryTest, OnlyLoopbackOrOtherInterfacesCountAsNoNetwork)
{
    send(pathOn(NetworkInterfaceType::wifi, 3));
    auto path = pathOn(NetworkInterfaceType::loopback, 1);
    path.availableInterfaces.push_back({"tun9", NetworkInterfaceType::other, 9});
    path.usedInterfaceTypes.push_back(NetworkInterfaceType::other);
    send(path);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"stage=transport-offline"});
    // An interface the path does not use is skipped for the next one that it uses.
    auto mixed = pathOn(NetworkInterfaceType::wiredEthernet, 2);
    mixed.availableInterfaces.insert(mixed.availableInterfaces.begin(), {"wlan0", NetworkInterfaceType::wifi, 3});
    send(mixed);
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    EXPECT_EQ(provider_->networkPathRecovery.lastInterface, "wiredEthernet:2|v4=true|v6=false|192.0.2.1");
}

TEST_F(PathRecoveryTest, NoProofByTheDeadlineFailsTheTunnel)
{
    const auto& canary = configuration_.coreProfile.packetBridge.authenticatedCanary;
    const double budget = static_cast<double>(configuration_.connectionStrategy.failureDetection.connectTimeoutMs +
                                              configuration_.dataPlanePolicy.failover.fallbackBudgetMs +
                                              (canary ? canary->intervalMs : 0)) /
                          1000.0;
    const auto deadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(std::max(budget, 30.0)));
    send(pathOn(NetworkInterfaceType::wifi, 3));
    send(pathOn(NetworkInterfaceType::cellular, 4));
    clocks().advance(deadline - 250ms);
    EXPECT_TRUE(host_->cancelErrors().empty());
    clocks().advance(500ms);
    ASSERT_EQ(host_->cancelErrors().size(), 1u);
    EXPECT_EQ(coreErrorOf(host_->cancelErrors()[0])->kind(), TunnelCoreError::Case::networkRecoveryTimedOut);
    EXPECT_EQ(log.messages().back(), "stage=transport-recovery-timeout");
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    EXPECT_FALSE(provider_->networkPathRecovery.active);
}

TEST_F(PathRecoveryTest, AStopDuringTheProofEndsItSilently)
{
    send(pathOn(NetworkInterfaceType::wifi, 3));
    send(pathOn(NetworkInterfaceType::wiredEthernet, 2));
    ASSERT_TRUE(stop());
    clocks().advance(120s);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"stage=transport-restart"});
    EXPECT_TRUE(host_->cancelErrors().empty());
}

TEST_F(PathRecoveryTest, ARestartWithAnExpiredLeaseFailsTheTunnel)
{
    send(pathOn(NetworkInterfaceType::wifi, 3));
    clocks().setWallNow(*configuration_.expiresAtDate());
    send(pathOn(NetworkInterfaceType::wiredEthernet, 2));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"stage=transport-restart-failed"});
    ASSERT_EQ(host_->cancelErrors().size(), 1u);
    EXPECT_EQ(coreErrorOf(host_->cancelErrors()[0])->kind(), TunnelCoreError::Case::configExpired);
    EXPECT_EQ(coreCallsAfterStart(), std::vector<std::string>{"stop"}) << "stopped by the fatal cancel only";
    EXPECT_TRUE(monitors_[0]->isCancelled());
}

TEST_F(PathRecoveryTest, ACoreThatCannotStartOnTheNewPathFailsTheTunnel)
{
    send(pathOn(NetworkInterfaceType::wifi, 3));
    core().startError = std::make_exception_ptr(TunnelCoreError::nativeBridgeStartFailed(-2));
    send(pathOn(NetworkInterfaceType::wifi, 5));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"stage=transport-restart", "stage=transport-restart-failed"}));
    ASSERT_EQ(host_->cancelErrors().size(), 1u);
    EXPECT_EQ(coreErrorOf(host_->cancelErrors()[0])->kind(), TunnelCoreError::Case::nativeBridgeStartFailed);
}

} // namespace
