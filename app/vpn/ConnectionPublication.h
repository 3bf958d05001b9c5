#pragma once

#include "app/vpn/ConnectionState.h"
#include "app/vpn/TunnelRuntimeSnapshot.h"
#include "platform/observable/ObservableObject.h"
#include "shared/credentials/DedicatedIPEgressMode.h"
#include "shared/models/VPNRegion.h"

#include <optional>
#include <string>

namespace korvel {

// The controller's published state as the parts change it on its behalf: each change is one named transition, and
// a transition writes its values in a fixed order, one notification per value, so the interface sees the same
// sequence whichever part takes the step. Everyone else only reads the published state.
class ConnectionPublication {
public:
    ConnectionPublication(Published<ConnectionState>& state,
                          Published<std::optional<TunnelRuntimeSnapshot>>& runtimeSnapshot,
                          Published<std::optional<VPNRegion>>& activeRegion,
                          Published<DedicatedIPEgressMode>& activeEgressMode,
                          Published<bool>& shouldShowPlanForLastError)
        : state_(state), runtimeSnapshot_(runtimeSnapshot), activeRegion_(activeRegion),
          activeEgressMode_(activeEgressMode), shouldShowPlanForLastError_(shouldShowPlanForLastError)
    {
    }

    const ConnectionState& state() const { return state_.get(); }
    const std::optional<TunnelRuntimeSnapshot>& runtimeSnapshot() const { return runtimeSnapshot_.get(); }
    const std::optional<VPNRegion>& activeRegion() const { return activeRegion_.get(); }

    // The state alone.
    void connected() { state_ = ConnectionState::connected(); }
    void connecting() { state_ = ConnectionState::connecting(); }
    void disconnecting() { state_ = ConnectionState::disconnecting(); }
    void disconnected() { state_ = ConnectionState::disconnected(); }
    void paused(Date until) { state_ = ConnectionState::paused(until); }
    // A failure's state, as failureState makes it.
    void error(ConnectionState failure) { state_ = std::move(failure); }
    // What the tunnel host's status, or the state before a restore, maps to.
    void shown(ConnectionState shown) { state_ = std::move(shown); }

    // A connect command began: connecting, with no snapshot and no plan hint left from before.
    void connectStarted()
    {
        state_ = ConnectionState::connecting();
        runtimeSnapshot_ = std::nullopt;
        shouldShowPlanForLastError_ = false;
    }
    // A connect ended in failure; the plan hint says whether a plan would mend it.
    void failed(ConnectionState failure, bool showPlan)
    {
        activeRegion_ = std::nullopt;
        shouldShowPlanForLastError_ = showPlan;
        state_ = std::move(failure);
    }
    // A started tunnel's region and egress; connected follows once the tunnel is proven.
    void tunnelStarted(VPNRegion region, DedicatedIPEgressMode mode)
    {
        activeRegion_ = std::move(region);
        activeEgressMode_ = mode;
    }
    // The region an installed tunnel runs in, as its identity and the lease tell it; none when they do not.
    void regionRestored(std::optional<VPNRegion> region) { activeRegion_ = std::move(region); }

    // A stop began: its state is shown at once, and the snapshot and the plan hint go.
    void stopping(ConnectionState shown)
    {
        state_ = std::move(shown);
        runtimeSnapshot_ = std::nullopt;
        shouldShowPlanForLastError_ = false;
    }
    // The tunnel is down: no region, and the state the stop ends in.
    void stopped(ConnectionState finalState)
    {
        activeRegion_ = std::nullopt;
        state_ = std::move(finalState);
    }
    // The tunnel went away under the controller; the state is the caller's next step.
    void tunnelGone()
    {
        runtimeSnapshot_ = std::nullopt;
        activeRegion_ = std::nullopt;
    }
    // A tunnel is brought up (again) and not proven yet.
    void waitingForTunnel()
    {
        runtimeSnapshot_ = std::nullopt;
        state_ = ConnectionState::connecting();
    }
    // The tunnel host reasserts the tunnel: connecting first, then the snapshot goes.
    void reasserting()
    {
        state_ = ConnectionState::connecting();
        runtimeSnapshot_ = std::nullopt;
    }
    // An installed tunnel restored without a restart shows what its status maps to.
    void restored(ConnectionState shown)
    {
        runtimeSnapshot_ = std::nullopt;
        state_ = std::move(shown);
    }
    // The installation is forgotten: no plan hint, and disconnected.
    void forgotten()
    {
        shouldShowPlanForLastError_ = false;
        state_ = ConnectionState::disconnected();
    }

    void snapshotFetched(TunnelRuntimeSnapshot snapshot) { runtimeSnapshot_ = std::move(snapshot); }
    void snapshotDropped() { runtimeSnapshot_ = std::nullopt; }
    // The egress of the lease the tunnel runs on; shared once no lease is held.
    void egressModeAdopted(DedicatedIPEgressMode mode) { activeEgressMode_ = mode; }
    void leasesForgotten() { activeEgressMode_ = DedicatedIPEgressMode::shared; }

private:
    Published<ConnectionState>& state_;
    Published<std::optional<TunnelRuntimeSnapshot>>& runtimeSnapshot_;
    Published<std::optional<VPNRegion>>& activeRegion_;
    Published<DedicatedIPEgressMode>& activeEgressMode_;
    Published<bool>& shouldShowPlanForLastError_;
};

} // namespace korvel
