/*
 * Carries out the tunnel commands: connect, disconnect, pause, region switch, launch, and applying
 * protection settings. A command first checks whether the tunnel may be taken, then takes the
 * command lock from run_ and keeps it, or hands it to the stop task, until the tunnel has settled.
 * Teardown goes through stops_, bring-up through the retry loop in connect, which relies on its
 * callers for the lock. Each stop or connect raises an on-demand intent in run_, and the
 * generation it returns lets older work see that it has been overtaken. Coroutines that touch the
 * controller after a wait often hold a QPointer to it, because it can be destroyed while they are
 * suspended.
 */
#include "app/vpn/VPNController.h"

#include "app/vpn/ConnectionFailureReason.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/RandomSource.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Milestones.h"
#include "shared/api/APIClient.h"
#include "shared/credentials/DedicatedIPCredentialStore.h"
#include "shared/models/KorvelAPIError.h"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace korvel {
namespace {

// Hands its argument back so that the check can sit inside a member initializer, ahead of the
// first dereference of the defaults pointer. The session source and the credential lifecycle are
// not checked, since both have a fallback.
const VPNController::Platform& checked(const VPNController::Platform& platform)
{
    if (!platform.vpn || !platform.defaults || !platform.credentials || !platform.api || !platform.networkPathObserver)
        throw std::invalid_argument("the VPN controller needs the VPN service, the preferences, the credentials, the "
                                    "service API and the network path");
    return platform;
}

// A lifecycle passed in is shared with whoever supplied it; otherwise one is built on the
// platform's API and the keychain store.
std::shared_ptr<DedicatedIPCredentialLifecycle> lifecycleFor(const VPNController::Platform& platform)
{
    if (platform.dedicatedIPCredentialLifecycle)
        return platform.dedicatedIPCredentialLifecycle;
    return std::make_shared<DedicatedIPCredentialLifecycle>(platform.api, DedicatedIPCredentialStore::keychain());
}

// The policy while the service has given none: the restricted set under restricted-network boost or on a
// constrained path, else the ordinary one.
TunnelRecoveryAttemptPolicy defaultRecoveryPolicy(bool restricted)
{
    TunnelRecoveryAttemptPolicy policy;
    // The budget counts retries, not tunnels: connect retries while the attempt index is below it.
    // With 3, attempts 0, 1 and 2 may be followed by another, so at most four tunnels are tried;
    // with 4, at most five. The lists below hold one delay per retry.
    policy.retryBudget = restricted ? 4 : 3;
    policy.retryBackoffMs =
        restricted ? std::vector<std::int64_t>{350, 900, 1800, 3600} : std::vector<std::int64_t>{500, 1200, 2500};
    // Only failures whose normalized reason is in this set are retried; connect ends at once on
    // any other reason, even with budget left.
    policy.retryableFailureCodes = {"timeout",      "tls",     "dns", "connect_retry", "network_reasserted",
                                    "probe_failed", "capacity"};
    return policy;
}

} // namespace

VPNController::VPNController(Platform platform)
    : run_(*checked(platform).defaults, writable(connectionCommandInFlight), writable(accountLifecycleTunnelOwner),
           leases_),
      attemptHistory_(*platform.defaults, *platform.networkPathObserver), api_(platform.api),
      networkPathObserver_(platform.networkPathObserver), dedicatedIPCredentialLifecycle_(lifecycleFor(platform)),
      leases_(this, reviewSafeIdentityStore_,
              [this](const TunnelLeaseJournalRecord& record) { return revocation_.operation(record); }),
      platform_(std::move(platform))
{
    networkPathObserver_->start();
    QObject::connect(platform_.vpn.get(), &platform::VPNService::profileDidChange, this,
                     [this](const QString& identifier) { status_.recheckChangedProfile(identifier.toStdString()); });
    QObject::connect(platform_.vpn.get(), &platform::VPNService::foreignBlockingDidChange, this,
                     [this] { followForeignBlocking(); });
    // The signal reports changes only, so the profiles that already block at construction are read
    // once here.
    followForeignBlocking();
}

