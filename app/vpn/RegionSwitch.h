#pragma once

#include "app/vpn/ConnectionPublication.h"
#include "app/vpn/SessionSource.h"
#include "app/vpn/TunnelRun.h"
#include "platform/concurrency/Task.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/VPNRegion.h"

#include <memory>

namespace korvel {

class ConnectedStep;
class ConnectionAttemptHistory;
class DedicatedIPCredentialLifecycle;
class PauseSchedule;
class TunnelAttempt;
class TunnelStops;

// Moves a connected tunnel to another region under the command lock its caller holds. The new attempt is prepared
// while the old tunnel still runs; only then is the pause cleared and the old tunnel taken down with a replacing
// stop (nothing leaves outside a tunnel in between), and the prepared attempt started. Main thread.
// - A switch that gives up before the stop leaves the old tunnel running; one whose stop did not end disconnected
//   settles the prepared journal and gives up.
// - A start that fails is recorded (the signal, the failure, the region), its tunnel cleaned up with a replacing
//   stop and its journal settled: the caller then connects the previous region again, inside the attempt the
//   switch hands back, so the steps' raises are stored once, after that connect.
class RegionSwitch {
public:
    // What it works on must outlive every call.
    RegionSwitch(TunnelRun& run, ConnectionAttemptHistory& history, TunnelAttempt& attempt, TunnelStops& stops,
                 ConnectedStep& connected, PauseSchedule& pause, ConnectionPublication publication,
                 std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentials);
    RegionSwitch(const RegionSwitch&) = delete;
    RegionSwitch& operator=(const RegionSwitch&) = delete;

    enum class Outcome {
        switched,
        failed,
        // The new tunnel failed after the old one was down: the previous region is to be connected again.
        rollBack
    };
    struct Ended {
        Outcome outcome = Outcome::failed;
        // The switch's attempt, held on through the rollback's connect; empty when the switch gave up before it.
        TunnelRun::Attempt attempt;
    };
    // The session is complete (the controller asks before it takes the command lock); the attempt refuses one
    // that is not before anything is recorded or sent.
    Task<Ended> switchTo(VPNRegion region, DeviceSession session, DedicatedIPEgressMode egressMode);

private:
    TunnelRun& run_;
    ConnectionAttemptHistory& history_;
    TunnelAttempt& attempt_;
    TunnelStops& stops_;
    ConnectedStep& connected_;
    PauseSchedule& pause_;
    ConnectionPublication publication_;
    const std::shared_ptr<DedicatedIPCredentialLifecycle> dedicatedIPCredentials_;
};

} // namespace korvel
