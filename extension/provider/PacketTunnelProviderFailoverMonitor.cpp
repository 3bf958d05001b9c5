#include "extension/provider/PacketTunnelProvider.h"

#include "extension/core/FlexiblePortFailoverTunnelCore.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace korvel {
namespace {

constexpr double shortestPassSeconds = 0.25;
constexpr double longestPassSeconds = 1;

double uptimeSeconds()
{
    return std::chrono::duration<double>(Clocks::shared().uptime()).count();
}

std::int64_t canaryIntervalMilliseconds(const TunnelConfiguration& configuration)
{
    const auto& canary = configuration.coreProfile.packetBridge.authenticatedCanary;
    return canary ? canary->intervalMs : 0;
}

// The progress record a monitor starts from. After a wake an unproven path gets one canary interval before its
// no-progress clock runs; at a start it runs at once.
FlexiblePortProgressState initialProgress(const TunnelFlexiblePortFailoverSnapshot& snapshot, std::int64_t intervalMs,
                                          bool afterWake, double now)
{
    FlexiblePortProgressState progress;
    progress.pathRole = snapshot.pathRole;
    progress.canaryAttempts = snapshot.canaryAttempts;
    progress.canarySuccesses = snapshot.canarySuccesses;
    progress.authenticatedDataPlane = snapshot.authenticatedDataPlane;
    progress.progressGraceSeconds = static_cast<double>(intervalMs) / 1000.0;
    const std::int64_t initialGraceMs = afterWake ? intervalMs : 0;
    if (snapshot.authenticatedDataPlane) {
        progress.progressGraceUntil = now + progress.progressGraceSeconds;
    } else if (initialGraceMs >= 1) {
        progress.progressGraceUntil = now + static_cast<double>(initialGraceMs) / 1000.0;
    } else {
        progress.noProgressSince = now;
    }
    return progress;
}

// Short passes while the path has to prove itself; up to a second while a proven path is inside its grace.
double passSeconds(const FlexiblePortProgressState& progress, double now)
{
    if (progress.noProgressSince || !progress.authenticatedDataPlane || !progress.progressGraceUntil)
        return shortestPassSeconds;
    return std::max(std::min(*progress.progressGraceUntil - now, longestPassSeconds), shortestPassSeconds);
}

} // namespace

void PacketTunnelProvider::startFlexiblePortFailoverMonitor(const TunnelConfiguration& configuration, bool afterWake)
{
    std::lock_guard lock(networkPathRecovery.lock);
    const auto flexible = std::dynamic_pointer_cast<TunnelFlexiblePortFailoverCoreProtocol>(core);
    if (!flexible) {
        stopFlexiblePortFailoverMonitor();
        return;
    }
    TunnelFlexiblePortFailoverSnapshot snapshot;
    {
        std::lock_guard coreLock(flexible->failoverLock());
        snapshot = flexible->failoverSnapshot();
    }
    std::uint64_t generation = 0;
    std::optional<TaskHandle> retired;
    {
        std::lock_guard monitorLock(flexiblePortFailoverMonitorLock);
        generation = ++flexiblePortFailoverMonitorGeneration;
        retired = std::exchange(flexiblePortFailoverTask, std::nullopt);
    }
    if (retired)
        retired->cancel();

    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    std::weak_ptr<TunnelFlexiblePortFailoverCoreProtocol> weakCore = flexible;
    const TaskHandle task = TaskHandle::start([weak, configuration, weakCore, snapshot, generation,
                                               afterWake](CancellationToken token) {
        return runFlexiblePortFailoverMonitor(weak, configuration, weakCore, snapshot, generation, afterWake, token);
    });
    bool superseded = false;
    {
        std::lock_guard monitorLock(flexiblePortFailoverMonitorLock);
        if (flexiblePortFailoverMonitorGeneration == generation) {
            flexiblePortFailoverTask = task;
        } else {
            superseded = true;
        }
    }
    if (superseded)
        task.cancel();
}

void PacketTunnelProvider::stopFlexiblePortFailoverMonitor()
{
    std::optional<TaskHandle> retired;
    {
        std::lock_guard lock(flexiblePortFailoverMonitorLock);
        flexiblePortFailoverMonitorGeneration += 1;
        retired = std::exchange(flexiblePortFailoverTask, std::nullopt);
    }
    if (retired)
        retired->cancel();
}

