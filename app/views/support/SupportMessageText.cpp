#include "app/views/support/SupportMessageText.h"

#include "app/style/PremiumText.h"
#include "platform/ui/QtText.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <map>

namespace korvel {

namespace {

std::uint64_t messageLayoutsMade = 0;
// About 40 bytes a character while kept: 200 messages of this length hold some 16 MB.
constexpr qsizetype shapedTextMaximumLength = 2000;

// Read as the text it shows, as a label is; the editor that may take over later is its only child.
class MessageTextAccessible : public QAccessibleWidget {
public:
    explicit MessageTextAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value || (kind == QAccessible::Name && widget()->accessibleName().isEmpty()))
            return static_cast<const SupportMessageText*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

struct TextAdvances {
    double narrow = 0;
    double wide = 0;
    double lineHeight = 0;
};

// Measured once per font: a short sample, not the texts themselves.
TextAdvances advancesOf(const QFont& font, const QPaintDevice* device)
{
    static std::map<QString, TextAdvances> known;
    const auto [at, added] = known.try_emplace(font.key());
    if (added) {
        const QFontMetricsF metrics(font, device);
        const QString sample = QStringLiteral("the quick brown fox jumps over the lazy dog");
        at->second = {metrics.horizontalAdvance(sample) / double(sample.size()),
                      metrics.horizontalAdvance(QChar(0x6C34)), metrics.lineSpacing()};
    }
    return at->second;
}

// Characters set about a square apart (CJK, Hangul, full-width forms), and pairs, mostly emoji.
bool isWide(char16_t u)
{
    return (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF) || (u >= 0xAC00 && u <= 0xD7A3) ||
           (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60) ||
           (u >= 0xFFE0 && u <= 0xFFE6) || QChar::isHighSurrogate(u);
}

QAccessibleInterface* messageTextAccessible(const QString& key, QObject* object)
{
    if (key == QLatin1String(SupportMessageText::staticMetaObject.className()) && object->isWidgetType())
        return new MessageTextAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

std::uint64_t SupportMessageText::measuringLayouts()
{
    return messageLayoutsMade;
}

SupportMessageText::SupportMessageText(std::string_view text, const QFont& font, const platform::Color& color,
                                       QWidget* parent)
    : QWidget(parent), text_(platform::qs(text)), color_(color)
{
    [[maybe_unused]] static const bool accessibleInstalled = [] {
        QAccessible::installFactory(messageTextAccessible);
        return true;
    }();
    setFont(font);
    // Laid out first when measured: the width is not known yet.
    document_.setLayoutEnabled(false);
    // The editor's settings, so both lay the text out alike.
    document_.setUndoRedoEnabled(false);
    document_.setDefaultFont(font);
    document_.setDocumentMargin(0);
    QTextOption option = document_.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document_.setDefaultTextOption(option);
    document_.documentLayout()->setPaintDevice(this);
    document_.setPlainText(text_);
    // Each layout (unwrapped, at each width, and to draw) would shape the text anew; a text of a usual length
    // keeps its shaped glyphs instead.
    if (text_.size() <= shapedTextMaximumLength)
        for (QTextBlock block = document_.begin(); block.isValid(); block = block.next())
            block.layout()->setCacheEnabled(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setCursor(Qt::IBeamCursor);
}

void SupportMessageText::layOutAt(int width) const
{
    if (document_.isLayoutEnabled() && document_.textWidth() == width)
        return;
    document_.setTextWidth(width);
    document_.setLayoutEnabled(true);
}

void SupportMessageText::remember(int width, int height) const
{
    std::rotate(heights_.begin(), heights_.end() - 1, heights_.end());
    heights_.front() = {width, height};
}

const int* SupportMessageText::knownHeight(int width) const
{
    // No wider width breaks a line the unwrapped layout did not: the height is the ideal width's. Layouts ask
    // such widths while sizing a page from its size hints; a long text would be laid out again for each.
    if (idealWidth_ >= 0 && width >= idealWidth_)
        return &idealHeight_;
    const auto known =
        std::find_if(heights_.begin(), heights_.end(), [width](const Height& h) { return h.width == width; });
    if (known == heights_.end())
        return nullptr;
    std::rotate(heights_.begin(), known, known + 1);
    return &heights_.front().height;
}

int SupportMessageText::heightForWidth(int width) const
{
    width = std::max(1, width);
    if (const int* known = knownHeight(width))
        return *known;
    if (estimating_)
        return estimatedHeight(width);
    // A window nobody has sized yet is at Qt's default size: a scroll area given its page before its own size asks
    // the page's height at its default 640 px viewport, with and without its scroll bar. Nothing is drawn at those
    // widths and the sizing that follows asks again, so the height is estimated from the unwrapped layout, which
    // every measure makes anyway.
    if (const QWidget* top = window(); top != this && !top->testAttribute(Qt::WA_Resized) && !top->isVisible()) {
        sizeHint();
        return idealHeight_ * std::max(1, (idealWidth_ + width - 1) / width);
    }
    layOutAt(width);
    ++messageLayoutsMade;
    remember(width, int(std::ceil(document_.size().height())));
    return heights_.front().height;
}

QSize SupportMessageText::sizeHint() const
{
    if (idealWidth_ < 0 && !estimating_) {
        layOutAt(-1);
        ++messageLayoutsMade;
        idealWidth_ = int(std::ceil(document_.idealWidth()));
        // No line is wider than the ideal width, so laid out at it the text breaks where it does unwrapped.
        idealHeight_ = int(std::ceil(document_.size().height()));
        remember(std::max(1, idealWidth_), idealHeight_);
    }
    const int ideal = idealWidth_ >= 0 ? idealWidth_ : estimatedIdealWidth();
    // Until a layout gives it a width, the text is as tall as at its ideal width (its default width would cost
    // a layout of its own that no one uses).
    return {ideal, heightForWidth(testAttribute(Qt::WA_Resized) && width() > 0 ? width() : ideal)};
}

void SupportMessageText::setEstimatingHeights(bool estimating)
{
    if (estimating_ == estimating)
        return;
    estimating_ = estimating;
    // The layouts above keep what they were told; a guess they hold is asked again.
    if (!estimating)
        updateGeometry();
}

bool SupportMessageText::heightIsEstimated() const
{
    return estimating_ && !knownHeight(std::max(1, width()));
}

bool SupportMessageText::layOutAtShownWidth()
{
    if (this->width() <= 0 || !heightIsEstimated())
        return false;
    const int width = std::max(1, this->width());
    const int guessed = estimatedHeight(width);
    layOutAt(width);
    ++messageLayoutsMade;
    remember(width, int(std::ceil(document_.size().height())));
    if (heights_.front().height == guessed)
        return false;
    updateGeometry();
    return true;
}

int SupportMessageText::estimatedHeight(int width) const
{
    estimateWords();
    // Wrapped as the layout wraps: before a word that does not fit, a word wider than the line on a line of its
    // own; spaces at a line's end take no room.
    int lines = 1;
    double line = 0;
    for (const Word& word : words_) {
        if (word.width < 0) {
            ++lines;
            line = 0;
            continue;
        }
        if (line > 0 && line + word.width > width) {
            ++lines;
            line = 0;
        }
        line += word.width + word.spaces;
    }
    return int(std::ceil(lines * estimatedLineHeight_));
}

int SupportMessageText::estimatedIdealWidth() const
{
    estimateWords();
    double widest = 0;
    double line = 0;
    for (const Word& word : words_) {
        if (word.width < 0) {
            line = 0;
            continue;
        }
        widest = std::max(widest, line + word.width);
        line += word.width + word.spaces;
    }
    return int(std::ceil(widest));
}

void SupportMessageText::estimateWords() const
{
    if (estimatedLineHeight_ > 0)
        return;
    const TextAdvances advances = advancesOf(font(), this);
    estimatedLineHeight_ = advances.lineHeight;
    Word word;
    const auto end = [&] {
        if (word.width > 0 || word.spaces > 0)
            words_.push_back(word);
        word = {};
    };
    for (const QChar c : std::as_const(text_)) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == QChar::ParagraphSeparator || u == QChar::LineSeparator) {
            end();
            words_.push_back({-1, 0});
        } else if (c.isSpace()) {
            word.spaces += advances.narrow;
        } else if (c.isLowSurrogate()) {
            continue;
        } else if (isWide(u)) {
            // A line may break before and after each of these.
            end();
            word.width = advances.wide;
            end();
        } else {
            if (word.spaces > 0)
                end();
            word.width += advances.narrow;
        }
    }
    end();
}

QSize SupportMessageText::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void SupportMessageText::paintEvent(QPaintEvent* event)
{
    if (editor_)
        return;
    // Never drawn from a guess: the layouts above get the real height at once.
    layOutAtShownWidth();
    layOutAt(width());
    QPainter painter(this);
    painter.setClipRect(event->rect(), Qt::IntersectClip);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, color_.qColor());
    context.clip = event->rect();
    document_.documentLayout()->draw(&painter, context);
}

void SupportMessageText::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (editor_)
        editor_->setGeometry(rect());
}

