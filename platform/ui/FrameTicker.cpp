/*
 * Sends tick() from a precise QTimer and keeps a process-wide tally of active tickers.
 * setRunning() changes timer and tally together, and the destructor goes through it so that a
 * ticker destroyed while running leaves the tally.
 */
#include "platform/ui/FrameTicker.h"

#include <QTimer>

#include <cmath>

namespace korvel::platform {

namespace {

int running = 0; // main thread only

int milliseconds(double seconds)
{
    // Never 0, which would make QTimer fire on every pass of the event loop; 1/60 s gives 17.
    return std::max(1, int(std::lround(seconds * 1000.0)));
}

} // namespace

FrameTicker::FrameTicker(double minimumInterval, QObject* parent)
    : QObject(parent), timer_(new QTimer(this)), interval_(minimumInterval)
{
    timer_->setTimerType(Qt::PreciseTimer);
    timer_->setInterval(milliseconds(interval_));
    connect(timer_, &QTimer::timeout, this, &FrameTicker::tick);
}

FrameTicker::~FrameTicker()
{
    setRunning(false);
}

void FrameTicker::setRunning(bool on)
{
    // A repeated call must end here, or the tally would count one ticker twice.
    if (on == timer_->isActive())
        return;
    if (on) {
        timer_->start();
        ++running;
    } else {
        timer_->stop();
        --running;
    }
}

bool FrameTicker::isRunning() const
{
    return timer_->isActive();
}

void FrameTicker::setMinimumInterval(double seconds)
{
    if (seconds == interval_)
        return;
    interval_ = seconds;
    timer_->setInterval(milliseconds(seconds));
}

int FrameTicker::runningCount()
{
    return running;
}

} // namespace korvel::platform
