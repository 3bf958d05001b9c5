/*
 * Stacks the primary action, the status line, a details block, the location card and the map in
 * one column at most 420 wide. ConnectionHeroView holds the current inputs; setInputs replaces
 * them, hands each child its share and ends by rebuilding the details from the same inputs. Clicks
 * travel the other way, through lambdas that look up the callback in actions_ at that moment and
 * skip an empty one. The status line and the details column both reserve height for texts that may
 * come later, which keeps the rows below them from moving as the state changes.
 */
#include "app/views/dashboard/ConnectionHeroView.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "app/views/dashboard/ConnectionPrimaryActionView.h"
#include "app/views/dashboard/ConnectionWorldMap.h"
#include "platform/log/Milestones.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/MeasuredLabel.h"
#include "platform/ui/QtText.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/TextMeasure.h"

#include <QEasingCurve>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace korvel {

using platform::qs;

namespace {

constexpr int columnWidth = 420;
constexpr double symbolGap = 6;

QFont statusFont()
{
    return premiumFont(platform::TextStyle::title3, platform::FontWeight::semibold);
}

// At least as tall as the preparing hint wrapped to the column, and at least 16 points: the details keep their
// place while the hint comes and goes. Asked for each width the layout tries, so the height is settled in the
// layout's own pass rather than after the first resize (which would lay the whole window out a second time).
int reservedDetailsHeight(int width)
{
    const QRect r =
        platform::measuredTextRect(premiumFont(platform::TextStyle::footnote), QRect(0, 0, std::max(width, 1), 100000),
                                   Qt::TextWordWrap | Qt::AlignHCenter, qs(AppCopy::current().connectionPreparingHint));
    return std::max(16, r.height());
}

// A column that reports at least the reserved height, even with nothing visible in it. Both height
// queries are raised: the preferred one gives the details their room, and the minimum keeps a
// tight window from squeezing it away.
class DetailsColumn : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    // Stated outright because a layout whose items do not depend on width would answer false, and
    // the two queries below might then not be asked.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        return std::max(QVBoxLayout::heightForWidth(width), reserved(width));
    }
    int minimumHeightForWidth(int width) const override
    {
        return std::max(QVBoxLayout::minimumHeightForWidth(width), reserved(width));
    }
    // The details are made anew, perhaps in another language.
    void invalidate() override
    {
        // The reserve is measured from the current language's hint, so a cached height may be
        // wrong after a change. No width a layout asks for equals -1, so the next query measures
        // again.
        reservedWidth_ = -1;
        QVBoxLayout::invalidate();
    }

private:
    // A layout asks for the same width many times while it settles.
    int reserved(int width) const
    {
        // Remembers one width. Queries that alternate between two widths measure each time, with
        // the same result.
        if (width != reservedWidth_) {
            reservedWidth_ = width;
            reservedHeight_ = reservedDetailsHeight(width);
        }
        return reservedHeight_;
    }
    // Mutable because the const height queries fill the cache.
    mutable int reservedWidth_ = -1;
    mutable int reservedHeight_ = 0;
};

} // namespace

ConnectionStatusLine::ConnectionStatusLine(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // "Protected" reaches a screen reader while the focus stays on the button.
    platform::setAccessibilityLiveStatus(this);
}

