/*
 * Lays out a read-only notice once, in its constructor: a painted hand beside the title and a
 * detail line, the summary below, and a hairline painted along the top and bottom edges. The
 * detail and the summary sit in labels that cut themselves to two lines; the height they report
 * and the text they show come from the same remembered wrapping, so the two agree. For assistive
 * technologies the notice is one element: the parts are hidden, and an accessible object from an
 * installed factory gives the name and the summary. The texts are read from the copy at
 * construction, so a change of language takes a new notice.
 */
#include "app/views/dashboard/ConnectionPrivacyNoticeView.h"

#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

// A disc of 26 by 26 in a tenth of the brand colour with the symbol in full brand colour on top.
class HandSymbol : public QWidget {
public:
    explicit HandSymbol(QWidget* parent) : QWidget(parent)
    {
        setFixedSize(26, 26);
        platform::setAccessibilityHidden(this);
        // Drawn ahead for the first paint.
        platform::SymbolImage::prepare(symbol, symbolSize, PremiumPalette::brand.qColor(), devicePixelRatioF());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(PremiumPalette::brand.withOpacity(0.1).qColor());
        painter.drawEllipse(rect());
        // The offset is (26 − 14) / 2 = 6, which centres a symbol 14 wide. Name, size, colour and
        // ratio match the constructor's prepare call; change them together, or the picture drawn
        // ahead is not the one asked for here.
        painter.drawPixmap(QPointF(6, 6), platform::SymbolImage::pixmap(
                                              symbol, symbolSize, PremiumPalette::brand.qColor(), devicePixelRatioF()));
    }

private:
    static constexpr const char* symbol = "hand.raised.fill";
    static constexpr int symbolSize = 14;
};

// A wrapped label of at most two lines; the rest of the text is elided at the end of the second line rather
// than cut through the glyphs of a third.
class TwoLineLabel : public QLabel {
public:
    // full_ keeps the whole text, since the label's own text is replaced by the cut version at
    // each new width and a wider label must be able to bring words back.
    TwoLineLabel(const std::string& text, const QFont& font, platform::Color color, QWidget* parent)
        : QLabel(parent), full_(platform::qs(text))
    {
        setFont(font);
        setWordWrap(true);
        // Left to detect the format, QLabel could take a text with tags for rich text, where the
        // line break added by wrappedLines counts as a mere space.
        setTextFormat(Qt::PlainText);
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, color.qColor());
        setPalette(palette);
        setText(full_);
        platform::setAccessibilityHidden(this);
    }

    const QString& fullText() const { return full_; }

    // Measures the very string that resizeEvent will show at this width, not the full text, so the
    // reported height never counts a third line that is elided away.
    int heightForWidth(int width) const override
    {
        // A layout asks for the same few widths many times over; each answer lays the text out three times.
        for (const auto& [asked, height] : heights_)
            if (asked == width)
                return height;
        const QString shown = linesFor(width - contentsMargins().left() - contentsMargins().right());
        const int height = QFontMetrics(font())
                               .boundingRect(QRect(0, 0, std::max(1, width), 10000), Qt::TextWordWrap, shown)
                               .height() +
                           contentsMargins().top() + contentsMargins().bottom();
        // The oldest answer goes first, by when it was added and not by when it was last used. One
        // entry is added at a time, so testing for equality is enough to hold the list at eight.
        if (heights_.size() == rememberedWidths)
            heights_.erase(heights_.begin());
        heights_.emplace_back(width, height);
        return height;
    }
    // The minimum height follows the current width, so a layout cannot squeeze the label until its
    // second line is cut.
    QSize minimumSizeHint() const override { return QSize(QLabel::minimumSizeHint().width(), heightForWidth(width())); }

protected:
    void changeEvent(QEvent* event) override
    {
        // Both lists were measured with the old font. They are emptied before the base class
        // handles the change, which may lead to the height being asked for again.
        if (event->type() == QEvent::FontChange) {
            heights_.clear();
            lines_.clear();
        }
        QLabel::changeEvent(event);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // A new text makes the label ask for another layout pass, so it is set only when the
        // wrapping at this width really differs.
        const QString shown = linesFor(contentsRect().width());
        if (shown != text())
            setText(shown);
    }

