#include "platform/concurrency/Cancellation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace korvel {

struct CancellationToken::State {
    std::mutex mutex;
    std::condition_variable callbackEnded;
    std::atomic<bool> cancelled{false};
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // The callback cancel() runs at the moment, and on which thread: removing it from elsewhere waits for it.
    std::uint64_t runningId = 0;
    std::thread::id runningThread;
    // A child unregisters from its parent when it goes away, so long-lived parents do not collect callbacks.
    std::weak_ptr<State> parent;
    std::uint64_t parentCallbackId = 0;

    ~State()
    {
        if (auto p = parent.lock()) {
            p->remove(parentCallbackId);
        }
    }

    // The callback is destroyed outside the lock: what it captures may unregister from this token too. When it
    // is running on another thread, waits until it has returned, so its captures may be freed afterwards. A
    // callback that removes itself does not wait for itself.
    void remove(std::uint64_t id)
    {
        std::function<void()> removed;
        std::unique_lock lock(mutex);
        auto it = callbacks.find(id);
        if (it != callbacks.end()) {
            removed = std::move(it->second);
            callbacks.erase(it);
            return;
        }
        if (runningId == id && runningThread != std::this_thread::get_id()) {
            callbackEnded.wait(lock, [&] { return runningId != id; });
        }
    }

    // Runs the callbacks one by one in registration order; one removed meanwhile does not run. noexcept: a
    // callback that throws ends the process rather than leaving a remover waiting forever.
    static void cancel(State& state) noexcept
    {
        std::unique_lock lock(state.mutex);
        if (state.cancelled.load()) {
            return;
        }
        state.cancelled.store(true);
        state.runningThread = std::this_thread::get_id();
        while (!state.callbacks.empty()) {
            auto it = state.callbacks.begin();
            state.runningId = it->first;
            std::function<void()> fn = std::move(it->second);
            state.callbacks.erase(it);
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
            state.runningId = 0;
            state.callbackEnded.notify_all();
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
    // A callback may destroy the object that holds this token.
    auto state = state_;
    State::cancel(*state);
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