VPNController::~VPNController() = default;

AccountTunnelCleanup::Uses VPNController::accountTunnelCleanupUses()
{
    return {run_,
            leases_,
            attemptHistory_,
            profiles_,
            stops_,
            status_,
            tunnelAttempt_,
            revocation_,
            reviewSafeIdentityStore_,
            *platform_.defaults,
            publication(),
            writable(accountLifecycleTunnelOwner),
            pause_,
            protection_};
}

Task<void> VPNController::restoreInstalledTunnel()
{
    return launchRestore_.run();
}

Task<void> VPNController::refreshRuntimeSnapshot()
{
    return status_.refreshRuntimeSnapshot();
}

void VPNController::setDataPlaneAuthenticationSuspended(bool suspended)
{
    status_.setDataPlaneAuthenticationSuspended(suspended);
}

void VPNController::disconnect()
{
    // A second disconnect is dropped rather than queued, both while another command holds the
    // tunnel and while it is already going down.
    if (run_.isHeld() || state().kind == ConnectionState::Kind::disconnecting)
        return;
    auto lock = run_.takeCommandLock();
    // Cleared before the stop so that a pause timer still waiting cannot bring the tunnel back
    // after the user asked for it to be down.
    pause_.clear();
    auto [generation, lease] = stops_.beginTakingTunnelDown(ConnectionState::disconnecting());
    // The lock moves into the stop task, so this method returns at once while other commands stay
    // locked out until the tunnel is down.
    stops_.startStopTask(ConnectionState::disconnected(), generation, std::move(lease), std::move(lock));
}

void VPNController::pause(double seconds, ConnectRequest request)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative lengths.
    // A session is required up front because the end of the pause has to reconnect with one.
    if (!(seconds > 0) || run_.isHeld() || state().kind != ConnectionState::Kind::connected ||
        !currentSession().isComplete())
        return;
    auto lock = run_.takeCommandLock();
    // The length is capped, so a request longer than longestSeconds ends after longestSeconds. The
    // same end is used for the stored pause, the shown state and the timer, which keeps the three
    // in step.
    const Date end = Clocks::shared().wallNow().addingSeconds(std::min(seconds, PauseSchedule::longestSeconds));
    pause_.begin(end);
    auto [generation, lease] = stops_.beginTakingTunnelDown(ConnectionState::paused(end));
    stops_.startStopTask(ConnectionState::paused(end), generation, std::move(lease), std::move(lock));
    // The reconnect after a pause uses the shared exit, even when the paused tunnel ran through a
    // dedicated one.
    request.egressMode = DedicatedIPEgressMode::shared;
    armPauseTimer(end, std::move(request));
}

DeviceSession VPNController::currentSession() const
{
    // Without a session source a default-constructed session is returned, so callers test
    // isComplete before they rely on it.
    return platform_.sessions ? platform_.sessions->currentSession() : DeviceSession{};
}

bool VPNController::mayTakeTunnel() const
{
    return run_.mayTakeTunnel();
}

// False means either that no attempt was made, because the tunnel was taken or not idle, or that
// the attempt failed. The lock spans the whole connect, retries and waits included.
Task<bool> VPNController::connectIfIdle(ConnectRequest request)
{
    if (!mayTakeTunnel() || !state().isIdle())
        co_return false;
    auto lock = run_.takeCommandLock();
    QPointer<VPNController> self(this);
    auto connecting = connect(std::move(request.selectedRegion), std::move(request.regions), currentSession(),
                              std::nullopt, request.egressMode);
    const bool connected = co_await connecting;
    // The controller may be gone after the wait; its members must not be touched then, and the
    // connect's result is still returned.
    if (!self)
        co_return connected;
    lock.release();
    // Retried only after the lock is released, so the pending revocations do not run under this
    // command's lock.
    revocation_.retryPendingRevocations();
    co_return connected;
}

