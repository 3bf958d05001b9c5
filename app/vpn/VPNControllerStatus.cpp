/*
 * Translates the system's VPN status into the state the app shows. A connected status from the
 * system only leads to connecting; the shown state becomes connected after a background proof has
 * passed its snapshot to markTunnelConnected. Any other status ends a running proof and clears
 * what no longer holds. The generation number is shared by the proof and the snapshot refresh:
 * each remembers it before suspending and drops its result if it has changed since.
 */
#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"

#include <QPointer>

namespace korvel {
namespace {

using platform::VPNStatus;

constexpr double dataPlaneReadinessTimeoutSeconds = 12;
// Much shorter than the proof's limit, since a refresh that gets no answer costs only the stored
// snapshot.
constexpr double snapshotRefreshTimeoutSeconds = 1.25;
// A tunnel that falls away this soon after its start, unasked, failed as an attempt.
constexpr double earlyDropWindowSeconds = 20;

std::string messageFor(VPNControllerError::Case error)
{
    return customerFacingErrorMessage(VPNControllerError(error), AppCopy::current());
}

} // namespace

bool VPNController::canReportConnected() const
{
    if (state() != ConnectionState::connected())
        return false;
    if (!manager || manager->connection()->status() != VPNStatus::connected)
        return false;
    if (disconnectWasRequested || !runtimeSnapshot())
        return false;
    const TunnelRuntimeSnapshot& snapshot = *runtimeSnapshot();
    // Checked before the lease because snapshotBelongsToActiveLease lets a snapshot without an
    // identity pass.
    if (!snapshot.identity)
        return false;
    return snapshotBelongsToActiveLease(snapshot) && snapshot.isRunningWithAuthenticatedDataPlane();
}

void VPNController::startDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection)
{
    // Repeated connected statuses arrive here while a proof runs; the valid handle keeps them from
    // starting a second one.
    if (dataPlaneAuthenticationIsSuspended || dataPlaneAuthenticationTask.isValid())
        return;
    const std::uint64_t generation = ++dataPlaneAuthenticationGeneration;
    dataPlaneAuthenticationTask = TaskHandle::start(
        [weak = QPointer<VPNController>(this), connection, generation](CancellationToken token) -> Task<void> {
            // Like a task the main loop schedules: the starting code finishes its step first.
            co_await MainThreadYield{};
            if (!weak)
                co_return;
            co_await weak->performDataPlaneAuthentication(connection, generation, token);
        });
}

