/*
 * Draws the dashboard's round primary button in front of a band of radar rings, with a title
 * below. ConnectionPrimaryActionView takes the inputs through apply, which sets look, motion and
 * face on the radar and the button; both repaint from what they stored, and frame tickers drive
 * the moving parts. One protected amount from 0 to 1 blends the colours of both, so they change
 * together. The radar caches its painted band and can have the resting one drawn on a worker
 * thread, which works on copies and hands the image back through a future.
 */
#include "app/views/dashboard/ConnectionPrimaryActionView.h"

#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/concurrency/Clocks.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Color.h"
#include "platform/ui/FrameTicker.h"
#include "platform/ui/IncreasedContrast.h"
#include "platform/ui/MeasuredLabel.h"
#include "platform/ui/MotionGate.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shadow.h"
#include "platform/ui/SymbolImage.h"

#include <QEasingCurve>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace korvel {

using platform::Color;
using platform::qs;

namespace ConnectionRadar {

double reach(double horizonHeight, double width)
{
    // With the horizon at 148 the first term is 219.04, so the width decides only below about 337
    // points: at 300 the reach is 195.
    return std::min(horizonHeight * 1.48, width * 0.65);
}

// The four rings are one path cut into quarters: at phase 1 ring i stands where ring i + 1 stood
// at phase 0, and the sine is 0 at both ends of the path, so the wrap of the phase shows no jump.
// With a reach of 219.04, ring 1 at phase 0 has t = 0.25, radius 96.76 and intensity 0.707 × (1 -
// 96.76 / 258.47) = 0.44.
Ring ring(int index, double phase, double reachValue)
{
    const double t = (phase + index) / 4;
    Ring r;
    r.radius = 42 + reachValue * t;
    const double fade = reachValue * 1.18;
    r.intensity = std::sin(std::numbers::pi * t) * std::max(1 - r.radius / fade, 0.0);
    return r;
}

double phase(Date now, Date origin)
{
    // A wall clock set back behind the origin counts as no time elapsed, which keeps the phase in
    // 0...1.
    const double elapsed = std::max(now.timeIntervalSince(origin), 0.0);
    return std::fmod(elapsed, ringPeriod) / ringPeriod;
}

bool sweepRuns(bool isTransitioning, bool allowsMotion, bool lowPowerMode)
{
    return isTransitioning && allowsMotion && !lowPowerMode;
}

double arcRotation(Date now, bool allowsMotion)
{
    // The arc is drawn from three o'clock, so -90 puts its tail at twelve; without motion it stays
    // there.
    if (!allowsMotion)
        return -90;
    return std::fmod(now.secondsSinceReferenceDate, arcPeriod) / arcPeriod * 360 - 90;
}

double arcInterval(bool lowPowerMode)
{
    return lowPowerMode ? 1.0 / 15 : 1.0 / 60;
}

void PhaseClock::sweepStarted(Date now)
{
    // Back-dating the origin makes the phase go on from where it rested: resting at 0.25 puts the
    // origin a quarter period before now.
    phaseOrigin = Date::fromReferenceSeconds(now.secondsSinceReferenceDate - restingPhase * ringPeriod);
}

// Must follow a sweepStarted and be called once per stop. A second call would measure from the old
// origin again and move the resting rings.
void PhaseClock::sweepStopped(Date now)
{
    restingPhase = phase(now, phaseOrigin);
}

} // namespace ConnectionRadar

ConnectionPrimaryActionFace ConnectionPrimaryActionFace::make(const std::string& systemImage, bool isEnabled,
                                                              bool usesCompactLayout, bool isTransitioning)
{
    ConnectionPrimaryActionFace face;
    // The hourglass needs both conditions; a disabled button in the regular layout keeps its own
    // symbol.
    const bool waiting = usesCompactLayout && !isEnabled;
    face.symbol = waiting ? "hourglass" : systemImage;
    face.showsActivityArc = isTransitioning;
    face.acceptsPresses = isEnabled;
    return face;
}