Task<RegionSwitchResult> VPNController::switchRegion(VPNRegion region, VPNRegion current,
                                                     DedicatedIPEgressMode egressMode)
{
    if (!mayTakeTunnel() || state().kind != ConnectionState::Kind::connected)
        co_return RegionSwitchResult::failed;
    // The region the controller recorded as active wins over the caller's idea of the current one,
    // which serves only when none is recorded. It is copied before the switch because it is also
    // the region to roll back to.
    const VPNRegion previous = activeRegion() ? *activeRegion() : current;
    if (previous.id == region.id)
        co_return RegionSwitchResult::unchanged;
    const DeviceSession session = currentSession();
    if (!session.isComplete())
        co_return RegionSwitchResult::failed;
    auto lock = run_.takeCommandLock();
    QPointer<VPNController> self(this);
    auto switching = regionSwitch_.switchTo(region, session, egressMode);
    RegionSwitch::Ended ended = co_await switching;
    RegionSwitchResult result =
        ended.outcome == RegionSwitch::Outcome::switched ? RegionSwitchResult::switched : RegionSwitchResult::failed;
    // Only this outcome asks for the old region again. Switching from A to B, a failed B leads to
    // a connect to A: rolledBack if A comes up, failed if it does not. Other unsuccessful outcomes
    // are reported as failed without a connect.
    if (ended.outcome == RegionSwitch::Outcome::rollBack) {
        // Under the same session, inside the switch's attempt.
        auto reconnecting = connect(previous, {}, session, std::nullopt, egressMode);
        result = co_await reconnecting ? RegionSwitchResult::rolledBack : RegionSwitchResult::failed;
    }
    // The switch's attempt stays open across the rollback so that both count as one change of the
    // tunnel; it ends before the lock is released.
    ended.attempt.end();
    if (self) {
        lock.release();
        revocation_.retryPendingRevocations();
    }
    co_return result;
}