// Waits for readiness, publishes on success and otherwise cleans up and shows the error. The
// controller can be destroyed during either await, so alive is tested before members are used
// again.
Task<void> VPNController::performDataPlaneAuthentication(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                         std::uint64_t generation, CancellationToken token)
{
    const QPointer<VPNController> alive(this);
    const auto isCurrent = [&] {
        // The order matters: alive comes first so that the generation, a member, is not read from
        // a destroyed controller.
        return alive && !token.isCancelled() && dataPlaneAuthenticationGeneration == generation;
    };
    std::exception_ptr failure;
    try {
        const TunnelRuntimeSnapshot snapshot =
            co_await tunnelAttempt_.awaitReadiness(connection, dataPlaneReadinessTimeoutSeconds, token);
        if (isCurrent())
            markTunnelConnected(snapshot);
    } catch (...) {
        // Kept for later because a coroutine cannot await inside a catch handler, and the clean-up
        // has to. A refusal thrown by markTunnelConnected lands here too.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // A proof that was cancelled or overtaken, or whose tunnel the user has asked to stop, fails
    // silently.
    if (failure && isCurrent() && !disconnectWasRequested) {
        reportPendingTunnelSignal("failed", "probe_failed");
        attemptHistory.recordConnectionFailure(failure);
        try {
            co_await cleanUpFailedTunnel(nullptr, std::nullopt);
        } catch (...) {
            // The customer learns why the tunnel failed, not why its clean-up did.
        }
        if (!alive)
            co_return;
        leases_.reconcileFailedLease();
        activeRegion = std::nullopt;
        // Written after the clean-up, so that a state set while the tunnel was being stopped does
        // not replace the error.
        state = ConnectionState::error(customerFacingErrorText(failure));
    }
    // Only the current proof clears the handle; an older one would wipe its successor's. A handle
    // left valid would block every later start.
    if (dataPlaneAuthenticationGeneration == generation)
        dataPlaneAuthenticationTask = TaskHandle();
}

// Connected is handled first and always returns; the other statuses end the proof and go through
// the switch.
void VPNController::handleStatusChange(platform::VPNStatus status)
{
    if (status == VPNStatus::connected) {
        // The tunnel is already proven, so a repeated status only refreshes the snapshot and the
        // state stays connected.
        if (canReportConnected()) {
            TaskHandle::start([weak = QPointer<VPNController>(this)](CancellationToken) -> Task<void> {
                co_await MainThreadYield{};
                if (weak)
                    co_await weak->refreshRuntimeSnapshot();
            });
            return;
        }
        state = ConnectionState::connecting();
        // A region switch or connect attempt proves its own tunnel.
        if (automaticRecoveryInProgress)
            return;
        if (!manager || !manager->connection()) {
            state = ConnectionState::error(messageFor(VPNControllerError::Case::runtimeDiagnosticsUnavailable));
            return;
        }
        startDataPlaneAuthentication(manager->connection());
        return;
    }

    // Only a running proof is ended: the generation is also the fence of the flows that restart or clean up a
    // tunnel themselves, and the statuses their own stop and start cause must not look like a newer command.
    const auto endProof = [&] {
        if (dataPlaneAuthenticationTask.isValid())
            cancelDataPlaneAuthentication();
    };
    endProof();
    const auto plainMapping = [&] {
        state = connectionState(status);
        // Finds nothing to end unless writing the state has just caused a new proof to start.
        endProof();
        runtimeSnapshot = std::nullopt;
        activeRegion = std::nullopt;
    };
    switch (status) {
    case VPNStatus::disconnected: {
        if (automaticRecoveryInProgress)
            return;
        // A drop 12 seconds after the start, not asked for, is an error; one after 20 seconds or
        // more, or without a start time, is a plain disconnect.
        const bool early = !disconnectWasRequested && connectionStartedAt &&
                           Clocks::shared().wallNow().timeIntervalSince(*connectionStartedAt) < earlyDropWindowSeconds;
        if (!early) {
            plainMapping();
            return;
        }
        endProof();
        // Cleared so that a repeated disconnected status is not treated as a second early drop.
        connectionStartedAt.reset();
        runtimeSnapshot = std::nullopt;
        activeRegion = std::nullopt;
        std::optional<ActiveTunnelLease> lease = leases_.takeActiveLease();
        leases_.revokeFailedLease(std::move(lease), false);
        reportPendingTunnelSignal("failed", "network_reasserted");
        state = ConnectionState::error(messageFor(VPNControllerError::Case::connectionInterrupted));
        return;
    }
    case VPNStatus::invalid:
        plainMapping();
        return;
    case VPNStatus::connecting:
    case VPNStatus::reasserting:
        state = ConnectionState::connecting();
        // The old snapshot no longer proves anything, so canReportConnected stays false until a
        // new one arrives. The region remains shown.
        runtimeSnapshot = std::nullopt;
        return;
    case VPNStatus::disconnecting:
        state = ConnectionState::disconnecting();
        return;
    case VPNStatus::connected:
        break;
    }
    // Connected has returned above, so only a value outside the listed statuses could get this
    // far.
    state = ConnectionState::disconnected();
}

Task<void> VPNController::refreshRuntimeSnapshot()
{
    // The manager and connection are held locally, so the answer can later be compared with
    // whatever is current then.
    const std::shared_ptr<platform::VPNManager> asked = manager;
    const auto connection = asked ? asked->connection() : nullptr;
    if (!connection || connection->status() != VPNStatus::connected) {
        runtimeSnapshot = std::nullopt;
        co_return;
    }
    const QPointer<VPNController> alive(this);
    // Only read, not raised: a refresh must not invalidate a proof.
    const std::uint64_t generation = dataPlaneAuthenticationGeneration;
    std::optional<TunnelRuntimeSnapshot> fetched;
    try {
        fetched = co_await fetchRuntimeSnapshot(connection, false, snapshotRefreshTimeoutSeconds);
    } catch (...) {
        // Best effort: an unanswered refresh only drops what may be stale.
    }
    if (!alive)
        co_return;
    if (!fetched) {
        // After a change of generation the stored snapshot may belong to a newer proof and is left
        // alone.
        if (dataPlaneAuthenticationGeneration == generation)
            runtimeSnapshot = std::nullopt;
        co_return;
    }
    // The controller may have moved on while the tunnel host answered.
    if (dataPlaneAuthenticationGeneration != generation || !manager || manager->connection() != connection ||
        connection->status() != VPNStatus::connected || disconnectWasRequested ||
        !snapshotBelongsToActiveLease(*fetched))
        co_return;
    runtimeSnapshot = *fetched;
    // The region follows the snapshot only when the data plane is authenticated.
    if (fetched->authenticatedDataPlane && manager)
        restoredInstalledRegion(manager, fetched->identity);
}

} // namespace korvel
