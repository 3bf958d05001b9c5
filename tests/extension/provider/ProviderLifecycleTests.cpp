#include "tests/extension/provider/ProviderTestSupport.h"

#include "platform/concurrency/OneShot.h"
#include "shared/credentials/KorvelCredentialStore.h"

#include <algorithm>

using namespace korvel;
using namespace korvel::testing;
using Reason = platform::ProviderStopReason;
using namespace std::chrono_literals;

namespace {

using LifecycleTest = ProviderTest;

// The position in the list is the raw enum value, from 0 for "none" to 17 for "internal_error", so
// the order matters. The first value past the end, 18, and the negative -1 both give "unknown" and
// must not index a table.
TEST(StopReasonCode, EveryReasonHasItsCode)
{
    const std::vector<std::string> codes = {"none",
                                            "user_initiated",
                                            "provider_failed",
                                            "no_network",
                                            "network_change",
                                            "provider_disabled",
                                            "authentication_canceled",
                                            "configuration_failed",
                                            "idle_timeout",
                                            "configuration_disabled",
                                            "configuration_removed",
                                            "superseded",
                                            "user_logout",
                                            "user_switch",
                                            "connection_failed",
                                            "sleep",
                                            "app_update",
                                            "internal_error"};
    for (std::size_t raw = 0; raw < codes.size(); ++raw) {
        EXPECT_EQ(PacketTunnelProvider::stopReasonCode(static_cast<Reason>(raw)), codes[raw]);
    }
    EXPECT_EQ(PacketTunnelProvider::stopReasonCode(static_cast<Reason>(18)), "unknown");
    EXPECT_EQ(PacketTunnelProvider::stopReasonCode(static_cast<Reason>(-1)), "unknown");
}

TEST_F(LifecycleTest, StopTearsDownAndRecordsWhyForTheNextProvider)
{
    startRunning();
    ASSERT_TRUE(stop(Reason::idleTimeout));
    EXPECT_EQ(cores_[0]->calls.back(), "stop");
    EXPECT_TRUE(monitors_[0]->isCancelled());
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        // The stop has let go of the core and the configuration and has ended the pump and the
        // path recovery. The drained flag tells that no direct writer is left.
        EXPECT_FALSE(provider_->core);
        EXPECT_FALSE(provider_->activeConfiguration);
        EXPECT_FALSE(provider_->packetPumpActive);
        EXPECT_FALSE(provider_->networkPathRecovery.active);
        EXPECT_TRUE(provider_->directWriterDrained);
    }
    // The armed read ends instead of asking again.
    ASSERT_TRUE(host_->memoryFlow()->deliver({Bytes{0x45}}, {2}));
    // The delivery above uses up the read that was armed before the stop. Had the provider asked
    // again, the flow would show a new armed read here.
    EXPECT_FALSE(host_->memoryFlow()->readArmed());

    // A second stop finds nothing, still records its reason and completes at once.
    ASSERT_TRUE(stop(static_cast<Reason>(40)));
    // 40 is outside the known reasons, so the stored text is the fallback code and not a number.
    EXPECT_EQ(KorvelCredentialStore::keychain().string("tunnel.lifecycle.lastStopReason.v1"), "unknown");

    // This provider was never started, yet its stop replaces the stored reason. Recording it needs
    // neither a core nor a configuration.
    auto next = PacketTunnelProvider::create(host_, {});
    next->runStop(Reason::userInitiated, [] {});
    EXPECT_EQ(KorvelCredentialStore::keychain().string("tunnel.lifecycle.lastStopReason.v1"), "user_initiated");
}

// A stop whose reason is the one stored writes nothing (a write waits for the disk, on the way of a switch); another
// reason is written.
TEST_F(LifecycleTest, AStopReasonIsWrittenOnlyWhenItChanges)
{
    // A keychain write is an add for a new item or an update for an existing one, so either
    // counts. Reads are left out, since the stop may look up the stored reason to compare it.
    const auto written = [this] {
        const auto calls = keychain_->calls();
        return std::any_of(calls.begin(), calls.end(), [](const auto& call) {
            return call.operation == platform::MemoryKeychain::Operation::add ||
                   call.operation == platform::MemoryKeychain::Operation::update;
        });
    };
    const struct {
        Reason reason;
        bool writes;
        const char* stored;
    } stops[] = {{Reason::userInitiated, true, "user_initiated"},
                 {Reason::userInitiated, false, "user_initiated"},
                 {Reason::idleTimeout, true, "idle_timeout"}};
    for (const auto& row : stops) {
        startRunning();
        // Cleared after the start and before the stop, so that writes made while starting don't
        // count as the stop's.
        keychain_->clearCalls();
        ASSERT_TRUE(stop(row.reason));
        // The second row repeats the first one's reason and must not write; the third changes it
        // from "user_initiated" to "idle_timeout" and must.
        EXPECT_EQ(written(), row.writes) << row.stored;
        EXPECT_EQ(KorvelCredentialStore::keychain().string("tunnel.lifecycle.lastStopReason.v1"), row.stored);
    }
}

