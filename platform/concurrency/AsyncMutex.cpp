#include "platform/concurrency/AsyncMutex.h"

#include "platform/concurrency/MainThread.h"

namespace korvel {

struct AsyncMutex::Enqueue {
    AsyncMutex* mutex;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { mutex->waiters_.push_back(handle); }
    void await_resume() const noexcept {}
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        unlock();
        mutex_ = other.mutex_;
        other.mutex_ = nullptr;
    }
    return *this;
}

void AsyncMutex::Guard::unlock()
{
    if (mutex_ != nullptr) {
        AsyncMutex* mutex = mutex_;
        mutex_ = nullptr;
        mutex->release();
    }
}

Task<AsyncMutex::Guard> AsyncMutex::lock()
{
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    // Resumed only once release() has handed the lock to this waiter.
    co_await Enqueue{this};
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::tryLock()
{
    if (locked_) {
        return std::nullopt;
    }
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::release()
{
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The lock stays taken and now belongs to the first waiter; it runs from the loop, not inside the
    // releasing code.
    std::coroutine_handle<> next = waiters_.front();
    waiters_.pop_front();
    resumeOnMainThread(next);
}

} // namespace korvel
