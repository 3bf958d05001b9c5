/*
 * Starts tunnels, with retries across regions. connect checks session and network, waits for a
 * running stop, then loops: each round retires the previous lease, prepares an attempt and
 * installs it, and after a failure cleans up and either waits and goes round again or finishes
 * through endConnect, which publishes the error. The recovery policy is shared state: connect
 * clears it before the first round, and adoptRecoveryPolicy may fill it while a round is running.
 * liftKillSwitchWithoutTunnel ends the traffic block when an announced next tunnel will not come.
 */
#include "app/vpn/ConnectionFailureReason.h"
#include "app/vpn/CustomerFacingErrorMessage.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "app/vpn/NetworkPathObserver.h"
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/RandomSource.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/models/KorvelAPIError.h"

#include <chrono>

namespace korvel {

// A policy adopted during an attempt already decides on the retry of that attempt, since connect
// reads the member after the failure.
void VPNController::adoptRecoveryPolicy(TunnelRecoveryAttemptPolicy policy)
{
    connectionRecoveryPolicy_ = policy;
}

TunnelRecoveryAttemptPolicy VPNController::defaultRecoveryPolicy(const std::optional<VPNConnectionPreferences>& given)
{
    const bool boost = given ? given->restrictedNetworkBoost : loadConnectionPreferences().restrictedNetworkBoost;
    const bool restricted = boost || networkPathObserver_->snapshot().constrained;
    TunnelRecoveryAttemptPolicy policy;
    // Counts retries, not attempts: with 3 the failures of attempts 0, 1 and 2 may be retried and
    // attempt 3 is the last, four in all. Each list below has one backoff per retry.
    policy.retryBudget = restricted ? 4 : 3;
    policy.retryBackoffMs =
        restricted ? std::vector<std::int64_t>{350, 900, 1800, 3600} : std::vector<std::int64_t>{500, 1200, 2500};
    policy.retryableFailureCodes = {"timeout",      "tls",     "dns", "connect_retry", "network_reasserted",
                                    "probe_failed", "capacity"};
    return policy;
}

// Takes no command lock itself, so connectIfIdle and switchRegion hold it around the call.
// finalStop is the stop kind for a clean-up after which no retry follows.
Task<bool> VPNController::connect(VPNRegion region, std::vector<VPNRegion> availableRegions, DeviceSession session,
                                  std::optional<VPNConnectionPreferences> preferences,
                                  std::optional<DedicatedIPEgressMode> egressMode, CancellationToken token,
                                  platform::TunnelStopKind finalStop)
{
    if (run_.accountChangeOwnsTunnel())
        co_return false;
    // Only the intent to connect is recorded before the attempts; what their steps raise is stored at the end.
    const TunnelRun::Attempt attempts = run_.beginAttempt();
    clearPause();
    state = ConnectionState::connecting();
    runtimeSnapshot = std::nullopt;
    shouldShowPlanForLastError = false;
    run_.setDisconnectWasRequested(false);
    const DedicatedIPEgressMode mode = egressMode.value_or(activeEgressMode());
    if (!session.isComplete()) {
        endConnect(std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::deviceSessionMissing)));
        co_return false;
    }
    if (networkPathObserver_->snapshot().status == KorvelNetworkPathStatus::unsatisfied) {
        endConnect(std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::networkUnavailable)));
        co_return false;
    }
    if (tunnelStopTask_.isValid()) {
        const TaskHandle running = tunnelStopTask_;
        // A stop still in progress has to finish first, or its late steps could act on the tunnel
        // started here.
        co_await running.finished();
        tunnelStopTask_ = TaskHandle();
    }
    run_.raiseOnDemandIntent(OnDemandIntent::bringUp);

    const std::vector<VPNRegion> candidates = mode == DedicatedIPEgressMode::shared
                                                  ? attemptHistory_.connectionCandidates(region, availableRegions)
                                                  : std::vector<VPNRegion>{region};
    if (candidates.empty()) {
        endConnect(std::make_exception_ptr(VPNControllerError(VPNControllerError::Case::noReachableRegion)));
        co_return false;
    }
    const TunnelRecoveryAttemptPolicy fallbackPolicy = defaultRecoveryPolicy(preferences);
    connectionRecoveryPolicy_.reset();
    run_.setAutomaticRecoveryInProgress(true);

    for (std::int64_t attempt = 0;; ++attempt) {
        // Attempts cycle through the candidates: with three regions, attempts 0 to 3 use the
        // first, second, third and first again. A dedicated exit has one candidate, so it retries
        // the same region.
        const VPNRegion candidate = candidates[static_cast<std::size_t>(attempt) % candidates.size()];
        run_.setAutomaticRecoveryInProgress(true);
        std::exception_ptr failure;
        try {
            co_await tunnelAttempt_.retirePreviousLease();
            std::optional<DedicatedIPCredentialPair> pair;
            if (mode == DedicatedIPEgressMode::dedicated) {
                auto lifecycle = dedicatedIPCredentialLifecycle_;
                pair = co_await lifecycle->usableCredentialPair(*session.accountId);
                if (!pair)
                    throw VPNControllerError(VPNControllerError::Case::configurationUnavailable);
            }
            TunnelConnectionContext context{
                candidate, *session.accountId, *session.deviceId, *session.sessionToken, mode, pair};
            PreparedTunnelAttempt prepared = co_await tunnelAttempt_.prepare(context, attempt, preferences);
            co_await tunnelAttempt_.installAndStart(std::move(prepared), context, token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            recordStartedTunnel(candidate, mode);
            co_return true;
        }

        const std::string reason = normalizedFailureReason(failure);
        reportPendingTunnelSignal("failed", reason);
        attemptHistory_.recordConnectionFailure(failure);
        attemptHistory_.recordRegionFailure(candidate.id);
        const TunnelRecoveryAttemptPolicy policy = connectionRecoveryPolicy_.value_or(fallbackPolicy);
        // All three must hold, so a listed code is not retried if the failure does not count as a
        // network failure.
        const bool retrying =
            attempt < policy.retryBudget && policy.retryableFailureCodes.contains(reason) && isNetworkFailure(failure);
        // The next attempt's tunnel follows, so the machine stays blocked in between.
        const auto stopKind = retrying ? platform::TunnelStopKind::replacing : finalStop;
        std::exception_ptr cleanupFailure;
        try {
            co_await cleanUpFailedTunnel(nullptr, std::nullopt, stopKind);
        } catch (...) {
            cleanupFailure = std::current_exception();
        }
        if (cleanupFailure || !retrying) {
            // The clean-up kept the block for a tunnel that will not follow now, so it is lifted.
            // If the kinds are equal, the stop was already of the wanted kind.
            if (stopKind != finalStop)
                liftKillSwitchWithoutTunnel();
            // A clean-up error ends the connect even with retries left and is shown instead of the
            // original failure.
            endConnect(cleanupFailure ? cleanupFailure : failure);
            co_return false;
        }
        // r uniform over 0...2^53, both ends included, from the secure source.
        constexpr std::int64_t jitterSteps = std::int64_t{1} << 53;
        // Integers up to 2^53 convert to double exactly, so the casts do not round and the
        // quotient covers 0 to 1; a draw of 2^52 gives 0.5.
        const double jitter =
            static_cast<double>(RandomSource::shared().uniformInt(0, jitterSteps)) / static_cast<double>(jitterSteps);
        // Retries count from one: the failure of attempt 0 asks for the delay of retry 1.
        const auto delay = std::chrono::nanoseconds(policy.retryDelayNanoseconds(attempt + 1, jitter));
        std::exception_ptr waitFailure;
        try {
            co_await Clocks::shared().sleep(delay, ClockKind::continuous, token);
        } catch (...) {
            waitFailure = std::current_exception();
        }
        if (waitFailure) {
            // The clean-up before the wait stopped with replacing, so a plain final stop still
            // needs the block lifted when the wait is cut short.
            if (finalStop == platform::TunnelStopKind::plain)
                liftKillSwitchWithoutTunnel();
            endConnect(waitFailure);
            co_return false;
        }
    }
}

