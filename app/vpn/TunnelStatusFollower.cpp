/*
 * Turns the observed tunnel's status reports into published connection state. A connected report
 * that is not yet proven shows connecting and starts a background proof, which waits for readiness
 * and hands the snapshot to ConnectedStep, or cleans the attempt up and publishes the error. Two
 * counters decide whose results still count: one kept here for the observation, and the
 * authentication generation in TunnelRun, shared with the flows that stop and restart tunnels.
 * Code that resumes after a wait checks a QPointer to lifetime_ before it touches members again.
 * Profile re-checks run apart from all this, chained one behind the other.
 */
#include "app/vpn/TunnelStatusFollower.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/ConnectedStep.h"
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/PauseSchedule.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelProfiles.h"
#include "app/vpn/TunnelRun.h"
#include "app/vpn/TunnelStops.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/log/Logger.h"

namespace korvel {
namespace {

using platform::VPNStatus;

// The two limits end differently: a proof that never gets its readiness fails the whole attempt,
// whereas an unanswered refresh only drops the published snapshot.
constexpr double dataPlaneReadinessTimeoutSeconds = 12;
constexpr double snapshotRefreshTimeoutSeconds = 1.25;
// A tunnel that falls away this soon after its start, unasked, failed as an attempt.
constexpr double earlyDropWindowSeconds = 20;

const platform::Logger& recheckLog()
{
    static const platform::Logger log{"com.korvel.vpn", "VPNController"};
    return log;
}

// What this application sets on every profile it saves; a profile without it leaves the machine open when the
// tunnel drops.
bool keepsKillSwitch(const platform::VPNProfile& profile)
{
    // A profile with no protocol configuration counts as lacking the kill switch, which is what
    // lets recheckProfile fill one in.
    return profile.isEnabled && profile.protocolConfiguration && profile.protocolConfiguration->includeAllNetworks &&
           profile.protocolConfiguration->enforceRoutes;
}

} // namespace

TunnelStatusFollower::TunnelStatusFollower(TunnelRun& run, TunnelLeaseLedger& leases, ConnectionAttemptHistory& history,
                                           TunnelAttempt& attempt, TunnelProfiles& profiles, TunnelStops& stops,
                                           ConnectedStep& connected, const PauseSchedule& pause,
                                           ConnectionPublication publication)
    : run_(run), leases_(leases), history_(history), attempt_(attempt), profiles_(profiles), stops_(stops),
      connected_(connected), pause_(pause), publication_(publication)
{
}

// The observation's slot points at this part, which goes before the controller's other members.
TunnelStatusFollower::~TunnelStatusFollower()
{
    // Qt would end the connection along with lifetime_ too, but that member is declared first and
    // so destroyed last, after the other members the slot reads.
    if (statusObserver_)
        QObject::disconnect(*statusObserver_);
}

void TunnelStatusFollower::observeStatus(const std::shared_ptr<platform::VPNManager>& observed)
{
    // Another manager is not followed until stopObservingStatus has cleared the first
    // registration; such a call returns without raising the generation.
    if (statusObserver_ || !observed)
        return;
    // Lets the slot and its queued call tell whether their observation still stands. With the
    // counter at 4, this observation carries 5; stopObservingStatus makes it 6, and a call queued
    // under 5 then does nothing.
    const auto generation = ++statusObservationGeneration_;
    // Held weakly because the slot is stored with the session it listens to: a strong pointer in
    // it would keep that session alive through its own signal.
    const std::weak_ptr<platform::TunnelProviderSession> observedConnection = observed->connection();
    statusObserver_ = QObject::connect(observed->connection().get(), &platform::TunnelProviderSession::statusDidChange,
                                       &lifetime_, [this, generation, observedConnection] {
                                           const auto connection = observedConnection.lock();
                                           if (!connection)
                                               return;
                                           // At once, so a readiness wait learns that the tunnel left connected in
                                           // between its looks.
                                           if (statusObservationGeneration_ == generation &&
                                               connection->status() != platform::VPNStatus::connected)
                                               run_.notePathLeftConnected();
                                           // After the notification has returned, with the status as it is then.
                                           QMetaObject::invokeMethod(
                                               &lifetime_,
                                               [this, generation, connection] {
                                                   if (statusObservationGeneration_ == generation)
                                                       handleStatusChange(connection->status());
                                               },
                                               Qt::QueuedConnection);
                                       });
}

void TunnelStatusFollower::stopObservingStatus()
{
    // Disconnecting stops new signals but not a call already queued on lifetime_; the raised
    // number is what strands that one.
    ++statusObservationGeneration_;
    if (statusObserver_) {
        QObject::disconnect(*statusObserver_);
        statusObserver_.reset();
    }
}

void TunnelStatusFollower::cancelDataPlaneAuthentication()
{
    // Raised before the cancel, so whatever the proof still does on waking finds itself stale and
    // neither publishes nor cleans up.
    run_.raiseDataPlaneAuthenticationGeneration();
    if (dataPlaneAuthenticationTask_.isValid())
        dataPlaneAuthenticationTask_.cancel();
    // Cleared at once, so that a new proof can start without waiting for the cancelled one to
    // unwind.
    dataPlaneAuthenticationTask_ = TaskHandle();
}

bool TunnelStatusFollower::canReportConnected() const
{
    if (publication_.state() != ConnectionState::connected())
        return false;
    // The live status is asked as well, since the published state can still read connected while
    // the report of a drop is waiting in the queue.
    if (!run_.manager() || run_.manager()->connection()->status() != VPNStatus::connected)
        return false;
    if (run_.disconnectWasRequested() || !publication_.runtimeSnapshot())
        return false;
    const TunnelRuntimeSnapshot& snapshot = *publication_.runtimeSnapshot();
    if (!snapshot.identity)
        return false;
    return connected_.snapshotBelongsToActiveLease(snapshot) && snapshot.isRunningWithAuthenticatedDataPlane();
}

void TunnelStatusFollower::startDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection)
{
    // A valid handle means a proof is running, so every end of a proof has to reset it, or later
    // connected reports would start none.
    if (dataPlaneAuthenticationIsSuspended_ || dataPlaneAuthenticationTask_.isValid())
        return;
    // Raising the number also makes a snapshot refresh already under way stale: it noted the
    // former number and will discard its answer.
    const std::uint64_t generation = run_.raiseDataPlaneAuthenticationGeneration();
    dataPlaneAuthenticationTask_ = TaskHandle::start(
        [this, alive = QPointer<QObject>(&lifetime_), connection, generation](CancellationToken token) -> Task<void> {
            // Like a task the main loop schedules: the starting code finishes its step first.
            co_await MainThreadYield{};
            // The follower may have been destroyed during the yield; the pointer empties with
            // lifetime_, and this must not be used after that.
            if (!alive)
                co_return;
            co_await performDataPlaneAuthentication(connection, generation, token);
        });
}

