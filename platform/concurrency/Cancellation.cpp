#include "platform/concurrency/Cancellation.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace korvel {

struct CancellationToken::State {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // A child unregisters from its parent when it goes away, so long-lived parents do not collect callbacks.
    std::weak_ptr<State> parent;
    std::uint64_t parentCallbackId = 0;

    ~State()
    {
        if (auto p = parent.lock()) {
            p->remove(parentCallbackId);
        }
    }

    // The callback is destroyed outside the lock: what it captures may unregister from this token too.
    void remove(std::uint64_t id)
    {
        std::function<void()> removed;
        std::lock_guard lock(mutex);
        auto it = callbacks.find(id);
        if (it != callbacks.end()) {
            removed = std::move(it->second);
            callbacks.erase(it);
        }
    }

    static void cancel(State& state)
    {
        std::map<std::uint64_t, std::function<void()>> toRun;
        {
            std::lock_guard lock(state.mutex);
            if (state.cancelled.load()) {
                return;
            }
            state.cancelled.store(true);
            toRun.swap(state.callbacks);
        }
        for (auto& [id, fn] : toRun) {
            fn();
        }
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

bool CancellationToken::isCancelled() const
{
    return state_->cancelled.load();
}

void CancellationToken::cancel() const
{
    State::cancel(*state_);
}

std::uint64_t CancellationToken::onCancel(std::function<void()> fn) const
{
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            std::uint64_t id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void CancellationToken::removeCallback(std::uint64_t id) const
{
    if (id == 0) {
        return;
    }
    state_->remove(id);
}

CancellationToken CancellationToken::child() const
{
    CancellationToken result;
    std::weak_ptr<State> weakChild = result.state_;
    result.state_->parent = state_;
    std::uint64_t id = onCancel([weakChild] {
        if (auto c = weakChild.lock()) {
            State::cancel(*c);
        }
    });
    std::lock_guard lock(result.state_->mutex);
    result.state_->parentCallbackId = id;
    return result;
}

void checkCancellation(const CancellationToken& token)
{
    if (token.isCancelled()) {
        throw CancellationError();
    }
}

CancellationRegistration::CancellationRegistration(const CancellationToken& token, std::function<void()> fn)
    : token_(token), id_(token.onCancel(std::move(fn)))
{
}

CancellationRegistration::~CancellationRegistration()
{
    token_.removeCallback(id_);
}

} // namespace korvel
