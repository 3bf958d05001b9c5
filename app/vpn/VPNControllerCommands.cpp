/*
 * Carries out the commands that take the tunnel down or move it: disconnect, pause, region switch
 * and the resume at launch. They hold the command lock from run_ while they work, so that two
 * commands do not overlap. Taking down mostly starts in beginTakingTunnelDown, which yields a stop
 * generation and the active lease for enforceOnDemandSuppression; disconnect and pause run that in
 * a background task, while a region switch waits for it. The end of a pause is stored, so
 * connectAtLaunch can pick it up after a restart.
 */
#include "app/vpn/ConnectionFailureReason.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "app/vpn/VPNController.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Milestones.h"

#include <QPointer>

#include <algorithm>

namespace korvel {
namespace {

// Two hours; a longer request is cut to this, so a pause of 10800 ends 7200 seconds from now.
constexpr double longestPauseSeconds = 7200;

} // namespace

void VPNController::disconnect()
{
    if (run_.isHeld() || state().kind == ConnectionState::Kind::disconnecting)
        return;
    auto lock = run_.takeCommandLock();
    clearPause();
    auto [generation, lease] = beginTakingTunnelDown(ConnectionState::disconnecting());
    // The lock travels with the task, so further commands are turned away until the take-down is
    // over and runStopTask releases it.
    startStopTask(ConnectionState::disconnected(), generation, std::move(lease), std::move(lock));
}

void VPNController::pause(double seconds, ConnectRequest request)
{
    // The negated comparison refuses NaN as well as zero and negative values.
    if (!(seconds > 0) || run_.isHeld() || state().kind != ConnectionState::Kind::connected ||
        !currentSession().isComplete())
        return;
    auto lock = run_.takeCommandLock();
    if (pauseTask_.isValid())
        pauseTask_.cancel();
    // One end date feeds the field, the stored preference, the shown state and the timer, so they
    // agree with each other.
    const Date end = Clocks::shared().wallNow().addingSeconds(std::min(seconds, longestPauseSeconds));
    pausedUntil_ = end;
    platform_.defaults->set(preferences::pausedUntil.key, end.timeIntervalSince1970());
    auto [generation, lease] = beginTakingTunnelDown(ConnectionState::paused(end));
    startStopTask(ConnectionState::paused(end), generation, std::move(lease), std::move(lock));
    request.egressMode = DedicatedIPEgressMode::shared;
    armPauseTimer(end, std::move(request));
}

// Publishes the new state at once, before the tunnel is really down. The returned lease has been
// taken out of leases_, so the caller has to hand it on to enforceOnDemandSuppression together
// with the generation.
std::pair<std::uint64_t, std::optional<ActiveTunnelLease>> VPNController::beginTakingTunnelDown(ConnectionState shown,
                                                                                                bool stepOfAttempt)
{
    const std::uint64_t generation = run_.requestStop(stepOfAttempt);
    state = std::move(shown);
    runtimeSnapshot = std::nullopt;
    shouldShowPlanForLastError = false;
    run_.setConnectionStartedAt(std::nullopt);
    return {generation, leases_.takeActiveLease()};
}

void VPNController::startStopTask(ConnectionState finalState, std::uint64_t generation,
                                  std::optional<ActiveTunnelLease> lease, TunnelRun::CommandLock lock)
{
    QPointer<VPNController> self(this);
    auto held = std::make_shared<TunnelRun::CommandLock>(std::move(lock));
    // A newer stop replaces the handle; the older task still runs to its end.
    tunnelStopTask_ = TaskHandle::start([self, finalState, generation, lease, held](CancellationToken) -> Task<void> {
        return runStopTask(self, finalState, generation, lease, held);
    });
}

Task<void> VPNController::runStopTask(QPointer<VPNController> self, ConnectionState finalState,
                                      std::uint64_t generation, std::optional<ActiveTunnelLease> lease,
                                      std::shared_ptr<TunnelRun::CommandLock> lock)
{
    // The controller may be destroyed before the task runs or while it waits, hence the check
    // before each use.
    if (!self)
        co_return;
    co_await self->enforceOnDemandSuppression(finalState, generation, lease);
    if (!self)
        co_return;
    lock->release();
    // connect waits on this handle before it starts a tunnel; an empty one tells it that no stop
    // is running.
    self->tunnelStopTask_ = TaskHandle();
}

DeviceSession VPNController::currentSession() const
{
    return platform_.sessions ? platform_.sessions->currentSession() : DeviceSession{};
}

bool VPNController::mayTakeTunnel() const
{
    return run_.mayTakeTunnel();
}

// Holds the lock across the whole connect, and retries pending revocations after the release
// whether or not the connect succeeded.
Task<bool> VPNController::connectIfIdle(ConnectRequest request)
{
    if (!mayTakeTunnel() || !state().isIdle())
        co_return false;
    auto lock = run_.takeCommandLock();
    QPointer<VPNController> self(this);
    auto connecting = connect(std::move(request.selectedRegion), std::move(request.regions), currentSession(),
                              std::nullopt, request.egressMode);
    const bool connected = co_await connecting;
    if (!self)
        co_return connected;
    lock.release();
    revocation_.retryPendingRevocations();
    co_return connected;
}

} // namespace korvel

