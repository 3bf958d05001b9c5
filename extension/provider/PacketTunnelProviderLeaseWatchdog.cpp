#include "extension/provider/PacketTunnelProvider.h"

#include "platform/concurrency/Clocks.h"

#include <chrono>
#include <mutex>

namespace korvel {

Date PacketTunnelProvider::watchdogNow() const
{
    std::lock_guard lock(networkPathRecovery.lock);
    auto& clocks = Clocks::shared();
    double elapsed = std::chrono::duration<double>(clocks.uptime()).count() - watchdogUptimeOrigin;
    if (elapsed < 0) elapsed = 0;
    const Date candidate = watchdogWallClockOrigin.addingSeconds(elapsed);
    const Date wall = clocks.wallNow();
    return candidate > wall ? candidate : wall;
}

void PacketTunnelProvider::startLeaseWatchdog(const TunnelConfiguration&)
{
    if (leaseWatchdogTask) leaseWatchdogTask->cancel();
    auto& clocks = Clocks::shared();
    watchdogWallClockOrigin = clocks.wallNow();
    watchdogUptimeOrigin = std::chrono::duration<double>(clocks.uptime()).count();
    leaseWatchdogTask.reset();
}

Task<void> PacketTunnelProvider::runLeaseWatchdog(TunnelConfiguration, CancellationToken)
{
    co_return;
}

Task<void> PacketTunnelProvider::renewLease(TunnelConfiguration, Date, CancellationToken)
{
    co_return;
}

bool PacketTunnelProvider::isTerminalRenewalFailure(const KorvelAPIError&)
{
    return false;
}

double PacketTunnelProvider::renewalRetryDelay(std::int64_t, double)
{
    return 15;
}

} // namespace korvel
