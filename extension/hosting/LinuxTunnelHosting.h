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
// of another fails instead of tearing them down under the first. A keeping stop (a region switch) leaves them to
// the next run that starts, which takes them over as they stand; releaseKeptInterface takes them back when none
// follows.
class LinuxTunnelHosting : public platform::TunnelHosting {
public:
    // The machine side of one run: what the provider talks to, plus opening and closing the interface.
    class Host : public platform::TunnelProviderHost {
    public:
        // What a run leaves for the next one in a region switch: the interface with what is applied to it.
        // Dropping it takes them back.
        class KeptInterface {
        public:
            virtual ~KeptInterface() = default;
        };

        // Throws when the interface cannot be made.
        virtual void open() = 0;
        // Takes back everything the run added; safe to call twice.
        virtual void close() = 0;
        // Ends the run but leaves the interface as it stands for the next run's host; null when it cannot, having
        // closed instead. The default closes.
        virtual std::unique_ptr<KeptInterface> closeKeepingInterface()
        {
            close();
            return nullptr;
        }
        // Opens on what an earlier run kept instead of making the interface; throws like open(). The default drops
        // what was kept and opens.
        virtual void adopt(std::unique_ptr<KeptInterface> kept)
        {
            kept.reset();
            open();
        }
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

    std::shared_ptr<platform::HostedTunnel> launch(const platform::VPNProfile& profile, uid_t owner,
                                                   platform::HostedTunnel::Events events) override;
    void check(const platform::VPNProfile& profile) const override;
    // The servers of the profile's configuration, read without the signature's check: they only narrow DNS
    // through the tunnel, which carries nothing until the start has verified the configuration, and settings
    // that differ replace the table when they are applied.
    std::vector<std::string> expectedDNSServers(const platform::VPNProfile& profile) const override;
    void releaseKeptInterface() override;

    // Which run holds the machine; shared with the runs, which outlive the hosting while their work is queued.
    struct MachineClaim;

private:
    Options options_;
    std::shared_ptr<MachineClaim> claim_;
};

} // namespace korvel
