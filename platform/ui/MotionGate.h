#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace korvel::platform {

// The motion permission of one animated view: the view is visible (from its appearance to its disappearance),
// its window's scene is active (shown, not minimised and exposed: a covered window or a locked screen is not)
// and reduce motion is off. Low-power mode is kept apart, since views react to it differently; it is read when
// the gate is made and whenever the view appears, and followed while the view is visible.
class MotionGate : public QObject {
    Q_OBJECT
public:
    explicit MotionGate(QWidget* view);

    bool isVisible() const { return visible_; }
    bool isSceneActive() const;
    bool reduceMotion() const;
    bool lowPowerMode() const { return lowPowerMode_; }
    bool allowsMotion() const;

signals:
    // Any of the inputs may have changed; read them again.
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchWindow();
    void followLowPowerMode(bool follow);
    void rereadLowPowerMode();

    QWidget* view_;
    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
    QMetaObject::Connection powerProfile_;
    bool visible_ = false;
    bool lowPowerMode_ = false;
};

} // namespace korvel::platform
