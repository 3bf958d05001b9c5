#include "platform/concurrency/MainThread.h"

#include "platform/concurrency/MainThreadExecutor.h"

#include <QtGlobal>

namespace korvel {

// Through MainThreadExecutor: after the application object has gone fn is dropped, never run on the
// calling thread.
void postToMainThread(std::function<void()> fn)
{
    MainThreadExecutor::shared().post(std::move(fn));
}

void resumeOnMainThread(std::coroutine_handle<> handle)
{
    postToMainThread([handle] { handle.resume(); });
}

bool isMainThread()
{
    return MainThreadExecutor::shared().isMainThread();
}

void assertMainThread([[maybe_unused]] const char* what)
{
#ifndef NDEBUG
    if (!isMainThread()) {
        qFatal("%s called off the main thread", what);
    }
#endif
}

} // namespace korvel