// Shows a new status and decides whether it is announced and faded. The comparisons with the old
// state come first, then the old state moves into the previous members, then the new one is
// stored; another order would compare or fade the new text with itself.
void ConnectionStatusLine::setStatus(const std::string& text, const platform::Color& color, const std::string& icon)
{
    if (text == text_ && icon == icon_ && color == color_)
        return;
    // New words in another language are the same state: they show at once, never the old language fading out.
    const int language = static_cast<int>(appLanguage::current());
    // True for new words that replace earlier ones in the same language. The first status has no
    // earlier words, so it neither fades nor is announced.
    const bool textChanged = text != text_ && !text_.empty() && language == language_;
    language_ = language;
    previousText_ = text_;
    previousIcon_ = icon_;
    previousColor_ = color_;
    text_ = text;
    icon_ = icon;
    color_ = color;
    // The same state in another language is not news.
    if (textChanged && isVisible())
        platform::announceLiveStatus(this, qs(text));
    else
        platform::setAccessibleName(this, qs(text));
    // A fade still running must not go on writing fade_. A change in mid-fade starts over from 0,
    // with the words just replaced as the old ones.
    delete animation_;
    animation_ = nullptr;
    // At 1 paintEvent draws the current words at full opacity, which is the resting state and the
    // one kept when no fade starts.
    fade_ = 1;
    // Only a change of the words is animated, and only where it can be seen; colour or symbol alone change at once.
    if (textChanged && isVisible() && !platform::ReduceMotion::shared().isOn()) {
        fade_ = 0;
        animation_ = new QVariantAnimation(this);
        animation_->setStartValue(0.0);
        animation_->setEndValue(1.0);
        animation_->setDuration(250);
        animation_->setEasingCurve(QEasingCurve::InOutQuad);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            fade_ = v.toDouble();
            update();
        });
        animation_->start();
    }
    // The new text may wrap to a different number of lines, so the height is asked for again. The
    // repaint is needed too when the size stays the same.
    updateGeometry();
    update();
    platform::SymbolImage::prepare(icon, symbolSide(), color.qColor(), devicePixelRatioF());
}

// Nine tenths of the line height, so a line of 30 gives a symbol of 27. The layout still sets
// aside the full line height for it, in labelSize and paintLabel alike.
int ConnectionStatusLine::symbolSide() const
{
    return int(std::lround(QFontMetricsF(statusFont()).height() * 0.9));
}

// Size of symbol, gap and text together. With a width of 420 and a line height of 30, the text may
// use 384; a text that measures 120 gives a label 156 wide. The height is at least one line, so an
// empty text still leaves room for the symbol.
QSizeF ConnectionStatusLine::labelSize(const std::string& text, double width) const
{
    const QFont font = statusFont();
    const double symbol = QFontMetricsF(font).height();
    const double textWidth = std::max(1.0, width - symbol - symbolGap);
    const QRectF r = platform::measuredTextRect(font, QRectF(0, 0, textWidth, 100000),
                                                Qt::TextWordWrap | Qt::AlignHCenter, qs(text));
    return QSizeF(std::min(width, r.width() + symbol + symbolGap), std::max(r.height(), symbol));
}

// Takes the tallest of the current text, the preparing title and the ready text at this width.
// Moving between those states then leaves the line's height alone, even if one of them wraps and
// the others do not.
int ConnectionStatusLine::heightForWidth(int width) const
{
    const AppCopy& copy = AppCopy::current();
    double h = 0;
    for (const std::string& t : {text_, std::string(copy.connectionPreparingTitle), std::string(copy.ready)})
        h = std::max(h, labelSize(t, width).height());
    return int(std::ceil(h));
}

QSize ConnectionStatusLine::sizeHint() const
{
    return QSize(columnWidth, heightForWidth(columnWidth));
}

QSize ConnectionStatusLine::minimumSizeHint() const
{
    return QSize(100, heightForWidth(columnWidth));
}

void ConnectionStatusLine::paintLabel(QPainter& painter, const std::string& text, const std::string& icon,
                                      const QColor& color) const
{
    const QSizeF size = labelSize(text, width());
    const QFontMetricsF metrics(statusFont());
    const double symbol = metrics.height();
    const double left = (width() - size.width()) / 2;
    const double top = (height() - size.height()) / 2;
    painter.drawPixmap(QPointF(left, top),
                       platform::SymbolImage::pixmap(icon, symbolSide(), color, devicePixelRatioF()));
    painter.setPen(color);
    painter.setFont(statusFont());
    painter.drawText(QRectF(left + symbol + symbolGap, top, size.width() - symbol - symbolGap, size.height()),
                     Qt::TextWordWrap | Qt::AlignHCenter | Qt::AlignVCenter, qs(text));
}

void ConnectionStatusLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The old words fade out over the first half, the new ones in over the second: two states drawn over each
    // other read as neither.
    if (fade_ < 0.5 && !previousText_.empty()) {
        // The opacity runs from 1 at fade 0 to 0 at fade 0.5; at 0.25 the old words are half
        // visible.
        painter.setOpacity(1 - 2 * fade_);
        paintLabel(painter, previousText_, previousIcon_, previousColor_.qColor());
        return;
    }
    // Rises from 0 at fade 0.5 to 1 at fade 1, so 0.75 shows the new words half visible.
    painter.setOpacity(std::clamp(2 * fade_ - 1, 0.0, 1.0));
    paintLabel(painter, text_, icon_, color_.qColor());
}

// Picks at most one detail, in order of rank: a data use notice wins over the hint, and the hint
// gives way while the bootstrap status is showing. The bootstrap view is not part of the choice,
// as rebuildDetails adds it in each case.
HeroStatusDetail ConnectionHeroView::statusDetail(const ConnectionHeroInputs& inputs)
{
    if (inputs.dataUseNotice)
        return HeroStatusDetail::notice;
    if (inputs.statusHintVisible && !BootstrapStatusView::isShowing(inputs.bootstrap))
        return HeroStatusDetail::hint;
    return HeroStatusDetail::nothing;
}

// Depends on statusHintVisible alone, so the button still gets the hint when a notice or the
// bootstrap status keeps the hint row away.
std::string ConnectionHeroView::primaryActionHint(const ConnectionHeroInputs& inputs)
{
    return inputs.statusHintVisible ? inputs.hint : std::string();
}

namespace {

ConnectionPrimaryActionInputs primaryInputs(const ConnectionHeroInputs& in)
{
    // The values are matched by position, so a field added or moved in the target type must be
    // followed here.
    return {in.buttonTitle,
            in.buttonIconName,
            in.primaryActionEnabled,
            in.usesCompactPrimaryAction,
            in.isProtected,
            in.isTransitioning,
            ConnectionHeroView::primaryActionHint(in)};
}

ConnectionWorldMapInputs mapInputs(const ConnectionHeroInputs& in)
{
    return {in.regionCode, in.location, in.isProtected, in.isTransitioning};
}

} // namespace

ConnectionHeroView::ConnectionHeroView(ConnectionHeroInputs inputs, ConnectionHeroActions actions, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), actions_(std::move(actions))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    primary_ = new ConnectionPrimaryActionView(primaryInputs(inputs_), [this] {
        if (actions_.action)
            actions_.action();
    });
    column->addWidget(primary_);
    status_ = new ConnectionStatusLine;
    // Set before the view is on screen, so the first status appears without a fade or an
    // announcement.
    status_->setStatus(inputs_.statusText, inputs_.statusColor, inputs_.statusIconName);
    column->addWidget(status_);
    details_ = new QWidget;
    detailsStack_ = new DetailsColumn(details_);
    detailsStack_->setContentsMargins(0, 0, 0, 0);
    detailsStack_->setSpacing(12);
    column->addWidget(details_);
    auto* location = new QVBoxLayout;
    location->setSpacing(10);
    locationButton_ = new ConnectionLocationButton(inputs_.routeLabel, inputs_.location, inputs_.countryCode, [this] {
        if (actions_.locationAction)
            actions_.locationAction();
    });
    location->addWidget(locationButton_);
    map_ = new ConnectionWorldMap(mapInputs(inputs_));
    location->addWidget(map_);
    // The card and the map were added to a layout that had no widget yet; joining the column gives
    // them this view as parent, and with it their owner.
    column->addLayout(location);
    setMaximumWidth(columnWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Comes after detailsStack_ exists, since the details are put into it.
    rebuildDetails();
}

