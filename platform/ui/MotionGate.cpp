#include "platform/ui/MotionGate.h"

#include "platform/power/LowPowerMode.h"
#include "platform/ui/ReduceMotion.h"

#include <QEvent>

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
    if (window == window_)
        return;
    if (window_ && window_ != view_)
        window_->removeEventFilter(this);
    window_ = window;
    if (window_ && window_ != view_)
        window_->installEventFilter(this);
}

bool MotionGate::isSceneActive() const
{
    const QWidget* window = view_->window();
    return window->isVisible() && !(window->windowState() & Qt::WindowMinimized);
}

bool MotionGate::reduceMotion() const
{
    return ReduceMotion::shared().isOn();
}

bool MotionGate::allowsMotion() const
{
    return visible_ && isSceneActive() && !reduceMotion();
}

bool MotionGate::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (watched == view_) {
        if (type == QEvent::Show) {
            visible_ = true;
            lowPowerMode_ = LowPowerMode::system()->isEnabled();
            watchWindow();
            emit changed();
        } else if (type == QEvent::Hide) {
            visible_ = false;
            emit changed();
        } else if (type == QEvent::ParentChange) {
            watchWindow();
        }
    }
    if (watched == window_ && (type == QEvent::WindowStateChange || type == QEvent::Hide || type == QEvent::Show))
        emit changed();
    return QObject::eventFilter(watched, event);
}

} // namespace korvel::platform
