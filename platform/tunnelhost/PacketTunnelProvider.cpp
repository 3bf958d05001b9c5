#include "platform/tunnelhost/PacketTunnelProvider.h"

#include <stdexcept>

namespace korvel::platform {
namespace {

// Wraps a completion so that only its first call goes through, from whichever thread makes it.
template <class... Args> std::function<void(Args...)> once(std::function<void(Args...)> completion)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    return [flag, completion = std::move(completion)](Args... args) {
        if (flag->exchange(true) || !completion)
            return;
        completion(std::forward<Args>(args)...);
    };
}

} // namespace

PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<TunnelProviderHost> host) : host_(std::move(host))
{
    if (!host_)
        throw std::invalid_argument("a packet tunnel provider needs a host");
}

PacketTunnelProvider::~PacketTunnelProvider() = default;

void PacketTunnelProvider::sleep(std::function<void()> completion)
{
    completion();
}

void PacketTunnelProvider::wake() {}

void PacketTunnelProvider::handleAppMessage(Bytes, MessageCompletion completion)
{
    completion(std::nullopt);
}

void PacketTunnelProvider::runStart(std::optional<ProviderOptions> options, ErrorCompletion completion)
{
    startTunnel(std::move(options), once(std::move(completion)));
}

void PacketTunnelProvider::runStop(ProviderStopReason reason, std::function<void()> completion)
{
    stopTunnel(reason, once(std::move(completion)));
}

void PacketTunnelProvider::runSleep(std::function<void()> completion)
{
    sleep(once(std::move(completion)));
}

void PacketTunnelProvider::runWake()
{
    wake();
}

void PacketTunnelProvider::runAppMessage(Bytes message, MessageCompletion completion)
{
    handleAppMessage(std::move(message), once(std::move(completion)));
}

std::optional<TunnelProviderProtocol> PacketTunnelProvider::protocolConfiguration() const
{
    return host_->protocolConfiguration();
}

uid_t PacketTunnelProvider::profileOwner() const
{
    return host_->profileOwner();
}

std::shared_ptr<PacketTunnelFlow> PacketTunnelProvider::packetFlow() const
{
    return host_->packetFlow();
}

void PacketTunnelProvider::resolveTunnelEndpoint(const std::string& host, TunnelProviderHost::EndpointRule usable,
                                                 TunnelProviderHost::EndpointCompletion completion)
{
    host_->resolveTunnelEndpoint(host, std::move(usable), std::move(completion));
}

void PacketTunnelProvider::setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                                    ErrorCompletion completion)
{
    host_->applyNetworkSettings(std::move(settings), once(std::move(completion)));
}

void PacketTunnelProvider::setReasserting(bool reasserting)
{
    reasserting_.store(reasserting);
    host_->reassertingChanged(reasserting);
}

void PacketTunnelProvider::cancelTunnelWithError(std::exception_ptr error)
{
    host_->cancelTunnel(std::move(error));
}

} // namespace korvel::platform