void VPNController::liftKillSwitchWithoutTunnel()
{
    if (run_.manager())
        run_.manager()->connection()->stopVPNTunnel(platform::TunnelStopKind::plain);
}

// Failures in connect leave through here so that state does not stay at connecting. The error is
// published last, when the fields that belong with it are set.
void VPNController::endConnect(std::exception_ptr failure)
{
    run_.setAutomaticRecoveryInProgress(false);
    connectionRecoveryPolicy_.reset();
    leases_.reconcileFailedLease();
    activeRegion = std::nullopt;
    shouldShowPlanForLastError = isEntitlementInactiveError(failure);
    state = ConnectionState::error(customerFacingErrorText(failure));
}

// Starts from the disconnected state alone: a pause or an earlier error does not lead to a
// connect, even with the preference on.
Task<bool> VPNController::autoConnectIfPreferred(ConnectRequest request, bool dataUseAccepted, bool connectionAllowed)
{
    if (run_.accountChangeOwnsTunnel() || !dataUseAccepted || !connectionAllowed || !currentSession().isComplete())
        co_return false;
    if (!shouldAutoConnect(loadConnectionPreferences()))
        co_return false;
    if (state() != ConnectionState::disconnected())
        co_return false;
    // The launch's own connect goes through the shared exit, whichever one the person selected.
    request.egressMode = DedicatedIPEgressMode::shared;
    auto connecting = connectIfIdle(std::move(request));
    const bool connected = co_await connecting;
    co_return connected;
}

} // namespace korvel
