/*
 * Follows the network path and restarts the tunnel's transport when the path returns or changes.
 * Path updates are reduced to a key for the interface in use; losing it stops the core, while
 * regaining or changing it restarts the core and launches a proof task. That task polls until the
 * data plane is authenticated again or a deadline passes, and a missed deadline fails the tunnel.
 * Updates and polls carry the generation of their start and are dropped once it is no longer
 * current. The shared state is guarded by the recursive path-recovery lock.
 */
#include "extension/provider/PacketTunnelProvider.h"

#include "extension/verification/TunnelConfigurationVerifier.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace korvel {
namespace {

constexpr auto proofPollInterval = std::chrono::milliseconds(250);
constexpr double minimumProofSeconds = 30;

// A satisfied path that uses none of these types yields no key and is therefore handled like an
// outage.
bool isUsableInterfaceType(platform::NetworkInterfaceType type)
{
    using T = platform::NetworkInterfaceType;
    return type == T::wifi || type == T::cellular || type == T::wiredEthernet;
}

// Deadlines are built from and compared with this uptime, so setting the wall clock does not move
// them.
double uptimeSeconds()
{
    return std::chrono::duration<double>(Clocks::shared().uptime()).count();
}

} // namespace

void PacketTunnelProvider::startNetworkPathMonitor(std::uint64_t generation)
{
    std::lock_guard lock(networkPathRecovery.lock);
    if (networkPathMonitor)
        networkPathMonitor->cancel();
    networkPathMonitor = dependencies_.makePathMonitor();
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The provider owns the monitor and the monitor keeps this handler, so a strong reference here
    // would form a cycle. The generation lets a late update from a replaced monitor be recognised
    // and dropped.
    networkPathMonitor->setPathUpdateHandler([weak, generation](const platform::NetworkPath& path) {
        if (auto self = weak.lock())
            self->handleNetworkPathUpdate(path, generation);
    });
    networkPathMonitor->start(networkPathQueue);
}

std::string PacketTunnelProvider::networkPathInterfaceKey(const platform::NetworkInterface& interface,
                                                          const platform::NetworkPath& path)
{
    auto gateways = path.gateways;
    // Sorted so that the same gateways listed in another order give the same key and cause no
    // restart. Gateways "b" and "a" on interface 4 with IPv4 only give the type name followed by
    // ":4|v4=true|v6=false|a,b".
    std::sort(gateways.begin(), gateways.end());
    std::string joined;
    for (const auto& gateway : gateways) {
        if (!joined.empty())
            joined += ",";
        joined += gateway;
    }
    return std::string(platform::networkInterfaceTypeName(interface.type)) + ":" + std::to_string(interface.index) +
           "|v4=" + (path.supportsIPv4 ? "true" : "false") + "|v6=" + (path.supportsIPv6 ? "true" : "false") + "|" +
           joined;
}

void PacketTunnelProvider::handleNetworkPathUpdate(const platform::NetworkPath& path, std::uint64_t generation)
{
    std::optional<std::string> key;
    if (path.status == platform::NetworkPathStatus::satisfied) {
        for (const auto& interface : path.availableInterfaces) {
            if (isUsableInterfaceType(interface.type) && path.usesInterfaceType(interface.type)) {
                key = networkPathInterfaceKey(interface, path);
                break;
            }
        }
    }

    std::lock_guard lock(networkPathRecovery.lock);
    if (!networkPathRecovery.isCurrent(generation))
        return;
    auto& recovery = networkPathRecovery;
    if (key) {
        // The end of an outage restarts the transport even when the key is the same as before,
        // because going offline stopped the core.
        if (recovery.wasUnavailable) {
            recovery.lastInterface = key;
            recovery.wasUnavailable = false;
            restartTransport(generation, true);
        } else if (!recovery.lastInterface) {
            // The first path seen is only the baseline for later comparisons; the tunnel has just
            // started on it and needs no restart.
            recovery.lastInterface = key;
        } else if (*recovery.lastInterface != *key) {
            recovery.lastInterface = key;
            restartTransport(generation, false);
        }
    } else if (!recovery.wasUnavailable) {
        recovery.wasUnavailable = true;
        markTransportOffline();
    }
}

void PacketTunnelProvider::markTransportOffline()
{
    std::lock_guard lock(networkPathRecovery.lock);
    if (!core || !packetPumpActive)
        return;
    // A proof left running would reach its deadline during the outage and fail a tunnel that is
    // only waiting for the network.
    if (networkRecoveryProofTask)
        networkRecoveryProofTask->cancel();
    networkRecoveryProofTask.reset();
    if (wakeProbeTask)
        wakeProbeTask->cancel();
    wakeProbeTask.reset();
    stopFlexiblePortFailoverMonitor();
    setReasserting(true);
    networkRecoveryLog.info("stage=transport-offline");
    // The core object stays; the pump drops what it reads until the path is back.
    core->stop();
}

