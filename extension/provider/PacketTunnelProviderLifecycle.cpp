/*
 * Takes a running tunnel through stop, sleep, wake and fatal failure. State changes happen under
 * the path-recovery lock, which nested calls take again. A fatal failure shuts the transport down
 * and reports the error, but leaves the watchdog handle and the active configuration for the
 * system's stop to clear. The stop completes only after the watchdog task it took over has ended.
 * A wake checks the lease again before it touches the core, then starts a probe that records
 * whether the data plane came back.
 */
#include "extension/provider/PacketTunnelProvider.h"

#include "extension/verification/TunnelConfigurationVerifier.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/log/Milestones.h"
#include "shared/credentials/KorvelCredentialStore.h"
#include "shared/tunnel/TunnelStopCompletion.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace korvel {
namespace {

// The probe checks at 0, 0.5 and so on up to 11.5 seconds, and gives up after the 24th pause, at
// about 12 seconds.
constexpr int wakeProbeChecks = 24;
constexpr auto wakeProbeInterval = std::chrono::milliseconds(500);

// Cancelling only asks the task to end; nothing here waits for it, so a cleared task may still run
// until it next looks at its token.
void cancelAndClear(std::optional<TaskHandle>& task)
{
    if (task)
        task->cancel();
    task.reset();
}

} // namespace

void PacketTunnelProvider::stopTunnel(platform::ProviderStopReason reason, std::function<void()> completion)
{
    auto stopCompletion = std::make_shared<TunnelStopCompletion>(std::move(completion));
    std::optional<TaskHandle> watchdog;
    {
        std::lock_guard lock(networkPathRecovery.lock);
        // Retires the current generation, so a start still waiting for its endpoint or network
        // settings ends as cancelled instead of starting a core after this stop.
        networkPathRecovery.reset();
        if (networkPathMonitor)
            networkPathMonitor->cancel();
        networkPathMonitor.reset();
        cancelAndClear(networkRecoveryProofTask);
        cancelAndClear(wakeProbeTask);
        stopFlexiblePortFailoverMonitor();
        const std::string code = stopReasonCode(reason);
        lifecycleCounters.setLastStopReason(code);
        // A failed write only loses the reason for the next process; this one still reports it. The reason
        // stored already is not written again: a write waits for the disk twice, on the way of a region switch.
        const auto& store = KorvelCredentialStore::keychain();
        if (store.string(TunnelLifecycleCounters::lastStopReasonKey) != code)
            store.set(code, TunnelLifecycleCounters::lastStopReasonKey);
        // The packet handler returns without asking for more once it sees this flag cleared, and
        // the next successful start arms the read again.
        packetPumpActive = false;
        if (leaseWatchdogTask)
            leaseWatchdogTask->cancel();
        // The handle leaves the member under the lock but is awaited after its release, because
        // the watchdog takes the same lock to read its clock.
        watchdog = std::exchange(leaseWatchdogTask, std::nullopt);
        if (core)
            core->stop();
        core.reset();
        platform::milestone("host: core stopped");
        activeConfiguration.reset();
    }

    auto self = shared_from_this();
    auto finish = [self, stopCompletion] {
        {
            std::lock_guard lock(self->networkPathRecovery.lock);
            // A journal purge for this session is refused until this is set, so it is set before
            // the completion tells the system that the tunnel has stopped.
            self->directWriterDrained = true;
        }
        stopCompletion->complete();
        // Whatever is still inside the lock finishes before the stop returns.
        std::lock_guard barrier(self->networkPathRecovery.lock);
    };
    if (!watchdog) {
        finish();
        return;
    }
    // No journal write of the old session may follow the stop: complete only once the watchdog has ended.
    TaskHandle::start([watchdog = *watchdog, finish](CancellationToken) -> Task<void> {
        auto ended = watchdog.finished();
        co_await ended;
        finish();
    });
}

