#pragma once

#include "app/vpn/ActiveTunnelLease.h"
#include "app/vpn/ConnectionPublication.h"
#include "app/vpn/FailedTunnelCleanupFence.h"
#include "app/vpn/InstalledTunnelConfigurationIdentity.h"
#include "app/vpn/TunnelRun.h"
#include "platform/concurrency/Task.h"
#include "platform/observable/ObservableObject.h"
#include "platform/types/Date.h"
#include "platform/vpn/VPNService.h"

#include <QObject>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class ConnectedStep;
class LeaseRevocation;
class PauseSchedule;
class ProtectionPreferenceWork;
class TunnelAttempt;
class TunnelLeaseLedger;
class TunnelProfiles;
class TunnelStops;
class TunnelStatusFollower;

// What becomes of a tunnel found installed at launch.
enum class InstalledTunnelVerdict { expired, terminal, current };

// The outcome of settling the installed tunnel of a lease restored at launch.
struct RestoredLeaseTunnelSettlement {
    bool resolved = false;
    bool renewedAndKept = false;
    bool operator==(const RestoredLeaseTunnelSettlement&) const = default;
};

// The controller's launch restore: brings it in line with the profile, the lease journal and the preferences an
// earlier run left behind. It works on the run, the ledger and the published state it is given and keeps only
// the on-demand intent it holds while it runs. Main thread. An adopted connected tunnel shows connected only
// once its data plane is proven; after every wait the restore stands down once a command or an account change
// took the tunnel.
class LaunchRestore {
public:
    // What it works on: the run, the ledger and its revocations, the status follower (for the observation and
    // the proof), the attempt (for its readiness), the tunnel host's profiles, the stops, the way to connected,
    // the pause (a stored one resumed, the state a status shows), the published state and the protection work
    // (whose repair it settles). Each must outlive every call but not a restore's suspended frame, which stands down
    // once this part is gone.
    LaunchRestore(TunnelRun& run, TunnelLeaseLedger& leases, LeaseRevocation& revocation, TunnelStatusFollower& status,
                  TunnelAttempt& attempt, TunnelProfiles& profiles, TunnelStops& stops, ConnectedStep& connected,
                  PauseSchedule& pause, ConnectionPublication publication, ProtectionPreferenceWork& protection);
    LaunchRestore(const LaunchRestore&) = delete;
    LaunchRestore& operator=(const LaunchRestore&) = delete;

    // The step of the launch synchronisation that failed.
    enum class LaunchSyncStep { stopInstalledTunnel, loadOrCreateManager, adoptInstalledTunnel };

    // What the launch synchronisation saw of the installed tunnel right after loading the profile.
    struct InstalledTunnelObservation {
        std::shared_ptr<platform::VPNManager> manager;
        std::optional<Date> connectedDate;
        std::optional<std::string> tunnelConfig;
    };

    // A tunnel the journal check gives up on is stopped, leftover leases are retired, a running pause is shown
    // again, and the installed tunnel is adopted or retired with the state that follows. Never throws; after
    // every wait it stands down, changing nothing more, once a command or an account change took over.
    Task<void> run();

    // The tunnel found installed at launch: kept while its lease is valid, stopped when its session is over,
    // or stopped when expired and brought back under a renewal the tunnel host obtained meanwhile.
    Task<InstalledTunnelVerdict> adoptInstalledTunnel(std::shared_ptr<platform::VPNManager> installed, Date now);
    Task<InstalledTunnelVerdict> resolveInstalledTunnel(std::shared_ptr<platform::VPNManager> installed,
                                                        InstalledTunnelConfigurationIdentity identity,
                                                        InstalledTunnelVerdict verdict);
    // Takes the journal's renewed record of the session over as the active lease.
    bool adoptRenewedActiveLease(const std::string& sessionId, Date now);
    // Keeps the lease restored at launch when the journal holds a verified renewal of it running past now.
    void keepRenewedRestoredLease(Date now);
    Task<RestoredLeaseTunnelSettlement> settleRestoredLeaseTunnel();
    // After an expired tunnel was stopped and its renewal taken over: restarts it when it was running, else
    // only restores its on-demand rules. Stands down without cleaning up once anything newer took over.
    Task<void> resumeRenewedInstalledTunnel(std::shared_ptr<platform::VPNManager> installed, bool manualSuppression,
                                            bool wasRunning);
    void ensureRenewedRestartCurrent(std::uint64_t dataPlaneGeneration, std::uint64_t onDemandGeneration,
                                     const ActiveTunnelLease& lease) const;
    void verifyOnDemandConfiguration(const platform::VPNManager& installed, bool autoConnect, bool killSwitch,
                                     bool manualSuppression) const;

    InstalledTunnelObservation observeInstalledTunnel() const;
    // Whether the installed tunnel is still exactly the observed one: the same profile object, connected
    // date and configuration text.
    bool isStaleInstalledTunnel(const InstalledTunnelObservation& observed) const;
    // Takes a tunnel the synchronisation gave up on out of service, each step only while the observation
    // still holds and nothing newer took over; ends as published state, shown once the tunnel is down. With no
    // profile installed nothing is published.
    Task<void> stopStaleInstalledTunnel(std::exception_ptr failure, std::function<bool()> stillStale);
    // Sorts the leases an earlier run left in the journal into the live lease, one to retire, revocations
    // (started at once) and unusable records (deleted). False when the journal failed or a record can be
    // neither used nor discarded.
    bool stageRestoredRevocations();

    // The synchronisation ends at a failed step with the error's text; a failed load of the profile ends it
    // disconnected, with no text.
    void reportLaunchSyncFailure(LaunchSyncStep step, std::exception_ptr failure);

    // At launch: stops the installed tunnel of a lease being retired.
    Task<void> stopInstalledTunnel();

    // Raises the controller's on-demand intent for a step of the restore's own, carrying the restore's hold
    // along only while it is still the current intent.
    // Returns the new generation.
    std::uint64_t raiseRestoreIntent(OnDemandIntent wanted);
    // The on-demand intent the restore holds while it runs, none otherwise.
    const std::optional<std::uint64_t>& restoreIntentGeneration() const { return restoreIntentGeneration_; }

private:
    class Guard;

    // What a suspended restore holds on to.
    QObject lifetime_;
    TunnelRun& run_;
    TunnelLeaseLedger& leases_;
    LeaseRevocation& revocation_;
    TunnelStatusFollower& status_;
    TunnelAttempt& attempt_;
    TunnelProfiles& profiles_;
    TunnelStops& stops_;
    ConnectedStep& connected_;
    PauseSchedule& pause_;
    ConnectionPublication publication_;
    ProtectionPreferenceWork& protection_;
    // Its own steps raise the intent through raiseRestoreIntent(), so a command that raised the intent meanwhile,
    // even one that has already ended, is never taken for the restore's own step.
    std::optional<std::uint64_t> restoreIntentGeneration_;
};

} // namespace korvel
