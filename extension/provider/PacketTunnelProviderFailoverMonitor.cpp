#include "extension/provider/PacketTunnelProvider.h"

#include <mutex>
#include <utility>

namespace korvel {

void PacketTunnelProvider::startFlexiblePortFailoverMonitor(const TunnelConfiguration&, bool)
{
    stopFlexiblePortFailoverMonitor();
}

void PacketTunnelProvider::stopFlexiblePortFailoverMonitor()
{
    std::optional<TaskHandle> retired;
    {
        std::lock_guard lock(flexiblePortFailoverMonitorLock);
        flexiblePortFailoverMonitorGeneration += 1;
        retired = std::exchange(flexiblePortFailoverTask, std::nullopt);
    }
    if (retired) retired->cancel();
}

Task<void> PacketTunnelProvider::runFlexiblePortFailoverMonitor(
    TunnelConfiguration, std::weak_ptr<TunnelFlexiblePortFailoverCoreProtocol>, TunnelFlexiblePortFailoverSnapshot,
    std::uint64_t, bool, CancellationToken)
{
    co_return;
}

bool PacketTunnelProvider::switchFailoverMonitorToFallback(
    const std::shared_ptr<TunnelFlexiblePortFailoverCoreProtocol>&, std::uint64_t, const CancellationToken&)
{
    return false;
}

void PacketTunnelProvider::failFlexiblePortFailoverMonitor(std::uint64_t, std::exception_ptr, const CancellationToken&)
{
}

} // namespace korvel