void SupportMessageText::makeEditor()
{
    if (editor_)
        return;
    editor_ = new PremiumText(platform::utf8(text_), font(), color_, 0, this);
    editor_->setSelectable(true);
    editor_->setGeometry(rect());
    editor_->show();
    setFocusProxy(editor_);
}

void SupportMessageText::forward(QMouseEvent* event)
{
    QWidget* target = editor_->viewport();
    QMouseEvent mapped(event->type(), target->mapFrom(this, event->position()), event->scenePosition(),
                       event->globalPosition(), event->button(), event->buttons(), event->modifiers(),
                       event->pointingDevice());
    QCoreApplication::sendEvent(target, &mapped);
    event->setAccepted(mapped.isAccepted());
}

void SupportMessageText::mousePressEvent(QMouseEvent* event)
{
    makeEditor();
    editor_->setFocus(Qt::MouseFocusReason);
    forward(event);
}

void SupportMessageText::mouseMoveEvent(QMouseEvent* event)
{
    if (editor_)
        forward(event);
    else
        QWidget::mouseMoveEvent(event);
}

void SupportMessageText::mouseReleaseEvent(QMouseEvent* event)
{
    if (editor_)
        forward(event);
    else
        QWidget::mouseReleaseEvent(event);
}

// Made as the pointer comes in, so both presses of a double click reach the editor itself: made on the first
// press, it took no word from the double click.
void SupportMessageText::enterEvent(QEnterEvent* event)
{
    makeEditor();
    QWidget::enterEvent(event);
}

void SupportMessageText::mouseDoubleClickEvent(QMouseEvent* event)
{
    makeEditor();
    forward(event);
}

void SupportMessageText::contextMenuEvent(QContextMenuEvent* event)
{
    makeEditor();
    QWidget* target = editor_->viewport();
    QContextMenuEvent mapped(event->reason(), target->mapFrom(this, event->pos()), event->globalPos(),
                             event->modifiers());
    QCoreApplication::sendEvent(target, &mapped);
    event->setAccepted(mapped.isAccepted());
}

} // namespace korvel
