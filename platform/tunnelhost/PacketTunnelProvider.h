#pragma once

#include "platform/tunnelhost/TunnelProviderHost.h"
#include "platform/types/Bytes.h"
#include "platform/vpn/ProviderOptions.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace korvel::platform {

// Base of a packet tunnel provider. The system drives it through the run* calls, which make sure each
// completion reaches the system at most once; a subclass overrides the entry points.
class PacketTunnelProvider {
public:
    using ErrorCompletion = std::function<void(std::exception_ptr error)>;
    using MessageCompletion = std::function<void(std::optional<Bytes> reply)>;

    explicit PacketTunnelProvider(std::shared_ptr<TunnelProviderHost> host);
    virtual ~PacketTunnelProvider();
    PacketTunnelProvider(const PacketTunnelProvider&) = delete;
    PacketTunnelProvider& operator=(const PacketTunnelProvider&) = delete;

    virtual void startTunnel(std::optional<ProviderOptions> options, ErrorCompletion completion) = 0;
    virtual void stopTunnel(ProviderStopReason reason, std::function<void()> completion) = 0;
    virtual void sleep(std::function<void()> completion);
    virtual void wake();
    // Without an override every message is answered with no reply.
    virtual void handleAppMessage(Bytes message, MessageCompletion completion);

    // System side.
    void runStart(std::optional<ProviderOptions> options, ErrorCompletion completion);
    void runStop(ProviderStopReason reason, std::function<void()> completion);
    void runSleep(std::function<void()> completion);
    void runWake();
    void runAppMessage(Bytes message, MessageCompletion completion);

    // Provider side.
    std::optional<TunnelProviderProtocol> protocolConfiguration() const;
    uid_t profileOwner() const;
    std::shared_ptr<PacketTunnelFlow> packetFlow() const;
    void resolveTunnelEndpoint(const std::string& host, TunnelProviderHost::EndpointRule usable,
                               TunnelProviderHost::EndpointCompletion completion);
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings, ErrorCompletion completion);
    bool reasserting() const { return reasserting_.load(); }
    void setReasserting(bool reasserting);
    void cancelTunnelWithError(std::exception_ptr error);

private:
    std::shared_ptr<TunnelProviderHost> host_;
    std::atomic<bool> reasserting_{false};
};

} // namespace korvel::platform
