#include "app/shell/RootBootstrapCoordinator.h"

#include "platform/concurrency/TaskHandle.h"

namespace korvel {
namespace {

// Runs body in a task of its own into the slot, or joins the run the slot holds. The run empties the slot
// before it hands its result to the waiters, so a call after the end starts a new run.
template <class T, class Body> Task<T> runOnce(std::optional<OneShot<T>>& slot, Body body)
{
    OneShot<T> outcome;
    if (slot) {
        outcome = *slot;
    } else {
        slot = outcome;
        TaskHandle::start([&slot, outcome, body](CancellationToken) mutable -> Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    auto running = body();
                    co_await running;
                    slot.reset();
                    outcome.resolve();
                } else {
                    auto running = body();
                    T result = co_await running;
                    slot.reset();
                    outcome.resolve(std::move(result));
                }
            } catch (...) {
                slot.reset();
                outcome.fail(std::current_exception());
            }
        });
    }
    if constexpr (std::is_void_v<T>) {
        auto wait = outcome.wait();
        co_await wait;
    } else {
        auto wait = outcome.wait();
        T result = co_await wait;
        co_return result;
    }
}

} // namespace

RootBootstrapCoordinator::RootBootstrapCoordinator() : state_(std::make_shared<State>()) {}

bool RootBootstrapCoordinator::localStatePrepared() const
{
    return state_->localStatePrepared;
}

bool RootBootstrapCoordinator::isBootstrapRunning() const
{
    return state_->bootstrapTask.has_value();
}

Task<bool> RootBootstrapCoordinator::prepareLocalState(ShellStore& store, ShellVPN& vpn)
{
    auto preparing = prepare(state_, store, vpn);
    const bool prepared = co_await preparing;
    co_return prepared;
}

Task<bool> RootBootstrapCoordinator::prepare(std::shared_ptr<State> state, ShellStore& store, ShellVPN& vpn)
{
    // The slot lives in the state, which the run keeps alive.
    auto running = runOnce<bool>(state->preparationTask, [state, &store, &vpn]() -> Task<bool> {
        auto resolving = resolvePendingAccountLifecycle(store, vpn);
        const bool prepared = co_await resolving;
        state->localStatePrepared = prepared;
        co_return prepared;
    });
    const bool prepared = co_await running;
    co_return prepared;
}

Task<void> RootBootstrapCoordinator::refreshStatus(ShellVPN& vpn)
{
    auto refreshing = refresh(state_, vpn);
    co_await refreshing;
}

Task<void> RootBootstrapCoordinator::refresh(std::shared_ptr<State> state, ShellVPN& vpn)
{
    auto running = runOnce<void>(state->statusRefreshTask, [state, &vpn]() -> Task<void> {
        auto restoring = vpn.restoreInstalledTunnel();
        co_await restoring;
    });
    co_await running;
}

Task<void> RootBootstrapCoordinator::bootstrap(ShellStore& store, ShellVPN& vpn)
{
    auto state = state_;
    auto running = runOnce<void>(state->bootstrapTask, [state, &store, &vpn]() -> Task<void> {
        auto performing = performBootstrap(state, store, vpn);
        co_await performing;
    });
    co_await running;
}

Task<void> RootBootstrapCoordinator::refreshAfterActivation(ShellStore& store, ShellVPN& vpn)
{
    auto state = state_;
    bool prepared = state->localStatePrepared;
    if (state->preparationTask) {
        auto wait = state->preparationTask->wait();
        prepared = co_await wait;
    }
    if (!prepared || store.requiresAccountSwitchResolution() || store.hasPendingAccountDeletion())
        co_return;
    auto refreshing = refresh(state, vpn);
    co_await refreshing;
}

Task<bool> RootBootstrapCoordinator::resolvePendingAccountLifecycle(ShellStore& store, ShellVPN& vpn)
{
    auto finishing = store.finishAccountSwitch(vpn);
    const bool finished = co_await finishing;
    if (!finished)
        co_return false;
    if (store.hasPendingAccountDeletion()) {
        auto stopping = vpn.stopTunnelForAccountLifecycle();
        co_await stopping;
        co_return false;
    }
    co_return true;
}

Task<void> RootBootstrapCoordinator::performBootstrap(std::shared_ptr<State> state, ShellStore& store, ShellVPN& vpn)
{
    auto preparing = prepare(state, store, vpn);
    const bool prepared = co_await preparing;
    if (!prepared)
        co_return;
    // The account and the catalogue first: the restore of an installed tunnel may wait for the tunnel service's
    // activation and its administrator prompt.
    auto bootstrapping = store.bootstrap();
    co_await bootstrapping;
    auto firstRefresh = refresh(state, vpn);
    co_await firstRefresh;
    auto launching = vpn.connectAtLaunch(store.connectRequest());
    const bool handled = co_await launching;
    if (handled)
        co_return;
    auto secondRefresh = refresh(state, vpn);
    co_await secondRefresh;
    auto connecting = autoConnectIfAllowed(store, vpn);
    co_await connecting;
}

Task<void> RootBootstrapCoordinator::autoConnectIfAllowed(ShellStore& store, ShellVPN& vpn)
{
    if (const auto active = vpn.activeRegion()) {
        const auto regions = store.connectRequest().regions;
        VPNRegion chosen = *active;
        for (const auto& region : regions)
            if (region.id == active->id) {
                chosen = region;
                break;
            }
        store.selectRegion(chosen);
    }
    auto connecting = vpn.autoConnectIfPreferred(store.connectRequest(), store.hasAcceptedDataUseDisclosure(),
                                                 !store.isConnectionActionBlocked());
    co_await connecting;
}

} // namespace korvel
