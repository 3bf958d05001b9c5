#include "extension/provider/PacketTunnelProvider.h"

#include "extension/verification/TunnelConfigurationVerifier.h"
#include "extension/verification/TunnelProfileReader.h"
#include "platform/bundle/Bundle.h"
#include "platform/concurrency/Clocks.h"

namespace korvel {
namespace {

const platform::Logger& expiredProfileLog()
{
    static const platform::Logger log("com.korvel.vpn", "network-recovery");
    return log;
}

// Whether the profile's own configuration is expired now (a renewal stored since may have extended it).
bool hasExpiredConfiguration(const TunnelProtocolConfiguration& profile)
{
    try {
        const auto configuration = loadTunnelConfiguration(&profile);
        const auto renewedExpiry = resolveActiveLeaseJournal(configuration, Clocks::shared().wallNow());
        verifyTunnelConfiguration(configuration, platform::Bundle::main(), Clocks::shared().wallNow(), renewedExpiry);
    } catch (const TunnelCoreError& error) {
        return error.kind() == TunnelCoreError::Case::configExpired;
    } catch (...) {
    }
    return false;
}

} // namespace

Task<void> PacketTunnelProvider::stopExpiredProfileAutostart(std::string providerBundleIdentifier,
                                                             std::string tunnelConfig)
{
    const auto& log = expiredProfileLog();
    const auto store = dependencies_.managers;
    std::vector<platform::TunnelProviderManager> managers;
    bool loaded = store != nullptr;
    if (loaded) {
        try {
            auto loading = store->loadAllFromPreferences();
            managers = co_await loading;
        } catch (...) {
            loaded = false;
        }
    }
    if (!loaded) {
        log.error("stage=expired-profile-autostart-stop-unavailable");
        co_return;
    }
    for (auto& manager : managers) {
        if (!manager.protocolConfiguration)
            continue;
        const auto& protocol = *manager.protocolConfiguration;
        if (protocol.providerBundleIdentifier != providerBundleIdentifier)
            continue;
        const TunnelProtocolConfiguration profile{TunnelProtocolConfiguration::Kind::tunnelProvider,
                                                  protocol.providerConfiguration};
        const std::string* text = TunnelProtocolConfiguration::providerText(&profile, "tunnelConfig");
        if (!text || *text != tunnelConfig || !manager.isOnDemandEnabled)
            continue;
        if (!hasExpiredConfiguration(profile))
            continue;

        manager.isOnDemandEnabled = false;
        manager.onDemandRules.clear();
        bool saved = true;
        try {
            auto saving = store->saveToPreferences(manager);
            co_await saving;
        } catch (...) {
            saved = false;
        }
        if (!saved) {
            log.error("stage=expired-profile-autostart-stop-unavailable");
            co_return;
        }
        log.notice("stage=expired-profile-autostart-stopped");
    }
}

} // namespace korvel
