/*
 * Draws a capsule button and drives its press, spinner and shadow. A paint asks
 * premiumButtonAppearance for the released and the pressed look and blends them by pressedAmount,
 * so the blended look is never stored. The pressed and released signals move a stored fraction, by
 * animation or in one jump, and then request a repaint. Styles with a shadow get a graphics effect
 * that paints it before the button, with the same amount and scale, which keeps shadow and capsule
 * aligned. labelSize, labelGeometry and paintEvent share the label's measures, so a change to a
 * size or gap has to reach all three.
 */
#include "app/style/PremiumButton.h"

#include "platform/ui/Accessibility.h"
#include "platform/ui/MotionGate.h"

#include "app/style/PremiumFont.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Shadow.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsEffect>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr int symbolSize = 15;
constexpr int spinnerSize = 14;
constexpr int labelSpacing = 8;

double mix(double a, double b, double t)
{
    return a + (b - a) * t;
}

platform::Color mix(const platform::Color& a, const platform::Color& b, double t)
{
    return {mix(a.red, b.red, t), mix(a.green, b.green, t), mix(a.blue, b.blue, t), mix(a.opacity, b.opacity, t)};
}

// The widest shadow of the filled styles (radius 8, 4 down) and the blur's reach around it.
constexpr double shadowReach = 2 * 8 + 2;
constexpr double shadowDrop = 4;

} // namespace

// The shadow lies outside the button's frame, where the widget itself cannot paint: the effect widens the
// painted area and draws the shadow there before the button draws its capsule.
class PremiumButton::ShadowEffect final : public QGraphicsEffect {
public:
    explicit ShadowEffect(PremiumButton* button) : QGraphicsEffect(button), button_(button) {}

    QRectF boundingRectFor(const QRectF& rect) const override
    {
        // Grows the area by 18 on the left, top and right and by 22 below, where the shadow is
        // offset. A larger radius or offset in the filled style needs larger constants here, or
        // the shadow's edge is cut off.
        return rect.adjusted(-shadowReach, -shadowReach, shadowReach, shadowReach + shadowDrop);
    }

protected:
    void draw(QPainter* painter) override
    {
        button_->paintShadow(*painter);
        drawSource(painter);
    }

private:
    PremiumButton* button_;
};

PremiumButton::PremiumButton(PremiumButtonKind kind, const QString& title, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), progressSpacing_(labelSpacing)
{
    setText(title);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    // Only fillsWidth and the presence of a shadow are read here. Neither depends on the pressed,
    // enabled or reduce-motion arguments, so the answer holds for the button's whole life.
    const auto look = premiumButtonAppearance(kind_, false, true, true);
    setSizePolicy(look.fillsWidth ? QSizePolicy::Expanding : QSizePolicy::Minimum, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::pressed, this, &PremiumButton::pressedChanged);
    connect(this, &QAbstractButton::released, this, &PremiumButton::pressedChanged);
    // A repaint is enough even during a press animation: once the look has no animation duration,
    // pressedAmount ignores the running fraction.
    connect(&platform::ReduceMotion::shared(), &platform::ReduceMotion::changed, this, [this] { update(); });
    if (look.shadow)
        setGraphicsEffect(new ShadowEffect(this));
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
    // The timer is settled at once, since a progress change on a visible button brings no show or
    // hide event to do it.
    updateSpinnerTimer();
    updateGeometry();
    update();
}

void PremiumButton::setProgressLook(platform::Color tint, int spacing)
{
    progressTint_ = tint;
    progressSpacing_ = spacing;
    updateGeometry();
    update();
}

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

// Measures the unelided title plus whatever precedes it. A symbol adds 15 + 8 = 23, a spinner 14
// plus its own gap (22 by default). labelGeometry and paintEvent subtract the title's width from
// this to learn how much room the leading parts take.
QSize PremiumButton::labelSize() const
{
    const auto look = currentAppearance();
    const QFontMetrics metrics(premiumFont(look.textStyle, look.weight));
    int width = metrics.horizontalAdvance(text());
    int height = metrics.height();
    if (symbol_)
        width += symbolSize + labelSpacing;
    if (showsProgress_)
        width += spinnerSize + progressSpacing_;
    return {width, std::max(height, symbolSize)};
}

