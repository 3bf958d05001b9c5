/*
 * Takes a tunnel down and keeps it down, for a stop, a pause, a replacement or after a failure.
 * Both main paths switch on-demand off before they stop the session, since the system could
 * otherwise bring the tunnel straight back up. An ordinary stop starts with a generation and the
 * active lease from beginTakingTunnelDown; later steps ask whether that generation still holds,
 * and the lease ends up back in the ledger or in revocation. A failed tunnel's lease is marked
 * failed instead, and a fence can make that path throw once another flow has stepped in.
 */
#include "app/vpn/TunnelStops.h"

#include "app/copy/AppCopy.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/TunnelLeaseLedger.h"
#include "app/vpn/TunnelProfiles.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/log/Milestones.h"

namespace korvel {
namespace {

// How long a stop of the tunnel may take.
constexpr double stopTimeout = 8.0;

constexpr double failedTunnelStopTimeout = 8.0;

[[noreturn]] void fenceConflict(TunnelLeaseJournalError::Case c)
{
    throw TunnelLeaseJournalError(c);
}

} // namespace

// self_ owns a pointer to this object, not the object itself. Tasks hold it weakly, so it expires
// with the stops and tells them whether the address may still be used.
TunnelStops::TunnelStops(TunnelRun& run, TunnelLeaseLedger& leases, TunnelProfiles& profiles,
                         ConnectionPublication publication)
    : run_(run), leases_(leases), profiles_(profiles), publication_(publication),
      self_(std::make_shared<TunnelStops*>(this))
{
}

std::pair<std::uint64_t, std::optional<ActiveTunnelLease>> TunnelStops::beginTakingTunnelDown(ConnectionState shown,
                                                                                              bool stepOfAttempt)
{
    // No wait lies between fetching the generation and taking the lease, so the two belong
    // together. The caller must pass both on, because the ledger no longer holds the lease as
    // active.
    const std::uint64_t generation = run_.takingTunnelDown(stepOfAttempt);
    publication_.stopping(std::move(shown));
    return {generation, leases_.takeActiveLease()};
}

void TunnelStops::startStopTask(ConnectionState finalState, std::uint64_t generation,
                                std::optional<ActiveTunnelLease> lease, TunnelRun::CommandLock lock)
{
    std::weak_ptr<TunnelStops*> self = self_;
    // Shared so that the coroutine can hold the command lock after this call has returned, until
    // runStopTask releases it.
    auto held = std::make_shared<TunnelRun::CommandLock>(std::move(lock));
    // A newer stop replaces the handle; the older task still runs to its end.
    stopTask_ = TaskHandle::start([self, finalState, generation, lease, held](CancellationToken) -> Task<void> {
        // The lambda only returns runStopTask's coroutine, whose parameters are copied into its
        // own frame, so nothing relies on the captures living on.
        return runStopTask(self, finalState, generation, lease, held);
    });
}

Task<void> TunnelStops::runStopTask(std::weak_ptr<TunnelStops*> self, ConnectionState finalState,
                                    std::uint64_t generation, std::optional<ActiveTunnelLease> lease,
                                    std::shared_ptr<TunnelRun::CommandLock> lock)
{
    TunnelStops* stops = nullptr;
    // No strong hold across the wait: the stops may be gone when it ends.
    if (const auto alive = self.lock())
        stops = *alive;
    else
        co_return;
    co_await stops->keepTunnelDown(finalState, generation, lease);
    if (self.expired())
        co_return;
    lock->release();
    stops->stopTask_ = TaskHandle();
}

Task<void> TunnelStops::awaitStopTask()
{
    if (stopTask_.isValid()) {
        // Awaited through a copy, because runStopTask resets stopTask_ while this wait is still on
        // it.
        const TaskHandle running = stopTask_;
        co_await running.finished();
        stopTask_ = TaskHandle();
    }
}

void TunnelStops::cancelStopTask()
{
    if (stopTask_.isValid())
        stopTask_.cancel();
    stopTask_ = TaskHandle();
}

// More than a question: when the answer is false, the lease passed in has been put back, and the
// caller must leave without using it. A caller that has already handed its lease on passes
// nullopt.
bool TunnelStops::isSuppressionStillCurrent(std::uint64_t generation, const std::optional<ActiveTunnelLease>& restoring)
{
    if (run_.isSuppressionCurrent(generation))
        return true;
    // A newer intent owns the tunnel now; the lease goes back only where no newer lease sits.
    leases_.putBackActiveLease(restoring);
    return false;
}

Task<void> TunnelStops::keepTunnelDown(ConnectionState finalState, std::uint64_t generation,
                                       std::optional<ActiveTunnelLease> lease, platform::TunnelStopKind stopKind)
{
    if (!isSuppressionStillCurrent(generation, lease))
        co_return;
    std::exception_ptr failure;
    std::shared_ptr<platform::VPNManager> installed;
    try {
        auto loading = profiles_.loadManager();
        installed = co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && !installed) {
        completeOnDemandSuppression(finalState, generation, std::move(lease));
        co_return;
    }
    if (!failure) {
        // Asked again after the wait, because a connect that came during the load owns the profile
        // now, and switching its on-demand off would work against it.
        if (!isSuppressionStillCurrent(generation, lease))
            co_return;
        try {
            auto disabling = profiles_.disableOnDemand(installed);
            co_await disabling;
            platform::milestone("app: on-demand off");
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        if (!isSuppressionStillCurrent(generation, lease))
            co_return;
        try {
            // A pause's end goes with it, so the tunnel comes back then even without this application.
            if (finalState.kind == ConnectionState::Kind::paused && stopKind == platform::TunnelStopKind::plain)
                installed->connection()->pauseVPNTunnel(finalState.pausedUntil);
            else
                installed->connection()->stopVPNTunnel(stopKind);
            auto stopping = profiles_.waitForTunnelToStop(installed->connection(), stopTimeout);
            co_await stopping;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        // An exception derived from std::exception keeps its own type and text; only something
        // else is replaced, so that the error shown can be described.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception&) {
        } catch (...) {
            failure = std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed));
        }
        reportOnDemandSuppressionFailure(failure, generation, std::move(lease));
        co_return;
    }
    // The tunnel is down: the lease goes to revocation even when a newer intent came meanwhile.
    leases_.revokeFailedLease(std::move(lease), false);
    // With the lease already handed to revocation there is nothing to put back, hence nullopt. A
    // newer intent now only keeps finalState from being shown.
    if (isSuppressionStillCurrent(generation, std::nullopt)) {
        publication_.stopped(finalState);
    }
}

