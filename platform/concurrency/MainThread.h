#pragma once

#include <coroutine>
#include <functional>

namespace korvel {

// Runs fn on the main thread's event loop, always queued (also when called on the main thread), so the
// caller's stack has unwound before fn runs. Without an application instance fn runs at once.
void postToMainThread(std::function<void()> fn);

// Resumes a suspended coroutine from the main thread's event loop.
void resumeOnMainThread(std::coroutine_handle<> handle);

bool isMainThread();

// Awaited, resumes the coroutine from the main thread's event loop once.
struct MainThreadYield {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { resumeOnMainThread(handle); }
    void await_resume() const noexcept {}
};

// co_await resumeOnMain(): continues the coroutine on the main thread's loop; at once when already there.
class MainThreadHop {
public:
    MainThreadHop() = default;
    bool await_ready() const noexcept { return isMainThread(); }
    void await_suspend(std::coroutine_handle<> handle) const { resumeOnMainThread(handle); }
    void await_resume() const noexcept {}
};
inline MainThreadHop resumeOnMain()
{
    return MainThreadHop();
}

} // namespace korvel
