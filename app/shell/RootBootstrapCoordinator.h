#pragma once

#include "app/shell/ShellPorts.h"
#include "platform/concurrency/OneShot.h"
#include "platform/concurrency/Task.h"

#include <memory>
#include <optional>

namespace korvel {

// Runs the main window's start-up and the tunnel-status refresh after the window comes back, each at most once at
// a time: a caller that finds a run of the same job joins it. The runs are tasks of their own, so a caller's
// cancellation does not end them. The store and the controller must outlive every run. Main thread.
class RootBootstrapCoordinator {
public:
    RootBootstrapCoordinator();

    // Local state (an unfinished account switch, a pending deletion), the store's start-up, the installed tunnel,
    // the controller's launch handling and, when it left the launch to us, a connection the preferences ask for.
    Task<void> bootstrap(ShellStore& store, ShellVPN& vpn);
    // After the window became active: the installed tunnel again, when local state is prepared and no account
    // switch or deletion waits. Never starts a preparation; joins a running one.
    Task<void> refreshAfterActivation(ShellStore& store, ShellVPN& vpn);

    Task<bool> prepareLocalState(ShellStore& store, ShellVPN& vpn);
    Task<void> refreshStatus(ShellVPN& vpn);

    bool localStatePrepared() const;
    // A start-up run is under way (its tail, the restore of an installed tunnel, may wait for the activation).
    bool isBootstrapRunning() const;

private:
    struct State {
        std::optional<OneShot<bool>> preparationTask;
        std::optional<OneShot<void>> bootstrapTask;
        std::optional<OneShot<void>> statusRefreshTask;
        bool localStatePrepared = false;
    };

    static Task<bool> resolvePendingAccountLifecycle(ShellStore& store, ShellVPN& vpn);
    static Task<void> performBootstrap(std::shared_ptr<State> state, ShellStore& store, ShellVPN& vpn);
    static Task<void> autoConnectIfAllowed(ShellStore& store, ShellVPN& vpn);
    static Task<bool> prepare(std::shared_ptr<State> state, ShellStore& store, ShellVPN& vpn);
    static Task<void> refresh(std::shared_ptr<State> state, ShellVPN& vpn);

    std::shared_ptr<State> state_;
};

} // namespace korvel
