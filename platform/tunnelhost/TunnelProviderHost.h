#pragma once

#include "platform/tunnelhost/PacketTunnelFlow.h"
#include "platform/tunnelhost/PacketTunnelNetworkSettings.h"
#include "platform/vpn/TunnelProviderProtocol.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace korvel::platform {

// What a packet tunnel provider needs from the system that runs it: its profile's protocol, the packet flow
// of its virtual interface, applying network settings, and being told about reasserting and fatal errors.
class TunnelProviderHost {
public:
    using SettingsCompletion = std::function<void(std::exception_ptr error)>;
    // The address found, or the error that says why none was.
    using EndpointCompletion = std::function<void(std::string address, std::exception_ptr error)>;
    // Whether the transport may connect to an address found for a name.
    using EndpointRule = std::function<bool(const std::string& address)>;

    virtual ~TunnelProviderHost() = default;

    virtual std::optional<TunnelProviderProtocol> protocolConfiguration() const = 0;
    // The user whose profile the run serves, as the service knows it (root for one without an owner). The
    // provider answers for that user's lease records only.
    virtual uid_t profileOwner() const { return 0; }
    virtual std::shared_ptr<PacketTunnelFlow> packetFlow() const = 0;
    // Applies (or, with none, removes) the settings and calls the completion once, never from inside this call.
    virtual void applyNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                      SettingsCompletion completion) = 0;
    virtual void reassertingChanged(bool reasserting) = 0;
    // The provider gives up the tunnel; the host answers with a stop.
    virtual void cancelTunnel(std::exception_ptr error) = 0;
    // Where the tunnel's transport should connect for an endpoint given as a host name or address, found before
    // the tunnel's settings are in place and outside them, without holding up the caller's thread. Addresses
    // found that `usable` refuses are passed over for the next. The completion runs once, on any thread, maybe
    // within this call. The default hands the name back, for the core to look up itself.
    virtual void resolveTunnelEndpoint(const std::string& host, EndpointRule usable, EndpointCompletion completion)
    {
        (void)usable;
        completion(host, nullptr);
    }
};

} // namespace korvel::platform