Task<void>
TunnelStatusFollower::performDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                     std::uint64_t generation, CancellationToken token)
{
    const QPointer<QObject> alive(&lifetime_);
    // A proof is out of date when the follower is gone, when its token is cancelled, or when
    // another flow raised the generation without cancelling it. The order matters: alive is tested
    // first because run_ is reached through this.
    const auto isCurrent = [&] {
        return alive && !token.isCancelled() && run_.dataPlaneAuthenticationGeneration() == generation;
    };
    std::exception_ptr failure;
    try {
        const TunnelRuntimeSnapshot snapshot =
            co_await attempt_.awaitReadiness(connection, dataPlaneReadinessTimeoutSeconds, token);
        if (isCurrent())
            connected_.markTunnelConnected(snapshot);
    } catch (...) {
        // Kept for later because C++ allows no co_await inside a catch handler, and the clean-up
        // has to wait for the tunnel to stop.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // A stale proof or a requested disconnect leaves the tunnel to whoever acted since; cleaning
    // up here would stop a tunnel that is no longer this proof's.
    if (failure && isCurrent() && !run_.disconnectWasRequested()) {
        connected_.reportPendingTunnelSignal("failed", "probe_failed");
        history_.recordConnectionFailure(failure);
        try {
            co_await stops_.cleanUpFailedAttempt();
        } catch (...) {
            // The customer learns why the tunnel failed, not why its clean-up did.
        }
        if (!alive)
            co_return;
        // A completed clean-up has marked the lease failed and left the state waiting for a next
        // attempt. None follows here, so the error replaces that state, and it does so even when
        // the clean-up threw part way.
        leases_.reconcileFailedLease();
        publication_.stopped(failureState(failure));
    }
    // Once the generation has moved on, the handle may already be that of a newer proof, which
    // must not be cleared.
    if (run_.dataPlaneAuthenticationGeneration() == generation)
        dataPlaneAuthenticationTask_ = TaskHandle();
}

void TunnelStatusFollower::handleStatusChange(platform::VPNStatus status)
{
    if (status == VPNStatus::connected) {
        // An already proven connection only has its snapshot refreshed; going on would throw the
        // display back to connecting and prove the same tunnel again.
        if (canReportConnected()) {
            TaskHandle::start([this, alive = QPointer<QObject>(&lifetime_)](CancellationToken) -> Task<void> {
                co_await MainThreadYield{};
                if (alive)
                    co_await refreshRuntimeSnapshot();
            });
            return;
        }
        publication_.connecting();
        // A region switch or connect attempt proves its own tunnel.
        if (run_.automaticRecoveryInProgress())
            return;
        if (!run_.manager() || !run_.manager()->connection()) {
            publication_.error(failureState(VPNControllerError::Case::runtimeDiagnosticsUnavailable));
            return;
        }
        startDataPlaneAuthentication(run_.manager()->connection());
        return;
    }

    // Only a running proof is ended: the generation is also the fence of the flows that restart or clean up a
    // tunnel themselves, and the statuses their own stop and start cause must not look like a newer command.
    const auto endProof = [&] {
        if (dataPlaneAuthenticationTask_.isValid())
            cancelDataPlaneAuthentication();
    };
    endProof();
    const auto plainMapping = [&] {
        publication_.shown(pause_.connectionState(status));
        endProof();
        publication_.tunnelGone();
    };
    switch (status) {
    case VPNStatus::disconnected: {
        if (run_.automaticRecoveryInProgress())
            return;
        // For example, a start at 100 s and a drop at 115 s differ by 15, under the 20 s window,
        // so the attempt failed. A drop at 120 s differs by exactly 20 and gets the plain mapping,
        // as does one that was asked for or has no recorded start.
        const bool early =
            !run_.disconnectWasRequested() && run_.connectionStartedAt() &&
            Clocks::shared().wallNow().timeIntervalSince(*run_.connectionStartedAt()) < earlyDropWindowSeconds;
        if (!early) {
            plainMapping();
            return;
        }
        endProof();
        run_.startWindowClosed();
        publication_.tunnelGone();
        // Taken out of the active place before it goes to revocation, so that no later step finds
        // the dropped tunnel's lease still active.
        std::optional<ActiveTunnelLease> lease = leases_.takeActiveLease();
        leases_.revokeFailedLease(std::move(lease), false);
        connected_.reportPendingTunnelSignal("failed", "network_reasserted");
        publication_.error(failureState(VPNControllerError::Case::connectionInterrupted));
        return;
    }
    case VPNStatus::invalid:
        plainMapping();
        return;
    // A passing status changes only what is shown. The lease stays where it is, and the next
    // connected report can start a fresh proof in place of the one ended above.
    case VPNStatus::connecting:
    case VPNStatus::reasserting:
        publication_.reasserting();
        return;
    case VPNStatus::disconnecting:
        publication_.disconnecting();
        return;
    case VPNStatus::connected:
        break;
    }
    // Connected has returned long before, so this serves only a value outside the listed cases.
    publication_.disconnected();
}

Task<void> TunnelStatusFollower::refreshRuntimeSnapshot()
{
    const std::shared_ptr<platform::VPNManager> asked = run_.manager();
    const auto connection = asked ? asked->connection() : nullptr;
    if (!connection || connection->status() != VPNStatus::connected) {
        publication_.snapshotDropped();
        co_return;
    }
    const QPointer<QObject> alive(&lifetime_);
    // Noted before the wait and compared after it, because a connect, stop or new proof may take
    // over while the tunnel host answers.
    const std::uint64_t generation = run_.dataPlaneAuthenticationGeneration();
    std::optional<TunnelRuntimeSnapshot> fetched;
    try {
        fetched = co_await profiles_.fetchRuntimeSnapshot(connection, false, snapshotRefreshTimeoutSeconds);
    } catch (...) {
        // Best effort: an unanswered refresh only drops what may be stale.
    }
    if (!alive)
        co_return;
    if (!fetched) {
        // A stale refresh that failed must not wipe a snapshot that a newer flow has published
        // meanwhile.
        if (run_.dataPlaneAuthenticationGeneration() == generation)
            publication_.snapshotDropped();
        co_return;
    }
    // The controller may have moved on while the tunnel host answered.
    if (run_.dataPlaneAuthenticationGeneration() != generation || !run_.manager() ||
        run_.manager()->connection() != connection || connection->status() != VPNStatus::connected ||
        run_.disconnectWasRequested() || !connected_.snapshotBelongsToActiveLease(*fetched))
        co_return;
    publication_.snapshotFetched(*fetched);
    if (fetched->authenticatedDataPlane && run_.manager())
        connected_.restoredInstalledRegion(run_.manager(), fetched->identity);
}

Task<void> TunnelStatusFollower::recheckProfile(QPointer<QObject> alive, std::string identifier)
{
    std::shared_ptr<platform::VPNManager> stored;
    try {
        auto all = co_await profiles_.loadAllManagers();
        for (auto& loaded : all) {
            // The loop runs on after a match, so if several profiles carried the identifier, the
            // last one would be used.
            if (loaded->identifier == identifier)
                stored = loaded;
        }
    } catch (const std::exception& error) {
        recheckLog().error(std::string("The changed VPN profile could not be read: ") + error.what());
        co_return;
    }
    // Gone: the host stopped its tunnel, and the status shows it.
    if (!alive || !stored || !run_.manager() || run_.manager()->identifier != identifier || keepsKillSwitch(*stored))
        co_return;
    // A command's own saves write this controller's profile whole.
    if (run_.isHeld())
        co_return;
    recheckLog().notice("Another connection took the kill switch off the VPN profile; it is put back");
    // The repair goes onto the copy just read, which keeps the other settings the other connection
    // wrote. Only when that copy has no protocol configuration does the run's own stand in for it.
    stored->isEnabled = true;
    if (!stored->protocolConfiguration)
        stored->protocolConfiguration = run_.manager()->protocolConfiguration;
    if (stored->protocolConfiguration) {
        stored->protocolConfiguration->includeAllNetworks = true;
        stored->protocolConfiguration->enforceRoutes = true;
    }
    std::exception_ptr failure;
    try {
        co_await profiles_.save(stored);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive)
        co_return;
    recheckLog().error("The kill switch could not be put back on the VPN profile: " + customerFacingErrorText(failure));
    // In any other state the failure stays in the log, so it does not overwrite what a stop, pause
    // or new attempt is showing.
    if (publication_.state().kind == ConnectionState::Kind::connected)
        publication_.error(failureState(failure));
}

void TunnelStatusFollower::recheckChangedProfile(const std::string& identifier)
{
    // recheckProfile asks the same again after loading, since the run may have changed its manager
    // by then.
    if (!run_.manager() || run_.manager()->identifier != identifier)
        return;
    QPointer<QObject> alive(&lifetime_);
    // One re-check at a time; a later change is read by the next.
    const auto previous = profileRecheckTask_;
    // The member is replaced while the earlier re-check may still run; the captured copy of its
    // handle keeps the order. Two quick changes thus give two reads, the second after the first
    // one's save has ended.
    profileRecheckTask_ = TaskHandle::start([this, alive, identifier, previous](CancellationToken) -> Task<void> {
        co_await previous.finished();
        if (alive)
            co_await recheckProfile(alive, identifier);
    });
}

} // namespace korvel
