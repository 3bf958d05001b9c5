#pragma once

#include "app/vpn/ActiveTunnelLease.h"
#include "app/vpn/ConnectionPublication.h"
#include "app/vpn/ConnectionState.h"
#include "app/vpn/FailedTunnelCleanupFence.h"
#include "app/vpn/TunnelRun.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/vpn/VPNService.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace korvel {

class TunnelLeaseLedger;
class TunnelProfiles;

// Every stop of the controller's tunnel: the stop task of the commands that take it down, the keep-down of an
// on-demand intent that wants it down (its suppression) and the clean-up of a failed tunnel. It keeps only the
// running stop task. Main thread.
// - A keep-down stands down, the lease put back into an empty slot, once a newer intent exists; it never throws
//   and publishes its final state only while its intent is still the current one.
// - A replacing stop (a region switch, a reconnect, the clean-up between a connect's attempts) leaves the kill
//   switch blocking until the next tunnel runs; a plain one lifts it.
class TunnelStops {
public:
    // They must outlive every call; a stop task still running when the stops are gone ends without a step more.
    TunnelStops(TunnelRun& run, TunnelLeaseLedger& leases, TunnelProfiles& profiles, ConnectionPublication publication);
    TunnelStops(const TunnelStops&) = delete;
    TunnelStops& operator=(const TunnelStops&) = delete;

    // The part every command that takes the tunnel down shares: a new on-demand intent that wants it down (its
    // generation is returned), the state shown at once, the run's values dropped and the lease taken out.
    std::pair<std::uint64_t, std::optional<ActiveTunnelLease>> beginTakingTunnelDown(ConnectionState shown,
                                                                                     bool stepOfAttempt = false);
    // The stop task keeps the tunnel down under `generation` and holds the command's lock until it is down.
    void startStopTask(ConnectionState finalState, std::uint64_t generation, std::optional<ActiveTunnelLease> lease,
                       TunnelRun::CommandLock lock);
    // Waits for a running stop task (a connect starts only after it).
    Task<void> awaitStopTask();
    // Ends the running stop task without waiting for it (an account change).
    void cancelStopTask();

    // Keeps the tunnel down for a command that asked so under `generation`: on-demand off, tunnel stopped (a
    // pause's end handed to the host with a plain stop), the lease taken out of the ledger revoked, the final
    // state published.
    Task<void> keepTunnelDown(ConnectionState finalState, std::uint64_t generation,
                              std::optional<ActiveTunnelLease> lease,
                              platform::TunnelStopKind stopKind = platform::TunnelStopKind::plain);
    // The old tunnel of a region switch, taken down as a step of its attempt with a replacing stop (nothing may
    // leave outside a tunnel before the new one runs): disconnecting shown at once, disconnected once it is down.
    // True when the stop ended disconnected.
    Task<bool> takeDownForReplacement();

    // Takes a failed tunnel down (the run's profile when none is given) and moves its lease from the active to the
    // failed slot as the pending failed lease; shows connecting, for the callers go on with the next attempt.
    Task<void> cleanUpFailedTunnel(std::shared_ptr<platform::VPNManager> failedManager,
                                   std::optional<FailedTunnelCleanupFence> fence,
                                   platform::TunnelStopKind stopKind = platform::TunnelStopKind::plain,
                                   std::function<void()> raiseRestoreIntent = nullptr);
    // The status follower's: the failed attempt's clean-up without a fence.
    Task<void> cleanUpFailedAttempt();
    // The launch restore's renewed restart: stands down as soon as the fence no longer holds. Its own raise of the
    // intent is the restore's (`raiseRestoreIntent`), not a change by someone else.
    Task<void> cleanUpFailedRestart(std::shared_ptr<platform::VPNManager> installed, FailedTunnelCleanupFence fence,
                                    std::function<void()> raiseRestoreIntent);

    // A plain stop of the run's tunnel, already down: lifts the kill switch a replacing stop left blocking, for a
    // command that ends without the tunnel it meant to follow.
    void liftKillSwitchWithoutTunnel();

private:
    static Task<void> runStopTask(std::weak_ptr<TunnelStops*> self, ConnectionState finalState,
                                  std::uint64_t generation, std::optional<ActiveTunnelLease> lease,
                                  std::shared_ptr<TunnelRun::CommandLock> lock);
    // The generation is current and the suppression flag set; otherwise the lease goes back to the ledger,
    // unless a newer lease is active there.
    bool isSuppressionStillCurrent(std::uint64_t generation, const std::optional<ActiveTunnelLease>& restoring);
    void completeOnDemandSuppression(const ConnectionState& finalState, std::uint64_t generation,
                                     std::optional<ActiveTunnelLease> lease);
    void reportOnDemandSuppressionFailure(const std::exception_ptr& failure, std::uint64_t generation,
                                          std::optional<ActiveTunnelLease> lease);
    void validateFailedTunnelCleanupFence(const std::optional<FailedTunnelCleanupFence>& fence) const;

    TunnelRun& run_;
    TunnelLeaseLedger& leases_;
    TunnelProfiles& profiles_;
    ConnectionPublication publication_;
    TaskHandle stopTask_;
    // What a stop task still running holds on to: gone with the stops.
    std::shared_ptr<TunnelStops*> self_;
};

} // namespace korvel
