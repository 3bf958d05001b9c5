#include "platform/concurrency/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace korvel {

void postToMainThread(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void resumeOnMainThread(std::coroutine_handle<> handle)
{
    postToMainThread([handle] { handle.resume(); });
}

bool isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app == nullptr || QThread::currentThread() == app->thread();
}

} // namespace korvel
