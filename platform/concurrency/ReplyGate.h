#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clocks.h"
#include "platform/concurrency/MainThread.h"
#include "platform/concurrency/Task.h"
#include "platform/errors/KorvelError.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace korvel {

// What became of a reply handed to a ReplyGate.
enum class ReplyDelivery {
    accepted,  // it is the gate's one outcome; the awaiter gets it
    late,      // the wait had timed out, or another reply came first
    cancelled, // the awaiter was cancelled (its token, or cancel())
};

class ReplyTimeoutError : public KorvelError {
public:
    std::string errorDescription() const override { return "No reply arrived in time."; }
};

namespace detail {

template <class T> class ReplyGateState {
public:
    enum class Phase { open, replied, timedOut, cancelled };

    // Any thread. Decides the gate's outcome when it is still open.
    ReplyDelivery close(Phase to, std::optional<T> value, std::exception_ptr error)
    {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(mutex_);
            switch (phase_) {
            case Phase::open:
                break;
            case Phase::cancelled:
                return ReplyDelivery::cancelled;
            case Phase::replied:
            case Phase::timedOut:
                return ReplyDelivery::late;
            }
            phase_ = to;
            value_ = std::move(value);
            error_ = std::move(error);
            waiter = std::exchange(waiter_, {});
        }
        timer_.cancel();
        if (waiter) {
            resumeOnMainThread(waiter);
        }
        return ReplyDelivery::accepted;
    }

    bool isClosed() const
    {
        std::lock_guard lock(mutex_);
        return phase_ != Phase::open;
    }

    // False when the gate closed meanwhile: the caller then must not suspend.
    bool setWaiter(std::coroutine_handle<> handle)
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::open) {
            return false;
        }
        waiter_ = handle;
        return true;
    }

    // Main thread, once closed.
    T take()
    {
        std::lock_guard lock(mutex_);
        switch (phase_) {
        case Phase::replied:
            if (error_) {
                std::rethrow_exception(error_);
            }
            if (!value_) {
                throw std::logic_error("ReplyGate awaited twice");
            }
            return std::exchange(value_, std::nullopt).value();
        case Phase::timedOut:
            throw ReplyTimeoutError();
        case Phase::open:
        case Phase::cancelled:
            break;
        }
        throw CancellationError();
    }

    const CancellationToken& timer() const { return timer_; }

private:
    mutable std::mutex mutex_;
    Phase phase_ = Phase::open;
    std::optional<T> value_;
    std::exception_ptr error_;
    std::coroutine_handle<> waiter_;
    CancellationToken timer_; // ends the time-out's sleep once the gate has closed
};

template <class T> class ReplyGateAwaiter {
public:
    explicit ReplyGateAwaiter(std::shared_ptr<ReplyGateState<T>> state) : state_(std::move(state)) {}
    bool await_ready() const { return state_->isClosed(); }
    bool await_suspend(std::coroutine_handle<> handle) { return state_->setWaiter(handle); }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<ReplyGateState<T>> state_;
};

template <class T>
Task<void> runReplyTimer(std::shared_ptr<ReplyGateState<T>> state, std::shared_ptr<Clocks> clocks, Duration timeout)
{
    try {
        auto sleeping = clocks->sleep(timeout, ClockKind::continuous, state->timer());
        co_await sleeping;
    } catch (const CancellationError&) {
        co_return; // the gate closed first
    }
    state->close(ReplyGateState<T>::Phase::timedOut, std::nullopt, nullptr);
}

} // namespace detail

// One reply, from any thread, exactly once, raced against a time-out and cancellation. The awaiter (on
// the main thread) gets the reply, ReplyTimeoutError or CancellationError; whoever delivers learns which:
//
//   ReplyGate<Data> gate;
//   sendRequest(request, [gate](Data reply) { if (gate.deliver(std::move(reply)) != ReplyDelivery::accepted) ... });
//   Data reply = co_await gate.wait(5s, token);
//
// A reply that arrives before wait() starts is kept for it. Copies share the gate. deliver, deliverError and
// cancel are thread-safe; wait is for one awaiter on the main thread.
template <class T> class ReplyGate {
public:
    using Phase = typename detail::ReplyGateState<T>::Phase;

    ReplyGate() : state_(std::make_shared<detail::ReplyGateState<T>>()) {}

    ReplyDelivery deliver(T value) const
    {
        return state_->close(Phase::replied, std::optional<T>(std::move(value)), nullptr);
    }
    // A failure in place of the reply (the request could not be sent, the call threw).
    ReplyDelivery deliverError(std::exception_ptr error) const
    {
        return state_->close(Phase::replied, std::nullopt, std::move(error));
    }
    // Closes the gate as cancelled; the awaiter throws CancellationError. False when it had closed already.
    bool cancel() const { return state_->close(Phase::cancelled, std::nullopt, nullptr) == ReplyDelivery::accepted; }
    bool isClosed() const { return state_->isClosed(); }

    // Waits without a time limit.
    Task<T> wait(CancellationToken token = CancellationToken()) const
    {
        return waitFor(state_, std::nullopt, token, nullptr);
    }
    // Waits at most `timeout` on the continuous clock of `clocks` (Clocks::shared() when null).
    Task<T> wait(Duration timeout, CancellationToken token = CancellationToken(),
                 std::shared_ptr<Clocks> clocks = nullptr) const
    {
        return waitFor(state_, timeout, std::move(token), std::move(clocks));
    }

private:
    static Task<T> waitFor(std::shared_ptr<detail::ReplyGateState<T>> state, std::optional<Duration> timeout,
                           CancellationToken token, std::shared_ptr<Clocks> clocks)
    {
        if (!state->isClosed()) {
            CancellationRegistration onCancel(token,
                                              [state] { state->close(Phase::cancelled, std::nullopt, nullptr); });
            if (timeout && !state->isClosed()) {
                if (!clocks) {
                    clocks = Clocks::sharedPointer();
                }
                detail::runReplyTimer<T>(state, std::move(clocks), *timeout);
            }
            detail::ReplyGateAwaiter<T> awaiter(state);
            co_await awaiter;
        }
        co_return state->take();
    }

    std::shared_ptr<detail::ReplyGateState<T>> state_;
};

} // namespace korvel
