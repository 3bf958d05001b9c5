#include "app/views/support/SupportMessageText.h"

#include "app/style/PremiumText.h"
#include "platform/ui/QtText.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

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

int SupportMessageText::heightForWidth(int width) const
{
    width = std::max(1, width);
    // No wider width breaks a line the unwrapped layout did not: the height is the ideal width's. Layouts ask
    // such widths while sizing a page from its size hints; a long text would be laid out again for each.
    if (idealWidth_ >= 0 && width >= idealWidth_)
        return idealHeight_;
    // A window nobody has sized yet is at Qt's default size: a scroll area given its page before its own size asks
    // the page's height at its default 640 px viewport, with and without its scroll bar. Nothing is drawn at those
    // widths and the sizing that follows asks again, so the height is estimated from the unwrapped layout, which
    // every measure makes anyway.
    if (const QWidget* top = window(); top != this && !top->testAttribute(Qt::WA_Resized) && !top->isVisible()) {
        sizeHint();
        return idealHeight_ * std::max(1, (idealWidth_ + width - 1) / width);
    }
    const auto known =
        std::find_if(heights_.begin(), heights_.end(), [width](const Height& h) { return h.width == width; });
    if (known != heights_.end()) {
        std::rotate(heights_.begin(), known, known + 1);
        return heights_.front().height;
    }
    layOutAt(width);
    ++messageLayoutsMade;
    remember(width, int(std::ceil(document_.size().height())));
    return heights_.front().height;
}

QSize SupportMessageText::sizeHint() const
{
    if (idealWidth_ < 0) {
        layOutAt(-1);
        ++messageLayoutsMade;
        idealWidth_ = int(std::ceil(document_.idealWidth()));
        // No line is wider than the ideal width, so laid out at it the text breaks where it does unwrapped.
        idealHeight_ = int(std::ceil(document_.size().height()));
        remember(std::max(1, idealWidth_), idealHeight_);
    }
    // Until a layout gives it a width, the text is as tall as at its ideal width (its default width would cost
    // a layout of its own that no one uses).
    return {idealWidth_, heightForWidth(testAttribute(Qt::WA_Resized) && width() > 0 ? width() : idealWidth_)};
}

QSize SupportMessageText::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void SupportMessageText::paintEvent(QPaintEvent* event)
{
    if (editor_)
        return;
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
