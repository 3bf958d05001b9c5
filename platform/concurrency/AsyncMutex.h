#pragma once

#include "platform/concurrency/Task.h"

#include <coroutine>
#include <cstddef>
#include <deque>
#include <optional>

namespace korvel {

// A first-in-first-out lock for tasks on the main thread. unlock hands the lock straight to the first
// waiter, so it is never free in between; lock() takes no token: a waiter whose task was cancelled stays
// queued and still receives the lock in turn (it then checks its own token and releases).
//
//   auto guard = co_await mutex.lock();   // AsyncMutex::Guard, releases on destruction
//
// The mutex must outlive every task that waits for it or holds it.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool ownsLock() const { return mutex_ != nullptr; }
        // Releases early; the destructor then does nothing.
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    // The lock at once when it is free and nobody waits; otherwise nothing.
    std::optional<Guard> tryLock();

    bool isLocked() const { return locked_; }
    std::size_t waiterCount() const { return waiters_.size(); }

private:
    struct Enqueue;
    void release();

    bool locked_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

} // namespace korvel