namespace korvel {

Task<RegionSwitchResult> VPNController::switchRegion(VPNRegion target, VPNRegion current,
                                                     DedicatedIPEgressMode egressMode)
{
    if (!mayTakeTunnel() || state().kind != ConnectionState::Kind::connected)
        co_return RegionSwitchResult::failed;
    // The region recorded at the last start is preferred to the caller's value, which may lag
    // behind after a connect that fell over to another region.
    const VPNRegion previous = activeRegion() ? *activeRegion() : current;
    if (previous.id == target.id)
        co_return RegionSwitchResult::unchanged;
    const DeviceSession session = currentSession();
    if (!session.isComplete())
        co_return RegionSwitchResult::failed;
    auto lock = run_.takeCommandLock();
    QPointer<VPNController> self(this);
    const RegionSwitchResult result = co_await switchRegionLocked(target, previous, *session.accountId,
                                                                  *session.deviceId, *session.sessionToken, egressMode);
    if (self) {
        lock.release();
        revocation_.retryPendingRevocations();
    }
    co_return result;
}

// Expects the caller to hold the command lock. While credentials and the attempt are prepared the
// old tunnel is left running, so a failure there returns failed with the user still connected.
// After the take-down, a start failure leads back to the previous region: rolledBack if that
// connect succeeds, failed if not. The value failed therefore does not tell whether a tunnel is
// running.
Task<RegionSwitchResult> VPNController::switchRegionLocked(VPNRegion target, VPNRegion previous, std::string accountId,
                                                           std::string deviceId, std::string sessionToken,
                                                           DedicatedIPEgressMode egressMode)
{
    // The old tunnel keeps running until the new attempt is prepared.
    std::optional<DedicatedIPCredentialPair> pair;
    std::optional<PreparedTunnelAttempt> prepared;
    TunnelConnectionContext context{target, accountId, deviceId, sessionToken, egressMode, std::nullopt};
    try {
        if (egressMode == DedicatedIPEgressMode::dedicated) {
            auto lifecycle = dedicatedIPCredentialLifecycle_;
            pair = co_await lifecycle->usableCredentialPair(accountId);
            if (!pair)
                co_return RegionSwitchResult::failed;
        }
        context.dedicatedIPCredentialPair = pair;
        prepared = co_await tunnelAttempt_.prepare(context, 0, std::nullopt);
    } catch (...) {
        co_return RegionSwitchResult::failed;
    }

    clearPause();
    // The user still wants a tunnel: a crash from here on leaves the intent to connect recorded.
    const TunnelRun::Attempt attempts = run_.beginAttempt();
    auto [generation, lease] = beginTakingTunnelDown(ConnectionState::disconnecting(), true);
    // The new tunnel replaces the old one: nothing may leave outside a tunnel in between.
    co_await enforceOnDemandSuppression(ConnectionState::disconnected(), generation, std::move(lease),
                                        platform::TunnelStopKind::replacing);
    platform::milestone("app: old tunnel down");
    // A state other than disconnected means the take-down did not end as asked or something else
    // stepped in, so the prepared attempt is not installed and its journal entry is settled.
    if (state() != ConnectionState::disconnected()) {
        co_await tunnelAttempt_.settlePreparedJournal(*prepared);
        co_return RegionSwitchResult::failed;
    }

    state = ConnectionState::connecting();
    run_.setDisconnectWasRequested(false);
    run_.raiseOnDemandIntent(OnDemandIntent::bringUp);
    run_.setAutomaticRecoveryInProgress(true);
    // Kept outside the handler because C++ does not allow co_await inside a catch block, and the
    // recovery has to wait.
    std::exception_ptr failure;
    try {
        co_await tunnelAttempt_.installAndStart(*prepared, context);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        recordStartedTunnel(target, egressMode);
        co_return RegionSwitchResult::switched;
    }

    run_.setAutomaticRecoveryInProgress(false);
    reportPendingTunnelSignal("failed", normalizedFailureReason(failure));
    attemptHistory_.recordConnectionFailure(failure);
    attemptHistory_.recordRegionFailure(target.id);
    try {
        // The rollback's tunnel follows at once, so the machine stays blocked in between.
        co_await cleanUpFailedTunnel(nullptr, std::nullopt, platform::TunnelStopKind::replacing);
    } catch (...) {
        // The rollback's connect settles what the clean-up left.
    }
    co_await tunnelAttempt_.settlePreparedJournal(*prepared);
    // The rollback uses the session read at the start of the switch, not a newer one.
    DeviceSession session{accountId, deviceId, sessionToken};
    auto reconnecting = connect(previous, {}, std::move(session), std::nullopt, egressMode);
    const bool restored = co_await reconnecting;
    co_return restored ? RegionSwitchResult::rolledBack : RegionSwitchResult::failed;
}

// Leaves state alone; the region and mode stored here are what later switches and connects start
// from.
void VPNController::recordStartedTunnel(const VPNRegion& region, DedicatedIPEgressMode egressMode)
{
    run_.setAutomaticRecoveryInProgress(false);
    attemptHistory_.clearConnectionFailures();
    connectionRecoveryPolicy_.reset();
    activeRegion = region;
    activeEgressMode = egressMode;
}

// Returns true when a stored pause has been dealt with or another owner has the tunnel, which does
// not mean a tunnel is up, and false when there is no usable stored pause. An end ten minutes
// ahead shows paused and arms the timer; an end already passed is erased and a connect is started.
Task<bool> VPNController::connectAtLaunch(ConnectRequest request, CancellationToken token)
{
    request.egressMode = DedicatedIPEgressMode::shared;
    if (run_.accountChangeOwnsTunnel())
        co_return true;
    const auto until = restorePause();
    if (!until)
        co_return false;
    if (!currentSession().isComplete()) {
        // Without a complete session the pause cannot lead to a connect, so it is erased rather
        // than found again at the next launch.
        platform_.defaults->removeObject(preferences::pausedUntil.key);
        co_return false;
    }
    pausedUntil_ = *until;
    QPointer<VPNController> self(this);
    if (*until > Clocks::shared().wallNow()) {
        if (run_.commandLockHeld())
            co_return true;
        auto lock = run_.takeCommandLock();
        // Noted before the wait: a different value afterwards means the pause was rescheduled or
        // dropped meanwhile, and arming the timer would bring the old one back.
        const std::uint64_t scheduled = pauseScheduleGeneration_;
        const std::uint64_t generation = run_.raiseOnDemandIntent(OnDemandIntent::keepDown);
        state = ConnectionState::paused(*until);
        std::optional<ActiveTunnelLease> lease = leases_.takeActiveLease();
        co_await enforceOnDemandSuppression(ConnectionState::paused(*until), generation, std::move(lease));
        if (!self)
            co_return true;
        if (token.isCancelled() || run_.accountChangeOwnsTunnel() || pauseScheduleGeneration_ != scheduled) {
            lock.release();
            co_return true;
        }
        // The stored end stays as it is; only the timer is armed again.
        armPauseTimer(*until, std::move(request));
        lock.release();
        co_return true;
    }

    if (run_.accountChangeOwnsTunnel())
        co_return true;
    ++pauseScheduleGeneration_;
    pauseTask_ = TaskHandle();
    pausedUntil_.reset();
    platform_.defaults->removeObject(preferences::pausedUntil.key);
    auto connecting = connectIfIdle(std::move(request));
    co_await connecting;
    co_return true;
}

} // namespace korvel
