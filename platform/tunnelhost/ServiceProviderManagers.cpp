#include "platform/tunnelhost/ServiceProviderManagers.h"

namespace korvel::platform {

std::shared_ptr<VPNService> ServiceProviderManagers::service() const
{
    auto service = service_.lock();
    if (!service)
        throw VPNPreferencesError(VPNPreferencesError::Case::unreadable, "the VPN service is not running");
    return service;
}

Task<std::vector<TunnelProviderManager>> ServiceProviderManagers::loadAllFromPreferences()
{
    const auto running = service();
    auto loading = running->loadProfiles();
    const auto profiles = co_await loading;
    std::vector<TunnelProviderManager> managers;
    for (const auto& profile : profiles) {
        TunnelProviderManager manager;
        manager.identifier = profile.identifier;
        manager.protocolConfiguration = profile.protocolConfiguration;
        manager.isEnabled = profile.isEnabled;
        manager.isOnDemandEnabled = profile.isOnDemandEnabled;
        for (const auto& rule : profile.onDemandRules.value_or(std::vector<OnDemandRule>{}))
            manager.onDemandRules.push_back(rule.encode());
        managers.push_back(std::move(manager));
    }
    co_return managers;
}

Task<void> ServiceProviderManagers::saveToPreferences(TunnelProviderManager manager)
{
    const auto running = service();
    std::vector<OnDemandRule> rules;
    for (const auto& rule : manager.onDemandRules)
        rules.push_back(OnDemandRule::decode(rule));
    // The profile as stored now: nothing but its on-demand changes.
    auto loading = running->loadProfiles();
    auto profiles = co_await loading;
    for (auto& profile : profiles) {
        if (profile.identifier != manager.identifier)
            continue;
        profile.isOnDemandEnabled = manager.isOnDemandEnabled;
        profile.onDemandRules = std::move(rules);
        auto saving = running->saveProfile(std::move(profile));
        co_await saving;
        co_return;
    }
    throw VPNPreferencesError(VPNPreferencesError::Case::notFound, "the profile is no longer stored");
}

} // namespace korvel::platform
