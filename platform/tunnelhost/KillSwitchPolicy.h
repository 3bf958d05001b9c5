#pragma once

#include "platform/tunnelhost/KillSwitch.h"
#include "platform/tunnelhost/PacketTunnelNetworkSettings.h"
#include "platform/vpn/VPNProfile.h"
#include "platform/vpn/VPNService.h"

#include <optional>
#include <string>
#include <vector>

namespace korvel::platform {

// What the VPN service knows of one profile's tunnel when it decides on the kill switch.
struct KillSwitchTunnelState {
    VPNStatus status = VPNStatus::disconnected;
    // Down because the application stopped it; a drop, a failed start or an on-demand disconnect is not.
    bool stoppedByApplication = false;
    // What the provider's current run applied last; none before it applies any and once the run has ended.
    std::optional<PacketTunnelNetworkSettings> appliedSettings;
    // The DNS servers the table lets through while no running tunnel has applied any: those a run being started
    // expects (so the table takes its final form before the run applies), or through a replacing stop those of
    // the run it replaces. The service keeps them only that long.
    std::vector<std::string> expectedResolvers;
};

// The table one profile wants; none for no table. profile is null once the profile is removed.
//
// A profile wants it while it is enabled and its protocol asks for includeAllNetworks or enforceRoutes,
// whatever its tunnel does (connecting, up, reasserting, stopping, dropped, failed to start, kept down by
// on-demand), with one exception: once the application has stopped the tunnel of a profile without on-demand,
// the user has chosen to be without it and traffic flows again. Disabling or removing the profile always
// takes the table away.
//
// DNS goes only to the resolvers the running tunnel applied (those that are IP addresses), else to the expected
// ones; without either (a tunnel down or stopping for good), no DNS at all.
std::optional<KillSwitchRules> killSwitchRules(const VPNProfile* profile, const KillSwitchTunnelState& tunnel,
                                               const std::string& tunnelInterface);

// One table for every profile that wants one: all their resolvers, and the local networks only when every
// one of them lets them through. None when no profile wants a table.
std::optional<KillSwitchRules> combinedKillSwitchRules(const std::vector<KillSwitchRules>& wanted);

} // namespace korvel::platform
