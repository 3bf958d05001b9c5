#pragma once

#include "app/vpn/ActiveTunnelLease.h"
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/ConnectionState.h"
#include "app/vpn/PendingTunnelSignal.h"
#include "app/vpn/PreparedTunnelAttempt.h"
#include "app/vpn/TunnelConnectionContext.h"
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/observable/ObservableObject.h"
#include "platform/types/Bytes.h"
#include "platform/types/Date.h"
#include "platform/vpn/OnDemandRule.h"
#include "platform/vpn/VPNService.h"
#include "shared/credentials/AccountLifecycleTunnelOwner.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/SharedIdentifiers.h"
#include "shared/models/TunnelRecoveryAttemptPolicy.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/models/VPNRegion.h"
#include "shared/api/TunnelConfigurationRequest.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"
#include "shared/tunnel/TunnelIssuanceCancellationBinding.h"
#include "shared/tunnel/TunnelLeaseJournalStore.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel {

class APIClient;
class DedicatedIPCredentialLifecycle;
class KorvelCredentialStore;
class NetworkPathObserver;
namespace platform {
class UserDefaults;
}

// The application's one owner of the VPN connection: the installed VPN profile, the leases of its tunnels and
// the state the interface follows. Main thread.
class VPNController : public ObservableObject {
    Q_OBJECT
public:
    // What it reaches: the VPN service for the profiles, the standard preferences, the shared credential
    // store, the service API and the network path (which construction starts). Tests give their own. Without
    // a dedicated-IP lifecycle one is made over the API and the shared dedicated-IP credential store.
    struct Platform {
        std::shared_ptr<platform::VPNService> vpn;
        std::shared_ptr<platform::UserDefaults> defaults;
        std::shared_ptr<const KorvelCredentialStore> credentials;
        std::shared_ptr<APIClient> api;
        std::shared_ptr<NetworkPathObserver> networkPathObserver;
        std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentialLifecycle = nullptr;
    };

    explicit VPNController(Platform platform);
    ~VPNController() override;

    // Preference keys.
    static constexpr const char* autoConnectKey = "korvelvpn.autoConnect";
    static constexpr const char* restrictedNetworkBoostKey = "korvelvpn.restrictedNetworkBoost";
    static constexpr const char* trustedWiFiKey = "korvelvpn.trustedWiFi";
    static constexpr const char* manualOnDemandSuppressionKey = "korvelvpn.manualOnDemandSuppression";
    static constexpr const char* pausedUntilKey = "korvelvpn.pausedUntil";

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

    // Sends one message to the tunnel host of the connection and returns its reply. At most `timeout`
    // seconds (at least 0.1) on the continuous clock. TunnelProviderMessageFailure: sessionUnavailable without
    // a connection, timedOut, emptyResponse for a reply without data; the service's send error as it is.
    Task<Bytes> exchangeProviderMessage(std::shared_ptr<platform::TunnelProviderSession> connection, Bytes request,
                                        double timeout);
    // Ends the running data-plane authentication and makes any later result of it stale.
    void cancelDataPlaneAuthentication();
    // The state to publish for a connection status.
    ConnectionState connectionState(platform::VPNStatus status) const;
    // Ends a pause: its timer, its end and the stored end.
    void clearPause();

    platform::UserDefaults& defaults() const { return *platform_.defaults; }
    platform::VPNService& vpnService() const { return *platform_.vpn; }
    const KorvelCredentialStore& credentialStore() const { return *platform_.credentials; }

    // Tunnel attempts: the journal record comes first, then the service's configuration.
    struct IssuanceStart {
        ReviewSafeWireGuardIdentity identity;
        TunnelLeaseJournalRecord record;
    };
    // Records the attempt (or takes up an unfinished one: replayed, or cancelled at the service first) and
    // asks the service for a configuration. The returned journal is prepared in memory; the keychain's
    // issuance slot still holds it as issuing.
    Task<PreparedTunnelAttempt> prepareTunnelAttempt(TunnelConnectionContext context, std::int64_t reconnectAttempt,
                                                     std::optional<VPNConnectionPreferences> preferences);
    // A fresh WireGuard identity and an issuing record in the issuance slot (the identity is deleted again
    // when the record cannot be saved).
    IssuanceStart beginIssuance(const TunnelConnectionContext& context,
                                const TunnelNetworkProfileRequest& networkProfile,
                                const std::optional<std::string>& previousNodeId);
    // issuing becomes pendingCancellation (only over the same journal id); pendingCancellation stays.
    TunnelLeaseJournalRecord markIssuancePendingCancellation(const TunnelLeaseJournalRecord& record);
    // Cancellation at the service, then the identity and the record go, and the slot is checked empty.
    Task<void> discardPreparedIssuance(TunnelIssuanceCancellationBinding binding);
    // Whether the service acknowledged the cancellation; never throws.
    static Task<bool> requestTunnelAttemptCancellation(TunnelIssuanceCancellationBinding binding,
                                                       std::shared_ptr<APIClient> client);
    bool issuanceJournalIsEmpty() const;
    // Repeats a 503 "no_available_node" refusal up to three times after growing waits.
    Task<TunnelConfiguration> fetchTunnelConfiguration(TunnelConfigurationFetchInput input,
                                                       CancellationToken token = {});

