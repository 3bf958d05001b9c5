/*
 * Draws a capsule button with an optional symbol and spinner, and animates it between a released
 * and a pressed look. Colours, sizes and timing come from premiumButtonAppearance(); this code
 * measures the label, blends the two looks and paints. Press signals drive pressFraction_, a timer
 * drives spinnerStep_, and both just request a repaint, so paintEvent() works purely from the
 * current state. Changes to the symbol or the spinner also call updateGeometry(), because they
 * alter the width that labelSize() reports to the layout.
 */
#include "app/views/PremiumButton.h"

#include "app/views/PremiumFont.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Shadow.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

// labelSize() and paintEvent() both count with these three sizes; they must stay shared, or the
// label would be drawn off centre.
constexpr int symbolSize = 15;
constexpr int spinnerSize = 14;
constexpr int labelSpacing = 8;

// Linear blend: t = 0 gives a, t = 1 gives b, and mix(1.0, 0.9, 0.5) gives 0.95. t is not clamped.
double mix(double a, double b, double t)
{
    return a + (b - a) * t;
}

platform::Color mix(const platform::Color& a, const platform::Color& b, double t)
{
    return {mix(a.red, b.red, t), mix(a.green, b.green, t), mix(a.blue, b.blue, t), mix(a.opacity, b.opacity, t)};
}

} // namespace

PremiumButton::PremiumButton(PremiumButtonKind kind, const QString& title, QWidget* parent)
    : QAbstractButton(parent), kind_(kind)
{
    setText(title);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    const auto look = premiumButtonAppearance(kind_, false, true, true);
    setSizePolicy(look.fillsWidth ? QSizePolicy::Expanding : QSizePolicy::Minimum, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::pressed, this, &PremiumButton::pressedChanged);
    connect(this, &QAbstractButton::released, this, &PremiumButton::pressedChanged);
    // Passing this as the context ends the connection when the button is destroyed; the shared
    // setting outlives single buttons.
    connect(&platform::ReduceMotion::shared(), &platform::ReduceMotion::changed, this, [this] { update(); });
}

void PremiumButton::setSymbol(std::optional<std::string> name)
{
    symbol_ = std::move(name);
    updateGeometry();
    update();
}

void PremiumButton::setShowsProgress(bool shows)
{
    if (showsProgress_ == shows)
        return;
    showsProgress_ = shows;
    updateSpinnerTimer();
    updateGeometry();
    update();
}

// A value forces the setting for this button; nullopt returns it to the shared system setting.
void PremiumButton::setReduceMotionOverride(std::optional<bool> on)
{
    reduceMotionOverride_ = on;
    update();
}

bool PremiumButton::reduceMotion() const
{
    return reduceMotionOverride_.value_or(platform::ReduceMotion::shared().isOn());
}

void PremiumButton::setWidthRange(int minimum, int maximum)
{
    setMinimumWidth(minimum);
    setMaximumWidth(maximum);
}

PremiumButtonAppearance PremiumButton::currentAppearance() const
{
    return premiumButtonAppearance(kind_, isDown(), isEnabled(), reduceMotion());
}

// Each extra brings its own gap: a symbol adds 15 + 8 = 23 and a spinner 14 + 8 = 22, so a text 60
// wide with both measures 105.
QSize PremiumButton::labelSize() const
{
    const auto look = currentAppearance();
    const QFontMetrics metrics(premiumFont(look.textStyle, look.weight));
    int width = metrics.horizontalAdvance(text());
    int height = metrics.height();
    if (symbol_)
        width += symbolSize + labelSpacing;
    if (showsProgress_)
        width += spinnerSize + labelSpacing;
    return {width, std::max(height, symbolSize)};
}

QSize PremiumButton::sizeHint() const
{
    const auto look = currentAppearance();
    const QSize label = labelSize();
    // Two points of slack keep the antialiased outline from eating into the label.
    const int width = label.width() + int(2 * look.horizontalPadding) + 2;
    // The look's minimum height holds until a larger font needs more; a label 40 high asks for at
    // least 48.
    const int height = std::max(int(look.minimumHeight), label.height() + 8);
    return {width, height};
}

QSize PremiumButton::minimumSizeHint() const
{
    const auto look = currentAppearance();
    // A filled button may be narrowed by its container; a secondary one never below its label plus padding.
    if (look.fillsWidth)
        return {int(2 * look.horizontalPadding), int(look.minimumHeight)};
    return sizeHint();
}

// Runs on both press and release. The animation starts from the fraction reached so far, so a
// release halfway through a press turns back from there instead of jumping to the fully pressed
// look.
void PremiumButton::pressedChanged()
{
    const double target = isDown() ? 1.0 : 0.0;
    const auto look = currentAppearance();
    if (!look.pressAnimationDuration) {
        // An animation begun before motion was reduced would otherwise go on overwriting the
        // fraction set below.
        if (animation_)
            animation_->stop();
        pressFraction_ = target;
        update();
        return;
    }
    if (!animation_) {
        animation_ = new QVariantAnimation(this);
        animation_->setEasingCurve(QEasingCurve::OutQuad);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            pressFraction_ = value.toDouble();
            update();
        });
    }
    animation_->stop();
    // The look gives seconds and Qt takes milliseconds: 0.12 becomes 120. Rounding avoids losing a
    // millisecond to a product just below a whole number.
    animation_->setDuration(int(std::lround(*look.pressAnimationDuration * 1000)));
    animation_->setStartValue(pressFraction_);
    animation_->setEndValue(target);
    animation_->start();
}

void PremiumButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        if (!isEnabled())
            pressFraction_ = 0;
        update();
    }
    QAbstractButton::changeEvent(event);
}

