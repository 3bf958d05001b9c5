#pragma once

#include "app/vpn/TunnelProfiles.h"
#include "platform/concurrency/Clocks.h"
#include "platform/vpn/OnDemandRule.h"
#include "shared/models/SharedIdentifiers.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel {

class KorvelCredentialStore;
class TunnelRun;
namespace platform {
class UserDefaults;
}

// One pause of a wait that looks at a tunnel's status again and again: it ends when the pause is over or, sooner,
// when the connection reports a status (the host posts each change), so the look that follows sees a change as
// it comes instead of up to a pause later. Main thread. Throws CancellationError when the token is cancelled.
Task<void> pauseUntilStatusChange(std::shared_ptr<platform::TunnelProviderSession> connection, Duration pause,
                                  ClockKind kind, CancellationToken token);

// Whether a status ends the pause early; a benchmark turns it off to compare with plain pauses in one run.
class TunnelStatusWait {
public:
    static bool endsOnStatusChange() { return endsOnStatusChange_.load(std::memory_order_relaxed); }
    static void setEndsOnStatusChange(bool ends) { endsOnStatusChange_.store(ends, std::memory_order_relaxed); }

private:
    inline static std::atomic<bool> endsOnStatusChange_{true};
};

// The controller's profiles of the tunnel host, over the VPN service: the installed profile loaded or created
// and kept in the run, saved, reloaded and removed, its on-demand state written from the connection
// preferences and proven, and the waits and messages of its connection. Main thread.
// - Only a profile of this application's tunnel host is ever taken; another provider's is left alone.
// - The first profile found or kept is handed to `adopted` (the status follower observes it) once.
// - A wait looks at the status every 100 ms (a stop) or 150 ms (a connect) on the continuous clock, and at once
//   when the connection posts a status, so a change is seen as it comes.
class ProfileStore final : public TunnelProfiles {
public:
    // Before a profile is created the tunnel host is made sure of (`activateTunnelHost`, none where the service
    // runs the tunnels itself). The run keeps the installed profile; the store reads the intent from it.
    ProfileStore(std::shared_ptr<platform::VPNService> vpn, platform::UserDefaults& defaults,
                 std::shared_ptr<const KorvelCredentialStore> credentials, TunnelRun& run,
                 std::function<Task<void>()> activateTunnelHost,
                 std::function<void(const std::shared_ptr<platform::VPNManager>&)> adopted);
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;

    Task<std::shared_ptr<platform::VPNManager>> loadManager() override;
    // A new manager is kept (and observed) only when `keepNew`: one that is never saved stands for no profile.
    Task<std::shared_ptr<platform::VPNManager>> loadOrCreateManager(bool keepNew = true) override;
    Task<std::vector<std::shared_ptr<platform::VPNManager>>> loadAllManagers() override;
    Task<void> save(std::shared_ptr<platform::VPNManager> manager) override;
    Task<void> reload(std::shared_ptr<platform::VPNManager> manager) override;
    Task<void> removeFromPreferences(std::shared_ptr<platform::VPNManager> manager) override;

    // Read afresh on every call and never fails: a missing or mistyped switch gives its default.
    VPNConnectionPreferences loadConnectionPreferences() const override;
    // [disconnect on the trusted Wi-Fi names when that protection is on and names exist, connect].
    static std::vector<platform::OnDemandRule> makeOnDemandRules(bool trustedWiFi,
                                                                 const std::vector<std::string>& trustedWiFiNames);
    void configureOnDemand(platform::VPNManager& manager, const VPNConnectionPreferences& preferences) const override;
    Task<void> applyOnDemandRules(std::shared_ptr<platform::VPNManager> manager, std::string tunnelConfig,
                                  VPNConnectionPreferences preferences) override;
    Task<void> disableOnDemand(std::shared_ptr<platform::VPNManager> manager) override;
    Task<void> reloadAndDisableOnDemand(std::shared_ptr<platform::VPNManager> target) override;

    // Down is invalid or disconnected.
    Task<void> waitForTunnelToStop(std::shared_ptr<platform::TunnelProviderSession> connection, double timeout,
                                   CancellationToken token = {}) override;
    // connectionInterrupted when it falls back to down after connecting or reasserting was seen, is still down
    // after 1.5 s, or is disconnecting; a start the host refused throws why.
    Task<void> waitForTunnelToConnect(std::shared_ptr<platform::TunnelProviderSession> connection, double timeout,
                                      CancellationToken token = {}) override;
    // At most `timeout` seconds (at least 0.1) on the continuous clock. runtimeDiagnosticsUnavailable without a
    // connection, after the time-out or for a reply without data; the service's send error as it is.
    Task<Bytes> exchangeProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection, Bytes request,
                                        double timeout) override;
    // A reply that is no snapshot throws the decoder's error.
    Task<TunnelRuntimeSnapshot> fetchRuntimeSnapshot(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                     bool includeMemory, double timeout) override;

private:
    // On-demand off and saved, then read back: a profile that kept either fails the suppression.
    Task<void> saveWithoutOnDemand(std::shared_ptr<platform::VPNManager> target);

    const std::shared_ptr<platform::VPNService> vpn_;
    platform::UserDefaults& defaults_;
    const std::shared_ptr<const KorvelCredentialStore> credentials_;
    TunnelRun& run_;
    const std::function<Task<void>()> activateTunnelHost_;
    const std::function<void(const std::shared_ptr<platform::VPNManager>&)> adopted_;
    // Provider bundle identifier of the tunnel host, written into the VPN profile.
    const std::string tunnelBundleIdentifier_ = SharedIdentifiers::tunnelExtensionBundleIdentifier;
};

} // namespace korvel
