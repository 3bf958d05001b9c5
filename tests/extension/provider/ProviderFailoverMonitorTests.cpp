#include "tests/extension/provider/ProviderTestSupport.h"

using namespace korvel;
using namespace korvel::testing;
using namespace std::chrono_literals;

namespace {

using PlainCoreTest = ProviderTest;

// A running tunnel on the restricted lane's configuration (canary every 5 s, 8 s for each path to prove itself)
// whose core is a flexible-port core over two fake cores.
class FailoverMonitorTest : public ProviderTest {
protected:
    FailoverMonitorTest() : ProviderTest(fixtures::TunnelFixtureLane::xrayFlexiblePort)
    {
        builder_.set("/dataPlanePolicy/fallback/clientIdentitySha256",
                     configuration_.dataPlanePolicy.primary.clientIdentitySha256);
        rebuildConfiguration();
        flexiblePortCores_ = true;
    }
    void SetUp() override
    {
        startRunning();
        // The monitor's first pass runs from the loop, after the start has returned.
        drainEventLoop();
    }

    FakeCore& primary() { return *cores_.at(0); }
    FakeCore& fallback() { return *cores_.at(1); }
    bool switched() { return fallback().running; }
    std::optional<TaskHandle> monitorTask()
    {
        std::lock_guard lock(provider_->flexiblePortFailoverMonitorLock);
        return provider_->flexiblePortFailoverTask;
    }
};

TEST_F(PlainCoreTest, OtherCoresGetNoMonitor)
{
    startRunning();
    std::lock_guard lock(provider_->flexiblePortFailoverMonitorLock);
    EXPECT_FALSE(provider_->flexiblePortFailoverTask);
    EXPECT_GE(provider_->flexiblePortFailoverMonitorGeneration, 1u) << "the start still retires an older monitor";
}

TEST_F(FailoverMonitorTest, AnUnprovenPrimaryGetsOneCanaryIntervalOfGraceAfterWakeOnly)
{
    struct Row {
        bool afterWake;
        std::chrono::milliseconds stillPrimary;
        std::chrono::milliseconds switchedBy;
    };
    // At the start the no-progress clock runs at once (8 s); after a wake it starts when the 5 s grace ends.
    for (const Row row : {Row{false, 7750ms, 8250ms}, Row{true, 12750ms, 13250ms}}) {
        SCOPED_TRACE(row.afterWake ? "after wake" : "at start");
        if (row.afterWake) {
            provider_->runSleep([] {});
            provider_->runWake();
            drainEventLoop();
        }
        ASSERT_TRUE(monitorTask());
        clocks().advance(row.stillPrimary);
        EXPECT_FALSE(switched());
        clocks().advance(row.switchedBy - row.stillPrimary);
        EXPECT_TRUE(switched());
        EXPECT_TRUE(host_->cancelErrors().empty());

        ASSERT_TRUE(stop());
        cores_.clear();
        startRunning();
        drainEventLoop();
    }
}

TEST_F(FailoverMonitorTest, APrimaryStaysWhileItsCanaryKeepsSucceeding)
{
    primary().authenticated = true;
    for (int second = 1; second <= 60; ++second) {
        clocks().advance(1s);
        if (second % 5 == 0) {
            primary().canaryAttempts += 1;
            primary().canarySuccesses += 1;
        }
    }
    clocks().advance(1s);
    EXPECT_FALSE(switched());

    // An attempt that proves nothing ends the grace: the no-progress clock runs from the next pass (at most 1 s
    // away) and reaches the primary's 8 s.
    primary().canaryAttempts += 1;
    clocks().advance(7500ms);
    EXPECT_FALSE(switched());
    clocks().advance(2s);
    EXPECT_TRUE(switched());
    EXPECT_TRUE(host_->cancelErrors().empty());
}

TEST_F(FailoverMonitorTest, AMonitorWhoseGenerationMovedOnActsOnNothing)
{
    {
        // As a stop does before its cancellation reaches the task.
        std::lock_guard lock(provider_->flexiblePortFailoverMonitorLock);
        provider_->flexiblePortFailoverMonitorGeneration += 1;
    }
    clocks().advance(30s);
    EXPECT_FALSE(switched());
    EXPECT_TRUE(host_->cancelErrors().empty());
    EXPECT_TRUE(monitorTask()->isFinished());
}

TEST_F(FailoverMonitorTest, APrimaryThatNeverProvesItselfIsSwitchedAwayOnce)
{
    clocks().advance(8250ms);
    ASSERT_TRUE(switched());
    EXPECT_EQ(primary().calls.back(), "stop");
    EXPECT_EQ(host_->reassertingChanges(), std::vector<bool>{true});

    // The fallback's first authenticated pass makes the tunnel usable again.
    fallback().authenticated = true;
    clocks().advance(250ms);
    EXPECT_EQ(host_->reassertingChanges(), (std::vector<bool>{true, false}));
    EXPECT_EQ(std::count(fallback().calls.begin(), fallback().calls.end(), "start"), 1);
    EXPECT_TRUE(host_->cancelErrors().empty());
    EXPECT_FALSE(monitorTask()->isFinished());
}

TEST_F(FailoverMonitorTest, AFallbackThatCannotCarryTheTunnelEndsItOnce)
{
    struct Row {
        const char* name;
        bool fallbackStartFails;
        std::chrono::milliseconds ended;
        std::string reason;
    };
    // The switch happens at 8 s; an unproven fallback is given up 8 s after the pass that first sees it.
    const Row rows[] = {
        {"never authenticates", false, 16500ms, "flexible-port fallback did not authenticate"},
        {"fails to start", true, 8250ms, "start failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.fallbackStartFails) {
            fallback().startError = std::make_exception_ptr(TunnelCoreError::runtimePolicyRejected("start failed"));
        }
        clocks().advance(row.ended - 500ms);
        EXPECT_TRUE(host_->cancelErrors().empty());
        clocks().advance(500ms);
        ASSERT_EQ(host_->cancelErrors().size(), 1u);
        const auto error = coreErrorOf(host_->cancelErrors()[0]);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->reason(), row.reason);
        clocks().advance(30s);
        EXPECT_EQ(host_->cancelErrors().size(), 1u);
        EXPECT_FALSE(monitorTask()) << "the failing monitor retired itself";

        ASSERT_TRUE(stop(platform::ProviderStopReason::providerFailed));
        host_ = std::make_shared<platform::RecordingTunnelHost>();
        rebuildConfiguration();
        provider_.reset();
        cores_.clear();
        startRunning();
        drainEventLoop();
    }
}

} // namespace
