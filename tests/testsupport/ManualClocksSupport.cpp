#include "tests/testsupport/ManualClocksSupport.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace korvel {

ScopedManualClocks::ScopedManualClocks() : previous_(Clocks::sharedPointer()), clocks_(std::make_shared<ManualClocks>())
{
    Clocks::setShared(clocks_);
}

ScopedManualClocks::~ScopedManualClocks()
{
    // Cancelled tasks finish their unwinding while these clocks are still installed.
    drainEventLoop();
    Clocks::setShared(previous_);
}

bool runEventLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer elapsed;
    elapsed.start();
    drainEventLoop();
    while (!done()) {
        if (elapsed.elapsed() >= limit.count()) {
            return false;
        }
        // Wait for real events (sockets) in short slices, then run whatever they queued.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        drainEventLoop();
    }
    return true;
}

} // namespace korvel
