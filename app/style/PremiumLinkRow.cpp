/*
 * Draws and runs a link row on top of QAbstractButton, which supplies the pressed state, keyboard
 * activation and the clicked signal. The constructor stores the address and connects the click to
 * opening it, and paintEvent draws symbol, title and focus ring by hand. The size hint and the
 * painting share the same spacing constants and must change together.
 */
#include "app/style/PremiumLinkRow.h"

#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Workspace.h"

#include <QPainter>

namespace korvel {

namespace {
constexpr int linkSymbolSize = 15;
constexpr int spacing = 8;
// Room inside the focus ring for the symbol and the text.
constexpr int inset = 8;
} // namespace

PremiumLinkRow::PremiumLinkRow(std::string title, std::string systemImage, platform::URL url, platform::Color color,
                               QFont font, QWidget* parent)
    : QAbstractButton(parent), systemImage_(std::move(systemImage)), url_(std::move(url)), color_(color)
{
    setText(platform::qs(title));
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(44);
    platform::setAccessibleName(this, text());
    // The url parameter has been moved from by now, so the address is read from the member.
    platform::setAccessibleDescription(this, platform::qs(url_.absoluteString()));
    // The link is opened first, and its result is then what opened carries.
    connect(this, &QAbstractButton::clicked, this, [this] { emit opened(platform::Workspace::open(url_)); });
}

// A title 100 pixels wide gives 8 + 15 + 8 + 100 + 8 = 139; the height grows past 44 only for a
// taller font.
QSize PremiumLinkRow::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {inset + linkSymbolSize + spacing + metrics.horizontalAdvance(text()) + inset,
            std::max(44, metrics.height())};
}

void PremiumLinkRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color = color_.qColor();
    if (isDown())
        color.setAlphaF(0.7f);
    const QPixmap symbol = platform::SymbolImage::pixmap(systemImage_, linkSymbolSize, color, devicePixelRatioF());
    painter.drawPixmap(QPointF(inset, (height() - linkSymbolSize) / 2.0), symbol);
    painter.setPen(color);
    painter.setFont(font());
    // In a row 200 wide the text starts at 31 and gets 161, ending 8 before the right edge; a
    // longer title is elided.
    const QRect textRect(inset + linkSymbolSize + spacing, 0, width() - 2 * inset - linkSymbolSize - spacing, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textRect.width()));
    if (hasFocus()) {
        // The ring the application's other controls draw, in the link's colour.
        QColor ring = color_.qColor();
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        // The 2-pixel pen is centred on its path, so moving the path in by 1 keeps the whole ring
        // inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
}

} // namespace korvel