PremiumButton::LabelGeometry PremiumButton::labelGeometry() const
{
    // The label's parts sit centred in the capsule in this order: spinner, symbol, title (elided to the room).
    const auto look = premiumButtonAppearance(kind_, false, isEnabled(), reduceMotion());
    const QFontMetrics metrics(premiumFont(look.textStyle, look.weight));
    const QRectF shape = capsuleRect();
    const int fullTitle = metrics.horizontalAdvance(text());
    // Width of the spinner, the symbol and their gaps. Example: a primary button 200 wide with a
    // symbol and a title of 80 has before = 23 and 200 - 36 = 164 available, so the title may take
    // 141 and is not elided. The label is 103 wide and starts at x = 48.5; the title starts at
    // 71.5.
    const int before = labelSize().width() - fullTitle;
    const double available = double(width()) - 2 * look.horizontalPadding;
    const int titleWidth =
        metrics.horizontalAdvance(metrics.elidedText(text(), Qt::ElideRight, int(available - before)));
    double x = shape.center().x() - (before + titleWidth) / 2.0;
    LabelGeometry geometry;
    if (showsProgress_) {
        geometry.progress = QRectF(x, shape.center().y() - spinnerSize / 2.0, spinnerSize, spinnerSize);
        x += spinnerSize + progressSpacing_;
    }
    if (symbol_)
        x += symbolSize + labelSpacing;
    // No rectangle is returned for the symbol; paintEvent finds its place by stepping back from
    // the title's left edge.
    geometry.title = QRectF(x, shape.top(), titleWidth, shape.height());
    return geometry;
}

QSize PremiumButton::sizeHint() const
{
    const auto look = currentAppearance();
    const QSize label = labelSize();
    // Two points of slack keep the antialiased outline from eating into the label.
    int width = label.width() + int(2 * look.horizontalPadding) + 2;
    // A filled button stretches to the width it is offered, so it asks for its widest when it has a bound.
    if (look.fillsWidth && maximumWidth() < QWIDGETSIZE_MAX)
        width = std::max(width, maximumWidth());
    // The style's minimum height wins until the label, with 4 above and 4 below, needs more, as
    // with a large font.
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

// Runs on both signals and reads isDown() for the direction. Looks without an animation duration,
// which are the secondary style and any style under reduced motion, jump straight to the target.
void PremiumButton::pressedChanged()
{
    const double target = isDown() ? 1.0 : 0.0;
    const auto look = currentAppearance();
    if (!look.pressAnimationDuration) {
        if (animation_)
            animation_->stop();
        pressFraction_ = target;
        update();
        return;
    }
    // Created on the first animated press and reused afterwards; the button owns it as its parent.
    if (!animation_) {
        animation_ = new QVariantAnimation(this);
        animation_->setEasingCurve(QEasingCurve::OutQuad);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            pressFraction_ = value.toDouble();
            update();
        });
    }
    animation_->stop();
    animation_->setDuration(int(std::lround(*look.pressAnimationDuration * 1000)));
    // Starting from the current fraction keeps a quick release smooth: let go at 0.4, the look
    // returns from 0.4 to 0 instead of jumping to 1 first. The duration stays 160 ms however short
    // the remaining way is.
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
    // Qt has already updated isVisible() when a show or hide event arrives, so updateSpinnerTimer
    // sees the new state in both handlers.
    QAbstractButton::showEvent(event);
    updateSpinnerTimer();
}

void PremiumButton::hideEvent(QHideEvent* event)
{
    QAbstractButton::hideEvent(event);
    updateSpinnerTimer();
}