namespace {

constexpr Color slate{0.27, 0.34, 0.37, 1};
constexpr Color steel{0.48, 0.56, 0.61, 1};
constexpr Color signalGreen{0.10, 0.70, 0.46, 1};
constexpr Color mist{0.91, 0.93, 0.94, 1};
constexpr Color mint{0.81, 0.94, 0.87, 1};
constexpr double faceSide = 102;
constexpr double faceMargin = 22; // room for the face's shadow
constexpr double stageHeight = 204;
// The height within the stage that the rings and the button share as their centre; radarCentre and
// placeChildren both use it.
constexpr double horizon = 148;

Color mix(const Color& a, const Color& b, double amount)
{
    // Channels are blended separately and amount is not clamped, so callers keep it in 0...1.
    return Color{a.red + (b.red - a.red) * amount, a.green + (b.green - a.green) * amount,
                 a.blue + (b.blue - a.blue) * amount, a.opacity + (b.opacity - a.opacity) * amount};
}

// The face's symbol: its side, and its colour from slate to the protected green.
constexpr int faceSymbolSide = 38;

Color faceSymbolTint(double protectedAmount)
{
    return mix(slate, PremiumPalette::success, protectedAmount);
}

QColor withAlpha(const Color& c, double alpha)
{
    return c.withOpacity(std::clamp(alpha, 0.0, 1.0)).qColor();
}

// A radial gradient that SwiftUI would describe with a start and an end radius: positions are moved onto Qt's
// 0 ... end scale.
QRadialGradient radial(QPointF centre, double startRadius, double endRadius,
                       std::initializer_list<std::pair<double, QColor>> stops)
{
    // For the glows, from 28 to 219.04, a stop at 0.42 lands at (28 + 0.42 × 191.04) / 219.04 =
    // 0.494. The floor of 0.001 avoids a division by zero when the view has no width.
    QRadialGradient g(centre, std::max(endRadius, 0.001));
    for (const auto& [at, colour] : stops)
        g.setColorAt(std::clamp((startRadius + at * (endRadius - startRadius)) / std::max(endRadius, 0.001), 0.0, 1.0),
                     colour);
    return g;
}

Date now()
{
    // Sweep starts, sweep stops and paints all read this one clock, so the times they compare
    // belong together.
    return Clocks::shared().wallNow();
}

} // namespace

ConnectionRadarHorizon::ConnectionRadarHorizon(QWidget* parent)
    : QWidget(parent), ticker_(new platform::FrameTicker(1.0 / 30, this))
{
    clock_.phaseOrigin = now();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    platform::setAccessibilityHidden(this);
    connect(ticker_, &platform::FrameTicker::tick, this, qOverload<>(&QWidget::update));
}

void ConnectionRadarHorizon::setLook(double protectedAmount)
{
    // apply calls this on each refresh, changed or not; an equal value must not cost a repaint.
    if (protectedAmount_ == protectedAmount)
        return;
    protectedAmount_ = protectedAmount;
    update();
}

void ConnectionRadarHorizon::setMotion(bool isTransitioning, bool allowsMotion, bool lowPowerMode)
{
    const bool runs = ConnectionRadar::sweepRuns(isTransitioning, allowsMotion, lowPowerMode);
    // Lets through real changes only, which gives PhaseClock its alternating starts and stops.
    if (runs == sweeping_)
        return;
    sweeping_ = runs;
    if (runs)
        clock_.sweepStarted(now());
    else
        clock_.sweepStopped(now());
    ticker_->setRunning(runs);
    update();
}

void ConnectionRadarHorizon::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintFrame(painter, QSizeF(size()), clock_.phaseAt(now(), sweeping_));
}

// Paints from a cached band and redraws it when pixel size, ratio, look or phase differ from the
// last one. The method is const, yet it updates the band, its keys and the prepared image, which
// are caches and not part of the widget's visible state.
void ConnectionRadarHorizon::paintFrame(QPainter& target, QSizeF size, double phase) const
{
    const qreal ratio = target.device() ? target.device()->devicePixelRatioF() : 1.0;
    const QSize pixels = (size * ratio).toSize();
    if (pixels.isEmpty())
        return;
    const bool sameLook = band_.size() == pixels && band_.devicePixelRatio() == ratio && bandLook_ == protectedAmount_;
    if (!sameLook || bandPhase_ != phase) {
        // A band already drawn at this size and look with the rings elsewhere is moving: its glows, which do not
        // move with the clock, are then kept in a layer of their own.
        const bool moving = sameLook;
        QImage ahead;
        // A prepared band is used only if all four of its keys match this paint. If the worker has
        // not finished, get waits for it.
        if (prepared_ && !moving && prepared_->pixels == pixels && prepared_->ratio == ratio &&
            prepared_->look == protectedAmount_ && prepared_->phase == phase)
            ahead = prepared_->image.get();
        // Used or not, the preparation is dropped here, so an outdated one cannot linger and hold
        // its image.
        prepared_.reset();
        // The image is also null when the worker could not allocate it; the band is then drawn
        // here.
        if (!ahead.isNull()) {
            band_ = std::move(ahead);
        } else {
            // While the size stays the same the old image is cleared and reused, so a sweep does
            // not allocate one per frame.
            if (band_.size() != pixels || band_.devicePixelRatio() != ratio) {
                band_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
                if (band_.isNull())
                    return;
                // With the ratio set, painters on this image work in points, as the rest of the
                // drawing does.
                band_.setDevicePixelRatio(ratio);
            }
            band_.fill(Qt::transparent);
            drawBand(size, phase, ratio, moving);
        }
        bandLook_ = protectedAmount_;
        bandPhase_ = phase;
    }
    target.drawImage(QPointF(0, 0), band_);
}

