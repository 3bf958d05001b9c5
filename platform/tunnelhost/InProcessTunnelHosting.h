#pragma once

#include "platform/tunnelhost/PacketTunnelNetworkSettings.h"
#include "platform/tunnelhost/TunnelHosting.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel::platform {

// Runs one provider in this process (tests, development). Every call into the provider and every completion
// or event out of it is queued on the main loop, as a hop between processes would be, so nothing runs inside
// the call that caused it. Network settings are recorded, accepted and reported to the service (settingsApplied);
// nothing touches the machine.
class InProcessTunnelHosting : public TunnelHosting {
public:
    using ProviderFactory = std::function<std::shared_ptr<PacketTunnelProvider>(std::shared_ptr<TunnelProviderHost>)>;

    struct Options {
        // The provider bundle identifier the factory serves; other profiles are refused.
        std::string providerBundleIdentifier;
        ProviderFactory makeProvider;
        // The packet flow each run gets; none when absent.
        std::function<std::shared_ptr<PacketTunnelFlow>()> makeFlow;
        // What expectedDNSServers answers; none: nothing.
        std::function<std::vector<std::string>(const VPNProfile&)> expectedDNSServers;
    };

    explicit InProcessTunnelHosting(Options options);

    std::shared_ptr<HostedTunnel> launch(const VPNProfile& profile, uid_t owner, HostedTunnel::Events events) override;
    void check(const VPNProfile& profile) const override;
    std::vector<std::string> expectedDNSServers(const VPNProfile& profile) const override
    {
        return options_.expectedDNSServers ? options_.expectedDNSServers(profile) : std::vector<std::string>{};
    }

    // Every settings request of every run, in order (none for a removal). Main thread.
    const std::vector<std::optional<PacketTunnelNetworkSettings>>& appliedSettings() const { return *applied_; }

private:
    Options options_;
    std::shared_ptr<std::vector<std::optional<PacketTunnelNetworkSettings>>> applied_;
};

} // namespace korvel::platform