// Safe to call repeatedly: it compares the wanted state with the timer's and starts or stops it
// only as needed. Progress, visibility and gate changes all lead here.
void PremiumButton::updateSpinnerTimer()
{
    // The spinner only ticks while it can be seen: shown, in a window that is exposed. The gate is made with the
    // first progress, so the many buttons that never show one do not watch their windows.
    if (showsProgress_ && !gate_) {
        gate_ = new platform::MotionGate(this);
        connect(gate_, &platform::MotionGate::changed, this, &PremiumButton::updateSpinnerTimer);
    }
    // The order matters: gate_ stays null until progress is first shown, and showsProgress_ being
    // tested first keeps it from being dereferenced before that.
    const bool run = showsProgress_ && isVisible() && gate_->isSceneActive();
    if (run && !spinnerTimer_) {
        spinnerTimer_ = new QTimer(this);
        spinnerTimer_->setInterval(80);
        connect(spinnerTimer_, &QTimer::timeout, this, [this] {
            // Twelve steps of 80 ms make one turn in 960 ms. The step survives a stop, so the
            // spinner resumes where it stood.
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

double PremiumButton::pressedAmount() const
{
    // A disabled button counts as released, whatever the fraction or isDown() still says.
    if (!isEnabled())
        return 0.0;
    const auto released = premiumButtonAppearance(kind_, false, true, reduceMotion());
    return released.pressAnimationDuration ? pressFraction_ : (isDown() ? 1.0 : 0.0);
}

QRectF PremiumButton::capsuleRect() const
{
    // Half a unit inside the frame on each side, so that a stroke one unit wide, centred on this
    // outline, stays within the widget.
    return QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
}

void PremiumButton::applyPressScale(QPainter& painter, double amount) const
{
    const bool motionReduced = reduceMotion();
    // Blends the two scales, then shrinks around the centre by moving it to the origin and back.
    // Halfway through a press the scale is 1 - 0.015 * 0.5 = 0.9925; under reduced motion both
    // ends are 1 and nothing moves.
    const double scale = mix(premiumButtonAppearance(kind_, false, isEnabled(), motionReduced).scale,
                             premiumButtonAppearance(kind_, true, isEnabled(), motionReduced).scale, amount);
    const QPointF centre = QRectF(rect()).center();
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);
}

void PremiumButton::paintShadow(QPainter& painter) const
{
    const bool motionReduced = reduceMotion();
    const auto released = premiumButtonAppearance(kind_, false, isEnabled(), motionReduced);
    const auto pressed = premiumButtonAppearance(kind_, true, isEnabled(), motionReduced);
    if (!released.shadow || !pressed.shadow)
        return;
    const double t = pressedAmount();
    const auto& a = *released.shadow;
    const auto& b = *pressed.shadow;
    // The effect draws the button with this same painter next, so the scale must not leak out of
    // here.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    applyPressScale(painter, t);
    // Radius and offset shrink with the press: at t = 0.5 the radius is 5.5 and the drop 2.5. For
    // a disabled button the shadow's colour has zero opacity.
    platform::drawShadow(painter, platform::capsule(capsuleRect()),
                         platform::Shadow{mix(a.color, b.color, t).qColor(), mix(a.radius, b.radius, t),
                                          QPointF(mix(a.offsetX, b.offsetX, t), mix(a.offsetY, b.offsetY, t))});
    painter.restore();
}

void PremiumButton::keyPressEvent(QKeyEvent* event)
{
    if (!platform::clickOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

void PremiumButton::paintEvent(QPaintEvent*)
{
    const bool enabled = isEnabled();
    const bool motionReduced = reduceMotion();
    const auto released = premiumButtonAppearance(kind_, false, enabled, motionReduced);
    const auto pressed = premiumButtonAppearance(kind_, true, enabled, motionReduced);
    const double t = pressedAmount();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    // Applied before anything is drawn, so capsule, label, spinner and focus ring shrink as one.
    applyPressScale(painter, t);

    // The capsule fills the whole frame; a filled style's shadow is drawn outside it by the effect.
    const QRectF shape = capsuleRect();
    const QPainterPath path = platform::capsule(shape);
    painter.fillPath(path, mix(released.fill, pressed.fill, t).qColor());
    // The border comes from the released look alone and is not blended, so it keeps its colour
    // while the fill changes under a press.
    painter.strokePath(path, platform::borderPen(released.border.qColor(), released.borderWidth));

    const QColor labelColor = released.label.qColor();
    const QFont font = premiumFont(released.textStyle, released.weight);
    painter.setFont(font);
    const QFontMetrics metrics(font);
    const LabelGeometry geometry = labelGeometry();
    const double available = bounds.width() - 2 * released.horizontalPadding;
    // Must elide to the same room as labelGeometry, or the text drawn would not match the width
    // its position was computed from.
    const QString title = metrics.elidedText(
        text(), Qt::ElideRight, int(available - (labelSize().width() - metrics.horizontalAdvance(text()))));
    double x = geometry.title.left();
    const double midY = shape.center().y();
    if (geometry.progress) {
        painter.save();
        const QPointF centre = geometry.progress->center();
        for (int i = 0; i < 12; ++i) {
            QColor tick = progressTint_ ? progressTint_->qColor() : labelColor;
            // Opacity rises from 0.25 to 1 around the ring, the brightest tick being the one just
            // before spinnerStep_. At step 3, tick 2 gives (2 + 12 - 3) % 12 = 11 and is opaque,
            // while tick 3 gives 0 and is faintest. Adding 12 keeps the remainder from going
            // negative.
            tick.setAlphaF(float(0.25 + 0.75 * (((i + 12 - spinnerStep_) % 12) / 11.0)));
            painter.setPen(QPen(tick, 1.6, Qt::SolidLine, Qt::RoundCap));
            const double angle = i * M_PI / 6;
            painter.drawLine(centre + QPointF(std::cos(angle), std::sin(angle)) * 3.5,
                             centre + QPointF(std::cos(angle), std::sin(angle)) * 6.5);
        }
        painter.restore();
    }
    if (symbol_) {
        const QPixmap image = platform::SymbolImage::pixmap(*symbol_, symbolSize, labelColor, devicePixelRatioF());
        painter.drawPixmap(QPointF(x - symbolSize - labelSpacing, midY - symbolSize / 2.0), image);
    }
    painter.setPen(labelColor);
    // The 2 extra units give the last glyph room, as drawText clips to its rectangle by default;
    // left alignment keeps the start unchanged.
    painter.drawText(QRectF(x, shape.top(), metrics.horizontalAdvance(title) + 2, shape.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, title);

    if (hasFocus()) {
        // In the label's colour: a filled button's rim is its fill, so a ring in it would not show.
        QColor ring = labelColor;
        ring.setAlphaF(0.6f);
        painter.strokePath(platform::capsule(shape.adjusted(3, 3, -3, -3)), platform::borderPen(ring, 2));
    }
}

} // namespace korvel