private:
    // The first line as it wraps at width, then the rest on one elided line. Asked for by the height and again by
    // the resize at the same width.
    QString linesFor(int width) const
    {
        // Before the first layout, or once the margins are taken off, the width can be zero or
        // negative; one pixel is the least that is laid out.
        width = std::max(1, width);
        for (const auto& [asked, lines] : lines_)
            if (asked == width)
                return lines;
        QString lines = wrappedLines(width);
        if (lines_.size() == rememberedWidths)
            lines_.erase(lines_.begin());
        lines_.emplace_back(width, lines);
        return lines;
    }

    // Lays out only the first line and treats everything after it as one string to elide. With
    // "one two three" and room for "one two", the first line ends at index 8, its trailing space
    // included; the result is "one two", a line break and "three", the last shortened if it is too
    // wide.
    QString wrappedLines(int width) const
    {
        QTextLayout layout(full_, font());
        QTextOption option;
        // A single word wider than the label is broken inside instead of running past the edge.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        if (!first.isValid()) {
            layout.endLayout();
            return full_;
        }
        first.setLineWidth(width);
        const int rest = first.textStart() + first.textLength();
        layout.endLayout();
        // The whole text fits on one line, so it is returned without a line break.
        if (rest >= full_.size())
            return full_;
        // The space at the wrap is trimmed from both parts; left in, it would indent the second
        // line.
        const QString second = QFontMetrics(font()).elidedText(full_.mid(rest).trimmed(), Qt::ElideRight, width);
        return full_.left(rest).trimmed() + QLatin1Char('\n') + second;
    }

    QString full_;
    // The window settles through about eight widths on its way to the first frame.
    static constexpr std::size_t rememberedWidths = 8;
    // Filled from const methods, hence mutable. With at most eight entries a plain search in order
    // is enough.
    mutable std::vector<std::pair<int, int>> heights_;
    mutable std::vector<std::pair<int, QString>> lines_;
};

// Offers the notice as one element: the title and detail line as its name, the summary as its value, and no
// children.
class NoticeAccessible : public QAccessibleWidget {
public:
    explicit NoticeAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}
    QString text(QAccessible::Text kind) const override
    {
        // The summary is read from the widget's property at each request, so this object keeps no
        // copy. Other kinds of text, the name among them, come from the base class.
        if (kind == QAccessible::Value)
            return widget()->property(summaryProperty).toString();
        return QAccessibleWidget::text(kind);
    }
    // These three overrides agree that there are no children; otherwise the labels inside the
    // notice would turn up as elements of their own.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    static constexpr const char* summaryProperty = "accessibleSummary";
};

// Qt offers each installed factory the class name and the object. Null means "not mine" and lets
// Qt go on to other factories; the widget check must pass before the cast.
QAccessibleInterface* noticeAccessible(const QString& key, QObject* object)
{
    if (key == QLatin1String(ConnectionPrivacyNoticeView::staticMetaObject.className()) && object->isWidgetType())
        return new NoticeAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

// Used by both the visible label and accessibilityLabel, so what is read aloud matches what is
// shown.
std::string ConnectionPrivacyNoticeView::detailLine(const AppCopy& copy, bool showNoLogClaims)
{
    if (showNoLogClaims)
        return std::string(copy.dataUseNotCollectedTitle) + " \u00B7 " + std::string(copy.noDNSLogs);
    return std::string(copy.dataUsePurposeTitle);
}

ConnectionPrivacyNoticeView::ConnectionPrivacyNoticeView(const AppCopy& copy, bool showNoLogClaims, QWidget* parent)
    : QWidget(parent)
{
    // A function-local static runs once however many notices are made. It comes before the rest
    // because Qt keeps the accessible object it first makes for a widget: one made before the
    // factory is installed would be of the plain kind.
    [[maybe_unused]] static const bool accessibleInstalled = [] {
        QAccessible::installFactory(noticeAccessible);
        return true;
    }();
    setObjectName(QStringLiteral("connection-privacy-notice"));
    const std::string detailText = detailLine(copy, showNoLogClaims);
    platform::setAccessibleName(this, platform::qs(accessibilityLabel(copy, showNoLogClaims)));
    // The complete summary, even where the label below elides it.
    setProperty(NoticeAccessible::summaryProperty, platform::qs(copy.dataUseHeroBody));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 12, 0, 12);
    outer->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(new HandSymbol(this), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* title = premiumLabel(std::string(copy.dataUseTitle), premiumFont(TextStyle::body, FontWeight::semibold),
                               PremiumPalette::ink, this);
    // The title is already part of the notice's own name and would be read twice.
    platform::setAccessibilityHidden(title);
    texts->addWidget(title);
    texts->addWidget(new TwoLineLabel(detailText, premiumFont(TextStyle::caption, FontWeight::bold),
                                      PremiumPalette::inkMuted, this));
    // The stretch of 1 gives the texts all the spare width; the hand keeps its fixed size.
    header->addLayout(texts, 1);
    header->addSpacing(8);
    outer->addLayout(header);
    outer->addWidget(new TwoLineLabel(std::string(copy.dataUseHeroBody),
                                      premiumFont(TextStyle::caption, FontWeight::semibold), PremiumPalette::inkMuted,
                                      this));
}

std::string ConnectionPrivacyNoticeView::accessibilityLabel(const AppCopy& copy, bool showNoLogClaims)
{
    return std::string(copy.dataUseTitle) + ". " + detailLine(copy, showNoLogClaims);
}

void ConnectionPrivacyNoticeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Both lines are one unit high and lie inside the 12-unit margins above and below the
    // contents, so they never cross the text.
    painter.fillRect(QRectF(0, 0, width(), 1), PremiumPalette::hairline.qColor());
    painter.fillRect(QRectF(0, height() - 1, width(), 1), PremiumPalette::hairline.withOpacity(0.68).qColor());
}

} // namespace korvel