Task<void> PacketTunnelProvider::runFlexiblePortFailoverMonitor(
    std::weak_ptr<PacketTunnelProvider> weak, TunnelConfiguration configuration,
    std::weak_ptr<TunnelFlexiblePortFailoverCoreProtocol> weakCore, TunnelFlexiblePortFailoverSnapshot initialSnapshot,
    std::uint64_t generation, bool afterWake, CancellationToken token)
{
    // Started under the path-recovery lock, sometimes on the path monitor's thread: the passes run from the loop.
    auto yield = MainThreadYield();
    co_await yield;
    if (weak.expired() || weakCore.expired())
        co_return;

    const auto& failover = configuration.dataPlanePolicy.failover;
    FlexiblePortProgressState progress =
        initialProgress(initialSnapshot, canaryIntervalMilliseconds(configuration), afterWake, uptimeSeconds());
    for (;;) {
        if (token.isCancelled())
            co_return;
        TunnelFlexiblePortFailoverSnapshot snapshot;
        {
            const auto self = weak.lock();
            const auto flexible = weakCore.lock();
            if (!self || !flexible)
                co_return;
            std::lock_guard lock(self->networkPathRecovery.lock);
            {
                std::lock_guard monitorLock(self->flexiblePortFailoverMonitorLock);
                if (self->flexiblePortFailoverMonitorGeneration != generation)
                    co_return;
            }
            {
                std::lock_guard coreLock(flexible->failoverLock());
                snapshot = flexible->failoverSnapshot();
            }
            if (snapshot.pathRole == "fallback" && snapshot.authenticatedDataPlane)
                self->setReasserting(false);
        }

        const int verdict = flexiblePortProgressVerdict(snapshot, failover.primaryBudgetMs, failover.fallbackBudgetMs,
                                                        uptimeSeconds(), progress);
        if (verdict != 0) {
            const auto self = weak.lock();
            const auto flexible = weakCore.lock();
            if (!self || !flexible)
                co_return;
            if (verdict != 1) {
                self->failFlexiblePortFailoverMonitor(generation,
                                                      std::make_exception_ptr(TunnelCoreError::runtimePolicyRejected(
                                                          "flexible-port fallback did not authenticate")),
                                                      token);
                co_return;
            }
            try {
                if (!self->switchFailoverMonitorToFallback(flexible, generation, token))
                    co_return;
            } catch (...) {
                self->failFlexiblePortFailoverMonitor(generation, std::current_exception(), token);
                co_return;
            }
        }

        const auto pause =
            std::chrono::duration_cast<Duration>(std::chrono::duration<double>(passSeconds(progress, uptimeSeconds())));
        try {
            auto sleeping = Clocks::shared().sleep(pause, ClockKind::continuous, token);
            co_await sleeping;
        } catch (const CancellationError&) {
        }
    }
}

bool PacketTunnelProvider::switchFailoverMonitorToFallback(
    const std::shared_ptr<TunnelFlexiblePortFailoverCoreProtocol>& flexible, std::uint64_t generation,
    const CancellationToken& token)
{
    std::lock_guard lock(networkPathRecovery.lock);
    std::lock_guard monitorLock(flexiblePortFailoverMonitorLock);
    if (flexiblePortFailoverMonitorGeneration != generation || token.isCancelled())
        return false;
    std::lock_guard coreLock(flexible->failoverLock());
    if (flexible->failoverSnapshot().pathRole != "primary")
        return false;
    setReasserting(true);
    flexible->switchToFallback();
    return true;
}

void PacketTunnelProvider::failFlexiblePortFailoverMonitor(std::uint64_t generation, std::exception_ptr error,
                                                           const CancellationToken& token)
{
    std::lock_guard lock(networkPathRecovery.lock);
    {
        std::lock_guard monitorLock(flexiblePortFailoverMonitorLock);
        if (flexiblePortFailoverMonitorGeneration != generation || token.isCancelled())
            return;
        flexiblePortFailoverMonitorGeneration += 1;
        // Not cancelled: the task calling here ends by itself.
        flexiblePortFailoverTask.reset();
    }
    failTunnel(std::move(error));
}

} // namespace korvel
