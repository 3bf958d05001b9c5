#include "app/store/AccountSwitchRetry.h"

#include <QPointer>

#include <optional>

namespace korvel {

// The retry's coroutine holds this weakly: it outlives the part only as a dangling weak pointer.
struct AccountSwitchRetry::State {
    Attempts attempts;
    TaskHandle task;
};

AccountSwitchRetry::AccountSwitchRetry(Attempts attempts)
    : state_(std::make_shared<State>(State{std::move(attempts), TaskHandle()}))
{
}

const TaskHandle& AccountSwitchRetry::accountSwitchRetryTask() const
{
    return state_->task;
}

const std::vector<Duration>& AccountSwitchRetry::accountSwitchRetryDelays()
{
    static const std::vector<Duration> pauses{std::chrono::seconds(2), std::chrono::seconds(5),
                                              std::chrono::seconds(15), std::chrono::seconds(30),
                                              std::chrono::seconds(60)};
    return pauses;
}

void AccountSwitchRetry::schedule(AccountSwitchTunnelHandle tunnel)
{
    state_->attempts.showFinishing();
    if (state_->task.isValid())
        return;
    std::weak_ptr<State> state = state_;
    QPointer<QObject> owner(&tunnel.owner);
    AccountSwitchTunnel* switchTunnel = &tunnel.tunnel;
    state_->task = TaskHandle::start([state, owner, switchTunnel](CancellationToken token) -> Task<void> {
        if (state.expired())
            co_return;
        auto retries = runAccountSwitchRetries(state, owner, switchTunnel, token);
        co_await retries;
    });
}

Task<void> AccountSwitchRetry::runAccountSwitchRetries(std::weak_ptr<State> state, QPointer<QObject> owner,
                                                       AccountSwitchTunnel* tunnel, CancellationToken token)
{
    const auto& pauses = accountSwitchRetryDelays();
    for (std::size_t attempt = 0; attempt < pauses.size(); ++attempt) {
        try {
            auto pause = Clocks::shared().sleep(pauses[attempt], ClockKind::continuous, token);
            co_await pause;
        } catch (...) {
            co_return;
        }
        // Not held across the attempt: the part may go meanwhile, and the end below asks again.
        std::optional<Task<bool>> finishing;
        if (const auto live = state.lock(); live && owner && !token.isCancelled())
            finishing.emplace(live->attempts.attempt(AccountSwitchTunnelHandle{*tunnel, *owner}));
        if (!finishing)
            co_return;
        const bool done = co_await *finishing;
        if (done || attempt + 1 == pauses.size()) {
            if (const auto after = state.lock())
                after->task = TaskHandle();
            co_return;
        }
    }
}

} // namespace korvel
