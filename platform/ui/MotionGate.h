#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace korvel::platform {

// The motion permission of one animated view: the view is visible (from its appearance to its disappearance),
// its window's scene is active (shown and not minimised) and reduce motion is off. Low-power mode is kept apart,
// since views react to it differently; it is read when the gate is made and again whenever the view appears.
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

    QWidget* view_;
    QPointer<QWidget> window_;
    bool visible_ = false;
    bool lowPowerMode_ = false;
};

} // namespace korvel::platform
