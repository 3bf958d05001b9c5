#pragma once

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace korvel {

// A first-in-first-out lock for tasks on the main thread. unlock hands the lock straight to the first
// waiter, so it is never free in between.
//
//   auto guard = co_await mutex.lock();        // AsyncMutex::Guard, releases on destruction
//   auto guard = co_await mutex.lock(token);   // leaves the queue and throws CancellationError on cancel
//
// lock() without a token: a waiter whose task was cancelled stays queued and still receives the lock in turn
// (it then checks its own token and releases). A guard and a posted hand-over stay safe when the mutex is
// destroyed first (they share its state); waiters still queued then throw CancellationError. Main thread
// only, except that tokens may be cancelled from any thread.
class AsyncMutex {
public:
    struct State;

    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool ownsLock() const { return state_ != nullptr; }
        // Releases early; the destructor then does nothing.
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    Task<Guard> lock(CancellationToken token);
    // The lock at once when it is free and nobody waits; otherwise nothing.
    std::optional<Guard> tryLock();

    bool isLocked() const;
    std::size_t waiterCount() const;

private:
    static Task<Guard> lockState(std::shared_ptr<State> state, CancellationToken token, bool withToken);

    std::shared_ptr<State> state_;
};

} // namespace korvel