TEST_F(LifecycleTest, AFailedStopReasonWriteStillCompletesAndReports)
{
    startRunning();
    // Both ways of writing are made to fail, so the stop can't get its reason stored by falling
    // back from one to the other.
    keychain_->failNext(platform::keychainInteractionNotAllowed, {platform::MemoryKeychain::Operation::update}, 10);
    keychain_->failNext(platform::keychainInteractionNotAllowed, {platform::MemoryKeychain::Operation::add}, 10);
    ASSERT_TRUE(stop(Reason::sleep));
    keychain_->clearFaults();
    startRunning();
    // The reason still reaches the diagnostics after a restart, although the stop could not write
    // it.
    EXPECT_EQ(diagnostics()["fields"]["lastStopReason"], "sleep");
}

TEST_F(LifecycleTest, StopCompletesOnlyAfterTheWatchdogHasEnded)
{
    startRunning();
    // A watchdog in the middle of a renewal that ends only when its answer arrives.
    auto answer = std::make_shared<OneShot<void>>();
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        if (provider_->leaseWatchdogTask)
            provider_->leaseWatchdogTask->cancel();
        // The task ignores its token, so the stop's cancel can't end it; only the answer does. It
        // shares ownership of the answer, which therefore lives as long as the wait.
        provider_->leaseWatchdogTask = TaskHandle::start([answer](CancellationToken) -> Task<void> {
            auto waiting = answer->wait();
            co_await waiting;
        });
    }
    bool completed = false;
    provider_->runStop(Reason::userInitiated, [&] { completed = true; });
    drainEventLoop();
    EXPECT_FALSE(completed);
    {
        std::lock_guard lock(provider_->networkPathRecovery.lock);
        EXPECT_FALSE(provider_->directWriterDrained);
        // The handle is already gone while the task still runs. An empty handle therefore doesn't
        // mean that the watchdog has ended; the drained flag does.
        EXPECT_FALSE(provider_->leaseWatchdogTask);
    }
    answer->resolve();
    drainEventLoop();
    EXPECT_TRUE(completed);
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    EXPECT_TRUE(provider_->directWriterDrained);
}

TEST_F(LifecycleTest, SleepAndWakeAreCountedAndTheCoreIsTold)
{
    startRunning();
    bool slept = false;
    provider_->runSleep([&] { slept = true; });
    EXPECT_TRUE(slept);
    // Set before the wake, so the probe succeeds at its first check and the test needs no clock
    // advance.
    cores_[0]->authenticated = true;
    provider_->runWake();
    // The list is compared whole, so the order counts: on a wake the core is asked to reconnect
    // first and to resume after that.
    EXPECT_EQ(cores_[0]->calls, (std::vector<std::string>{"preflight", "start", "prepareForSleep", "reconnectIfNeeded",
                                                          "resumeAfterWake"}));
    const auto fields = diagnostics()["fields"];
    EXPECT_EQ(fields["sleepCount"], "1");
    EXPECT_EQ(fields["wakeCount"], "1");
    EXPECT_EQ(fields["wakeProbeSuccessCount"], "1");
    EXPECT_EQ(fields["wakeProbeTimeoutCount"], "0");
    EXPECT_EQ(fields["lastStopReason"], "none");
}

TEST_F(LifecycleTest, TheWakeProbeChecksTwentyFourTimesHalfASecondApart)
{
    startRunning();
    provider_->runWake();
    // 24 waits of 0.5 s make 12 s. After 11.5 s only 23 have passed and nothing is counted; the
    // next 500 ms bring the last one and the timeout.
    clocks().advance(11500ms);
    EXPECT_EQ(diagnostics()["fields"]["wakeProbeTimeoutCount"], "0");
    clocks().advance(500ms);
    EXPECT_EQ(diagnostics()["fields"]["wakeProbeTimeoutCount"], "1");

    // Authenticated after ten waits: counted as a success.
    provider_->runWake();
    // 4.5 s are nine waits. The core authenticates between two checks, and the check after the
    // tenth wait, at 5 s, finds it.
    clocks().advance(4500ms);
    cores_[0]->authenticated = true;
    clocks().advance(500ms);
    auto fields = diagnostics()["fields"];
    EXPECT_EQ(fields["wakeProbeSuccessCount"], "1");
    EXPECT_EQ(fields["wakeProbeTimeoutCount"], "1");

    // A stop before the last wait ends the probe without counting.
    cores_[0]->authenticated = false;
    provider_->runWake();
    // Six of the 24 waits have passed when the stop comes. The 20 s after the restart exceed the
    // 12 s of a whole probe, so one that had survived the stop would have counted by then.
    clocks().advance(3s);
    ASSERT_TRUE(stop());
    startRunning();
    clocks().advance(20s);
    fields = diagnostics()["fields"];
    EXPECT_EQ(fields["wakeProbeTimeoutCount"], "1") << "the stopped probe counted nothing";
    EXPECT_EQ(fields["wakeProbeSuccessCount"], "1");
}