// True means that an account change owns the tunnel or a stored pause has been dealt with here,
// not that a tunnel is running: the result of the resumed connect is dropped. False means there
// was no stored pause to follow, or no complete session to follow it with.
Task<bool> VPNController::connectAtLaunch(ConnectRequest request, CancellationToken token)
{
    request.egressMode = DedicatedIPEgressMode::shared;
    if (run_.accountChangeOwnsTunnel())
        co_return true;
    const auto until = pause_.stored();
    if (!until)
        co_return false;
    // A pause cannot be resumed without a session, so its stored end is forgotten instead of being
    // found again at the next launch.
    if (!currentSession().isComplete()) {
        pause_.forgetStored();
        co_return false;
    }
    pause_.adopt(*until);
    QPointer<VPNController> self(this);
    // With a stored end 20 minutes ahead, the tunnel is kept down and the timer armed for those 20
    // minutes; with an end already past, the code below connects right away.
    if (*until > Clocks::shared().wallNow()) {
        if (run_.commandLockHeld())
            co_return true;
        auto lock = run_.takeCommandLock();
        // Taken before the wait and compared after it: if another command cleared or replaced the
        // pause meanwhile, the generation has moved on and no timer may be armed for the old one.
        const std::uint64_t scheduled = pause_.generation();
        const std::uint64_t generation = run_.raiseOnDemandIntent(OnDemandIntent::keepDown);
        publication().paused(*until);
        std::optional<ActiveTunnelLease> lease = leases_.takeActiveLease();
        co_await stops_.keepTunnelDown(ConnectionState::paused(*until), generation, std::move(lease));
        if (!self)
            co_return true;
        if (token.isCancelled() || run_.accountChangeOwnsTunnel() || !pause_.isCurrent(scheduled)) {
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
    pause_.ended();
    auto connecting = connectIfIdle(std::move(request));
    co_await connecting;
    co_return true;
}

// Tries tunnels one after another until one starts, the policy forbids a retry or a wait is cut
// short. Callers hold the command lock. Failures after the attempt begins are published through
// endConnect and returned as false. finalStop is the kind of stop used when no further attempt
// follows: with replacing, the kill switch stays blocking and the caller must see to it.
Task<bool> VPNController::connect(VPNRegion region, std::vector<VPNRegion> availableRegions, DeviceSession session,
                                  std::optional<VPNConnectionPreferences> preferences,
                                  std::optional<DedicatedIPEgressMode> egressMode, CancellationToken token,
                                  platform::TunnelStopKind finalStop)
{
    if (run_.accountChangeOwnsTunnel())
        co_return false;
    // Only the intent to connect is recorded before the attempts; what their steps raise is stored at the end.
    const TunnelRun::Attempt attempts = run_.beginAttempt();
    pause_.clear();
    publication().connectStarted();
    run_.connectRequested();
    const DedicatedIPEgressMode mode = egressMode.value_or(activeEgressMode());
    if (!session.isComplete()) {
        endConnect(std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::deviceSessionMissing)));
        co_return false;
    }
    if (networkPathObserver_->snapshot().status == KorvelNetworkPathStatus::unsatisfied) {
        endConnect(std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::networkUnavailable)));
        co_return false;
    }
    // The order matters: a keep-down stands down as soon as a newer intent exists, so raising
    // bringUp before the running stop task has finished would make it give up halfway and put its
    // lease back.
    co_await stops_.awaitStopTask();
    run_.raiseOnDemandIntent(OnDemandIntent::bringUp);

    // A dedicated exit belongs to the requested region, so there is nothing to fall back to; only
    // shared mode takes further candidates from the attempt history.
    const std::vector<VPNRegion> candidates = mode == DedicatedIPEgressMode::shared
                                                  ? attemptHistory_.connectionCandidates(region, availableRegions)
                                                  : std::vector<VPNRegion>{region};
    if (candidates.empty()) {
        endConnect(std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::noReachableRegion)));
        co_return false;
    }
    const bool boost =
        preferences ? preferences->restrictedNetworkBoost : loadConnectionPreferences().restrictedNetworkBoost;
    const TunnelRecoveryAttemptPolicy fallbackPolicy =
        defaultRecoveryPolicy(boost || networkPathObserver_->snapshot().constrained);
    // Drops the policy left from an earlier connect, so that the fallback applies until this one
    // has received its own.
    run_.policyDropped();
    run_.recoveryStarted();

    for (std::int64_t attempt = 0;; ++attempt) {
        // Retries walk through the candidates and start over at the end: with two regions A and B,
        // attempts 0 to 3 use A, B, A, B. The empty list was ruled out above, so the modulo cannot
        // divide by zero.
        const VPNRegion candidate = candidates[static_cast<std::size_t>(attempt) % candidates.size()];
        run_.recoveryStarted();
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the clean-up below has to wait.
        std::exception_ptr failure;
        try {
            co_await tunnelAttempt_.retirePreviousLease();
            std::optional<DedicatedIPCredentialPair> pair;
            if (mode == DedicatedIPEgressMode::dedicated) {
                // The local copy keeps the lifecycle alive while the call is suspended, even if
                // the controller lets go of its own.
                auto lifecycle = dedicatedIPCredentialLifecycle_;
                pair = co_await lifecycle->usableCredentialPair(*session.accountId);
                if (!pair)
                    throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
            }
            TunnelConnectionContext context{candidate, session, mode, pair};
            PreparedTunnelAttempt prepared = co_await tunnelAttempt_.prepare(context, attempt, preferences);
            co_await tunnelAttempt_.installAndStart(std::move(prepared), context, token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            connected_.recordStartedTunnel(candidate, mode);
            co_return true;
        }

        const std::string reason = normalizedFailureReason(failure);
        connected_.reportPendingTunnelSignal("failed", reason);
        attemptHistory_.recordConnectionFailure(failure);
        attemptHistory_.recordRegionFailure(candidate.id);
        // Read after the failure, so a policy that arrived during this very attempt already
        // decides whether to retry.
        const TunnelRecoveryAttemptPolicy policy = run_.recoveryPolicy().value_or(fallbackPolicy);
        // All three must hold: budget left, a reason the policy lists, and a network failure. With
        // a budget of 3, a timeout on attempt 2 is retried, while one on attempt 3 is final.
        const bool retrying =
            attempt < policy.retryBudget && policy.retryableFailureCodes.contains(reason) && isNetworkFailure(failure);
        // The next attempt's tunnel follows, so the machine stays blocked in between.
        const auto stopKind = retrying ? platform::TunnelStopKind::replacing : finalStop;
        std::exception_ptr cleanupFailure;
        try {
            // No manager is named, so the run's own profile is taken down, and without a fence the
            // clean-up is not bound to one.
            co_await stops_.cleanUpFailedTunnel(nullptr, std::nullopt, stopKind);
        } catch (...) {
            cleanupFailure = std::current_exception();
        }
        if (cleanupFailure || !retrying) {
            // The kinds differ only when a retry was planned with a replacing stop but its
            // clean-up failed. No tunnel follows then, so the block is lifted. If the caller asked
            // for replacing, they are equal and the block is left to the caller.
            if (stopKind != finalStop)
                stops_.liftKillSwitchWithoutTunnel();
            endConnect(cleanupFailure ? cleanupFailure : failure);
            co_return false;
        }
        // r uniform over 0...2^53, both ends included, from the secure source.
        constexpr std::int64_t jitterSteps = std::int64_t{1} << 53;
        // Gives a value from 0 to 1 inclusive; a draw of 2^52, for example, gives 0.5. Every
        // integer up to 2^53 is exact in a double, so the conversion loses nothing.
        const double jitter =
            static_cast<double>(RandomSource::shared().uniformInt(0, jitterSteps)) / static_cast<double>(jitterSteps);
        // Retries are counted from 1: the wait after attempt 0 asks for the delay of retry 1.
        const auto delay = std::chrono::nanoseconds(policy.retryDelayNanoseconds(attempt + 1, jitter));
        std::exception_ptr waitFailure;
        try {
            co_await Clocks::shared().sleep(delay, ClockKind::continuous, token);
        } catch (...) {
            waitFailure = std::current_exception();
        }
        if (waitFailure) {
            // The last clean-up was a replacing stop, since a retry was due. The cancelled wait
            // means no tunnel follows, so the kill switch is lifted unless the caller takes that
            // over.
            if (finalStop == platform::TunnelStopKind::plain)
                stops_.liftKillSwitchWithoutTunnel();
            endConnect(waitFailure);
            co_return false;
        }
    }
}

