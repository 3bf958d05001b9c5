/*
 * Replaces a running tunnel with one to another region, in an order that puts every step that can
 * fail cheaply before the old tunnel is touched. Credentials and the prepared attempt come first,
 * then the stop, then the start. The result tells the caller whether the switch succeeded, gave up
 * or needs the previous region connected again, and carries the run's attempt once one has begun.
 */
#include "app/vpn/RegionSwitch.h"

#include "app/vpn/ConnectedStep.h"
#include "app/vpn/ConnectionAttemptHistory.h"
#include "app/vpn/ConnectionFailureReason.h"
#include "app/vpn/DedicatedIPCredentialLifecycle.h"
#include "app/vpn/PauseSchedule.h"
#include "app/vpn/PreparedTunnelAttempt.h"
#include "app/vpn/TunnelAttempt.h"
#include "app/vpn/TunnelConnectionContext.h"
#include "app/vpn/TunnelStops.h"

#include <exception>
#include <optional>
#include <utility>

namespace korvel {

RegionSwitch::RegionSwitch(TunnelRun& run, ConnectionAttemptHistory& history, TunnelAttempt& attempt,
                           TunnelStops& stops, ConnectedStep& connected, PauseSchedule& pause,
                           ConnectionPublication publication,
                           std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentials)
    : run_(run), history_(history), attempt_(attempt), stops_(stops), connected_(connected), pause_(pause),
      publication_(publication), dedicatedIPCredentials_(std::move(dedicatedIPCredentials))
{
}

Task<RegionSwitch::Ended> RegionSwitch::switchTo(VPNRegion region, DeviceSession session,
                                                 DedicatedIPEgressMode egressMode)
{
    // The old tunnel keeps running until the new attempt is prepared.
    std::optional<DedicatedIPCredentialPair> pair;
    std::optional<PreparedTunnelAttempt> prepared;
    TunnelConnectionContext context{region, session, egressMode, std::nullopt};
    // Whatever fails in this block, a missing credential pair included, returns the default
    // result: failed, with an empty attempt and the pause untouched.
    try {
        if (egressMode == DedicatedIPEgressMode::dedicated) {
            auto lifecycle = dedicatedIPCredentials_;
            pair = co_await lifecycle->usableCredentialPair(*session.accountId);
            if (!pair)
                co_return Ended{};
        }
        context.dedicatedIPCredentialPair = pair;
        prepared = co_await attempt_.prepare(context, 0, std::nullopt);
    } catch (...) {
        co_return Ended{};
    }

    // Cleared only now, because the exits above must leave the pause as it was.
    pause_.clear();
    // The user still wants a tunnel: a crash from here on leaves the intent to connect recorded.
    Ended ended{Outcome::failed, run_.beginAttempt()};
    auto stopping = stops_.takeDownForReplacement();
    if (!co_await stopping) {
        // The prepared attempt will not be started, so its journal is settled here; the result
        // still carries the begun attempt.
        co_await attempt_.settlePreparedJournal(*prepared);
        co_return std::move(ended);
    }

    publication_.connecting();
    run_.reconnecting();
    // The exception is kept for later because a catch handler cannot contain co_await, and the
    // clean-up after a failed start has to wait.
    std::exception_ptr failure;
    try {
        co_await attempt_.installAndStart(*prepared, context);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        connected_.recordStartedTunnel(region, egressMode);
        ended.outcome = Outcome::switched;
        co_return std::move(ended);
    }

    run_.recoveryEnded();
    connected_.reportPendingTunnelSignal("failed", normalizedFailureReason(failure));
    history_.recordConnectionFailure(failure);
    history_.recordRegionFailure(region.id);
    try {
        // The rollback's tunnel follows at once, so the machine stays blocked in between.
        co_await stops_.cleanUpFailedTunnel(nullptr, std::nullopt, platform::TunnelStopKind::replacing);
    } catch (...) {
        // The rollback's connect settles what the clean-up left.
    }
    // Reached even when the clean-up threw, so the failed attempt's journal is settled before the
    // caller connects the previous region.
    co_await attempt_.settlePreparedJournal(*prepared);
    ended.outcome = Outcome::rollBack;
    co_return std::move(ended);
}

} // namespace korvel
