#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/observable/ObservableObject.h"
#include "platform/vpn/VPNService.h"

#include <QMetaObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class VPNController;

// The controller's following of the observed profile: its status reports, the background proof of the data
// plane a connected report starts, the runtime snapshot's refresh and the re-check of a profile another
// connection changed. It works on the controller's run state (the profile, the leases, the published state,
// the proof generation) and keeps the observation, the running proof and the re-check. Main thread.
class TunnelStatusFollower {
public:
    explicit TunnelStatusFollower(VPNController& controller);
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
    static Task<void> recheckProfile(QPointer<VPNController> self, std::string identifier);
    // The latest re-check; each waits for the one before it.
    const TaskHandle& profileRecheckTask() const { return profileRecheckTask_; }

private:
    // The published state is the controller's; these steps set it on its behalf.
    template <class T> static Published<T>& publish(ReadOnlyPublished<T, VPNController>& member);

    VPNController& controller_;
    std::optional<QMetaObject::Connection> statusObserver_;
    std::uint64_t statusObservationGeneration_ = 0;
    TaskHandle dataPlaneAuthenticationTask_;
    bool dataPlaneAuthenticationIsSuspended_ = false;
    TaskHandle profileRecheckTask_;
};

} // namespace korvel
