/*
 * Brings the tunnel down and keeps it down, after a failed attempt or for a final state such as
 * paused, and polls the connection status until it is up or down. When a manager exists, both
 * teardown paths turn on-demand off, request the stop, wait for a down status and only then hand
 * the lease on. Newer work can run while they are suspended, so they check again between steps:
 * the cleanup against its fence, if it has one, the suppression against its intent generation. A
 * suppression that was overtaken does not touch the published state.
 */
#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/TunnelStatusWait.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Milestones.h"

#include <chrono>

namespace korvel {
namespace {

using platform::VPNStatus;

constexpr Duration stopPollInterval = std::chrono::milliseconds(100);
constexpr Duration connectPollInterval = std::chrono::milliseconds(150);
// The system may still report the old down status for a moment after a start request.
constexpr Duration connectGrace = std::chrono::milliseconds(1500);
// How long a stop of the tunnel may take.
constexpr double stopTimeout = 8.0;

// Goes through a floating-point duration so that a value such as 0.5 keeps its fraction as far as
// Duration can hold it.
Duration seconds(double value)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

constexpr double failedTunnelStopTimeout = 8.0;

[[noreturn]] void journalError(TunnelLeaseJournalError::Case c)
{
    throw TunnelLeaseJournalError(c);
}

} // namespace

// Returns once the status is disconnected or invalid; a missing profile counts as down too.
// Cancellation reaches it through the token given to the pause.
Task<void> VPNController::waitForTunnelToStop(std::shared_ptr<platform::TunnelProviderSession> connection,
                                              double timeout, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    const auto start = clocks.continuousNow();
    for (;;) {
        // The deadline is tested before the status, so a timeout of zero throws without looking,
        // and a tunnel that goes down during a pause running past the deadline is still reported
        // as timed out.
        if (clocks.continuousNow() - start >= seconds(timeout))
            throw VPNControllerError(VPNControllerError::Case::connectionTimedOut);
        const auto status = connection->status();
        if (status == VPNStatus::invalid || status == VPNStatus::disconnected)
            co_return;
        co_await pauseUntilStatusChange(connection, stopPollInterval, ClockKind::continuous, token);
    }
}

// Returns on connected and throws on a timeout, a refused start or a drop. The difficulty is a
// down status, which can mean either that the start has not shown yet or that it failed.
Task<void> VPNController::waitForTunnelToConnect(std::shared_ptr<platform::TunnelProviderSession> connection,
                                                 double timeout, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    const auto start = clocks.continuousNow();
    // Once a connecting status was seen, the start has taken effect, and a later down status is a
    // real drop that gets no grace.
    bool sawConnecting = false;
    for (;;) {
        const auto elapsed = clocks.continuousNow() - start;
        if (elapsed >= seconds(timeout))
            throw VPNControllerError(VPNControllerError::Case::connectionTimedOut);
        switch (connection->status()) {
        case VPNStatus::connected:
            co_return;
        case VPNStatus::connecting:
        case VPNStatus::reasserting:
            sawConnecting = true;
            break;
        case VPNStatus::invalid:
        case VPNStatus::disconnected:
            // A start the host refused says why.
            if (auto refused = connection->startFailure())
                std::rethrow_exception(refused);
            // Example: disconnected at 300 ms with no connecting seen keeps polling, and at 1500
            // ms it throws. Connecting at 200 ms followed by disconnected at 350 ms throws at
            // once.
            if (sawConnecting || elapsed >= connectGrace)
                throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
            break;
        // Covers the statuses not named above, such as disconnecting: the tunnel is on its way
        // down, so waiting longer is pointless.
        default:
            throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
        }
        co_await pauseUntilStatusChange(connection, connectPollInterval, ClockKind::continuous, token);
    }
}

// Confirms that the situation the cleanup was started for still holds. No fence means no
// conditions. A changed generation, a lowered suppression flag or a withdrawn disconnect request
// throws connectionInterrupted, while a missing or different active lease throws a journal
// conflict.
void VPNController::validateFailedTunnelCleanupFence(const std::optional<FailedTunnelCleanupFence>& fence) const
{
    if (!fence)
        return;
    if (run_.dataPlaneAuthenticationGeneration() != fence->dataPlaneAuthenticationGeneration ||
        !run_.isOnDemandIntentCurrent(fence->onDemandIntentGeneration))
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    if (!run_.suppressionFlagRaised())
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    if (!run_.disconnectWasRequested())
        throw VPNControllerError(VPNControllerError::Case::connectionInterrupted);
    const auto& active = leases_.activeLease();
    if (!active || !active->record.hasSameRevocationBinding(fence->activeLease.record))
        journalError(TunnelLeaseJournalError::Case::recordConflict);
}

// Works on the manager it is given, and under the fence. Both are moved into the inner coroutine,
// so nothing refers back to this call.
Task<void> VPNController::cleanUpFailedRestart(std::shared_ptr<platform::VPNManager> installed,
                                               FailedTunnelCleanupFence fence)
{
    return cleanUpFailedTunnel(std::move(installed), std::move(fence));
}

// With no manager given, the cleanup uses the run's current one; with no fence, its validations
// pass at once.
Task<void> VPNController::cleanUpFailedAttempt()
{
    return cleanUpFailedTunnel(nullptr, std::nullopt);
}

// Errors go to the caller. A stop that times out therefore leaves the lease unmarked and the state
// untouched, because the marking and the resets come after the wait.
Task<void> VPNController::cleanUpFailedTunnel(std::shared_ptr<platform::VPNManager> failedManager,
                                              std::optional<FailedTunnelCleanupFence> fence,
                                              platform::TunnelStopKind stopKind)
{
    validateFailedTunnelCleanupFence(fence);
    // Both leases are copied before the first suspension, so the marking below concerns the lease
    // that failed and not one that arrived meanwhile.
    const auto failedLease = leases_.activeLease();
    const auto olderFailedLease = leases_.failedLease();

    // The cleanup's own raise is not a change by someone else; with a fence it serves the launch restore's
    // renewed restart.
    if (fence) {
        launchRestore_.raiseRestoreIntent(OnDemandIntent::keepDown);
        // The fence has to follow the cleanup's own raise. If it held generation 7, the raise
        // makes 8 current, and without this step the next validation would throw. This relies on
        // the raise adding exactly one.
        ++fence->onDemandIntentGeneration;
    } else {
        run_.raiseOnDemandIntentForStep(OnDemandIntent::keepDown);
    }

    auto target = failedManager ? failedManager : std::shared_ptr<platform::VPNManager>(run_.manager());
    if (target) {
        // On-demand goes off before the stop, since active rules could make the system start the
        // tunnel again.
        co_await disableOnDemand(target);
        validateFailedTunnelCleanupFence(fence);
        auto connection = target->connection();
        connection->stopVPNTunnel(stopKind);
        co_await waitForTunnelToStop(connection, failedTunnelStopTimeout);
        validateFailedTunnelCleanupFence(fence);
    }

    // Also runs when there was no manager to stop. Otherwise the tunnel has been seen down by now,
    // so the lease is no longer carrying traffic.
    if (failedLease) {
        validateFailedTunnelCleanupFence(fence);
        leases_.markFailed(*failedLease, olderFailedLease);
    }

    run_.setConnectionStartedAt(std::nullopt);
    runtimeSnapshot = std::nullopt;
    run_.setPendingTunnelSignal(std::nullopt);
    // The callers go on with the next attempt.
    state = ConnectionState::connecting();
}

// Keeping the tunnel down.

bool VPNController::isSuppressionStillCurrent(std::uint64_t generation,
                                              const std::optional<ActiveTunnelLease>& restoring)
{
    // The generation and the flag must both hold. A false result is not a plain answer, as it also
    // puts the given lease back; a caller that has already handed its lease on passes nullopt.
    if (run_.isOnDemandIntentCurrent(generation) && run_.suppressionFlagRaised())
        return true;
    // A newer intent owns the tunnel now; the lease goes back only where no newer lease sits.
    leases_.putBackActiveLease(restoring);
    return false;
}

// Failures of loading, disabling and stopping are not thrown but shown as an error state. The
// stored exception doubles as the switch that skips the remaining stages.
Task<void> VPNController::enforceOnDemandSuppression(ConnectionState finalState, std::uint64_t generation,
                                                     std::optional<ActiveTunnelLease> lease,
                                                     platform::TunnelStopKind stopKind)
{
    if (!isSuppressionStillCurrent(generation, lease))
        co_return;
    std::exception_ptr failure;
    std::shared_ptr<platform::VPNManager> installed;
    try {
        auto loading = loadManager();
        installed = co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    // No installed profile means there is nothing to stop or wait for.
    if (!failure && !installed) {
        completeOnDemandSuppression(finalState, generation, std::move(lease));
        co_return;
    }
    if (!failure) {
        // Loading suspended, so a newer intent may have come; changing the profile now could undo
        // its work.
        if (!isSuppressionStillCurrent(generation, lease))
            co_return;
        try {
            auto disabling = disableOnDemand(installed);
            co_await disabling;
            platform::milestone("app: on-demand off");
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        if (!isSuppressionStillCurrent(generation, lease))
            co_return;
        // Either call only requests the change, so the wait that follows decides whether the
        // tunnel really went down.
        try {
            // A pause's end goes with it, so the tunnel comes back then even without this application.
            if (finalState.kind == ConnectionState::Kind::paused && stopKind == platform::TunnelStopKind::plain)
                installed->connection()->pauseVPNTunnel(finalState.pausedUntil);
            else
                installed->connection()->stopVPNTunnel(stopKind);
            auto stopping = waitForTunnelToStop(installed->connection(), stopTimeout);
            co_await stopping;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The reporter takes a std::exception, so anything else is replaced by
    // onDemandSuppressionFailed. It runs inside the handler, while the caught error is still
    // alive.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            reportOnDemandSuppressionFailure(error, generation, std::move(lease));
        } catch (...) {
            reportOnDemandSuppressionFailure(VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed),
                                             generation, std::move(lease));
        }
        co_return;
    }
    // The tunnel is down: the lease goes to revocation even when a newer intent came meanwhile.
    leases_.revokeFailedLease(std::move(lease), false);
    // The lease has been moved away, hence nullopt. Only a suppression that is still current may
    // publish its final state.
    if (isSuppressionStillCurrent(generation, std::nullopt)) {
        activeRegion = std::nullopt;
        state = finalState;
    }
}

// The ending for the case without a profile. It checks twice: first with the lease, which goes
// back if a newer intent came, then without it, since revocation has taken it over.
void VPNController::completeOnDemandSuppression(const ConnectionState& finalState, std::uint64_t generation,
                                                std::optional<ActiveTunnelLease> lease)
{
    if (!isSuppressionStillCurrent(generation, lease))
        return;
    leases_.revokeFailedLease(std::move(lease), false);
    if (isSuppressionStillCurrent(generation, std::nullopt)) {
        activeRegion = std::nullopt;
        state = finalState;
    }
}

// The lease is put back first, whoever owns the intent now, because the tunnel may still be
// running on it. The error is shown only if no newer intent has taken over.
void VPNController::reportOnDemandSuppressionFailure(const std::exception& error, std::uint64_t generation,
                                                     std::optional<ActiveTunnelLease> lease)
{
    leases_.putBackActiveLease(lease);
    if (isSuppressionStillCurrent(generation, std::nullopt))
        state = ConnectionState::error(customerFacingErrorMessage(error, AppCopy::current()));
}

} // namespace korvel