TEST_F(LifecycleTest, AWakeWhileTheNetworkIsGoneOnlyCountsAndVerifies)
{
    startRunning();
    // An empty path stands for a lost network. The calls are copied after it, so whatever the loss
    // itself made the core do isn't blamed on the wake.
    monitors_[0]->send({});
    const auto before = cores_[0]->calls;
    provider_->runWake();
    EXPECT_EQ(cores_[0]->calls, before);
    EXPECT_EQ(diagnostics()["fields"]["wakeCount"], "1");
    std::lock_guard lock(provider_->networkPathRecovery.lock);
    // No probe is started: with no network it could only run into its timeout and count a failure
    // that says nothing about the core.
    EXPECT_FALSE(provider_->wakeProbeTask);
}

TEST_F(LifecycleTest, AWakeWithAnExpiredLeaseEndsTheTunnel)
{
    startRunning();
    // The clock stands exactly on the expiry, which pins the boundary: a lease is already expired
    // at that instant, not just after it.
    clocks().setWallNow(*configuration_.expiresAtDate());
    provider_->runWake();
    ASSERT_EQ(host_->cancelErrors().size(), 1u);
    EXPECT_EQ(coreErrorOf(host_->cancelErrors()[0])->kind(), TunnelCoreError::Case::configExpired);
    // The provider reports reasserting once and doesn't take it back, as the tunnel isn't coming
    // up again.
    EXPECT_EQ(host_->reassertingChanges(), std::vector<bool>{true});
    EXPECT_EQ(cores_[0]->calls.back(), "stop");
    EXPECT_FALSE(diagnostics().is_object()) << "no core, no diagnostics";
}

TEST_F(LifecycleTest, AFailingReconnectOnWakeEndsTheTunnel)
{
    startRunning();
    // The core's own error must reach the host with its kind intact, not wrapped in a general wake
    // failure.
    cores_[0]->reconnectError = std::make_exception_ptr(TunnelCoreError::nativeBridgeStartFailed(-3));
    provider_->runWake();
    ASSERT_EQ(host_->cancelErrors().size(), 1u);
    EXPECT_EQ(coreErrorOf(host_->cancelErrors()[0])->kind(), TunnelCoreError::Case::nativeBridgeStartFailed);
}

TEST_F(LifecycleTest, FatalCancelRunsOnceAndTheSystemStopFinishesTheTeardown)
{
    startRunning();
    const auto error = std::make_exception_ptr(TunnelCoreError(TunnelCoreError::Case::networkRecoveryTimedOut));
    provider_->failTunnel(error);
    // A second failure, as from two sources that notice the same fault, must not cancel the tunnel
    // twice.
    provider_->failTunnel(error);
    EXPECT_EQ(host_->cancelErrors().size(), 1u);
    EXPECT_TRUE(monitors_[0]->isCancelled());
    EXPECT_TRUE(provider_->reasserting());
    // The failure has already cancelled the monitor, so the system's stop meets a half torn down
    // provider and must still complete.
    ASSERT_TRUE(stop(Reason::providerFailed));
    EXPECT_EQ(diagnostics(), JsonValue());
}

TEST_F(LifecycleTest, PacketsFlowOnlyWhileTheTunnelIsUsable)
{
    startRunning();
    auto& flow = *host_->memoryFlow();
    ASSERT_TRUE(flow.deliver({Bytes{0x45, 1}, Bytes{0x60, 2}}, {2, 30}));
    EXPECT_EQ(cores_[0]->packetsWritten.size(), 2u);
    monitors_[0]->send({});
    ASSERT_TRUE(flow.deliver({Bytes{0x45, 3}}, {2}));
    // Still the two packets from before the loss: the third one isn't queued for later. Unlike
    // after a stop, the read is armed again, or the flow would stay silent once the network is
    // back.
    EXPECT_EQ(cores_[0]->packetsWritten.size(), 2u) << "dropped while parked";
    EXPECT_TRUE(flow.readArmed()) << "and reading goes on";
}

} // namespace
