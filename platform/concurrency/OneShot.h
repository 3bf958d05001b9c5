#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/Task.h"

#include <algorithm>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvel {

// A completion resolved at most once, from any thread; the awaiter resumes on the main thread. A second
// resolve or fail is ignored and returns false. Copies share the same completion. When the awaiters that
// were waiting have all been cancelled, the completion is abandoned: resolve and fail return false (the
// resolver learns its value reached nobody) and later awaiters throw CancellationError.
//
//   OneShot<int> done;
//   std::thread([done] { done.resolve(42); }).detach();
//   int v = co_await done.wait();
//
// Awaiting a completion that is already resolved does not suspend. Several tasks may await the same
// completion; each gets a copy of the value (move-only values suit a single awaiter).
namespace detail {

template <class V> class OneShotState {
public:
    struct Waiter {
        std::coroutine_handle<> handle;
        bool cancelled = false;
    };

    bool complete(std::optional<V> value, std::exception_ptr error)
    {
        std::vector<std::shared_ptr<Waiter>> toResume;
        {
            std::lock_guard lock(mutex_);
            if (done_) {
                return false;
            }
            if (!value && !error) {
                error = std::make_exception_ptr(std::invalid_argument("OneShot failed without an error"));
            }
            done_ = true;
            value_ = std::move(value);
            error_ = std::move(error);
            toResume.swap(waiters_);
        }
        for (auto& waiter : toResume) {
            resumeOnMainThread(waiter->handle);
        }
        return true;
    }

    bool isDone() const
    {
        std::lock_guard lock(mutex_);
        return done_;
    }

    // Registers the awaiting coroutine; false when already done (then it must not suspend).
    bool addWaiter(const std::shared_ptr<Waiter>& waiter)
    {
        std::lock_guard lock(mutex_);
        if (done_) {
            return false;
        }
        waiters_.push_back(waiter);
        return true;
    }

    // Called on cancellation: the waiter leaves unless resolution already claimed it. The last one to leave
    // abandons the completion.
    bool removeWaiter(const std::shared_ptr<Waiter>& waiter)
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it == waiters_.end()) {
            return false;
        }
        waiters_.erase(it);
        waiter->cancelled = true;
        if (waiters_.empty() && !done_) {
            done_ = true;
            error_ = std::make_exception_ptr(CancellationError());
        }
        return true;
    }

    V result()
    {
        std::lock_guard lock(mutex_);
        if (error_) {
            std::rethrow_exception(error_);
        }
        if constexpr (std::is_copy_constructible_v<V>) {
            return *value_;
        } else {
            return std::move(*value_);
        }
    }

private:
    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<V> value_;
    std::exception_ptr error_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

template <class V> class OneShotAwaiter {
public:
    using State = OneShotState<V>;

    OneShotAwaiter(std::shared_ptr<State> state, CancellationToken token)
        : state_(std::move(state)), token_(std::move(token))
    {
    }

    bool await_ready() const { return state_->isDone(); }

    bool await_suspend(std::coroutine_handle<> handle)
    {
        waiter_ = std::make_shared<typename State::Waiter>();
        waiter_->handle = handle;
        if (!state_->addWaiter(waiter_)) {
            return false;
        }
        std::weak_ptr<State> weakState = state_;
        std::weak_ptr<typename State::Waiter> weakWaiter = waiter_;
        callbackId_ = token_.onCancel([weakState, weakWaiter] {
            auto state = weakState.lock();
            auto waiter = weakWaiter.lock();
            if (state && waiter && state->removeWaiter(waiter)) {
                resumeOnMainThread(waiter->handle);
            }
        });
        return true;
    }

    void await_resume()
    {
        token_.removeCallback(callbackId_);
        if (waiter_ && waiter_->cancelled) {
            throw CancellationError();
        }
    }

private:
    std::shared_ptr<State> state_;
    CancellationToken token_;
    std::shared_ptr<typename State::Waiter> waiter_;
    std::uint64_t callbackId_ = 0;
};

} // namespace detail

template <class T> class OneShot {
public:
    OneShot() : state_(std::make_shared<detail::OneShotState<T>>()) {}

    // Thread-safe. False when the completion was already resolved or failed.
    bool resolve(T value) const { return state_->complete(std::optional<T>(std::move(value)), nullptr); }
    bool fail(std::exception_ptr error) const { return state_->complete(std::nullopt, std::move(error)); }
    bool isResolved() const { return state_->isDone(); }

    // Main thread. Returns the value or rethrows the failure.
    Task<T> wait() const
    {
        auto state = state_;
        co_await detail::OneShotAwaiter<T>(state, CancellationToken());
        co_return state->result();
    }

    // As wait(), but throws CancellationError when the token is cancelled before the completion resolves.
    Task<T> wait(CancellationToken token) const
    {
        auto state = state_;
        if (!state->isDone()) {
            checkCancellation(token);
        }
        co_await detail::OneShotAwaiter<T>(state, token);
        co_return state->result();
    }

    bool operator==(const OneShot& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <> class OneShot<void> {
public:
    OneShot() : state_(std::make_shared<detail::OneShotState<std::monostate>>()) {}

    bool resolve() const { return state_->complete(std::monostate{}, nullptr); }
    bool fail(std::exception_ptr error) const { return state_->complete(std::nullopt, std::move(error)); }
    bool isResolved() const { return state_->isDone(); }

    Task<void> wait() const
    {
        auto state = state_;
        co_await detail::OneShotAwaiter<std::monostate>(state, CancellationToken());
        state->result();
    }

    Task<void> wait(CancellationToken token) const
    {
        auto state = state_;
        if (!state->isDone()) {
            checkCancellation(token);
        }
        co_await detail::OneShotAwaiter<std::monostate>(state, token);
        state->result();
    }

    bool operator==(const OneShot& other) const { return state_ == other.state_; }

private:
    std::shared_ptr<detail::OneShotState<std::monostate>> state_;
};

} // namespace korvel
