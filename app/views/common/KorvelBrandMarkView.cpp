#include "app/views/common/KorvelBrandMarkView.h"

#include "app/style/PremiumPalette.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/SvgArtwork.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <cmath>

namespace korvel {

KorvelBrandMarkView::KorvelBrandMarkView(double cornerRadius, double shadowOpacity, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius), shadowOpacity_(shadowOpacity)
{
    platform::setAccessibilityHidden(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Parsed ahead for the first paint.
    platform::SvgArtwork::prepare(artwork());
}

double KorvelBrandMarkView::inset(double cornerRadius)
{
    const double p = cornerRadius * 0.04;
    return std::isnan(p) || p < 0 ? 0.0 : p;
}

platform::Shadow KorvelBrandMarkView::shadow(double shadowOpacity)
{
    platform::Shadow out;
    if (shadowOpacity > 0) {
        out.color = PremiumPalette::brand.withOpacity(std::min(shadowOpacity, 1.0 / 0.45) * 0.45).qColor();
        out.radius = 5;
        out.offset = QPointF(0, 2);
    } else {
        out.color = PremiumPalette::brand.withOpacity(0).qColor();
    }
    return out;
}

QRectF KorvelBrandMarkView::markRect(const QSizeF& frame, double cornerRadius)
{
    const double side = std::min(frame.width(), frame.height());
    QRectF square((frame.width() - side) / 2, (frame.height() - side) / 2, side, side);
    const double p = inset(cornerRadius);
    return square.adjusted(p, p, -p, -p);
}

std::filesystem::path KorvelBrandMarkView::artwork()
{
    return platform::Bundle::main().resourcesDirectory() / "brand" / "KorvelBrandMark.svg";
}

namespace {

// The artwork is a rounded square; its shadow follows that outline.
QPainterPath markOutline(const QRectF& mark)
{
    QPainterPath outline;
    outline.addRoundedRect(mark, mark.width() * 0.22, mark.width() * 0.22);
    return outline;
}

} // namespace

void KorvelBrandMarkView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    platform::prepareShadow(markOutline(markRect(size(), cornerRadius_)), shadow(shadowOpacity_), devicePixelRatioF());
}

void KorvelBrandMarkView::paintEvent(QPaintEvent*)
{
    const auto renderer = platform::SvgArtwork::renderer(artwork());
    const QRectF target = markRect(size(), cornerRadius_);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    platform::drawShadow(painter, markOutline(target), shadow(shadowOpacity_));
    if (renderer->isValid())
        renderer->render(&painter, target);
}

} // namespace korvel