// The common end of a connect that gave up. Recovery, policy and the failed lease are settled
// before the failure is published, so whoever reacts to the state finds them already in order.
void VPNController::endConnect(std::exception_ptr failure)
{
    run_.recoveryEnded();
    run_.policyDropped();
    leases_.reconcileFailedLease();
    publication().failed(failureState(failure), isEntitlementInactiveError(failure));
}

Task<bool> VPNController::autoConnectIfPreferred(ConnectRequest request, bool dataUseAccepted, bool connectionAllowed)
{
    if (run_.accountChangeOwnsTunnel() || !dataUseAccepted || !connectionAllowed || !currentSession().isComplete())
        co_return false;
    if (!shouldAutoConnect(loadConnectionPreferences()))
        co_return false;
    // Only the plain disconnected state qualifies; a paused or failed tunnel is left as it is.
    if (state() != ConnectionState::disconnected())
        co_return false;
    // The launch's own connect goes through the shared exit, whichever one the person selected.
    request.egressMode = DedicatedIPEgressMode::shared;
    auto connecting = connectIfIdle(std::move(request));
    const bool connected = co_await connecting;
    co_return connected;
}

void VPNController::armPauseTimer(Date end, ConnectRequest reconnect)
{
    QPointer<VPNController> self(this);
    pause_.arm([self, end, reconnect](std::uint64_t generation, CancellationToken token) -> Task<void> {
        // The lambda is not a coroutine itself: it passes copies by value into one, whose frame
        // then owns them, so the wait does not depend on the lambda's captures staying alive.
        return waitForPauseToEnd(self, end, generation, reconnect, token);
    });
}

