/*
 * Shows wrapping text in a QTextEdit without scroll bars and tells the surrounding layout how high
 * it has to be. Heights come from laying out a clone of the document, so the visible one isn't
 * disturbed, and are kept in measure_. Changes to the text mark that cache invalid, while a new
 * font or wrap mode is noticed by comparison at the next measurement. Changes of text, wrap mode
 * or width also call updateGeometry, so that the layout asks again.
 */
#include "app/style/PremiumText.h"

#include "platform/ui/QtText.h"

#include <QResizeEvent>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <memory>

namespace korvel {

namespace {

// Shared by all instances and not synchronised; it counts clones laid out, not answers served from
// the cache.
std::uint64_t layoutsMade = 0;

} // namespace

std::uint64_t PremiumText::measuringLayouts()
{
    return layoutsMade;
}

PremiumText::PremiumText(std::string_view text, const QFont& font, const platform::Color& color,
                         double extraLineSpacing, QWidget* parent)
    : QTextEdit(parent), extraLineSpacing_(extraLineSpacing)
{
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WordWrap);
    setUndoRedoEnabled(false);
    viewport()->setAutoFillBackground(false);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, color.qColor());
    setPalette(palette);
    setFont(font);
    document()->setDefaultFont(font);
    document()->setDocumentMargin(0);
    setPlainText(platform::qs(text));
    applyLineSpacing();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A read-only QTextEdit still lets the mouse select text, so this has to come after
    // setReadOnly.
    setSelectable(false);
    // Whoever sets the text (setPlainText too), the layout around asks for the new height.
    connect(document(), &QTextDocument::contentsChanged, this, [this] {
        // Invalidated before updateGeometry, so that the layout can't be given heights of the old
        // text.
        measure_.valid = false;
        updateGeometry();
    });
}

// The spacing is a block format on the text's paragraphs, so it has to be applied again after
// setPlainText replaces them. Zero or less keeps the normal line height.
void PremiumText::applyLineSpacing()
{
    if (extraLineSpacing_ <= 0)
        return;
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setLineHeight(extraLineSpacing_, QTextBlockFormat::LineDistanceHeight);
    cursor.mergeBlockFormat(format);
}

void PremiumText::setText(std::string_view text)
{
    const QString value = platform::qs(text);
    if (toPlainText() == value)
        return;
    setPlainText(value);
    applyLineSpacing();
    updateGeometry();
}

void PremiumText::setSelectable(bool selectable)
{
    setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                       : Qt::NoTextInteraction);
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    viewport()->setCursor(selectable ? Qt::IBeamCursor : Qt::ArrowCursor);
}

// The cache needs no reset here: its stored wrap mode no longer matches.
void PremiumText::setWrap(Wrap wrap)
{
    setWordWrapMode(wrap == Wrap::anywhere ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::WordWrap);
    updateGeometry();
}

bool PremiumText::Measure::matches(const PremiumText& text) const
{
    return valid && wrap == text.wordWrapMode() && font == text.document()->defaultFont();
}

// Layouts ask for the same measures many times over; laying the text out again for each was what made long
// pages slow.
const PremiumText::Measure& PremiumText::measure() const
{
    if (!measure_.matches(*this)) {
        // A fresh Measure also drops the known heights. Its unused slots have width -1, which
        // never matches a request because heightForWidth raises widths to at least 1.
        measure_ = Measure{true, wordWrapMode(), document()->defaultFont(), -1, {}};
        const std::unique_ptr<QTextDocument> measured(document()->clone());
        // A width of -1 turns wrapping off, so the ideal width is that of the longest line between
        // explicit breaks.
        measured->setTextWidth(-1);
        ++layoutsMade;
        measure_.idealWidth = int(std::ceil(measured->idealWidth()));
    }
    return measure_;
}

int PremiumText::heightForWidth(int width) const
{
    width = std::max(1, width);
    auto& heights = const_cast<Measure&>(measure()).heights;
    const auto known =
        std::find_if(heights.begin(), heights.end(), [width](const auto& h) { return h.width == width; });
    if (known != heights.end()) {
        // Moves the found entry to the front and keeps the order of the rest: asking for 100 in
        // 300, 200, 100 gives 100, 300, 200.
        std::rotate(heights.begin(), known, known + 1);
        return heights.front().height;
    }
    const std::unique_ptr<QTextDocument> measured(document()->clone());
    QTextOption option = measured->defaultTextOption();
    // The clone has to break lines the way the widget does, or its height would belong to a
    // different wrapping.
    option.setWrapMode(wordWrapMode());
    measured->setDefaultTextOption(option);
    measured->setTextWidth(width);
    ++layoutsMade;
    // Brings the entry unused for longest to the front, where it is overwritten; a ninth width
    // therefore replaces the oldest of eight.
    std::rotate(heights.begin(), heights.end() - 1, heights.end());
    // Rounded up so the last line isn't cut: 40.2 becomes 41.
    heights.front() = {width, int(std::ceil(measured->size().height()))};
    return heights.front().height;
}

// The height belongs to the current width, not the ideal one: an ideal of 500 in a widget 200 wide
// gives 500 and the height at 200.
QSize PremiumText::sizeHint() const
{
    const int ideal = measure().idealWidth;
    const int width = this->width() > 0 ? this->width() : ideal;
    return {ideal, heightForWidth(width)};
}

QSize PremiumText::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void PremiumText::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    // The hinted height depends on the width alone, so a change of height asks for no new layout.
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
}

void PremiumText::wheelEvent(QWheelEvent* event)
{
    event->ignore();
}

} // namespace korvel
