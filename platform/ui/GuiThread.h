#pragma once

#include <QCoreApplication>
#include <QThread>

namespace korvel::platform {

// True on the thread the application object lives on; false before it exists.
inline bool onGuiThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

} // namespace korvel::platform
