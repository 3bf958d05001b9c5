#include "app/views/TrustedWiFiEditor.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/MainThreadExecutor.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/credentials/KorvelCredentialStore.h"


namespace korvel {

VPNConnectionPreferences VPNController::loadConnectionPreferences() const
{
    VPNConnectionPreferences preferences;
    preferences.autoConnect = storedBooleanPreference(*platform_.defaults, autoConnectKey).value_or(true);
    preferences.restrictedNetworkBoost =
        storedBooleanPreference(*platform_.defaults, restrictedNetworkBoostKey).value_or(true);
    preferences.trustedWiFi = storedBooleanPreference(*platform_.defaults, trustedWiFiKey).value_or(false);
    preferences.killSwitch = true;
    preferences.dnsLeakProtection = true;
    preferences.trustedWiFiNames =
        decodeTrustedWiFiNames(loadTrustedWiFiNamesStorage(*platform_.defaults, *platform_.credentials));
    return preferences;
}

bool VPNController::shouldAutoConnect(const VPNConnectionPreferences& preferences) const
{
    if (!preferences.autoConnect)
        return false;
    if (platform_.defaults->boolValue(manualOnDemandSuppressionKey))
        return false;
    return !(preferences.trustedWiFi && !preferences.trustedWiFiNames.empty());
}

bool VPNController::isOnDemandIntentActive() const
{
    return platform_.defaults->object(manualOnDemandSuppressionKey).has_value() &&
           !platform_.defaults->boolValue(manualOnDemandSuppressionKey);
}

std::vector<platform::OnDemandRule> VPNController::makeOnDemandRules(bool trustedWiFi,
                                                                     const std::vector<std::string>& trustedWiFiNames)
{
    std::vector<platform::OnDemandRule> rules;
    if (trustedWiFi && !trustedWiFiNames.empty())
        rules.push_back({platform::OnDemandRuleAction::disconnect, platform::OnDemandInterfaceType::wiFi,
                         trustedWiFiNames});
    rules.push_back(platform::OnDemandRule::connect());
    return rules;
}

void VPNController::configureOnDemand(platform::VPNManager& target, const VPNConnectionPreferences& preferences) const
{
    const auto rules = makeOnDemandRules(preferences.trustedWiFi, preferences.trustedWiFiNames);
    if (platform_.defaults->boolValue(manualOnDemandSuppressionKey)) {
        target.isOnDemandEnabled = false;
        target.onDemandRules = std::vector<platform::OnDemandRule>{};
    } else if (preferences.autoConnect) {
        target.isOnDemandEnabled = true;
        target.onDemandRules = rules;
    } else if (preferences.killSwitch) {
        const bool intent = isOnDemandIntentActive();
        target.isOnDemandEnabled = intent;
        target.onDemandRules = intent ? rules : std::vector<platform::OnDemandRule>{};
    } else {
        target.isOnDemandEnabled = false;
        target.onDemandRules = std::vector<platform::OnDemandRule>{};
    }
}

Task<void> VPNController::disableOnDemand(std::shared_ptr<platform::VPNManager> target)
{
    co_await MainThreadYield{};
    target->isOnDemandEnabled = false;
    target->onDemandRules = std::vector<platform::OnDemandRule>{};
    co_await save(target);
    co_await reload(target);
    // An absent rule list counts as empty.
    if (target->isOnDemandEnabled || (target->onDemandRules && !target->onDemandRules->empty()))
        throw VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed);
}

// co_return of a member would move it out (the task's return_value moves what it is given): return copies.
Task<std::shared_ptr<platform::VPNManager>> VPNController::loadManager()
{
    co_await MainThreadYield{};
    if (manager)
        co_return std::shared_ptr<platform::VPNManager>(manager);
    auto managers = co_await loadAllManagers();
    // Another call may have filled the cache while this one waited.
    if (manager)
        co_return std::shared_ptr<platform::VPNManager>(manager);
    // Only a profile of the tunnel host is the controller's: another provider's profile is not ours to drive.
    for (auto& candidate : managers) {
        const auto& protocol = candidate->protocolConfiguration;
        if (!protocol || protocol->providerBundleIdentifier != tunnelBundleIdentifier)
            continue;
        manager = candidate;
        observeStatus(manager);
        co_return candidate;
    }
    co_return std::shared_ptr<platform::VPNManager>();
}

} // namespace korvel
