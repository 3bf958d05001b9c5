#pragma once

#include "platform/concurrency/MainThread.h"
#include "platform/errors/KorvelError.h"
#include "platform/tunnelhost/PacketTunnelNetworkSettings.h"
#include "platform/tunnelhost/PacketTunnelProvider.h"
#include "platform/vpn/VPNConnectionError.h"
#include "platform/vpn/VPNProfile.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvel::platform {

// One run of a profile's provider, as the VPN service drives it. Calls come from the main thread; their
// completions and the events reach the service on the main thread, each completion at most once and never
// inside the call that started it.
class HostedTunnel {
public:
    struct Events {
        std::function<void(bool reasserting)> reasserting;
        // The provider gave up; the service answers with a stop.
        std::function<void(std::exception_ptr error)> cancelled;
        // The provider's network settings are in place (none: it took them away).
        std::function<void(const std::optional<PacketTunnelNetworkSettings>& settings)> settingsApplied;
    };

    virtual ~HostedTunnel() = default;

    virtual void start(std::optional<ProviderOptions> options, std::function<void(std::exception_ptr)> completion) = 0;
    virtual void stop(ProviderStopReason reason, std::function<void()> completion) = 0;
    // A stop that another run follows at once (a region switch): the machine's interface, with what the run
    // applied to it, may stay for that run, so nothing is torn down and made anew in between. The default stops.
    virtual void stopKeepingInterface(ProviderStopReason reason, std::function<void()> completion)
    {
        stop(reason, std::move(completion));
    }
    virtual void sendMessage(Bytes message, std::function<void(std::optional<Bytes>)> completion) = 0;
    // The machine is about to sleep, and woke. A hosting whose providers cannot be told completes at once.
    virtual void sleep(std::function<void()> completion)
    {
        if (completion)
            postToMainThread(std::move(completion));
    }
    virtual void wake() {}
};

// Where the providers of the service's profiles run.
class TunnelHosting {
public:
    virtual ~TunnelHosting() = default;
    // A tunnel for the profile as saved, of the user who owns it, not yet started. Throws when its provider
    // cannot be run here.
    virtual std::shared_ptr<HostedTunnel> launch(const VPNProfile& profile, uid_t owner,
                                                 HostedTunnel::Events events) = 0;
    // Throws what launch would for a profile whose provider cannot run here; makes nothing.
    virtual void check(const VPNProfile& profile) const { (void)profile; }
    // The DNS servers a start of the profile would apply, as far as its configuration tells before the start
    // (empty: unknown). The service puts the kill switch in its final form with them, in one change.
    virtual std::vector<std::string> expectedDNSServers(const VPNProfile& profile) const
    {
        (void)profile;
        return {};
    }
    // No run follows the keeping stops so far: an interface kept for one goes now, and one whose stop is still
    // under way goes when that stop ends. The next start makes its own.
    virtual void releaseKeptInterface() {}
};

} // namespace korvel::platform
