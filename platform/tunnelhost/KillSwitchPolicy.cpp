/*
 * Decides which kill-switch table a profile wants and merges the tables of several profiles into
 * one. killSwitchRules returns none unless the profile, its protocol and the tunnel's state all
 * call for blocking, and only then fills in the rules; combinedKillSwitchRules folds such results
 * together. Both work from their arguments alone: they keep no state and change nothing on the
 * machine.
 */
#include "platform/tunnelhost/KillSwitchPolicy.h"

#include "platform/network/LinuxRouting.h"

#include <algorithm>

namespace korvel::platform {
namespace {

bool tunnelRuns(VPNStatus status)
{
    return status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting;
}

bool stillBlocks(const VPNProfile& profile, const KillSwitchTunnelState& tunnel)
{
    switch (tunnel.status) {
    case VPNStatus::connecting:
    case VPNStatus::connected:
    case VPNStatus::reasserting:
    // A stop in progress still blocks, even one the application asked for; the last case decides
    // once it has ended.
    case VPNStatus::disconnecting:
        return true;
    default:
        // A failed start (stoppedByApplication false) keeps blocking; an application's stop
        // unblocks only with on-demand off.
        return profile.isOnDemandEnabled || !tunnel.stoppedByApplication;
    }
}

} // namespace

std::optional<KillSwitchRules> killSwitchRules(const VPNProfile* profile, const KillSwitchTunnelState& tunnel,
                                               const std::string& tunnelInterface)
{
    if (!profile || !profile->isEnabled || !profile->protocolConfiguration)
        return std::nullopt;
    const auto& protocol = *profile->protocolConfiguration;
    if (!protocol.includeAllNetworks && !protocol.enforceRoutes)
        return std::nullopt;
    if (!stillBlocks(*profile, tunnel))
        return std::nullopt;

    KillSwitchRules rules;
    rules.tunnelInterface = tunnelInterface;
    rules.allowLocalNetworks = protocol.excludeLocalNetworks;
    // What a running tunnel applied wins, also settings without DNS.
    const std::vector<std::string>* servers = &tunnel.expectedResolvers;
    // Null means the running tunnel set no DNS, so resolvers stay empty instead of falling back to
    // the expected ones. While disconnecting, appliedSettings is ignored.
    if (tunnelRuns(tunnel.status) && tunnel.appliedSettings)
        servers = tunnel.appliedSettings->dnsSettings ? &tunnel.appliedSettings->dnsSettings->servers : nullptr;
    if (servers) {
        // A server that is not an address could never be a packet's destination; it must not cost the table.
        // Each written once, in one spelling, so the expected and the applied servers give the same table.
        for (const auto& server : *servers) {
            const auto address = IPAddress::parse(server);
            if (!address)
                continue;
            const auto text = address->toString();
            if (std::find(rules.resolvers.begin(), rules.resolvers.end(), text) == rules.resolvers.end())
                rules.resolvers.push_back(text);
        }
    }
    return rules;
}

std::optional<KillSwitchRules> combinedKillSwitchRules(const std::vector<KillSwitchRules>& wanted)
{
    if (wanted.empty())
        return std::nullopt;
    // Interface, mark and DHCP networks come from the first entry alone, so the entries should
    // agree on them.
    auto combined = wanted.front();
    for (auto it = wanted.begin() + 1; it != wanted.end(); ++it) {
        combined.allowLocalNetworks = combined.allowLocalNetworks && it->allowLocalNetworks;
        for (const auto& resolver : it->resolvers) {
            // First-seen order is kept: {A, B} and {B, C} give {A, B, C}. KillSwitchRules compares
            // resolvers in order, so reordering wanted can make equal sets unequal.
            if (std::find(combined.resolvers.begin(), combined.resolvers.end(), resolver) == combined.resolvers.end())
                combined.resolvers.push_back(resolver);
        }
    }
    return combined;
}

} // namespace korvel::platform