void PacketTunnelProvider::restartTransport(std::uint64_t generation, bool afterOutage)
{
    std::lock_guard lock(networkPathRecovery.lock);
    // Without a core, a configuration and a running pump there is nothing to restart, as after a
    // fatal failure.
    if (!core || !activeConfiguration || !packetPumpActive)
        return;
    try {
        // The lease is verified again before the transport returns. An error from this check or
        // from the core's start ends the tunnel, and no proof task is launched.
        const Date now = watchdogNow();
        const auto renewedExpiry = resolveActiveLeaseJournal(*activeConfiguration, now);
        verifyTunnelConfiguration(*activeConfiguration, platform::Bundle::main(), now, renewedExpiry);
        if (networkRecoveryProofTask)
            networkRecoveryProofTask->cancel();
        stopFlexiblePortFailoverMonitor();
        setReasserting(true);
        networkRecoveryLog.info("stage=transport-restart");
        // After an outage the core is already stopped by markTransportOffline, so only a change
        // between two usable paths has to stop it first.
        if (!afterOutage)
            core->stop();
        core->start();
    } catch (...) {
        networkRecoveryLog.error("stage=transport-restart-failed");
        failTunnel(std::current_exception());
        return;
    }
    startFlexiblePortFailoverMonitor(*activeConfiguration, false);
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    // The task gets its own copy, because a stop may clear the member while the proof is still
    // running.
    TunnelConfiguration configuration = *activeConfiguration;
    networkRecoveryProofTask = TaskHandle::start([weak, configuration, generation](CancellationToken token) {
        return runNetworkRecoveryProof(weak, configuration, generation, token);
    });
}

Task<void> PacketTunnelProvider::runNetworkRecoveryProof(std::weak_ptr<PacketTunnelProvider> weak,
                                                         TunnelConfiguration configuration, std::uint64_t generation,
                                                         CancellationToken token)
{
    // Path updates arrive on the monitor's thread; the polls and sleeps belong on the main thread.
    auto hop = resumeOnMain();
    co_await hop;
    if (weak.expired())
        co_return;
    const auto& canary = configuration.coreProfile.packetBridge.authenticatedCanary;
    const std::int64_t budgetMs = configuration.connectionStrategy.failureDetection.connectTimeoutMs +
                                  configuration.dataPlanePolicy.failover.fallbackBudgetMs +
                                  (canary ? canary->intervalMs : 0);
    // Budgets of 8000, 12000 and 5000 ms add up to 25 seconds, which the minimum raises to 30; a
    // sum of 45000 ms gives 45 seconds.
    const double deadline = uptimeSeconds() + std::max(static_cast<double>(budgetMs) / 1000.0, minimumProofSeconds);
    for (;;) {
        if (token.isCancelled())
            co_return;
        {
            auto self = weak.lock();
            if (!self)
                co_return;
            std::lock_guard lock(self->networkPathRecovery.lock);
            if (!self->networkPathRecovery.isCurrent(generation))
                co_return;
            if (self->checkNetworkRecoveryProof(deadline, token))
                co_return;
        }
        try {
            auto pause = Clocks::shared().sleep(proofPollInterval, ClockKind::continuous, token);
            // Nothing to do here, since the check at the top of the loop sees the cancelled token
            // and ends the task.
            co_await pause;
        } catch (const CancellationError&) {
        }
    }
}

// Returns true when polling must end, whether by recovery, failure or retirement, and false to be
// asked again after the next pause.
bool PacketTunnelProvider::checkNetworkRecoveryProof(double deadline, const CancellationToken& token)
{
    std::lock_guard lock(networkPathRecovery.lock);
    // Checked under the lock that the cancelling methods hold, so a retired proof can neither
    // clear the reasserting state nor fail the tunnel.
    if (token.isCancelled() || !packetPumpActive)
        return true;
    // Looked at before the deadline, so a data plane that came back during the last pause still
    // counts as recovered.
    if (core && core->authenticatedDataPlane()) {
        setReasserting(false);
        networkRecoveryLog.info("stage=transport-recovered");
        return true;
    }
    if (uptimeSeconds() < deadline)
        return false;
    networkRecoveryLog.error("stage=transport-recovery-timeout");
    failTunnel(std::make_exception_ptr(TunnelCoreError(TunnelCoreError::Case::networkRecoveryTimedOut)));
    return true;
}

} // namespace korvel