QSize ConnectionHeroView::sizeHint() const
{
    return QSize(columnWidth, QWidget::sizeHint().height());
}

void ConnectionHeroView::setInputs(ConnectionHeroInputs inputs)
{
    // Read before the new inputs overwrite the old ones. The milestone marks a change of
    // protection: inputs that stay protected and just name another location log nothing.
    const bool wasProtected = inputs_.isProtected;
    inputs_ = std::move(inputs);
    primary_->setInputs(primaryInputs(inputs_));
    status_->setStatus(inputs_.statusText, inputs_.statusColor, inputs_.statusIconName);
    if (inputs_.isProtected != wasProtected)
        platform::milestone(inputs_.isProtected ? "window: shows protected" : "window: no longer shows protected");
    locationButton_->setContent(inputs_.routeLabel, inputs_.location, inputs_.countryCode);
    map_->setInputs(mapInputs(inputs_));
    rebuildDetails();
}

// Replaces the widgets in the details column when what they show has changed. It runs on each
// setInputs, so the comparison spares the frequent calls a new layout and keeps a bootstrap view
// in use from being swapped without need.
void ConnectionHeroView::rebuildDetails()
{
    const HeroStatusDetail detail = statusDetail(inputs_);
    // The hint counts just while it is the detail shown, so a new hint text with no row for it
    // rebuilds nothing. The language counts because the same inputs can read differently in
    // another one.
    DetailsSource source{inputs_.bootstrap, detail, detail == HeroStatusDetail::hint ? inputs_.hint : std::string(),
                         std::string(rawValue(appLanguage::current()))};
    // A notice carries its action, which cannot be compared: it is always made anew.
    if (detail != HeroStatusDetail::notice && shownDetails_ == source)
        return;
    // After a notice nothing is remembered, so the next call cannot match and builds the details
    // again.
    shownDetails_ = detail == HeroStatusDetail::notice ? std::nullopt : std::optional(std::move(source));
    // The details hold no state: they are made anew from the inputs.
    while (auto* item = detailsStack_->takeAt(0)) {
        // Later: the old widgets may be inside their own click.
        if (QWidget* widget = item->widget()) {
            // Hidden at once because deleteLater waits for the event loop; until then the old
            // widget would stay visible along with its replacement.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the item over to the caller and leaves its widget alone, which is why the
        // two are disposed of separately.
        delete item;
    }
    bootstrap_ = new BootstrapStatusView(inputs_.bootstrap, [this] {
        if (actions_.retryAction)
            actions_.retryAction();
    });
    detailsStack_->addWidget(bootstrap_);
    // The widgets these pointed to are on their way to deletion, and the switch sets at most one
    // of them again. Left as they were, they would dangle.
    hint_ = nullptr;
    notice_ = nullptr;
    switch (detail) {
    case HeroStatusDetail::notice:
        // statusDetail returns this case just when dataUseNotice holds a value, so it can be
        // dereferenced here.
        notice_ = new CompactDataUseNoticeView(*inputs_.dataUseNotice, false);
        detailsStack_->addWidget(notice_);
        break;
    case HeroStatusDetail::hint: {
        hint_ = new platform::MeasuredLabel(qs(inputs_.hint));
        hint_->setWordWrap(true);
        hint_->setTextFormat(Qt::PlainText);
        hint_->setAlignment(Qt::AlignHCenter);
        // The same footnote style and centring that reservedDetailsHeight measures with. If they
        // differed, the reserve would no longer match the preparing hint and the rows below would
        // shift when it appears.
        hint_->setFont(premiumFont(platform::TextStyle::footnote));
        QPalette palette = hint_->palette();
        palette.setColor(QPalette::WindowText, PremiumPalette::inkMuted.qColor());
        hint_->setPalette(palette);
        detailsStack_->addWidget(hint_);
        break;
    }
    // No widget beside the bootstrap view; DetailsColumn still keeps the reserved height.
    case HeroStatusDetail::nothing:
        break;
    }
}

} // namespace korvel
