/*
 * Runs a timed pause from its stored end to the reconnect. resumeStoredPause takes up an end that
 * is still ahead, armPauseTimer starts a task that sleeps until then, and resumeAfterPause clears
 * the pause and connects. pauseScheduleGeneration_ ties a timer to its schedule, so one that was
 * replaced wakes without effect.
 */
#include "app/vpn/VPNController.h"
#include "app/vpn/VPNControllerError.h"
#include "platform/concurrency/Clocks.h"
#include "platform/defaults/UserDefaults.h"

#include <QPointer>

#include <chrono>

namespace korvel {
namespace {

// The longest pause a stored end may still have ahead of it at launch.
constexpr double longestPauseSeconds = 7200;

} // namespace

// The first reload brings in the stored profile, so the save does not write back older settings
// held in memory. The second one shows whether on-demand really went off.
Task<void> VPNController::reloadAndDisableOnDemand(std::shared_ptr<platform::VPNManager> target)
{
    co_await reload(target);
    target->isOnDemandEnabled = false;
    target->onDemandRules = std::vector<platform::OnDemandRule>{};
    co_await save(target);
    co_await reload(target);
    if (target->isOnDemandEnabled || (target->onDemandRules && !target->onDemandRules->empty()))
        throw VPNControllerError(VPNControllerError::Case::onDemandSuppressionFailed);
}

std::optional<Date> VPNController::restorePause()
{
    const auto stored = platform_.defaults->object(preferences::pausedUntil.key);
    double seconds = 0;
    if (stored) {
        if (const auto* d = std::get_if<double>(&stored->value))
            seconds = *d;
        else if (const auto* i = std::get_if<std::int64_t>(&stored->value))
            seconds = static_cast<double>(*i);
    }
    // The negated comparison refuses NaN as well as zero and negative values. A stored value of
    // another type has left the zero in place and ends here too.
    if (!(seconds > 0))
        return std::nullopt;
    const Date end = Date::fromUnixSeconds(seconds);
    // With a present time of 1000, an end of 8200 is kept and one of 8201 is removed as too far
    // ahead. An end in the past is returned, and resumeStoredPause drops it.
    if (end.timeIntervalSince(Clocks::shared().wallNow()) > longestPauseSeconds) {
        platform_.defaults->removeObject(preferences::pausedUntil.key);
        return std::nullopt;
    }
    return end;
}

std::optional<Date> VPNController::resumeStoredPause()
{
    if (const auto until = restorePause(); until && *until > Clocks::shared().wallNow()) {
        pausedUntil_ = *until;
        return until;
    }
    platform_.defaults->removeObject(preferences::pausedUntil.key);
    return std::nullopt;
}

Task<void> VPNController::keepTunnelDown(ConnectionState finalState, std::uint64_t generation,
                                         std::optional<ActiveTunnelLease> lease)
{
    return enforceOnDemandSuppression(std::move(finalState), generation, std::move(lease));
}

void VPNController::armPauseTimer(Date end, ConnectRequest reconnect)
{
    if (pauseTask_.isValid())
        pauseTask_.cancel();
    // Raised even if the old timer was cancelled above, so that a timer which slips past the
    // cancellation still finds itself outdated.
    const std::uint64_t generation = ++pauseScheduleGeneration_;
    QPointer<VPNController> self(this);
    pauseTask_ = TaskHandle::start([self, end, generation, reconnect](CancellationToken token) -> Task<void> {
        // The lambda is no coroutine itself: it passes its captures on by value, so the waiting
        // task does not depend on the lambda staying alive.
        return waitForPauseToEnd(self, end, generation, reconnect, token);
    });
}

Task<void> VPNController::waitForPauseToEnd(QPointer<VPNController> self, Date end, std::uint64_t generation,
                                            ConnectRequest reconnect, CancellationToken token)
{
    auto& clocks = Clocks::shared();
    // An end already past gives a wait of zero instead of a negative one.
    const double remaining = std::max(0.0, end.timeIntervalSince(clocks.wallNow()));
    try {
        co_await clocks.sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(remaining)),
                              ClockKind::continuous, token);
    } catch (const CancellationError&) {
        // Cut short: the checks below find the cancellation.
    }
    // A cancelled timer wakes with its token cancelled; one whose handle a launch replaced without cancelling
    // (a stored end already past) wakes only to find the generation moved on.
    if (!self || token.isCancelled() || self->run_.accountChangeOwnsTunnel() ||
        self->pauseScheduleGeneration_ != generation)
        co_return;
    co_await self->resumeAfterPause(std::move(reconnect));
}

Task<void> VPNController::resumeAfterPause(ConnectRequest reconnect)
{
    // The schedule is closed before the connect. The handle is replaced and not cancelled, because
    // the timer's own task may be the one running this call, and its cancellation would reach the
    // reconnect.
    ++pauseScheduleGeneration_;
    pauseTask_ = TaskHandle();
    pausedUntil_.reset();
    platform_.defaults->removeObject(preferences::pausedUntil.key);
    auto connecting = connectIfIdle(std::move(reconnect));
    co_await connecting;
}

} // namespace korvel
