/*
 * Builds a wrapping text label and a round symbol icon whose colours come from the caller; the
 * icon prepares its symbol at construction with the same name, size and tint that it later paints
 * with.
 */
#include "app/views/common/WidgetKit.h"

#include "platform/ui/Accessibility.h"
#include "platform/ui/MeasuredLabel.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"

#include <QLabel>
#include <QPainter>

namespace korvel {

using platform::qs;

QLabel* connectionWrappingLabel(std::string_view text, const QFont& font, const platform::Color& color)
{
    auto* label = new platform::MeasuredLabel(qs(text));
    label->setWordWrap(true);
    // Plain format shows characters such as < and & as they are, where Qt's automatic format could
    // take them for markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.qColor());
    label->setPalette(palette);
    return label;
}

ConnectionIconDisc::ConnectionIconDisc(std::string symbol, int symbolSize, platform::Color tint, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), symbolSize_(symbolSize), tint_(tint)
{
    setFixedSize(30, 30);
    platform::setAccessibilityHidden(this);
    platform::SymbolImage::prepare(symbol_, symbolSize_, tint_.qColor(), devicePixelRatioF());
}

void ConnectionIconDisc::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint_.withOpacity(0.1).qColor());
    painter.drawEllipse(QRectF(0, 0, 30, 30));
    // The symbol is centred on the disc: size 14 starts at (30 - 14) / 2.0 = 8, and size 15 at
    // 7.5, as the double divisor keeps the half.
    painter.drawPixmap(QPointF((30 - symbolSize_) / 2.0, (30 - symbolSize_) / 2.0),
                       platform::SymbolImage::pixmap(symbol_, symbolSize_, tint_.qColor(), devicePixelRatioF()));
}

} // namespace korvel
