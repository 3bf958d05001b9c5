/*
 * Draws and lays out the support centre's building blocks: a card, a status row and a chip. The
 * card and the row leave their contents to Qt layouts and child labels, while the chip paints its
 * own symbol and text. The chip's size hints, height for width and painting share factLines() and
 * textRect(), so what is measured is what is drawn. Accessibility is set in the constructors, with
 * decorative or merged children hidden.
 */
#include "app/views/support/SupportCenterComponents.h"

#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace korvel {

using platform::FontWeight;
using platform::TextStyle;

namespace {

constexpr int panelPadding = 18;
constexpr double panelRadius = 12;
constexpr int statusSymbolColumn = 24;
constexpr int statusSymbolSize = 17;
constexpr double factPaddingX = 10;
constexpr double factPaddingY = 7;
constexpr double factIconSpacing = 6;
constexpr int factMaximumLines = 2;

QFont factFont()
{
    return premiumFont(TextStyle::caption, FontWeight::medium);
}

// The text laid out at `width`, cut after the last allowed line with an ellipsis.
struct FactLines {
    std::vector<QString> lines;
    double lineHeight = 0;
};

// Wraps the text with QTextLayout, only to find where the lines break; the strings are drawn later
// by the caller. A text needing three lines gives its first line as wrapped, and a second made of
// all the rest, elided.
FactLines factLines(const QString& text, double width)
{
    const QFont font = factFont();
    const QFontMetricsF metrics(font);
    FactLines out;
    out.lineHeight = std::ceil(metrics.height());
    QTextLayout layout(text, font);
    QTextOption option;
    // A word longer than the line is broken inside rather than running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // At least 1, since a very narrow widget can leave no width or a negative one.
        line.setLineWidth(std::max(1.0, width));
        // The number of lines already stored is the index of the current one, so with a maximum of
        // two this holds at the second line. Text that fits there comes back from elidedText()
        // unchanged.
        if (int(out.lines.size()) == factMaximumLines - 1) {
            // The last line takes the rest of the text, elided.
            out.lines.push_back(metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, std::max(1.0, width)));
            break;
        }
        // Trimming drops the space at which the line was broken.
        out.lines.push_back(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return out;
}

} // namespace

QLabel* supportSymbolLabel(const std::string& systemImage, int size, platform::Color color, QSize frame,
                           QWidget* parent)
{
    auto* symbol = new QLabel(parent);
    symbol->setFixedSize(frame);
    symbol->setAlignment(Qt::AlignCenter);
    // Rendered at the label's device pixel ratio, so the symbol stays sharp on dense screens.
    symbol->setPixmap(platform::SymbolImage::pixmap(systemImage, size, color.qColor(), symbol->devicePixelRatioF()));
    // Beside a text that says what it stands for.
    platform::setAccessibilityHidden(symbol);
    return symbol;
}

SupportPanel::SupportPanel(bool dark, QWidget* parent) : QWidget(parent), dark_(dark), stack_(new QVBoxLayout(this))
{
    stack_->setContentsMargins(panelPadding, panelPadding, panelPadding, panelPadding);
    stack_->setSpacing(14);
    // Extra height goes below the content (it goes in before this stretch). An alignment on the layout would give
    // the content its size hint rather than its height for the width, cutting wrapped texts and wrapped rows of
    // actions short.
    stack_->addStretch();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPalette palette = this->palette();
    // foreground() reads dark_, which is already set by the initializer list.
    const QColor text = foreground().qColor();
    // Child widgets inherit these roles from the panel's palette unless they set their own, which
    // is how plain labels and buttons get readable text on a dark card.
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::ButtonText, text);
    setPalette(palette);
}

platform::Color SupportPanel::foreground() const
{
    return dark_ ? PremiumPalette::onBrand : PremiumPalette::ink;
}

void SupportPanel::addContent(QWidget* content)
{
    content->setParent(this);
    // The stretch is the last entry and must stay so. The first content finds a count of 1 and
    // goes in at 0, the second finds 2 and goes in at 1.
    stack_->insertWidget(stack_->count() - 1, content);
}

void SupportPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(platform::continuousRoundedRect(QRectF(rect()), panelRadius),
                     (dark_ ? PremiumPalette::ink : PremiumPalette::surface).qColor());
}