    // Protection settings, their repair and on-demand suppression.
    // Brings the installed profile, and when a reconnect is asked for a connected tunnel, in line with the
    // protection preferences the settings screen has stored. Never throws: every failure is a result.
    Task<ProtectionPreferenceApplyResult> applyProtectionSettings(bool pendingRuntimeReconnect,
                                                                  std::optional<VPNRegion> region,
                                                                  std::vector<VPNRegion> availableRegions,
                                                                  std::optional<std::string> accountId,
                                                                  std::optional<std::string> deviceId,
                                                                  std::optional<std::string> sessionToken);
    // Settles a change that an earlier run left half done, under the protection preference lock. True when no
    // repair is outstanding; false at once while an account change owns the tunnel.
    Task<bool> repairProtectionPreferencesIfNeeded();
    // The repair journal. The load migrates an old record in place; the conditional write stores only over
    // the expected state and reads back; the matching removal never throws and is true when the record is
    // gone; the unconditional removal also clears protectionPreferenceRepairPending.
    Task<std::optional<ProtectionPreferenceRepairJournal>> loadProtectionPreferenceRepairJournal();
    Task<void> writeProtectionPreferenceRepairJournal(ProtectionPreferenceRepairJournal journal,
                                                      ProtectionPreferenceJournalWriteExpectation expected);
    Task<bool> clearProtectionPreferenceRepairJournal(ProtectionPreferenceRepairJournal matching);
    Task<void> clearProtectionPreferenceRepairJournal();
    // The preferences under "connectionPreferences" of the profile's provider configuration; none when absent
    // or unreadable.
    static std::optional<VPNConnectionPreferences> installedConnectionPreferences(const platform::VPNManager& target);
    // Writes that entry (nothing is saved); a profile without a tunnel-provider protocol is left alone.
    void writeInstalledConnectionPreferences(const VPNConnectionPreferences& preferences,
                                             platform::VPNManager& target) const;
    // Reloads, writes the preferences and their on-demand state, saves, reloads and verifies; true on success.
    Task<bool> applyConnectionPreferences(VPNConnectionPreferences preferences,
                                          std::shared_ptr<platform::VPNManager> target);
    // The profile's on-demand switch and rules are those the preferences call for now.
    bool onDemandStateMatches(const platform::VPNManager& target, const VPNConnectionPreferences& preferences) const;
    // The profile carries the preferences and their on-demand state.
    bool installedProtectionStateMatches(const platform::VPNManager& target,
                                         const VPNConnectionPreferences& preferences) const;
    // Rolls back or clears a left-behind journal; true when none is left. The caller holds the lock.
    Task<bool> performProtectionPreferenceRepair();
    // Starts the background repair (four attempts over about 110 s) unless one runs or an account change owns
    // the tunnel.
    void scheduleProtectionPreferenceRepairIfNeeded();

    // Before a connect: stops the previous lease's tunnel if it still runs and hands that lease to revocation.
    Task<void> retireActiveTunnelLease();
    // At launch: stops the installed tunnel of a lease being retired.
    Task<void> stopInstalledTunnel();
    // Keeps the tunnel down for a command that asked so under `generation`: on-demand off, tunnel stopped,
    // the lease taken out of the controller revoked, the final state published. Stands down (the lease put
    // back into an empty slot) once a newer intent exists. Never throws.
    Task<void> enforceOnDemandSuppression(ConnectionState finalState, std::uint64_t generation,
                                          std::optional<ActiveTunnelLease> lease);
    // The generation is current and the suppression flag set; otherwise the lease goes back into an empty
    // activeTunnelLease.
    bool isSuppressionStillCurrent(std::uint64_t generation, const std::optional<ActiveTunnelLease>& restoring);
    void completeOnDemandSuppression(const ConnectionState& finalState, std::uint64_t generation,
                                     std::optional<ActiveTunnelLease> lease);
    void reportOnDemandSuppressionFailure(const std::exception& error, std::uint64_t generation,
                                          std::optional<ActiveTunnelLease> lease);

