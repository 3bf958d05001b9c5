#pragma once

#include "app/vpn/AccountTunnelCleanup.h"
#include "app/vpn/ConnectRequest.h"
#include "app/vpn/ConnectedStep.h"
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/ConnectionPublication.h"
#include "app/vpn/ConnectionState.h"
#include "app/vpn/ForeignBlocking.h"
#include "app/vpn/LaunchRestore.h"
#include "app/vpn/LeaseRevocation.h"
#include "app/vpn/PauseSchedule.h"
#include "app/vpn/ProfileStore.h"
#include "app/vpn/ProtectionPreferencePersistenceTransaction.h"
#include "app/vpn/ProtectionPreferenceWork.h"
#include "app/vpn/RegionSwitch.h"
#include "app/vpn/SessionSource.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "app/vpn/TunnelStatusFollower.h"
#include "app/vpn/TunnelStops.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "platform/types/Date.h"
#include "platform/vpn/VPNService.h"
#include "shared/credentials/AccountLifecycleTunnelOwner.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/VPNConnectionPreferences.h"
#include "shared/models/VPNRegion.h"
#include "shared/tunnel/ReviewSafeWireGuardIdentityStore.h"

#include <QPointer>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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
// the state the interface follows. Main thread. Its steps live in parts of their own (the tunnel host's profiles,
// the stops, the lease ledger and its revocations, the protection preference work, one tunnel attempt, the status
// follower, the launch restore, the account tunnel clean-up) that share its run state; none is its friend or
// includes this header, each gets the parts it works on through its constructor.
// - The published state changes only through the named transitions of ConnectionPublication, the controller's
//   and the parts' alike.
// - Stale work after an await is recognised by generations (the on-demand intent, the data-plane proof, the
//   status observation, the pause schedule) and by the lease it started from, never by locks.
// - Every stop after which another tunnel starts at once (a region switch, a protection reconnect and its
//   rollback, the clean-up between a connect's attempts) is a replacing stop: the host leaves the kill switch's
//   table as it stands until the next start (which changes it only for DNS servers of its own), so the machine
//   stays blocked in between. A connect that gives up for good stops plainly.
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
        // Makes sure the tunnel host is installed and running before a profile is created; none where the
        // service runs the tunnels itself.
        std::function<Task<void>()> activateTunnelHost = nullptr;
        // The device session every connect, pause, region switch and protection apply runs under, read when
        // the command starts (a pause's end reads it again); without one no command has a session.
        std::shared_ptr<const SessionSource> sessions = nullptr;
        // The connectivity probe of every attempt's readiness; the standard one when none.
        std::optional<DataPlaneProbe> dataPlaneProbe = std::nullopt;
    };

    explicit VPNController(Platform platform);
    ~VPNController() override;

    // Connection preferences and on-demand. The preferences are read afresh on every call and never fail:
    // a missing or mistyped switch gives its default.
    VPNConnectionPreferences loadConnectionPreferences() const;
    // Whether the application may connect by itself after launch.
    bool shouldAutoConnect(const VPNConnectionPreferences& preferences) const;

    // While suspended (the window and the tray are out of sight) no new data-plane proof starts; one already
    // running is left to finish.
    void setDataPlaneAuthenticationSuspended(bool suspended);

    // The user's commands that take the tunnel down. Each returns at once after its guards; the stop task
    // turns on-demand off, stops the tunnel, revokes the lease and publishes the final state while the
    // command's on-demand intent is still the current one, and then releases the command lock.
    void disconnect();
    // At most two hours; only while connected with a complete session. The stop carries the pause's
    // end, so the host ends the pause too when the application is gone; its end reconnects the request's region
    // through the shared exit.
    void pause(double seconds, ConnectRequest request);
    // Nothing else holds the tunnel: no account operation owns it, no legacy dedicated lease waits for its
    // retirement and no command holds the command lock. Every command that takes the tunnel asks this first.
    bool mayTakeTunnel() const;
    // The one entry for a connect, whoever asks (the dashboard, the tray, the window menu, the start-up, a
    // pause's end): only from an idle state while mayTakeTunnel(); the command lock is held around connect()
    // and dropped before the staged revocations are retried. False at once, changing nothing, when it may
    // not run; otherwise connect()'s result under the session source's session at the call.
    Task<bool> connectIfIdle(ConnectRequest request);

    // Moves a connected tunnel to another region: the new attempt is prepared while the old tunnel still runs,
    // then the old one is taken down and the new one started; when that fails, the previous region is
    // connected again. The session is the session source's at the start.
    Task<RegionSwitchResult> switchRegion(VPNRegion region, VPNRegion current, DedicatedIPEgressMode egressMode);
    // At launch: a stored pause still in force keeps the tunnel down and arms its timer again; one that is
    // over is cleared and the tunnel connected through the shared exit. True when the launch is settled
    // here, false when the caller applies its own auto-connect rule (also without a complete session).
    // Either connect goes through the shared exit, whatever the request names.
    Task<bool> connectAtLaunch(ConnectRequest request, CancellationToken token = {});
    // After a launch connectAtLaunch left to its caller: connects the request's region through the shared exit
    // when the preferences ask for it, the session source's session is complete, the data use is accepted,
    // connecting is allowed, the state is disconnected and nothing else holds the tunnel. False otherwise.
    Task<bool> autoConnectIfPreferred(ConnectRequest request, bool dataUseAccepted, bool connectionAllowed);

    // Protection settings, their repair and on-demand suppression.
    // Brings the installed profile, and when a reconnect is asked for a connected tunnel, in line with the
    // protection preferences the settings screen has stored. Never throws: every failure is a result. The change
    // is written under the protection preference lock behind a repair record in the keychain (compared, then
    // written and read back; rolled back or cleared by the repair at the next chance), verified, and carried to a
    // running tunnel by a reconnect that is undone when it fails. The kill switch and DNS-leak protection are
    // always on; the restricted-network boost stays off, since no engine here runs its lane. The reconnect
    // runs under the session source's session at the call.
    Task<ProtectionPreferenceApplyResult> applyProtectionSettings(bool pendingRuntimeReconnect,
                                                                  std::optional<VPNRegion> region,
                                                                  std::vector<VPNRegion> availableRegions);
    // Settles a change that an earlier run left half done, under the protection preference lock. True when no
    // repair is outstanding; false at once while an account change owns the tunnel.
    Task<bool> repairProtectionPreferencesIfNeeded();

    // Account switch and deletion: the tunnel's side, whose steps the store calls one by one.
    AccountTunnelCleanup& accountTunnelCleanup() { return accountTunnelCleanup_; }

    // Status, readiness and connected publication.
    // Republishes the tunnel host's snapshot while the tunnel is up (none otherwise); late answers are dropped.
    Task<void> refreshRuntimeSnapshot();

    // Launch restore of the installed tunnel.
    // Brings the controller in line with the profile, the lease journal and the preferences an earlier run left
    // behind: a tunnel the journal check gives up on is stopped, leftover leases are retired, a running pause
    // is shown again, and the installed tunnel is adopted or retired with the state that follows. Never throws;
    // after every wait it stands down, changing nothing more, once a command or an account change took over.
    Task<void> restoreInstalledTunnel();

    // Another user's profile that holds the machine's kill switch table. The stop asks the host to stop each
    // profile foreignBlocking lists (it lets one go only while its owner has no session), one round at a time;
    // the round's refusal stays published until the next round or until the list changes.
    Task<void> stopForeignBlockingProfiles();

    // Published state the interface follows; only the controller sets it.
    template <class T> using PublishedState = ReadOnlyPublished<T, VPNController>;
    PublishedState<ConnectionState> state{this, "state", ConnectionState::disconnected()};
    PublishedState<bool> shouldShowPlanForLastError{this, "shouldShowPlanForLastError", false};
    PublishedState<std::optional<TunnelRuntimeSnapshot>> runtimeSnapshot{this, "runtimeSnapshot"};
    PublishedState<std::optional<VPNRegion>> activeRegion{this, "activeRegion"};
    PublishedState<DedicatedIPEgressMode> activeEgressMode{this, "activeEgressMode", DedicatedIPEgressMode::shared};
    PublishedState<bool> connectionCommandInFlight{this, "connectionCommandInFlight", false};
    PublishedState<std::optional<AccountLifecycleTunnelOwner>> accountLifecycleTunnelOwner{
        this, "accountLifecycleTunnelOwner"};
    PublishedState<bool> protectionPreferenceRepairPending{this, "protectionPreferenceRepairPending", false};
    // As the VPN service tells it (foreignBlockingDidChange), with the stop's progress and refusal.
    PublishedState<ForeignBlocking> foreignBlocking{this, "foreignBlocking"};

