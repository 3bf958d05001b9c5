#pragma once

#include "platform/concurrency/Task.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace korvel {

namespace detachedcall {

template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;
};

template <class T>
struct Awaiter {
    std::shared_ptr<State<T>> state;
    bool await_ready()
    {
        std::lock_guard guard(state->mutex);
        return state->done;
    }
    bool await_suspend(std::coroutine_handle<> handle)
    {
        std::lock_guard guard(state->mutex);
        if (state->done) return false;
        state->waiter = handle;
        return true;
    }
    void await_resume() {}
};

} // namespace detachedcall

// Runs a blocking call on a thread of its own and resumes the awaiting task on the main thread, so the
// caller's thread is not held while the call blocks. The call's exception is rethrown to the awaiter.
template <class T>
Task<T> runDetached(std::function<T()> body)
{
    auto state = std::make_shared<detachedcall::State<T>>();
    std::thread([state, body = std::move(body)] {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(body());
        } catch (...) {
            error = std::current_exception();
        }
        std::coroutine_handle<> waiter;
        {
            std::lock_guard guard(state->mutex);
            state->value = std::move(value);
            state->error = error;
            state->done = true;
            waiter = state->waiter;
        }
        if (waiter) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); },
                                      Qt::QueuedConnection);
        }
    }).detach();
    detachedcall::Awaiter<T> awaiter{state};
    co_await awaiter;
    if (state->error) std::rethrow_exception(state->error);
    co_return std::move(*state->value);
}

} // namespace korvel