    // The connect command: true when a region connected and was verified. Only its entry exists so far; the
    // connect flow that tries the candidate regions is not part of this tree yet, so it connects nothing.
    virtual Task<bool> connect(VPNRegion region, std::vector<VPNRegion> availableRegions,
                               std::optional<std::string> accountId, std::optional<std::string> deviceId,
                               std::optional<std::string> sessionToken,
                               std::optional<VPNConnectionPreferences> preferences,
                               std::optional<DedicatedIPEgressMode> egressMode);
    // The launch synchronisation with the installed profile. So far only its guards and its repair of the
    // protection preferences; the adoption of the installed tunnel is not part of this tree yet.
    Task<void> restoreInstalledTunnel();

private:
    // The apply's steps after its guards, while it holds connectionCommandInFlight.
    Task<ProtectionPreferenceApplyResult> applyProtectionSettingsInFlight(bool pendingRuntimeReconnect, bool wasConnected,
                                                                          std::optional<VPNRegion> region,
                                                                          std::vector<VPNRegion> availableRegions,
                                                                          std::optional<std::string> accountId,
                                                                          std::optional<std::string> deviceId,
                                                                          std::optional<std::string> sessionToken);
    Task<ProtectionPreferencePersistenceOutcome> persistProtectionPreferences(
        VPNConnectionPreferences next, VPNConnectionPreferences current, std::shared_ptr<platform::VPNManager> target);
    Task<ProtectionPreferenceRepairJournal> commitProtectionPreferenceRepairJournal(
        ProtectionPreferenceRepairJournal started);
    // Takes the tunnel down before a reconnect; the short form (after a rollback) leaves the pause, the
    // snapshot, the plan flag, the start time, the signal and the disconnect request alone.
    Task<void> stopForProtectionReconnect(bool shortForm);

public:
    // Published state the interface follows.
    Published<ConnectionState> state{this, "state", ConnectionState::disconnected()};
    Published<bool> shouldShowPlanForLastError{this, "shouldShowPlanForLastError", false};
    Published<std::optional<TunnelRuntimeSnapshot>> runtimeSnapshot{this, "runtimeSnapshot"};
    Published<std::optional<VPNRegion>> activeRegion{this, "activeRegion"};
    Published<DedicatedIPEgressMode> activeEgressMode{this, "activeEgressMode", DedicatedIPEgressMode::shared};
    Published<bool> connectionCommandInFlight{this, "connectionCommandInFlight", false};
    Published<std::optional<AccountLifecycleTunnelOwner>> accountLifecycleTunnelOwner{this,
                                                                                      "accountLifecycleTunnelOwner"};
    Published<bool> protectionPreferenceRepairPending{this, "protectionPreferenceRepairPending", false};

    // Provider bundle identifier of the tunnel host, written into the VPN profile.
    const std::string tunnelBundleIdentifier = SharedIdentifiers::tunnelExtensionBundleIdentifier;
    // The loaded or created VPN profile of the tunnel host.
    std::shared_ptr<platform::VPNManager> manager;
    std::uint64_t statusObservationGeneration = 0;
    // Raised by every current status change that is not connected; part of the tunnel path the data-plane
    // checks compare.
    std::uint64_t directAuthenticationPathGeneration = 0;
    std::optional<Date> connectionStartedAt;
    bool disconnectWasRequested = false;
    // Set while a connect's attempt loop or a region switch's install runs.
    bool automaticRecoveryInProgress = false;
    std::optional<TunnelRecoveryAttemptPolicy> connectionRecoveryPolicy;
    std::uint64_t onDemandIntentGeneration = 0;
    // Recent failure reasons, failed regions and the last region that connected.
    ConnectionAttemptHistory attemptHistory;
    std::optional<PendingTunnelSignal> pendingTunnelSignal;
    std::optional<ActiveTunnelLease> activeTunnelLease;
    std::optional<ActiveTunnelLease> pendingFailedTunnelLease;
    TaskHandle tunnelStopTask;
    TaskHandle pauseTask;
    std::uint64_t pauseScheduleGeneration = 0;
    TaskHandle protectionPreferenceRepairTask;
    TaskHandle dataPlaneAuthenticationTask;
    std::uint64_t dataPlaneAuthenticationGeneration = 0;
    bool dataPlaneAuthenticationIsSuspended = false;
    bool legacyDedicatedTunnelRetirementPending = false;
    bool restoredActiveTunnelLeaseRetirementPending = false;
    std::set<std::string> restoredTerminalTunnelSessionIds;
    ProtectionPreferenceOperationCoordinator protectionPreferenceOperationCoordinator;
    std::optional<Date> pausedUntil;

    const std::shared_ptr<APIClient> api;
    const std::shared_ptr<NetworkPathObserver> networkPathObserver;
    const ReviewSafeWireGuardIdentityStore reviewSafeIdentityStore;
    const TunnelLeaseJournalStore tunnelLeaseJournalStore;
    const std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentialLifecycle;

signals:
    // A status change of the observed profile, tagged with the observation it belongs to.
    void observedStatusChanged(std::uint64_t generation);

private:
    Platform platform_;
    std::optional<QMetaObject::Connection> statusObserver_;
};

} // namespace korvel