void PacketTunnelProvider::sleep(std::function<void()> completion)
{
    {
        std::lock_guard lock(networkPathRecovery.lock);
        lifecycleCounters.noteSleep();
        stopFlexiblePortFailoverMonitor();
        if (core)
            core->prepareForSleep();
    }
    // Called after the lock is released, so the callback does not run while the provider is
    // locked.
    completion();
}

void PacketTunnelProvider::wake()
{
    std::lock_guard lock(networkPathRecovery.lock);
    lifecycleCounters.noteWake();
    // The lease may have run out during sleep, so the journal and the configuration are verified
    // against one reading of the clock, and a failure ends the tunnel before the core reconnects.
    if (activeConfiguration) {
        try {
            const Date now = watchdogNow();
            const auto renewedExpiry = resolveActiveLeaseJournal(*activeConfiguration, now);
            verifyTunnelConfiguration(*activeConfiguration, platform::Bundle::main(), now, renewedExpiry);
        } catch (...) {
            failTunnel(std::current_exception());
            return;
        }
    }
    // Path recovery owns the restart while the network is gone.
    if (networkPathRecovery.wasUnavailable)
        return;
    if (core) {
        try {
            core->reconnectIfNeeded();
        } catch (...) {
            failTunnel(std::current_exception());
            return;
        }
        core->resumeAfterWake();
    }
    restartWakeProbe();
    if (activeConfiguration)
        startFlexiblePortFailoverMonitor(*activeConfiguration, true);
}

void PacketTunnelProvider::failTunnel(std::exception_ptr error)
{
    std::lock_guard lock(networkPathRecovery.lock);
    // As in a stop, this retires the generation: later path updates and recovery polls that carry
    // the old one are ignored.
    networkPathRecovery.reset();
    cancelTunnelAfterFatalError(std::move(error));
}

void PacketTunnelProvider::cancelTunnelAfterFatalError(std::exception_ptr error)
{
    std::lock_guard lock(networkPathRecovery.lock);
    if (networkPathMonitor)
        networkPathMonitor->cancel();
    networkPathMonitor.reset();
    cancelAndClear(networkRecoveryProofTask);
    // Makes a second failure harmless: the first one leaves the pump off and the core empty, so
    // the error is reported to the system once.
    if (!packetPumpActive && !core)
        return;
    cancelAndClear(wakeProbeTask);
    stopFlexiblePortFailoverMonitor();
    packetPumpActive = false;
    setReasserting(true);
    // The reference stays until the system's stop clears it (and waits for the task).
    if (leaseWatchdogTask)
        leaseWatchdogTask->cancel();
    if (core)
        core->stop();
    core.reset();
    cancelTunnelWithError(std::move(error));
}

void PacketTunnelProvider::restartWakeProbe()
{
    std::lock_guard lock(networkPathRecovery.lock);
    cancelAndClear(wakeProbeTask);
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    wakeProbeTask = TaskHandle::start([weak](CancellationToken token) { return runWakeProbe(weak, token); });
}

Task<void> PacketTunnelProvider::runWakeProbe(std::weak_ptr<PacketTunnelProvider> weak, CancellationToken token)
{
    for (int attempt = 0;;) {
        if (token.isCancelled())
            co_return;
        {
            // The strong reference and the lock end with this block, so neither is held across the
            // pause below.
            auto self = weak.lock();
            if (!self)
                co_return;
            std::lock_guard lock(self->networkPathRecovery.lock);
            if (self->core && self->core->authenticatedDataPlane()) {
                self->lifecycleCounters.noteWakeProbeSuccess();
                co_return;
            }
        }
        try {
            auto pause = Clocks::shared().sleep(wakeProbeInterval, ClockKind::continuous, token);
            co_await pause;
        } catch (const CancellationError&) {
            co_return;
        }
        // Attempts are counted after the pause, so the last pause leads straight to the timeout
        // without a further check.
        if (++attempt >= wakeProbeChecks) {
            if (auto self = weak.lock())
                self->lifecycleCounters.noteWakeProbeTimeout();
            co_return;
        }
    }
}

} // namespace korvel
