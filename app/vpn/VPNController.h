#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/vpn/OnDemandRule.h"
#include "platform/vpn/VPNService.h"
#include "shared/models/SharedIdentifiers.h"
#include "shared/models/VPNConnectionPreferences.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class KorvelCredentialStore;
namespace platform {
class UserDefaults;
}

// The application's one owner of the VPN connection: the installed VPN profile, the leases of its tunnels and
// the state the interface follows. Main thread.
class VPNController : public QObject {
    Q_OBJECT
public:
    // The system services it reaches: the VPN service for the profiles, the standard preferences and the
    // shared credential store. Tests give their own.
    struct Platform {
        std::shared_ptr<platform::VPNService> vpn;
        std::shared_ptr<platform::UserDefaults> defaults;
        std::shared_ptr<const KorvelCredentialStore> credentials;
    };

    explicit VPNController(Platform platform);
    ~VPNController() override;

    // Preference keys.
    static constexpr const char* autoConnectKey = "korvelvpn.autoConnect";
    static constexpr const char* restrictedNetworkBoostKey = "korvelvpn.restrictedNetworkBoost";
    static constexpr const char* trustedWiFiKey = "korvelvpn.trustedWiFi";
    static constexpr const char* manualOnDemandSuppressionKey = "korvelvpn.manualOnDemandSuppression";

    // Connection preferences and on-demand. The preferences are read afresh on every call and never fail:
    // a missing or mistyped switch gives its default.
    VPNConnectionPreferences loadConnectionPreferences() const;
    // Whether the application may connect by itself after launch.
    bool shouldAutoConnect(const VPNConnectionPreferences& preferences) const;
    // The last writer of the suppression flag was a connect (the flag is stored and false).
    bool isOnDemandIntentActive() const;
    // [disconnect on the trusted Wi-Fi names when that protection is on and names exist, connect].
    static std::vector<platform::OnDemandRule> makeOnDemandRules(bool trustedWiFi,
                                                                 const std::vector<std::string>& trustedWiFiNames);
    // Sets the profile's on-demand switch and rules from the preferences, without saving.
    void configureOnDemand(platform::VPNManager& manager, const VPNConnectionPreferences& preferences) const;
    // Switches on-demand off, saves, reloads and proves it stayed off (onDemandSuppressionFailed otherwise).
    Task<void> disableOnDemand(std::shared_ptr<platform::VPNManager> manager);
    // The cached installed profile, or the first of the tunnel host's installed profiles (then cached and
    // observed); none when nothing is installed.
    Task<std::shared_ptr<platform::VPNManager>> loadManager();

    // The system's VPN profiles of the application, in the system's order.
    Task<std::vector<std::shared_ptr<platform::VPNManager>>> loadAllManagers();
    Task<void> save(std::shared_ptr<platform::VPNManager> manager);
    Task<void> reload(std::shared_ptr<platform::VPNManager> manager);
    // Registers for the manager's status changes unless an observation is registered already.
    void observeStatus(const std::shared_ptr<platform::VPNManager>& manager);
    void stopObservingStatus();

    // Polls the connection until it is down (invalid or disconnected); connectionTimedOut after the time-out.
    Task<void> waitForTunnelToStop(std::shared_ptr<platform::TunnelProviderSession> connection, double timeout,
                                   CancellationToken token = {});
    // Polls the connection until it is connected. connectionInterrupted when it falls back to down after
    // connecting or reasserting was seen, is still down after 1.5 s, or is disconnecting; connectionTimedOut
    // after the time-out.
    Task<void> waitForTunnelToConnect(std::shared_ptr<platform::TunnelProviderSession> connection, double timeout,
                                      CancellationToken token = {});

    // Provider bundle identifier of the tunnel host, written into the VPN profile.
    const std::string tunnelBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
    // The loaded or created VPN profile of the tunnel host.
    std::shared_ptr<platform::VPNManager> manager;
    std::uint64_t statusObservationGeneration = 0;
    std::uint64_t onDemandIntentGeneration = 0;

signals:
    // A status change of the observed profile, tagged with the observation it belongs to.
    void observedStatusChanged(std::uint64_t generation);

private:
    Platform platform_;
    std::optional<QMetaObject::Connection> statusObserver_;
};

} // namespace korvel