Task<bool> TunnelStops::takeDownForReplacement()
{
    auto [generation, lease] = beginTakingTunnelDown(ConnectionState::disconnecting(), true);
    const ConnectionState down = ConnectionState::disconnected();
    co_await keepTunnelDown(down, generation, std::move(lease), platform::TunnelStopKind::replacing);
    platform::milestone("app: old tunnel down");
    // keepTunnelDown returns nothing, so success is read from the published state. A completed
    // stop leaves disconnected and gives true; a failed one has published an error and gives
    // false.
    co_return publication_.state() == down;
}

void TunnelStops::completeOnDemandSuppression(const ConnectionState& finalState, std::uint64_t generation,
                                              std::optional<ActiveTunnelLease> lease)
{
    // No tunnel was stopped on this path, so under a newer intent the lease goes back to the
    // ledger, unlike at the end of keepTunnelDown, where it is revoked regardless.
    if (!isSuppressionStillCurrent(generation, lease))
        return;
    leases_.revokeFailedLease(std::move(lease), false);
    if (isSuppressionStillCurrent(generation, std::nullopt)) {
        publication_.stopped(finalState);
    }
}

void TunnelStops::reportOnDemandSuppressionFailure(const std::exception_ptr& failure, std::uint64_t generation,
                                                   std::optional<ActiveTunnelLease> lease)
{
    // After a failed stop the tunnel may still be up, so its lease is put back rather than
    // revoked, even when a newer intent keeps the error from being shown.
    leases_.putBackActiveLease(lease);
    if (isSuppressionStillCurrent(generation, std::nullopt))
        publication_.error(failureState(failure));
}

Task<void> TunnelStops::cleanUpFailedAttempt()
{
    return cleanUpFailedTunnel(nullptr, std::nullopt);
}

Task<void> TunnelStops::cleanUpFailedRestart(std::shared_ptr<platform::VPNManager> installed,
                                             FailedTunnelCleanupFence fence, std::function<void()> raiseRestoreIntent)
{
    return cleanUpFailedTunnel(std::move(installed), std::move(fence), platform::TunnelStopKind::plain,
                               std::move(raiseRestoreIntent));
}

Task<void> TunnelStops::cleanUpFailedTunnel(std::shared_ptr<platform::VPNManager> failedManager,
                                            std::optional<FailedTunnelCleanupFence> fence,
                                            platform::TunnelStopKind stopKind, std::function<void()> raiseRestoreIntent)
{
    validateFailedTunnelCleanupFence(fence);
    // Both leases are copied before the first wait, so markFailed later names the lease this
    // attempt failed with, whatever the ledger holds by then.
    const auto failedLease = leases_.activeLease();
    const auto olderFailedLease = leases_.failedLease();

    // The cleanup's own raise is not a change by someone else; with a fence it serves the launch restore's
    // renewed restart.
    if (fence) {
        // With a fence the callback must be set and must raise the on-demand intent exactly once.
        // From 5, the run and the fence both reach 6 and the next check passes; a further raise by
        // another flow makes 7 against 6, and the check throws.
        raiseRestoreIntent();
        ++fence->onDemandIntentGeneration;
    } else {
        run_.raiseOnDemandIntentForStep(OnDemandIntent::keepDown);
    }

    auto target = failedManager ? failedManager : std::shared_ptr<platform::VPNManager>(run_.manager());
    if (target) {
        co_await profiles_.disableOnDemand(target);
        // Checked after each wait and before the next effect, so a flow that took over meanwhile
        // does not have its tunnel stopped. A throw here also leaves the lease unmarked.
        validateFailedTunnelCleanupFence(fence);
        auto connection = target->connection();
        connection->stopVPNTunnel(stopKind);
        co_await profiles_.waitForTunnelToStop(connection, failedTunnelStopTimeout);
        validateFailedTunnelCleanupFence(fence);
    }

    if (failedLease) {
        validateFailedTunnelCleanupFence(fence);
        leases_.markFailed(*failedLease, olderFailedLease);
    }

    run_.attemptDropped();
    // The callers go on with the next attempt.
    publication_.waitingForTunnel();
}

void TunnelStops::validateFailedTunnelCleanupFence(const std::optional<FailedTunnelCleanupFence>& fence) const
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
    // Only the revocation binding is compared, so other parts of the record may change during the
    // clean-up without tripping the fence.
    const auto& active = leases_.activeLease();
    if (!active || !active->record.hasSameRevocationBinding(fence->activeLease.record))
        fenceConflict(TunnelLeaseJournalError::Case::recordConflict);
}

void TunnelStops::liftKillSwitchWithoutTunnel()
{
    // Only sends the stop request: on-demand, the lease, the generation and the published state
    // stay as they are, and nothing waits for the result.
    if (run_.manager())
        run_.manager()->connection()->stopVPNTunnel(platform::TunnelStopKind::plain);
}

} // namespace korvel
