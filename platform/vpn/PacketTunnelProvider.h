#pragma once

#include "platform/types/Bytes.h"
#include "platform/vpn/TunnelProviderHost.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace korvel::platform {

// Why the system stops a tunnel. Values outside the named ones can arrive and are kept as they are.
enum class ProviderStopReason : std::int64_t {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superceded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
    internalError = 17,
};

// A start option value: data, text, a number or a Boolean.
using ProviderOptionValue = std::variant<Bytes, std::string, std::int64_t, double, bool>;
using ProviderOptions = std::map<std::string, ProviderOptionValue>;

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
    std::shared_ptr<PacketTunnelFlow> packetFlow() const;
    std::string resolveTunnelEndpoint(const std::string& host) const;
    void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings, ErrorCompletion completion);
    bool reasserting() const { return reasserting_.load(); }
    void setReasserting(bool reasserting);
    void cancelTunnelWithError(std::exception_ptr error);

private:
    std::shared_ptr<TunnelProviderHost> host_;
    std::atomic<bool> reasserting_{false};
};

} // namespace korvel::platform