Task<void> VPNController::waitForPauseToEnd(QPointer<VPNController> self, Date end, std::uint64_t generation,
                                            ConnectRequest reconnect, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    // The wall clock is read once to turn the end into a length: an end 90 seconds ahead sleeps 90
    // seconds, one already past sleeps zero instead of a negative time.
    const double remaining = std::max(0.0, end.timeIntervalSince(clocks.wallNow()));
    try {
        co_await clocks.sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(remaining)),
                              ClockKind::continuous, token);
    } catch (const CancellationError&) {
        // Cut short: the checks below find the cancellation.
    }
    // A cancelled timer wakes with its token cancelled; one whose handle a launch replaced without cancelling
    // (a stored end already past) wakes only to find the generation moved on.
    if (!self || token.isCancelled() || self->run_.accountChangeOwnsTunnel() || !self->pause_.isCurrent(generation))
        co_return;
    co_await self->resumeAfterPause(std::move(reconnect));
}

Task<void> VPNController::resumeAfterPause(ConnectRequest reconnect)
{
    // The pause is closed before connecting. If another command holds the tunnel, connectIfIdle
    // declines and the resume is not tried again.
    pause_.ended();
    auto connecting = connectIfIdle(std::move(reconnect));
    co_await connecting;
}

void VPNController::followForeignBlocking()
{
    auto profiles = platform_.vpn->foreignBlockingProfiles();
    // An unchanged list returns early, which keeps a refusal on show and avoids a needless write.
    // A changed list drops the refusal, because it was about the previous profiles.
    if (profiles == foreignBlocking->profiles)
        return;
    ForeignBlocking next = foreignBlocking;
    next.profiles = std::move(profiles);
    next.refusal.reset();
    writable(foreignBlocking) = std::move(next);
}

Task<void> VPNController::stopForeignBlockingProfiles()
{
    // The stopping flag stays set over the wait, so a second request during it does nothing.
    if (foreignBlocking->stopping || foreignBlocking->profiles.empty())
        co_return;
    ForeignBlocking started = foreignBlocking;
    started.stopping = true;
    started.refusal.reset();
    writable(foreignBlocking) = started;
    QPointer<VPNController> self(this);
    auto stopping = stopForeignProfiles(platform_.vpn, started.profiles);
    const auto refusal = co_await stopping;
    if (!self)
        co_return;
    // The host's answer has brought the list that follows the stop meanwhile.
    ForeignBlocking ended = foreignBlocking;
    ended.stopping = false;
    // A refusal is kept only while some profile still blocks; once the list is empty there is
    // nothing left to explain.
    ended.refusal = ended.profiles.empty() ? std::nullopt : refusal;
    writable(foreignBlocking) = std::move(ended);
}

VPNConnectionPreferences VPNController::loadConnectionPreferences() const
{
    return profiles_.loadConnectionPreferences();
}

bool VPNController::shouldAutoConnect(const VPNConnectionPreferences& preferences) const
{
    if (!preferences.autoConnect)
        return false;
    // A raised suppression flag stands for a wish to keep the tunnel down, and that outranks the
    // auto-connect preference.
    if (run_.suppressionFlagRaised())
        return false;
    // Trusted Wi-Fi with at least one name holds auto-connect back whatever network the machine is
    // on; switched on with an empty list, it has no effect.
    return !(preferences.trustedWiFi && !preferences.trustedWiFiNames.empty());
}

