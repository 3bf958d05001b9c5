/*
 * Combines a view's visibility, the state of its window and reduce motion into one permission, and
 * emits changed() when one of them may have moved. An event filter on the view, its top-level
 * window and the native handle supplies the events, and watchWindow() moves the filter when the
 * view gets another window or the handle appears. Low-power mode is tracked beside these and does
 * not enter allowsMotion().
 */
#include "platform/ui/MotionGate.h"

#include "platform/power/LowPowerMode.h"
#include "platform/power/PowerProfileMonitor.h"
#include "platform/ui/ReduceMotion.h"

#include <QEvent>
#include <QTimer>

namespace korvel::platform {

MotionGate::MotionGate(QWidget* view) : QObject(view), view_(view)
{
    lowPowerMode_ = LowPowerMode::system()->isEnabled();
    view_->installEventFilter(this);
    connect(&ReduceMotion::shared(), &ReduceMotion::changed, this, &MotionGate::changed);
    watchWindow();
}

void MotionGate::watchWindow()
{
    QWidget* window = view_->window();
    if (window != window_) {
        // A view that is its own window keeps the filter the constructor gave it; removing it here
        // would cut off the view's own Show, Hide and Paint events.
        if (window_ && window_ != view_)
            window_->removeEventFilter(this);
        window_ = window;
        if (window_ && window_ != view_)
            window_->installEventFilter(this);
    }
    // The native window exists once the window has been shown; exposure is told to it alone.
    QWindow* handle = window_ ? window_->windowHandle() : nullptr;
    if (handle != handle_) {
        if (handle_)
            handle_->removeEventFilter(this);
        handle_ = handle;
        if (handle_)
            handle_->installEventFilter(this);
    }
}

bool MotionGate::isSceneActive() const
{
    const QWidget* window = view_->window();
    const QWindow* handle = window->windowHandle();
    return window->isVisible() && !(window->windowState() & Qt::WindowMinimized) && handle && handle->isExposed();
}

bool MotionGate::reduceMotion() const
{
    return ReduceMotion::shared().isOn();
}

bool MotionGate::allowsMotion() const
{
    return visible_ && isSceneActive() && !reduceMotion();
}

void MotionGate::followLowPowerMode(bool follow)
{
    // The connection doubles as the flag: disconnecting resets it, so it reads false again and a
    // later Show can start over.
    if (follow == bool(powerProfile_))
        return;
    if (follow)
        powerProfile_ = connect(&PowerProfileMonitor::system(), &PowerProfileMonitor::activeProfileChanged, this,
                                &MotionGate::rereadLowPowerMode);
    else
        disconnect(powerProfile_);
}

void MotionGate::rereadLowPowerMode()
{
    const bool now = LowPowerMode::system()->isEnabled();
    if (now == lowPowerMode_)
        return;
    lowPowerMode_ = now;
    emit changed();
}

bool MotionGate::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (watched == view_) {
        if (type == QEvent::Show) {
            visible_ = true;
            // Read before changed() is emitted, so listeners find the fresh value.
            lowPowerMode_ = LowPowerMode::system()->isEnabled();
            watchWindow();
            emit changed();
        } else if (type == QEvent::Paint && visible_ && !powerProfile_ && !followAfterPaint_) {
            // After the frame this paint belongs to; a change since the view appeared is read then.
            followAfterPaint_ = true;
            // The flag keeps further paints from queuing more calls. The view may be hidden before
            // the call runs, hence the second check of visible_, and passing this as context drops
            // the call if the gate is destroyed first.
            QTimer::singleShot(0, this, [this] {
                followAfterPaint_ = false;
                if (!visible_)
                    return;
                followLowPowerMode(true);
                rereadLowPowerMode();
            });
        } else if (type == QEvent::Hide) {
            visible_ = false;
            followLowPowerMode(false);
            emit changed();
        } else if (type == QEvent::ParentChange) {
            watchWindow();
        }
    }
    // A view that is its own window passes through both blocks, so one Show emits changed() twice;
    // listeners must tolerate repeats.
    if (watched == window_ && (type == QEvent::WindowStateChange || type == QEvent::Hide || type == QEvent::Show)) {
        watchWindow();
        emit changed();
    }
    if (watched == handle_ && type == QEvent::Expose)
        emit changed();
    return QObject::eventFilter(watched, event);
}

} // namespace korvel::platform
