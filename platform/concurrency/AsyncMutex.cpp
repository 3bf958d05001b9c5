#include "platform/concurrency/AsyncMutex.h"

#include "platform/concurrency/MainThread.h"

#include <algorithm>
#include <coroutine>
#include <deque>

namespace korvel {

struct AsyncMutex::State {
    struct Waiter {
        enum class Outcome { waiting, granted, cancelled, closed };
        std::coroutine_handle<> handle;
        Outcome outcome = Outcome::waiting;
    };

    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> waiters;

    // The lock stays taken and now belongs to the first waiter; it runs from the loop, not inside the
    // releasing code.
    void release()
    {
        if (waiters.empty()) {
            locked = false;
            return;
        }
        auto next = waiters.front();
        waiters.pop_front();
        next->outcome = Waiter::Outcome::granted;
        resumeOnMainThread(next->handle);
    }

    // Main thread. False when the waiter was granted (or closed) already.
    bool leave(std::shared_ptr<Waiter> waiter, Waiter::Outcome outcome)
    {
        auto it = std::find(waiters.begin(), waiters.end(), waiter);
        if (it == waiters.end()) {
            return false;
        }
        waiters.erase(it);
        waiter->outcome = outcome;
        resumeOnMainThread(waiter->handle);
        return true;
    }
};

namespace {

using Waiter = AsyncMutex::State::Waiter;

// A constructor, not an aggregate: g++ 12 destroys a braced aggregate temporary in co_await twice.
class EnqueueAwaiter {
public:
    EnqueueAwaiter(std::shared_ptr<AsyncMutex::State> state, CancellationToken token, bool withToken)
        : state_(std::move(state)), token_(std::move(token)), waiter_(std::make_shared<Waiter>()), withToken_(withToken)
    {
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        waiter_->handle = handle;
        state_->waiters.push_back(waiter_);
        if (!withToken_) {
            return;
        }
        std::weak_ptr<AsyncMutex::State> weakState = state_;
        std::weak_ptr<Waiter> weakWaiter = waiter_;
        // Cancelled on any thread; the queue is touched on the main thread only.
        callbackId_ = token_.onCancel([weakState, weakWaiter] {
            postToMainThread([weakState, weakWaiter] {
                auto s = weakState.lock();
                auto w = weakWaiter.lock();
                if (s && w) {
                    s->leave(w, Waiter::Outcome::cancelled);
                }
            });
        });
    }

    void await_resume()
    {
        token_.removeCallback(callbackId_);
        if (waiter_->outcome != Waiter::Outcome::granted) {
            throw CancellationError();
        }
    }

private:
    std::shared_ptr<AsyncMutex::State> state_;
    CancellationToken token_;
    std::shared_ptr<Waiter> waiter_;
    bool withToken_;
    std::uint64_t callbackId_ = 0;
};

} // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
        other.state_ = nullptr;
    }
    return *this;
}

void AsyncMutex::Guard::unlock()
{
    if (auto state = std::move(state_)) {
        state_ = nullptr;
        state->release();
    }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex()
{
    // Nobody can hand these waiters the lock any more.
    while (!state_->waiters.empty()) {
        state_->leave(state_->waiters.front(), Waiter::Outcome::closed);
    }
}

Task<AsyncMutex::Guard> AsyncMutex::lock()
{
    return lockState(state_, CancellationToken(), false);
}

Task<AsyncMutex::Guard> AsyncMutex::lock(CancellationToken token)
{
    return lockState(state_, std::move(token), true);
}

std::optional<AsyncMutex::Guard> AsyncMutex::tryLock()
{
    if (state_->locked) {
        return std::nullopt;
    }
    state_->locked = true;
    return Guard(state_);
}

bool AsyncMutex::isLocked() const
{
    return state_->locked;
}

std::size_t AsyncMutex::waiterCount() const
{
    return state_->waiters.size();
}

// Holds the state in its frame, so the mutex object may go away while a waiter is queued or being handed
// the lock.
Task<AsyncMutex::Guard> AsyncMutex::lockState(std::shared_ptr<State> state, CancellationToken token, bool withToken)
{
    checkCancellation(token);
    if (!state->locked) {
        state->locked = true;
        co_return Guard(state);
    }
    EnqueueAwaiter enqueue(state, token, withToken);
    // Resumed only once release() has handed the lock to this waiter, or it left the queue.
    co_await enqueue;
    co_return Guard(state);
}

} // namespace korvel
