#pragma once

#include "platform/tunnelhost/LinuxTunnelHost.h"
#include "platform/tunnelhost/TunnelHosting.h"
#include "platform/tunnelhost/TunnelProviderManager.h"

#include <functional>
#include <memory>
#include <optional>

namespace korvel {

// Runs the tunnel host's provider on this machine: each launch gets its own LinuxTunnelHost with the profile's
// protocol, opened just before the start and closed after the stop or a failed start. Only profiles of the
// tunnel host's provider bundle identifier are launched. Calls come from the main thread; every call into the
// provider and every completion or event out of it is queued on the main loop, so nothing runs inside the call
// that caused it.
//
// The machine has one tunnel interface, routing table and resolver: while one run holds them open, the start
// of another fails instead of tearing them down under the first.
class LinuxTunnelHosting : public platform::TunnelHosting {
public:
    // The machine side of one run: what the provider talks to, plus opening and closing the interface.
    class Host : public platform::TunnelProviderHost {
    public:
        // Throws when the interface cannot be made.
        virtual void open() = 0;
        // Takes back everything the run added; safe to call twice.
        virtual void close() = 0;
    };

    using HostFactory = std::function<std::shared_ptr<Host>(std::optional<platform::TunnelProviderProtocol>)>;
    using ProviderFactory =
        std::function<std::shared_ptr<platform::PacketTunnelProvider>(std::shared_ptr<platform::TunnelProviderHost>)>;

    struct Options {
        platform::LinuxTunnelHost::Options host;
        // The host of each run (default: a LinuxTunnelHost with the options above).
        HostFactory makeHost;
        // The provider over a run's host (default: the tunnel host's PacketTunnelProvider, whose expired-profile
        // stop changes the profiles in `managers`).
        ProviderFactory makeProvider;
        std::shared_ptr<platform::TunnelProviderManagerStore> managers;
    };

    explicit LinuxTunnelHosting(Options options = {});

    std::shared_ptr<platform::HostedTunnel> launch(const platform::VPNProfile& profile,
                                                   platform::HostedTunnel::Events events) override;
    void check(const platform::VPNProfile& profile) const override;
    // The servers of the profile's configuration, read without the signature's check: they only narrow DNS
    // through the tunnel, which carries nothing until the start has verified the configuration, and settings
    // that differ replace the table when they are applied.
    std::vector<std::string> expectedDNSServers(const platform::VPNProfile& profile) const override;

    // Which run holds the machine; shared with the runs, which outlive the hosting while their work is queued.
    struct MachineClaim;

private:
    Options options_;
    std::shared_ptr<MachineClaim> claim_;
};

} // namespace korvel