private:
    // Tests arrange and read this run state through tests/testsupport/VPNControllerTestAccess.h.
    friend class VPNControllerTestAccess;
    template <class T> static Published<T>& writable(PublishedState<T>& member) { return member; }
    // What the account change's part works on.
    AccountTunnelCleanup::Uses accountTunnelCleanupUses();
    // Takes the service's list; another list drops the last round's refusal.
    void followForeignBlocking();
    // The published state's transitions, for this controller and the parts that take its steps.
    ConnectionPublication publication()
    {
        return {writable(state), writable(runtimeSnapshot), writable(activeRegion), writable(activeEgressMode),
                writable(shouldShowPlanForLastError)};
    }

    // The protection apply's steps after its guards, while it holds connectionCommandInFlight.
    Task<ProtectionPreferenceApplyResult>
    applyProtectionSettingsInFlight(bool pendingRuntimeReconnect, bool wasConnected, std::optional<VPNRegion> region,
                                    std::vector<VPNRegion> availableRegions, DeviceSession session);
    // Takes the tunnel down before a reconnect; the short form (after a rollback) leaves the pause, the
    // snapshot, the plan flag, the start time, the signal and the disconnect request alone.
    Task<void> stopForProtectionReconnect(bool shortForm);

    // The pause's timer: replaces the running one; at the end the pause is cleared and `reconnect` connected (the pause
    // commands name the shared exit) when nothing else holds it. The timer does not keep the controller alive.
    void armPauseTimer(Date end, ConnectRequest reconnect);
    static Task<void> waitForPauseToEnd(QPointer<VPNController> self, Date end, std::uint64_t generation,
                                        ConnectRequest reconnect, CancellationToken token);
    // The pause's end, once waitForPauseToEnd found its timer still the current one and no account change.
    Task<void> resumeAfterPause(ConnectRequest reconnect);

    // The session source's session now; none without a source.
    DeviceSession currentSession() const;
    // The attempt loop behind connectIfIdle (and a region switch's rollback): checks the request, orders the candidates
    // (the requested region alone for a dedicated or private exit), then tries them in turn, retrying network failures
    // within the recovery policy after a jittered back-off; publishes the failure that ends it. Never throws; true once
    // a tunnel is verified. The token cuts a back-off wait or a start short. Between its own attempts a failed tunnel
    // is taken down with a replacing stop, so the kill switch keeps blocking; once it gives up for good the stop is
    // `finalStop`: plain, as a user's, unless the caller starts another tunnel at once (a rollback).
    Task<bool> connect(VPNRegion region, std::vector<VPNRegion> availableRegions, DeviceSession session,
                       std::optional<VPNConnectionPreferences> preferences = std::nullopt,
                       std::optional<DedicatedIPEgressMode> egressMode = std::nullopt, CancellationToken token = {},
                       platform::TunnelStopKind finalStop = platform::TunnelStopKind::plain);
    // Ends a connect that gave up: recovery off, the failed lease settled, the error's text published.
    void endConnect(std::exception_ptr failure);
    // The installed profile, the stop request, the start time, the pending signal, the on-demand intent and the
    // command lock, which the commands and the parts share.
    TunnelRun run_;
    // Recent failure reasons, failed regions and the last region that connected.
    ConnectionAttemptHistory attemptHistory_;
    const std::shared_ptr<APIClient> api_;
    const std::shared_ptr<NetworkPathObserver> networkPathObserver_;
    const ReviewSafeWireGuardIdentityStore reviewSafeIdentityStore_;
    const std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentialLifecycle_;

    // The lease journal, the leases of the tunnels and the staged revocations.
    TunnelLeaseLedger leases_;
    Platform platform_;
    // The pause's end, its timer and its stored end.
    PauseSchedule pause_{*platform_.defaults};
    // The tunnel host's profiles and their connection; the status follower observes the one kept.
    ProfileStore profiles_{
        platform_.vpn,
        *platform_.defaults,
        platform_.credentials,
        run_,
        platform_.activateTunnelHost,
        [this](const std::shared_ptr<platform::VPNManager>& manager) { status_.observeStatus(manager); }};
    // The preference lock, the journalled protection writes and their repair, in platform_'s credential store.
    ProtectionPreferenceWork protection_{run_, profiles_, platform_.credentials,
                                         writable(protectionPreferenceRepairPending)};
    // Every stop: the commands' stop task, the keep-down of an intent and the failed tunnel's clean-up.
    TunnelStops stops_{run_, leases_, profiles_, publication()};
    // Revoking the leases given up and the tunnel host's copy of the lease record.
    LeaseRevocation revocation_{run_, leases_, profiles_, api_, reviewSafeIdentityStore_, writable(state)};
    // The way to connected and what a started tunnel records, whichever part proved it.
    ConnectedStep connected_{run_, leases_, attemptHistory_, revocation_, api_, *platform_.defaults, publication()};
    // One tunnel attempt: prepare, install and start, verify, readiness and its probe.
    TunnelAttempt tunnelAttempt_{run_,
                                 leases_,
                                 attemptHistory_,
                                 profiles_,
                                 revocation_,
                                 api_,
                                 reviewSafeIdentityStore_,
                                 publication(),
                                 connected_,
                                 platform_.dataPlaneProbe.value_or(DataPlaneProbe::standard())};
    // The observed profile's status, the background data-plane proof and the changed profile's re-check.
    TunnelStatusFollower status_{run_,   leases_,    attemptHistory_, tunnelAttempt_, profiles_,
                                 stops_, connected_, pause_,          publication()};
    // A connected tunnel moved to another region; its rollback is this controller's connect.
    RegionSwitch regionSwitch_{run_,       attemptHistory_, tunnelAttempt_, stops_,
                               connected_, pause_,          publication(),  dedicatedIPCredentialLifecycle_};
    // The tunnel's side of an account switch and deletion.
    AccountTunnelCleanup accountTunnelCleanup_{accountTunnelCleanupUses()};
    // The launch restore's steps and the on-demand intent it holds while it runs.
    LaunchRestore launchRestore_{run_,   leases_,    revocation_, status_,       tunnelAttempt_, profiles_,
                                 stops_, connected_, pause_,      publication(), protection_};
};

} // namespace korvel
