/*
 * Keeps the lease of a started tunnel watched and renewed, and supplies the clock used to judge
 * it. The start records a wall-clock and an uptime origin, then launches a task that reaches the
 * provider through a weak pointer. Once running, that task wires the time, the renewal and the
 * fatal failure back into the provider as hooks and awaits the shared loop. The origins and the
 * task handle are guarded by the path-recovery lock, which must be recursive because wake()
 * already holds it when it asks for the time.
 */
#include "extension/provider/PacketTunnelProvider.h"

#include "extension/renewal/LeaseWatchdogSchedule.h"
#include "extension/renewal/TunnelLeaseRenewal.h"
#include "extension/renewal/TunnelLeaseWatchdog.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"

#include <mutex>

namespace korvel {

Date PacketTunnelProvider::watchdogNow() const
{
    std::lock_guard lock(networkPathRecovery.lock);
    return LeaseClock::now(watchdogWallClockOrigin, watchdogUptimeOrigin);
}

void PacketTunnelProvider::startLeaseWatchdog(const TunnelConfiguration& configuration)
{
    std::lock_guard lock(networkPathRecovery.lock);
    if (leaseWatchdogTask)
        leaseWatchdogTask->cancel();
    const Clocks& clocks = Clocks::shared();
    // Both origins change under one hold of the lock, so watchdogNow cannot pair the wall time of
    // one start with the uptime of another.
    watchdogWallClockOrigin = clocks.wallNow();
    watchdogUptimeOrigin = clocks.continuousNow();
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    leaseWatchdogTask = TaskHandle::start([weak, configuration, sessionId = directSessionId](CancellationToken token) {
        return runLeaseWatchdog(weak, configuration, sessionId, token);
    });
}

Task<void> PacketTunnelProvider::runLeaseWatchdog(std::weak_ptr<PacketTunnelProvider> weak,
                                                  TunnelConfiguration configuration,
                                                  std::optional<std::string> sessionId, CancellationToken token)
{
    // The start holds the path-recovery lock: the passes run from the loop, never under it.
    auto yield = MainThreadYield();
    co_await yield;
    // This strong reference lasts until the loop has ended, which keeps the raw pointer in the
    // hooks valid.
    const auto self = weak.lock();
    if (!self || token.isCancelled())
        co_return;

    LeaseWatchdogHooks hooks;
    PacketTunnelProvider* provider = self.get();
    hooks.now = [provider] { return provider->watchdogNow(); };
    // The configuration's session id is copied here, before the configuration is moved into the
    // loop.
    hooks.renew = [provider, sessionId, configurationSessionId = configuration.sessionId](Date now,
                                                                                          CancellationToken attempt) {
        return provider->renewLease(sessionId, configurationSessionId, now, attempt);
    };
    hooks.failTunnel = [provider, token](std::exception_ptr error) {
        // A watchdog that a stop or a newer start retired no longer speaks for the tunnel.
        if (!token.isCancelled())
            provider->failTunnel(std::move(error));
    };
    auto watching = korvel::runLeaseWatchdog(std::move(configuration), std::move(hooks), token);
    co_await watching;
}

Task<void> PacketTunnelProvider::renewLease(std::optional<std::string> sessionId, std::string configurationSessionId,
                                            Date now, CancellationToken token)
{
    const TunnelLeaseRenewal renewal(
        std::move(sessionId), [this] { return watchdogNow(); }, dependencies_.makeRenewalTransport);
    auto attempt = renewal.renew(std::move(configurationSessionId), now, token);
    co_await attempt;
}

} // namespace korvel
