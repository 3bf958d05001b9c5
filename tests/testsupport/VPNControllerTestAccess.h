#pragma once

#include "app/vpn/VPNController.h"

#include <utility>
#include <vector>

namespace korvel {

// The controller's private run state, for the tests that must arrange a state no command reaches directly or
// check one nothing publishes. Everything else goes through the controller's commands and published state.
class VPNControllerTestAccess {
public:
    explicit VPNControllerTestAccess(VPNController& controller) : c_(controller) {}

    // The run state (the installed profile, the stop request, the start time, the pending signal, the
    // generations and the command lock), through the part's own API.
    TunnelRun& run() { return c_.run_; }
    // A generation about to wrap, which no number of commands reaches in a test.
    void arrangeOnDemandIntentGeneration(std::uint64_t generation) { c_.run_.onDemandIntentGeneration_ = generation; }
    void arrangeDataPlaneAuthenticationGeneration(std::uint64_t generation)
    {
        c_.run_.dataPlaneAuthenticationGeneration_ = generation;
    }

    // The lease journal, the leases and the staged revocations, through the ledger's own API.
    TunnelLeaseLedger& leases() { return c_.leases_; }
    // The preference lock, the repair journal and its repair, through the part's own API.
    ProtectionPreferenceWork& protection() { return c_.protection_; }
    // One tunnel attempt's steps and its connectivity probe, through the part's own API.
    TunnelAttempt& tunnelAttempt() { return c_.tunnelAttempt_; }
    // The status observation, the data-plane proof and the profile re-check, through the part's own API.
    TunnelStatusFollower& status() { return c_.status_; }
    ConnectionAttemptHistory& attemptHistory() { return c_.attemptHistory_; }
    // Cancels what a quit ends (the protection repair, the pause timer, the data-plane proof) and hands back
    // their handles to wait on.
    std::vector<TaskHandle> cancelBackgroundTasks()
    {
        std::vector<TaskHandle> tasks{c_.protection_.repairTask(), c_.pause_.timer(),
                                      c_.status_.dataPlaneAuthenticationTask()};
        for (const auto& task : tasks)
            if (task.isValid())
                task.cancel();
        return tasks;
    }

    // The state shown, alone, for the guard tables: each case puts one guard in the way, and the sequence that
    // shows the state for real (a connect, a stop under way, an attempt) also leaves the lease, the attempt
    // history, the on-demand intent or a held command lock, which other guards read. Where a sequence leaves
    // nothing else (a refused connect's error, a start or a stop the system holds), a test takes it instead.
    void arrangeShownState(ConnectionState state) { VPNController::writable(c_.state) = std::move(state); }
    // The state, region and host snapshot shown together, for the status-mapping tables: the combinations a
    // status report, a proof or a refresh meets part-way through an attempt or a restore, which no command
    // stops at. The state comes last, as the controller publishes it.
    void arrangeShownConnection(ConnectionState state, std::optional<VPNRegion> region,
                                std::optional<TunnelRuntimeSnapshot> snapshot)
    {
        VPNController::writable(c_.activeRegion) = std::move(region);
        VPNController::writable(c_.runtimeSnapshot) = std::move(snapshot);
        VPNController::writable(c_.state) = std::move(state);
    }
    // The exit the last connect used, which only a whole connect through that exit sets otherwise.
    void arrangeLastConnectEgress(DedicatedIPEgressMode mode) { VPNController::writable(c_.activeEgressMode) = mode; }
    // An account change's claim on the tunnel (or none) as it stands before the change's drain has reached the
    // background work: what a command, a timer or a task already under way then finds. The real claim
    // (accountTunnelCleanup()'s quiesce or deletion stop) also drains, which these tests must not.
    void arrangeAccountChangeClaim(std::optional<AccountLifecycleTunnelOwner> owner)
    {
        VPNController::writable(c_.accountLifecycleTunnelOwner) = owner;
    }

    // The tunnel host's profiles and their connection (the waits, the messages, on-demand), the part's own API.
    ProfileStore& profiles() { return c_.profiles_; }
    // The pause's end, its timer and the state a status shows, through the part's own API.
    PauseSchedule& pause() { return c_.pause_; }
    // Every stop (the keep-down of an intent, the failed tunnel's clean-up), through the part's own API.
    TunnelStops& stops() { return c_.stops_; }

    // One tunnel attempt, its revocation and cleanup.
    // Spelt out, for the callers that pass braced lists.
    Task<bool> connect(VPNRegion region, std::vector<VPNRegion> availableRegions, DeviceSession session,
                       std::optional<VPNConnectionPreferences> preferences = std::nullopt,
                       std::optional<DedicatedIPEgressMode> egressMode = std::nullopt, CancellationToken token = {},
                       platform::TunnelStopKind finalStop = platform::TunnelStopKind::plain)
    {
        return c_.connect(std::move(region), std::move(availableRegions), std::move(session), std::move(preferences),
                          egressMode, std::move(token), finalStop);
    }

private:
    VPNController& c_;
};

inline VPNControllerTestAccess testAccess(VPNController& controller)
{
    return VPNControllerTestAccess(controller);
}

} // namespace korvel
