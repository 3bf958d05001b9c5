/*
 * Paints twelve round-capped spokes whose opacity depends on a step counter. A timer advances the
 * counter and asks for a repaint every 80 ms, so a full turn takes 960 ms. The gate's changed()
 * signal starts and stops that timer through updateTimer().
 */
#include "platform/ui/ProgressIndicator.h"

#include "platform/ui/Accessibility.h"
#include "platform/ui/MotionGate.h"

#include <QPainter>
#include <QTimer>

#include <cmath>

namespace korvel::platform {

ProgressIndicator::ProgressIndicator(int size, QWidget* parent)
    : QWidget(parent), size_(size), color_(QColor(0, 0, 0, 128)), timer_(new QTimer(this)), gate_(new MotionGate(this))
{
    setFixedSize(size_, size_);
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
    platform::setAccessibleName(this, QStringLiteral("progress"));
    connect(gate_, &MotionGate::changed, this, &ProgressIndicator::updateTimer);
}

void ProgressIndicator::setColor(const QColor& color)
{
    color_ = color;
    update();
}

bool ProgressIndicator::isAnimating() const
{
    return timer_->isActive();
}

void ProgressIndicator::updateTimer()
{
    // A spinner says that work goes on, so reduce motion does not stop it; a window nobody sees does.
    const bool run = gate_->isVisible() && gate_->isSceneActive();
    // The gate may signal without a real change, and start() on a running timer would begin its
    // interval again and delay the next step.
    if (run && !timer_->isActive())
        timer_->start();
    else if (!run)
        timer_->stop();
}

void ProgressIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(width() / 2.0, height() / 2.0);
    const double outer = size_ / 2.0 - 1, inner = outer * 0.5;
    for (int i = 0; i < 12; ++i) {
        QColor tick = color_;
        // The remainder runs from 0 to 11 and scales the colour's own alpha by 0.25 to 1. At step_
        // 0 spoke 11 is the strongest; at step_ 1 spoke 0 has remainder 11, so the strong end
        // moves clockwise.
        tick.setAlphaF(float(color_.alphaF() * (0.25 + 0.75 * (((i + 12 - step_) % 12) / 11.0))));
        painter.setPen(QPen(tick, std::max(1.2, size_ / 9.0), Qt::SolidLine, Qt::RoundCap));
        const double angle = i * M_PI / 6;
        const QPointF direction(std::cos(angle), std::sin(angle));
        painter.drawLine(centre + direction * inner, centre + direction * outer);
    }
}

} // namespace korvel::platform