void PremiumButton::showEvent(QShowEvent* event)
{
    QAbstractButton::showEvent(event);
    updateSpinnerTimer();
}

void PremiumButton::hideEvent(QHideEvent* event)
{
    QAbstractButton::hideEvent(event);
    updateSpinnerTimer();
}

// Called by the progress setter and by the show and hide events, since each can change one half of
// the condition. The timer is created on first need and then merely started and stopped, so a
// button that never shows progress has none.
void PremiumButton::updateSpinnerTimer()
{
    // The spinner only ticks while it can be seen.
    const bool run = showsProgress_ && isVisible();
    if (run && !spinnerTimer_) {
        spinnerTimer_ = new QTimer(this);
        // Twelve steps of 80 ms make one turn of the spinner in 960 ms.
        spinnerTimer_->setInterval(80);
        connect(spinnerTimer_, &QTimer::timeout, this, [this] {
            spinnerStep_ = (spinnerStep_ + 1) % 12;
            update();
        });
    }
    if (!spinnerTimer_)
        return;
    if (run && !spinnerTimer_->isActive())
        spinnerTimer_->start();
    if (!run)
        spinnerTimer_->stop();
}

void PremiumButton::paintEvent(QPaintEvent*)
{
    const bool enabled = isEnabled();
    const bool motionReduced = reduceMotion();
    const auto released = premiumButtonAppearance(kind_, false, enabled, motionReduced);
    const auto pressed = premiumButtonAppearance(kind_, true, enabled, motionReduced);
    // Picks the blend position. A disabled button is drawn released whatever pressFraction_ holds,
    // and a look without an animation duration follows isDown() at once.
    const double t = enabled ? (released.pressAnimationDuration ? pressFraction_ : (isDown() ? 1.0 : 0.0)) : 0.0;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    const double scale = mix(released.scale, pressed.scale, t);
    // Scaling works about the origin, so the centre is moved there and back; otherwise a pressed
    // button would shrink towards its top left corner.
    painter.translate(bounds.center());
    painter.scale(scale, scale);
    painter.translate(-bounds.center());

    // Leave room for the shadow below a filled capsule.
    const QRectF shape = released.shadow ? bounds.adjusted(1, 1, -1, -5) : bounds.adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath path = platform::capsule(shape);
    if (released.shadow && pressed.shadow) {
        const auto& a = *released.shadow;
        const auto& b = *pressed.shadow;
        platform::drawShadow(painter, path,
                             platform::Shadow{mix(a.color, b.color, t).qColor(), mix(a.radius, b.radius, t),
                                              QPointF(mix(a.offsetX, b.offsetX, t), mix(a.offsetY, b.offsetY, t))});
    }
    painter.fillPath(path, mix(released.fill, pressed.fill, t).qColor());
    painter.strokePath(path, platform::borderPen(released.border.qColor(), released.borderWidth));

    const QColor labelColor = released.label.qColor();
    const QFont font = premiumFont(released.textStyle, released.weight);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const QSize label = labelSize();
    const double available = bounds.width() - 2 * released.horizontalPadding;
    // The symbol and spinner keep their room and the text alone is shortened. In a button 200 wide
    // with padding 20 and a symbol, 160 - 23 = 137 is left for the title.
    const QString title = metrics.elidedText(text(), Qt::ElideRight,
                                             int(available - (label.width() - metrics.horizontalAdvance(text()))));
    const int titleWidth = metrics.horizontalAdvance(title);
    // Centres the extras and the possibly shortened title as one group: 23 + 137 = 160 starts 80
    // left of the middle.
    double x = shape.center().x() - (label.width() - metrics.horizontalAdvance(text()) + titleWidth) / 2.0;
    const double midY = shape.center().y();
    if (showsProgress_) {
        painter.save();
        const QPointF centre(x + spinnerSize / 2.0, midY);
        for (int i = 0; i < 12; ++i) {
            QColor tick = labelColor;
            // The tick at spinnerStep_ is the faintest, and opacity rises round the circle to the
            // tick just before it. At step 3, tick 3 gets 0.25 and tick 2 gets 1.0, so the bright
            // end moves on by one tick with each step.
            tick.setAlphaF(float(0.25 + 0.75 * (((i + 12 - spinnerStep_) % 12) / 11.0)));
            painter.setPen(QPen(tick, 1.6, Qt::SolidLine, Qt::RoundCap));
            const double angle = i * M_PI / 6;
            painter.drawLine(centre + QPointF(std::cos(angle), std::sin(angle)) * 3.5,
                             centre + QPointF(std::cos(angle), std::sin(angle)) * 6.5);
        }
        painter.restore();
        x += spinnerSize + labelSpacing;
    }
    if (symbol_) {
        const QPixmap image = platform::SymbolImage::pixmap(*symbol_, symbolSize, labelColor, devicePixelRatioF());
        painter.drawPixmap(QPointF(x, midY - symbolSize / 2.0), image);
        x += symbolSize + labelSpacing;
    }
    painter.setPen(labelColor);
    painter.drawText(QRectF(x, shape.top(), titleWidth + 2, shape.height()), Qt::AlignVCenter | Qt::AlignLeft, title);

    // The ring follows the capsule 1.5 further out; its alpha is set to 0.5 whatever opacity the
    // border colour has.
    if (hasFocus()) {
        QColor ring = released.border.qColor();
        ring.setAlphaF(0.5);
        painter.strokePath(platform::capsule(shape.adjusted(-1.5, -1.5, 1.5, 1.5)), platform::borderPen(ring, 2));
    }
}

} // namespace korvel
