#pragma once

#include "app/vpn/ConnectionPublication.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/observable/ObservableObject.h"
#include "platform/vpn/VPNService.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class ConnectedStep;
class ConnectionAttemptHistory;
class PauseSchedule;
class TunnelAttempt;
class TunnelLeaseLedger;
class TunnelProfiles;
class TunnelStops;
class TunnelRun;

// The controller's following of the observed profile: its status reports, the background proof of the data
// plane a connected report starts, the runtime snapshot's refresh and the re-check of a profile another
// connection changed. It keeps the observation, the running proof and the re-check. Main thread.
// A reported status never makes connected by itself. An unasked drop within 20 s of a start fails the attempt,
// unless the connect's attempt loop or a region switch owns the tunnel (automaticRecoveryInProgress: meanwhile
// a down status changes nothing and an up one starts no proof). A status other than connected only ends a
// running proof, since the proof's generation also fences the flows that stop and start a tunnel themselves.
class TunnelStatusFollower {
public:
    // What it works on: the run, the ledger, the recent failures, the attempt (for its readiness), the tunnel
    // host's profiles, the stops, the way to connected, the pause (for the state a status shows), the published
    // state. The observation, the proof and the re-check stand down once this follower is gone.
    TunnelStatusFollower(TunnelRun& run, TunnelLeaseLedger& leases, ConnectionAttemptHistory& history,
                         TunnelAttempt& attempt, TunnelProfiles& profiles, TunnelStops& stops, ConnectedStep& connected,
                         const PauseSchedule& pause, ConnectionPublication publication);
    ~TunnelStatusFollower();
    TunnelStatusFollower(const TunnelStatusFollower&) = delete;
    TunnelStatusFollower& operator=(const TunnelStatusFollower&) = delete;

    // Registers for the manager's status changes unless an observation is registered already.
    void observeStatus(const std::shared_ptr<platform::VPNManager>& manager);
    void stopObservingStatus();
    // Follows one status report of the observed profile; never publishes connected.
    void handleStatusChange(platform::VPNStatus status);
    // The observation the current status reports belong to; raised by every registration and every stop.
    std::uint64_t statusObservationGeneration() const { return statusObservationGeneration_; }

    // Connected is published and still proven by the current snapshot of the active lease's running tunnel.
    bool canReportConnected() const;
    // Starts proving the connection's data plane in the background, unless suspended or already running.
    void startDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection);
    // The background proof: readiness, then connected; or the failed attempt cleaned up and an error shown.
    Task<void> performDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection,
                                              std::uint64_t generation, CancellationToken token = {});
    // Ends the running data-plane authentication and makes any later result of it stale.
    void cancelDataPlaneAuthentication();
    // While suspended no new proof starts; one already running is left to finish.
    void setDataPlaneAuthenticationSuspended(bool suspended) { dataPlaneAuthenticationIsSuspended_ = suspended; }
    bool dataPlaneAuthenticationIsSuspended() const { return dataPlaneAuthenticationIsSuspended_; }
    // The running proof; an invalid handle when none runs.
    const TaskHandle& dataPlaneAuthenticationTask() const { return dataPlaneAuthenticationTask_; }

    // Republishes the tunnel host's snapshot while the tunnel is up (none otherwise); late answers are dropped.
    Task<void> refreshRuntimeSnapshot();

    // Another connection of the tunnel host changed the profile: the stored copy is read again and, while no
    // command of this controller runs, the kill switch and the enabled switch this application always sets are
    // put back when the change took them away. A repair the host refuses while connected shows the error.
    void recheckChangedProfile(const std::string& identifier);
    // Reads the profile another connection changed and puts back the kill switch it took away.
    Task<void> recheckProfile(QPointer<QObject> alive, std::string identifier);
    // The latest re-check; each waits for the one before it.
    const TaskHandle& profileRecheckTask() const { return profileRecheckTask_; }

private:
    // What the observation's slot and the suspended proof and re-check hold on to.
    QObject lifetime_;
    TunnelRun& run_;
    TunnelLeaseLedger& leases_;
    ConnectionAttemptHistory& history_;
    TunnelAttempt& attempt_;
    TunnelProfiles& profiles_;
    TunnelStops& stops_;
    ConnectedStep& connected_;
    const PauseSchedule& pause_;
    ConnectionPublication publication_;
    std::optional<QMetaObject::Connection> statusObserver_;
    std::uint64_t statusObservationGeneration_ = 0;
    TaskHandle dataPlaneAuthenticationTask_;
    bool dataPlaneAuthenticationIsSuspended_ = false;
    TaskHandle profileRecheckTask_;
};

} // namespace korvel