namespace {

struct RadarVariant {
    double opacity;
    Color glow;
    double a0, a1, a2;
    Color ring;
    double strength;
};

std::array<RadarVariant, 2> radarVariants(double look)
{
    return {{
        {1 - look, steel, 0.27, 0.17, 0.05, slate, 0.2},
        {look, signalGreen, 0.54, 0.32, 0.09, signalGreen, 0.32},
    }};
}

// The button's constructor prepares this shadow and its paintEvent draws it, so both take the
// values from here.
platform::Shadow faceShadow()
{
    return {PremiumPalette::ink.withOpacity(0.08).qColor(), 14, QPointF(0, 6)};
}

QPointF radarCentre(QSizeF size)
{
    return {size.width() / 2, horizon};
}

void paintRadarGlows(QPainter& painter, QSizeF size, double look)
{
    const double reachValue = ConnectionRadar::reach(horizon, size.width());
    for (const auto& v : radarVariants(look)) {
        if (v.opacity <= 0)
            continue;
        painter.setOpacity(v.opacity);
        painter.fillRect(QRectF(QPointF(0, 0), size), radial(radarCentre(size), 28, reachValue,
                                                             {{0, withAlpha(v.glow, v.a0)},
                                                              {0.42, withAlpha(v.glow, v.a1)},
                                                              {0.78, withAlpha(v.glow, v.a2)},
                                                              {1, withAlpha(v.glow, 0)}}));
    }
    // The caller's painter gets full opacity back, or the last look's opacity would carry over to
    // what it draws next.
    painter.setOpacity(1);
}

// The band into an empty image: the glows (or the layer they were kept in), the rings at the phase, the fades.
// Touches nothing but its arguments, so a worker thread can draw one ahead of the paint.
void drawRadarBand(QImage& band, QSizeF size, double phase, qreal ratio, double look, const QImage* glowLayer)
{
    QPainter painter(&band);
    const double w = size.width();
    const double reachValue = ConnectionRadar::reach(horizon, w);
    const QPointF centre = radarCentre(size);
    if (!glowLayer) {
        // Drawn straight into the empty band: the same pixels as the layer blitted onto it.
        paintRadarGlows(painter, size, look);
    } else {
        painter.drawImage(QPointF(0, 0), *glowLayer);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    // Half the ring's stroke width: a reach of 219.04 gives 24.0, so a ring of radius 96.76 covers
    // about 72.7 to 120.8 from the centre.
    const double half = (reachValue / 3.1) * 0.34;
    for (const auto& v : radarVariants(look)) {
        if (v.opacity <= 0)
            continue;
        painter.setOpacity(v.opacity);
        for (int i = 0; i < 4; ++i) {
            const auto r = ConnectionRadar::ring(i, phase, reachValue);
            if (r.intensity <= 0)
                continue;
            // The gradient runs from the stroke's inner edge to its outer edge, which makes it a
            // shade across the ring's width: coloured inside, white further out, clear at both
            // edges.
            const QRadialGradient shade = radial(centre, std::max(r.radius - half, 0.0), r.radius + half,
                                                 {{0, withAlpha(v.ring, 0)},
                                                  {0.3, withAlpha(v.ring, v.strength * r.intensity)},
                                                  {0.53, withAlpha(Color{1, 1, 1, 1}, 0.56 * r.intensity)},
                                                  {0.72, withAlpha(Color{1, 1, 1, 1}, 0.18 * r.intensity)},
                                                  {1, withAlpha(Color{1, 1, 1, 1}, 0)}});
            QPen pen(QBrush(shade), 2 * half, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
            pen.setMiterLimit(10);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(centre, r.radius, r.radius);
        }
    }
    // The band fades in below its top edge and out towards its bottom.
    painter.setOpacity(1);
    // Multiplies what is already in the band by the mask's alpha, so it must come after the glows
    // and rings. It also needs an image of the band's own: on the widget itself it would fade
    // whatever lies behind.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    const double h = size.height();
    QLinearGradient mask(QPointF(0, 0), QPointF(0, h));
    mask.setColorAt(0, QColor(255, 255, 255, 0));
    mask.setColorAt(0.16, QColor(255, 255, 255, 255));
    mask.setColorAt(0.66, QColor(255, 255, 255, 255));
    mask.setColorAt(0.78, QColor::fromRgbF(1, 1, 1, 0.82f));
    mask.setColorAt(0.92, QColor::fromRgbF(1, 1, 1, 0.22f));
    mask.setColorAt(1, QColor(255, 255, 255, 0));
    // Between the two opaque stops the mask keeps every pixel as it is: only the rows above and below are masked,
    // split on whole device pixels a pixel inside the stops.
    const double opaqueTop = std::ceil((0.16 * h + 1) * ratio) / ratio;
    // At height 204 and ratio 2 the untouched rows run from 34 to 133.5 points, inside the stops
    // at 32.64 and 134.64.
    const double opaqueBottom = std::floor((0.66 * h - 1) * ratio) / ratio;
    // A band only a few points high has no such rows between the stops and is masked whole.
    if (opaqueBottom > opaqueTop) {
        painter.fillRect(QRectF(0, 0, w, opaqueTop), mask);
        painter.fillRect(QRectF(0, opaqueBottom, w, h - opaqueBottom), mask);
    } else {
        painter.fillRect(QRectF(QPointF(0, 0), size), mask);
    }
}

} // namespace

// Expects band_ to be sized and cleared already. The separate glow layer is made for a sweep,
// where it serves many frames. While the look itself is changing it would be outdated at the next
// frame, so paintFrame then asks for the glows to be drawn directly.
void ConnectionRadarHorizon::drawBand(QSizeF size, double phase, qreal ratio, bool glowLayer) const
{
    const QImage* glow = nullptr;
    if (glowLayer) {
        // The layer must match the band in size, ratio and look; otherwise it is painted anew.
        if (glow_.size() != band_.size() || glowLook_ != protectedAmount_ || glow_.devicePixelRatio() != ratio) {
            glow_ = QImage(band_.size(), QImage::Format_ARGB32_Premultiplied);
            glow_.setDevicePixelRatio(ratio);
            glow_.fill(Qt::transparent);
            glowLook_ = protectedAmount_;
            QPainter glowPainter(&glow_);
            paintRadarGlows(glowPainter, size, protectedAmount_);
        }
        glow = &glow_;
    }
    drawRadarBand(band_, size, phase, ratio, protectedAmount_, glow);
}

void ConnectionRadarHorizon::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    prepareBand();
}

void ConnectionRadarHorizon::prepareBand()
{
    // At rest the next paint draws the band at the resting phase; a worker draws it meanwhile.
    const qreal ratio = devicePixelRatioF();
    const QSizeF size(this->size());
    const QSize pixels = (size * ratio).toSize();
    // During a sweep the phase would have moved on by the time of the paint, and a band that
    // already fits needs no second drawing.
    if (sweeping_ || pixels.isEmpty() ||
        (band_.size() == pixels && band_.devicePixelRatio() == ratio && bandLook_ == protectedAmount_))
        return;
    PreparedBand band{pixels, ratio, protectedAmount_, clock_.phaseAt(now(), false), {}};
    // A second resize event with the same result keeps the worker already started.
    if (prepared_ && prepared_->pixels == band.pixels && prepared_->ratio == band.ratio &&
        prepared_->look == band.look && prepared_->phase == band.phase)
        return;
    // A promise can only be moved; holding it through a shared pointer keeps the lambda copyable.
    auto promise = std::make_shared<std::promise<QImage>>();
    band.image = promise->get_future().share();
    // The lambda captures copies and not the widget, so the widget may be resized or destroyed
    // while the worker draws.
    QThreadPool::globalInstance()->start([promise, size, band] {
        QImage image(band.pixels, QImage::Format_ARGB32_Premultiplied);
        if (!image.isNull()) {
            image.setDevicePixelRatio(band.ratio);
            image.fill(Qt::transparent);
            drawRadarBand(image, size, band.phase, band.ratio, band.look, nullptr);
        }
        // Set even when the image is null: a promise destroyed without a value would make get
        // throw in paintFrame.
        promise->set_value(std::move(image));
    });
    // Replacing an earlier preparation does not wait for its worker, since a future that comes
    // from a promise does not block when destroyed.
    prepared_ = std::move(band);
}

ConnectionPrimaryButton::ConnectionPrimaryButton(QWidget* parent)
    : QAbstractButton(parent), press_(new PressFeedback(this)), arcTicker_(new platform::FrameTicker(1.0 / 60, this))
{
    // 102 + 2 × 22 gives a widget 146 points square; hitButton narrows the clickable part to the
    // disc.
    setFixedSize(int(faceSide + 2 * faceMargin), int(faceSide + 2 * faceMargin));
    setCursor(Qt::PointingHandCursor);
    QPainterPath disc;
    disc.addEllipse(QRectF(faceMargin, faceMargin, faceSide, faceSide));
    platform::prepareShadow(disc, faceShadow(), devicePixelRatioF());
    connect(arcTicker_, &platform::FrameTicker::tick, this, qOverload<>(&QWidget::update));
}

// Takes the face by value, so the protection animation can hand the button its own current face
// with a new amount.
void ConnectionPrimaryButton::setFace(ConnectionPrimaryActionFace face, double protectedAmount, bool increasedContrast)
{
    face_ = std::move(face);
    protectedAmount_ = protectedAmount;
    increasedContrast_ = increasedContrast;
    // A press while it waits is ignored, not the button disabled: a disabled button hands the keyboard focus on to
    // the next control, where the next Return would land.
    if (!face_.acceptsPresses)
        setDown(false);
    // Also computed in setArcMotion, so the two setters may be called in either order. Without
    // motion the arc is still painted, but nothing ticks.
    arcTicker_->setRunning(face_.showsActivityArc && arcMoves_);
    update();
    // Drawn ahead of the paint that follows.
    platform::SymbolImage::prepare(face_.symbol, faceSymbolSide, faceSymbolTint(protectedAmount_).qColor(),
                                   devicePixelRatioF());
}

void ConnectionPrimaryButton::setArcMotion(bool allowsMotion, bool lowPowerMode)
{
    arcMoves_ = allowsMotion;
    arcTicker_->setMinimumInterval(ConnectionRadar::arcInterval(lowPowerMode));
    arcTicker_->setRunning(face_.showsActivityArc && arcMoves_);
    update();
}

bool ConnectionPrimaryButton::isArcTurning() const
{
    return arcTicker_->isRunning();
}

void ConnectionPrimaryButton::keyPressEvent(QKeyEvent* event)
{
    if (!face_.acceptsPresses && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
                                  event->key() == Qt::Key_Enter || event->key() == Qt::Key_Select)) {
        // Accepting the event keeps it from the base class, which would click, and from the parent
        // widget. Other keys, such as Tab, go on as usual.
        event->accept();
        return;
    }
    if (!platform::clickOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

bool ConnectionPrimaryButton::hitButton(const QPoint& pos) const
{
    if (!face_.acceptsPresses)
        return false;
    const QPointF c = QRectF(rect()).center();
    // The disc reaches 51 points from the centre; the corner of its bounding square is 72 away and
    // does not count.
    return std::hypot(pos.x() - c.x(), pos.y() - c.y()) <= faceSide / 2;
}

void ConnectionPrimaryButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF face(faceMargin, faceMargin, faceSide, faceSide);
    press_->apply(painter, face);

    QPainterPath disc;
    disc.addEllipse(face);
    platform::drawShadow(painter, disc, faceShadow());
    QLinearGradient fill(face.topLeft(), face.bottomRight());
    fill.setColorAt(0, Qt::white);
    fill.setColorAt(1, mix(mist, mint, protectedAmount_).qColor());
    painter.fillPath(disc, fill);

    const Color tint = faceSymbolTint(protectedAmount_);
    const double rimWidth = increasedContrast_ ? 2 : 1;
    const QColor rim =
        increasedContrast_
            ? PremiumPalette::ink.qColor()
            : mix(slate.withOpacity(0.28), PremiumPalette::success.withOpacity(0.4), protectedAmount_).qColor();
    painter.setPen(QPen(rim, rimWidth));
    painter.setBrush(Qt::NoBrush);
    // The pen straddles its path, so the circle is inset by half the rim's width and the rim stays
    // inside the disc.
    painter.drawEllipse(face.adjusted(rimWidth / 2, rimWidth / 2, -rimWidth / 2, -rimWidth / 2));

    if (face_.showsActivityArc) {
        // 28 % of the circle from three o'clock clockwise, fading from its tail to its head, turned as a whole.
        const QRectF arc = face.adjusted(6 + 1.25, 6 + 1.25, -6 - 1.25, -6 - 1.25);
        painter.save();
        // Moving the centre to the origin and back makes the rotation turn the arc about its own
        // centre and not the widget's corner.
        painter.translate(arc.center());
        painter.rotate(ConnectionRadar::arcRotation(now(), arcMoves_));
        painter.translate(-arc.center());
        const Color teal = PremiumPalette::brand;
        const Color mintTeal = PremiumPalette::brandLight;
        // The colour at a position along the arc: clear to light up to 0.3, then on to full teal
        // at 0.85. The pieces meet at the same colours, so no step shows.
        auto colourAt = [&](double s) {
            if (s < 0.3)
                return mix(teal.withOpacity(0), mintTeal.withOpacity(0.7), s / 0.3);
            if (s < 0.85)
                return mix(mintTeal.withOpacity(0.7), teal, (s - 0.3) / 0.55);
            return teal;
        };
        // Each segment has one flat colour and spans 100.8 / 24 = 4.2 degrees; 24 of them pass for
        // a gradient along the arc.
        constexpr int segments = 24;
        const double sweep = 0.28 * 360;
        for (int i = 0; i < segments; ++i) {
            const double from = sweep * i / segments;
            const double mid = sweep * (i + 0.5) / segments;
            QPen pen(colourAt(mid / 101).qColor(), 2.5, Qt::SolidLine, i == segments - 1 ? Qt::RoundCap : Qt::FlatCap);
            // Angles are in sixteenths of a degree. Each segment is drawn half a degree longer
            // than its share, so that it overlaps the next and no gap shows: the first spans -75
            // units while the second starts at -67.
            painter.setPen(pen);
            // Qt measures angles counter-clockwise; the arc runs clockwise on screen.
            painter.drawArc(arc, int(std::lround(-from * 16)), int(std::lround(-(sweep / segments + 0.5) * 16)));
        }
        painter.restore();
    }

    const int side = faceSymbolSide;
    // Symbol, side, tint and ratio are the ones setFace prepared; change them in both places or
    // the preparation is wasted.
    const QPixmap symbol = platform::SymbolImage::pixmap(face_.symbol, side, tint.qColor(), devicePixelRatioF());
    painter.drawPixmap(QPointF(face.center().x() - side / 2.0, face.center().y() - side / 2.0), symbol);

    if (hasFocus()) {
        // The keyboard's ring, clear of the rim and inside the button's margin.
        painter.setPen(QPen(PremiumPalette::brand.qColor(), 2.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(face.adjusted(-4, -4, 4, 4));
    }
}

ConnectionPrimaryActionView::ConnectionPrimaryActionView(ConnectionPrimaryActionInputs inputs,
                                                         std::function<void()> action, QWidget* parent)
    : QWidget(parent), action_(std::move(action)), gate_(new platform::MotionGate(this)), stage_(new QWidget(this))
{
    radar_ = new ConnectionRadarHorizon(stage_);
    button_ = new ConnectionPrimaryButton(stage_);
    title_ = new platform::MeasuredLabel(this);
    // The stage has no layout of its own. Its height is fixed and its width follows the column, so
    // the event filter places the children on each resize.
    stage_->setFixedHeight(int(stageHeight));
    stage_->installEventFilter(this);
    stage_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(stage_);
    stack->addSpacing(8 + 8);
    stack->addWidget(title_);
    stack->addSpacing(4);
    title_->setWordWrap(true);
    title_->setAlignment(Qt::AlignHCenter);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(premiumFont(platform::TextStyle::subheadline, platform::FontWeight::semibold));
    // The button already carries the title as its accessible name, and a screen reader would
    // otherwise read it twice.
    platform::setAccessibilityHidden(title_);
    connect(button_, &QAbstractButton::clicked, this, [this] {
        // Checked again here because a click made in code passes neither hitButton nor
        // keyPressEvent.
        if (action_ && button_->face().acceptsPresses)
            action_();
    });
    connect(gate_, &platform::MotionGate::changed, this, [this] { apply(false); });
    connect(&platform::IncreasedContrast::shared(), &platform::IncreasedContrast::changed, this,
            [this] { apply(false); });
    inputs_ = std::move(inputs);
    // Set directly, so a view created while protected starts out green instead of fading to it.
    protectedAmount_ = inputs_.isProtected ? 1 : 0;
    apply(false);
}

ConnectionPrimaryActionView::~ConnectionPrimaryActionView()
{
    // QWidget's destructor hides the view, which the gate reports as a change: by then this part is gone.
    disconnect(gate_, nullptr, this, nullptr);
}

bool ConnectionPrimaryActionView::allowsMotion() const
{
    return gate_->allowsMotion();
}

void ConnectionPrimaryActionView::setInputs(ConnectionPrimaryActionInputs inputs)
{
    // Compared before the move below overwrites the old inputs.
    const bool protectionChanged = inputs.isProtected != inputs_.isProtected;
    inputs_ = std::move(inputs);
    apply(protectionChanged);
}

// Brings all parts in line with inputs_ and can be repeated at will. The protected amount is
// handled in three ways: a change with motion allowed starts a fade, a refresh during a running
// fade leaves it alone, and otherwise the amount jumps to its target.
void ConnectionPrimaryActionView::apply(bool animateProtection)
{
    const bool motion = gate_->allowsMotion();
    const double target = inputs_.isProtected ? 1 : 0;
    if (animateProtection && motion) {
        delete protection_;
        protection_ = new QVariantAnimation(this);
        // The fade starts from the amount shown now: if protection ends when 0.4 is reached, the
        // colours go back from 0.4 and do not jump to 1 first.
        protection_->setStartValue(protectedAmount_);
        protection_->setEndValue(target);
        protection_->setDuration(600);
        protection_->setEasingCurve(QEasingCurve::InOutQuad);
        connect(protection_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            protectedAmount_ = v.toDouble();
            radar_->setLook(protectedAmount_);
            // Asks for the button's current face at each step, so a face set by a refresh during
            // the fade is not overwritten by an older one.
            button_->setFace(button_->face(), protectedAmount_, platform::IncreasedContrast::shared().isOn());
        });
        // A finished animation object stays around, hence the test of its state. When motion is
        // switched off, a running fade is ended here at its target.
        protection_->start();
    } else if (!protection_ || protection_->state() != QAbstractAnimation::Running || !motion) {
        delete protection_;
        protection_ = nullptr;
        protectedAmount_ = target;
    }
    const auto face = ConnectionPrimaryActionFace::make(inputs_.systemImage, inputs_.isEnabled,
                                                        inputs_.usesCompactLayout, inputs_.isTransitioning);
    radar_->setLook(protectedAmount_);
    radar_->setMotion(inputs_.isTransitioning, motion, gate_->lowPowerMode());
    button_->setFace(face, protectedAmount_, platform::IncreasedContrast::shared().isOn());
    button_->setArcMotion(motion, gate_->lowPowerMode());
    platform::setAccessibility(button_, "connection-primary-action", inputs_.title, inputs_.accessibilityHint);
    title_->setText(qs(inputs_.title));
    QPalette palette = title_->palette();
    palette.setColor(QPalette::WindowText, PremiumPalette::inkMuted.qColor());
    title_->setPalette(palette);
}

bool ConnectionPrimaryActionView::eventFilter(QObject* watched, QEvent* event)
{
    // The event is only observed: the base class's answer is returned, so the stage still handles
    // its own resize.
    if (watched == stage_ && event->type() == QEvent::Resize)
        placeChildren();
    return QWidget::eventFilter(watched, event);
}

void ConnectionPrimaryActionView::placeChildren()
{
    radar_->setGeometry(0, 0, stage_->width(), int(stageHeight));
    // On a stage 420 points wide the button's corner goes to (137, 75), which puts its centre at
    // (210, 148), the centre of the rings.
    button_->move(int(std::lround(stage_->width() / 2.0 - button_->width() / 2.0)),
                  int(std::lround(horizon - button_->height() / 2.0)));
}

} // namespace korvel
