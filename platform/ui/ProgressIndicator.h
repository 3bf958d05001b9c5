#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

namespace korvel::platform {

class MotionGate;

// A small indeterminate spinner. Its timer runs only while the spinner is visible in an exposed window.
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(int size = 14, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QSize sizeHint() const override { return {size_, size_}; }
    bool isAnimating() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateTimer();

    int size_;
    int step_ = 0;
    QColor color_;
    QTimer* timer_;
    MotionGate* gate_;
};

} // namespace korvel::platform