Task<bool> VPNController::repairProtectionPreferencesIfNeeded()
{
    return protection_.repairIfNeeded();
}

// Applying protection settings.

Task<void> VPNController::stopForProtectionReconnect(bool shortForm)
{
    // The short form is the rollback's second stop: it shows disconnecting but leaves the pause
    // and the run's records alone. The full form also clears the pause, records the disconnect
    // request and drops the attempt's values.
    if (!shortForm)
        pause_.clear();
    // Inside the reconnect's attempt a step; the rollback's second stop records itself.
    const std::uint64_t generation = run_.raiseOnDemandIntentForStep(OnDemandIntent::keepDown);
    if (shortForm) {
        publication().disconnecting();
    } else {
        publication().stopping(ConnectionState::disconnecting());
        run_.disconnectRequested();
        run_.attemptDropped();
    }
    auto lease = leases_.takeActiveLease();
    // A tunnel with the new (or, in the rollback, the previous) preferences follows at once: the kill switch
    // keeps blocking in between, and a connect that gives up lifts it with its own plain stop.
    auto enforcing = stops_.keepTunnelDown(ConnectionState::disconnected(), generation, std::move(lease),
                                           platform::TunnelStopKind::replacing);
    co_await enforcing;
}

Task<ProtectionPreferenceApplyResult> VPNController::applyProtectionSettings(bool pendingRuntimeReconnect,
                                                                             std::optional<VPNRegion> region,
                                                                             std::vector<VPNRegion> availableRegions)
{
    const auto kind = state.get().kind;
    const bool changingState =
        kind == ConnectionState::Kind::connecting || kind == ConnectionState::Kind::disconnecting;
    // A change without a reconnect may go ahead while connecting or disconnecting, provided no
    // command holds the tunnel; one that needs a reconnect may not, since it would have to stop a
    // tunnel that is still in motion.
    if (run_.isHeld() || (pendingRuntimeReconnect && changingState))
        co_return ProtectionPreferenceApplyResult::failed;
    auto lock = run_.takeCommandLock();
    const bool wasConnected = kind == ConnectionState::Kind::connected;
    ProtectionPreferenceApplyResult result = ProtectionPreferenceApplyResult::failed;
    try {
        auto applying = applyProtectionSettingsInFlight(pendingRuntimeReconnect, wasConnected, std::move(region),
                                                        std::move(availableRegions), currentSession());
        result = co_await applying;
    } catch (...) {
        // Any exception becomes a failed result, so the lock is released below and the caller gets
        // an answer, not a throw.
        result = ProtectionPreferenceApplyResult::failed;
    }
    lock.release();
    co_return result;
}

