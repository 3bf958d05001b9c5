#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace korvel::platform {

// The motion permission of one animated view: the view is visible (from its appearance to its disappearance),
// its window's scene is active (shown, not minimised and exposed: a covered window or a locked screen is not)
// and reduce motion is off. Low-power mode is kept apart, since views react to it differently; it is read when
// the gate is made and whenever the view appears, and followed from the view's first paint after it appears until
// it disappears: the power profile's monitor connects to the system bus with blocking calls, which would otherwise
// delay the window's first frame.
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
    // Following is to start once the paint under way is done.
    bool followAfterPaint_ = false;
    bool lowPowerMode_ = false;
};

} // namespace korvel::platform