SupportStatusRow::SupportStatusRow(std::string title, std::string value, std::string systemImage, platform::Color tint,
                                   QWidget* parent)
    : QWidget(parent), title_(std::move(title)), value_(std::move(value)), systemImage_(std::move(systemImage)),
      tint_(tint)
{
    // From here on the members are read, as the string parameters have been moved from.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // An unknown symbol leaves the column empty, so the titles of a list of rows stay aligned.
    auto* symbol =
        supportSymbolLabel(systemImage_, statusSymbolSize, tint_, QSize(statusSymbolColumn, statusSymbolSize), this);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(3);
    texts->addWidget(
        premiumLabel(title_, premiumFont(TextStyle::subheadline, FontWeight::semibold), PremiumPalette::ink, this));
    texts->addWidget(premiumLabel(value_, premiumFont(TextStyle::caption), PremiumPalette::inkMuted, this));
    // The stretch factor gives the texts all the width the symbol column leaves, so long values
    // have room before they wrap.
    row->addLayout(texts, 1);
    // One element: the children are announced together through the row.
    platform::setAccessibility(this, {}, title_ + ", " + value_);
    // Has to run after all the labels exist. findChildren() searches the whole tree under the row,
    // so a label added later would need hiding separately.
    for (QWidget* child : findChildren<QWidget*>())
        platform::setAccessibilityHidden(child);
}

SupportSnapshotFact::SupportSnapshotFact(std::string title, std::string systemImage, platform::Color tint,
                                         QWidget* parent)
    : QWidget(parent), title_(std::move(title)), systemImage_(std::move(systemImage)), tint_(tint)
{
    platform::setAccessibleName(this, platform::qs(title_));
    // A fixed height keeps a layout from stretching the capsule beyond its text.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The symbol is a square as high as one text line. With a line height of 16 the text starts at 10
// + 16 + 6 = 32, and a widget 200 wide leaves it 200 - 32 - 10 = 158.
QRectF SupportSnapshotFact::textRect(int width) const
{
    const double icon = std::ceil(QFontMetricsF(factFont()).height());
    const double left = factPaddingX + icon + factIconSpacing;
    const double textWidth = std::max(1.0, width - left - factPaddingX);
    const FactLines lines = factLines(platform::qs(title_), textWidth);
    // Counts at least one line, so the box keeps its height even if the layout gives none.
    return {left, factPaddingY, textWidth, lines.lineHeight * double(std::max<std::size_t>(1, lines.lines.size()))};
}

QSize SupportSnapshotFact::sizeHint() const
{
    const QFontMetricsF metrics(factFont());
    const double icon = std::ceil(metrics.height());
    // Room for the whole title on one line. The advance is rounded up: 80.4 counts as 81, so the
    // text still fits once textRect() takes the paddings off again.
    const double width = factPaddingX + icon + factIconSpacing +
                         std::ceil(metrics.horizontalAdvance(platform::qs(title_))) + factPaddingX;
    return {int(std::ceil(width)), heightForWidth(int(std::ceil(width)))};
}

QSize SupportSnapshotFact::minimumSizeHint() const
{
    const double icon = std::ceil(QFontMetricsF(factFont()).height());
    // Leaves 40 for the text: with a symbol of 16 the width is 20 + 16 + 6 + 40 = 82. A longer
    // title wraps or is elided there.
    const int width = int(factPaddingX * 2 + icon + factIconSpacing + 40);
    return {width, heightForWidth(width)};
}

int SupportSnapshotFact::heightForWidth(int width) const
{
    // Two lines of 16 give 32 + 14 = 46.
    return int(std::ceil(textRect(width).height() + 2 * factPaddingY));
}

void SupportSnapshotFact::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(platform::capsule(QRectF(rect())), tint_.withOpacity(0.12).qColor());
    const QRectF text = textRect(width());
    // Uses the width that textRect() measured with, so the line breaks agree with the height of
    // the box.
    const FactLines lines = factLines(platform::qs(title_), text.width());
    const int icon = int(lines.lineHeight);
    const QColor muted = PremiumPalette::inkMuted.qColor();
    // Centred on the whole text block, not on its first line: with two lines of 16 the symbol
    // starts at 7 + 8 = 15.
    const double iconTop = text.top() + (text.height() - icon) / 2;
    painter.drawPixmap(QPointF(factPaddingX, iconTop),
                       platform::SymbolImage::pixmap(systemImage_, icon, muted, devicePixelRatioF()));
    painter.setPen(muted);
    painter.setFont(factFont());
    double y = text.top();
    for (const QString& line : lines.lines) {
        painter.drawText(QRectF(text.left(), y, text.width(), lines.lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         line);
        y += lines.lineHeight;
    }
}

} // namespace korvel