Task<ProtectionPreferenceApplyResult>
VPNController::applyProtectionSettingsInFlight(bool pendingRuntimeReconnect, bool wasConnected,
                                               std::optional<VPNRegion> region, std::vector<VPNRegion> availableRegions,
                                               DeviceSession session)
{
    using Result = ProtectionPreferenceApplyResult;
    using Outcome = ProtectionPreferencePersistenceOutcome;
    // The settings screen stored the new values before it asked.
    const VPNConnectionPreferences next = profiles_.loadConnectionPreferences();

    // An earlier change left unrepaired must be settled first; if that fails, nothing of the new
    // values is written to the profile.
    auto repairing = repairProtectionPreferencesIfNeeded();
    if (!co_await repairing)
        co_return Result::failed;

    std::shared_ptr<platform::VPNManager> target;
    try {
        auto loading = profiles_.loadManager();
        target = co_await loading;
    } catch (...) {
        co_return Result::failed;
    }
    // Without a profile the next connect reads the preferences itself; a running tunnel cannot be reached.
    if (!target)
        co_return wasConnected ? Result::failed : Result::applied;

    // Read from the installed profile because the store already holds the new values. These serve
    // twice: as the starting point for persist and as what the rollback puts back.
    const auto previous = ProtectionSettingsStore::installedPreferences(*target);
    if (!previous)
        co_return Result::failed;
    auto persisting = protection_.persist(next, *previous, target);
    const Outcome outcome = co_await persisting;
    if (outcome != Outcome::committed && outcome != Outcome::committedRepairPending)
        co_return Result::failed;
    // The settings are stored in the profile at this point; without a running tunnel, or without
    // the wish to reconnect, there is nothing more to do.
    if (!pendingRuntimeReconnect || !wasConnected)
        co_return Result::applied;
    // A commit that still needs repair must be repaired before the running tunnel is given up. If
    // that fails, the tunnel stays up and the reconnect is left pending.
    if (outcome == Outcome::committedRepairPending) {
        auto repairingAgain = repairProtectionPreferencesIfNeeded();
        if (!co_await repairingAgain)
            co_return Result::appliedReconnectPending;
    }
    if (!region || !session.isComplete())
        co_return Result::appliedReconnectPending;
    // Copied before the stop, because stopping and connecting can change the active region. The
    // requested region stands in when none is active.
    const VPNRegion rollbackRegion = activeRegion.get() ? *activeRegion.get() : *region;

    {
        // The stop and the connect after it are one change of the tunnel: the intent to be connected stands
        // throughout, so neither writes the flag, and a crash between them leaves the launch connecting. A
        // reconnect that fails stores the stop it held when the attempt ends, before the rollback.
        TunnelRun::Attempt reconnect = run_.beginAttempt();
        auto stopping = stopForProtectionReconnect(false);
        co_await stopping;
        // A stop that did not end disconnected was overtaken or failed, so connecting is skipped
        // and the rollback below takes over.
        if (state.get() == ConnectionState::disconnected()) {
            // The rollback's tunnel follows a failure at once: the connect leaves the kill switch blocking.
            auto connecting = connect(*region, availableRegions, session, next, std::nullopt, {},
                                      platform::TunnelStopKind::replacing);
            if (co_await connecting)
                co_return Result::reconnected;
        }
    }

    // The reconnect with the new preferences failed: put the profile back to those it had before. Every way
    // out without the rollback's connect lifts the kill switch the replacing stops left, as a user's stop, and
    // reports a failure: the tunnel is down and nothing waits for a reconnect.
    const auto installed = ProtectionSettingsStore::installedPreferences(*target);
    if (!installed) {
        stops_.liftKillSwitchWithoutTunnel();
        co_return Result::failed;
    }
    // The first persist with its direction reversed: the previous preferences are the target and
    // the installed ones the starting point.
    auto restoring = protection_.persist(*previous, *installed, target);
    const Outcome rollback = co_await restoring;
    if (rollback != Outcome::committed && rollback != Outcome::committedRepairPending) {
        stops_.liftKillSwitchWithoutTunnel();
        co_return Result::failed;
    }
    if (rollback == Outcome::committedRepairPending) {
        auto repairingRollback = repairProtectionPreferencesIfNeeded();
        if (!co_await repairingRollback) {
            stops_.liftKillSwitchWithoutTunnel();
            co_return Result::rolledBack;
        }
    }

    // Brings the shown state in line with the installed tunnel before deciding whether a second
    // stop is needed.
    auto synchronising = restoreInstalledTunnel();
    co_await synchronising;
    if (state.get() != ConnectionState::disconnected()) {
        auto stoppingAgain = stopForProtectionReconnect(true);
        co_await stoppingAgain;
    }
    if (state.get() != ConnectionState::disconnected()) {
        stops_.liftKillSwitchWithoutTunnel();
        co_return Result::rolledBack;
    }
    // The previous preferences are passed explicitly, so connect does not load the stored ones.
    // The result tells that the preferences were put back, not that this connect succeeded; the
    // published state shows that.
    auto reconnecting = connect(rollbackRegion, availableRegions, std::move(session), *previous, std::nullopt);
    co_await reconnecting;
    co_return Result::rolledBack;
}

} // namespace korvel
