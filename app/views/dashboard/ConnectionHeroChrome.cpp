/*
 * Builds two pieces of the connection screen, a symbol-and-text row and a location card, plus the
 * press feedback that the card draws with. Both setContent methods compare the new values with the
 * ones held, so a repeated call causes no new layout. The card stores no geometry: its height
 * queries and its painting both go through layoutFor, which keeps the measured and the drawn card
 * in step. PressFeedback turns the button's pressed and released signals into an amount between 0
 * and 1 and asks for a repaint at each step; paintEvent then reads that amount through apply
 * before it draws anything.
 */
#include "app/views/dashboard/ConnectionHeroChrome.h"

#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/CountryFlagView.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/MeasuredLabel.h"
#include "platform/ui/QtText.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/TextMeasure.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace korvel {

using platform::qs;

// Gives the end state for pressed or not, with no blending; PressFeedback does the steps in
// between. With reduce motion a pressed button gets opacity 0.88, scale 1 and duration 0, so it
// dims without shrinking or easing.
ConnectionControlButtonStyle::Appearance ConnectionControlButtonStyle::appearance(bool isPressed, bool reduceMotion)
{
    Appearance a;
    a.opacity = isPressed ? 0.88 : 1;
    a.scale = isPressed && !reduceMotion ? 0.97 : 1;
    a.animationDuration = reduceMotion ? 0 : 0.14;
    return a;
}

namespace {

// A wrapping label asks for its whole line when there is room and wraps only at the width it is given; a plain
// wrapping label guesses a narrower width and can break a line that fits.
class WholeLineLabel : public platform::MeasuredLabel {
public:
    using MeasuredLabel::MeasuredLabel;

    // Compares the text's one-line width with the hint QLabel gives for wrapped text. A text 200
    // wide without margins gives 201; if QLabel suggests 150, the hint becomes 201 by one line
    // height. A text with a line break keeps QLabel's hint, since its width as a single line would
    // mean nothing.
    QSize sizeHint() const override
    {
        const QSize wrapped = QLabel::sizeHint();
        const QMargins margins = contentsMargins();
        const int line = fontMetrics().horizontalAdvance(text()) + 1 + margins.left() + margins.right();
        if (line <= wrapped.width() || text().contains(QLatin1Char('\n')))
            return wrapped;
        return {line, fontMetrics().height() + margins.top() + margins.bottom()};
    }
};

} // namespace

ConnectionSymbolLabel::ConnectionSymbolLabel(std::string systemImage, std::string text, QFont font,
                                             platform::Color color, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent), symbol_(new QLabel(this)), text_(new WholeLineLabel(this)), font_(std::move(font))
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Centred, the label has stretch 0 between two equal stretches, so symbol and text stay
    // together in the middle. Otherwise the label has stretch 1 and takes all the width the symbol
    // leaves.
    if (alignment & Qt::AlignHCenter)
        row->addStretch(1);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    row->addWidget(text_, alignment & Qt::AlignHCenter ? 0 : 1);
    if (alignment & Qt::AlignHCenter)
        row->addStretch(1);
    text_->setWordWrap(true);
    text_->setFont(font_);
    text_->setAlignment(alignment & Qt::AlignHCenter ? Qt::AlignHCenter : Qt::AlignLeft);
    text_->setTextFormat(Qt::PlainText);
    // The row itself carries the text as its accessible name, so the symbol has nothing to add for
    // a screen reader.
    platform::setAccessibilityHidden(symbol_);
    // A label made empty for a row that starts hidden measures and draws nothing until its first content.
    if (!systemImage.empty() || !text.empty())
        setContent(systemImage, text, color);
}

void ConnectionSymbolLabel::setContent(const std::string& systemImage, const std::string& text,
                                       const platform::Color& color)
{
    // The pixel ratio is part of the comparison because the pixmap is rendered for one ratio: the
    // same content set again on a screen with another scale must draw the symbol anew.
    const qreal ratio = devicePixelRatioF();
    if (shownColor_ && *shownColor_ == color && systemImage == systemImage_ && text == shownText_ &&
        ratio == shownRatio_)
        return;
    // Taken before shownText_ is overwritten, as the choice between announcing and naming below
    // depends on it.
    const bool textChanged = text != shownText_;
    systemImage_ = systemImage;
    shownText_ = text;
    shownColor_ = color;
    shownRatio_ = ratio;
    // The symbol is a square one text line high. With its top alignment in the row it stays beside
    // the first line when the text wraps.
    const int side = QFontMetrics(font_).height();
    symbol_->setPixmap(platform::SymbolImage::pixmap(systemImage, side, color.qColor(), ratio));
    symbol_->setFixedSize(side, side);
    text_->setText(qs(text));
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, color.qColor());
    text_->setPalette(palette);
    // A change of colour or symbol alone is not announced, nor is content set while the row is not
    // visible, as during construction; those calls just renew the name.
    if (live_ && textChanged && isVisible())
        platform::announceLiveStatus(this, qs(text));
    else
        platform::setAccessibleName(this, qs(text));
}

void ConnectionSymbolLabel::setLiveStatus(bool live)
{
    live_ = live;
    platform::setAccessibilityLiveStatus(this, live);
}

void ConnectionSymbolLabel::setVisible(bool visible)
{
    // Must be read before QWidget::setVisible, which clears the hidden state. Without it, a call
    // of setVisible(true) on a row already shown would announce the text again.
    const bool appearing = visible && isHidden();
    QWidget::setVisible(visible);
    // Shown again on a screen already open; the window's own appearance announces nothing.
    if (live_ && appearing && isVisible() && !shownText_.empty())
        platform::announceLiveStatus(this, qs(shownText_));
}

// The button is the parent, so this object goes when the button does and button_ stays valid for
// as long as the signals can arrive. One handler serves both signals by asking the button whether
// it is down.
PressFeedback::PressFeedback(QAbstractButton* button) : QObject(button), button_(button)
{
    auto change = [this] {
        const bool pressed = button_->isDown();
        const auto style = ConnectionControlButtonStyle::appearance(pressed, platform::ReduceMotion::shared().isOn());
        const double target = pressed ? 1 : 0;
        // The running animation goes first, or two would write amount_ in turn. The new one starts
        // from the amount reached so far: a button released at 0.6 eases from 0.6 back to 0
        // without jumping to 1.
        delete animation_;
        animation_ = nullptr;
        // With no duration the amount is set at once, and the repaint has to be asked for here
        // because no animation step will do it.
        if (style.animationDuration <= 0) {
            amount_ = target;
            button_->update();
            return;
        }
        animation_ = new QVariantAnimation(this);
        animation_->setStartValue(amount_);
        animation_->setEndValue(target);
        // Rounded to whole milliseconds, so 0.14 s gives 140 whichever way the product falls in
        // floating point.
        animation_->setDuration(int(std::lround(style.animationDuration * 1000)));
        animation_->setEasingCurve(QEasingCurve::OutCubic);
        connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            amount_ = v.toDouble();
            button_->update();
        });
        animation_->start();
    };
    connect(button, &QAbstractButton::pressed, this, change);
    connect(button, &QAbstractButton::released, this, change);
}

// Blends from the resting look (opacity 1, scale 1) to the pressed one by amount_. Halfway, at
// 0.5, the opacity is 0.94 and the scale 0.985. Under reduce motion the pressed scale is 1, so the
// blend leaves the size alone.
ConnectionControlButtonStyle::Appearance PressFeedback::appearance() const
{
    const bool reduceMotion = platform::ReduceMotion::shared().isOn();
    const auto pressed = ConnectionControlButtonStyle::appearance(true, reduceMotion);
    ConnectionControlButtonStyle::Appearance a;
    a.opacity = 1 + (pressed.opacity - 1) * amount_;
    a.scale = 1 + (pressed.scale - 1) * amount_;
    a.animationDuration = pressed.animationDuration;
    return a;
}

// Call it before drawing: it affects what the painter draws afterwards, and it does not save or
// restore the painter's state. The opacity is multiplied onto the one already set.
void PressFeedback::apply(QPainter& painter, const QRectF& rect) const
{
    const auto a = appearance();
    painter.setOpacity(painter.opacity() * a.opacity);
    if (a.scale != 1) {
        // Moving the centre to the origin and back keeps it in place while the rest shrinks
        // towards it. With the centre at x = 100 and scale 0.97, a point at x = 0 lands at x = 3.
        const QPointF c = rect.center();
        painter.translate(c);
        painter.scale(a.scale, a.scale);
        painter.translate(-c);
    }
}

namespace {

constexpr double horizontalInset = 14;
constexpr double verticalInset = 12;
constexpr double minimumCardHeight = 56;
constexpr double flagSlot = 38;
constexpr double rowSpacing = 12;
constexpr double chevronSide = 12;

QFont routeFont()
{
    return premiumFont(platform::TextStyle::caption);
}
QFont locationFont()
{
    return premiumFont(platform::TextStyle::body, platform::FontWeight::semibold);
}

// Returns the width asked for, not the width the text fills; just the height is measured. The
// 100000 leaves room for as many lines as the text needs, and a width below 1 is measured as 1.
QRectF wrappedRect(const QFont& font, const std::string& text, double width)
{
    const QRect r = platform::measuredTextRect(font, QRect(0, 0, int(std::max(width, 1.0)), 100000),
                                               Qt::TextWordWrap | Qt::AlignLeft, qs(text));
    return QRectF(0, 0, width, r.height());
}

} // namespace

ConnectionLocationButton::ConnectionLocationButton(std::string routeLabel, std::string location,
                                                   std::string countryCode, std::function<void()> action,
                                                   QWidget* parent)
    : QAbstractButton(parent), press_(new PressFeedback(this))
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The action is fixed for the button's life, as setContent does not replace it. An empty one
    // is allowed and makes a click do nothing.
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
    setContent(routeLabel, location, countryCode);
    // Names the same symbol, side, colour and ratio that paintEvent asks for; change them
    // together.
    platform::SymbolImage::prepare("chevron.right", int(chevronSide), PremiumPalette::inkMuted.qColor(),
                                   devicePixelRatioF());
}

void ConnectionLocationButton::setContent(const std::string& routeLabel, const std::string& location,
                                          const std::string& countryCode)
{
    // Compared before the members are overwritten. The accessible name is set even when nothing
    // changed, while the flag, the layout and the repaint are left alone.
    const bool same = routeLabel == routeLabel_ && location == location_ && countryCode == countryCode_;
    routeLabel_ = routeLabel;
    location_ = location;
    countryCode_ = countryCode;
    applyAccessibleName();
    if (same)
        return;
    CountryFlagView::prepareArtwork(countryCode_);
    // A longer route or location can wrap to more lines and change the card's height, so the
    // layout must ask again; a repaint alone would draw into the old height.
    updateGeometry();
    update();
}

void ConnectionLocationButton::applyAccessibleName()
{
    platform::setAccessibility(this, "connection-location-picker", routeLabel_ + ", " + location_);
}

// Places everything for one width, with the flag, the text block and the chevron centred on the
// same line. Text heights of 16 and 20 make a block of 38 with the gap of 2, and 62 with both
// insets: the route spans 12 to 28, the location 30 to 50. The flag slot alone already needs 62,
// and taller text grows the card further.
ConnectionLocationButton::Layout ConnectionLocationButton::layoutFor(double width) const
{
    Layout l;
    // The insets, the flag slot, two gaps and the chevron take 102, so a card 380 wide leaves 278
    // for the text. A very narrow card still gets a width of 1 to measure with.
    const double textWidth =
        std::max(1.0, width - 2 * horizontalInset - flagSlot - rowSpacing - rowSpacing - chevronSide);
    const QRectF route = wrappedRect(routeFont(), routeLabel_, textWidth);
    const QRectF location = wrappedRect(locationFont(), location_, textWidth);
    const double textHeight = route.height() + 2 + location.height();
    const double rowHeight = std::max(textHeight, flagSlot);
    l.height = std::max(minimumCardHeight, rowHeight + 2 * verticalInset);
    const double centreY = l.height / 2;
    l.flag = QRectF(horizontalInset, centreY - flagSlot / 2, flagSlot, flagSlot);
    const double textX = horizontalInset + flagSlot + rowSpacing;
    l.route = QRectF(textX, centreY - textHeight / 2, textWidth, route.height());
    l.location = QRectF(textX, l.route.bottom() + 2, textWidth, location.height());
    l.chevron = QRectF(width - horizontalInset - chevronSide, centreY - chevronSide / 2, chevronSide, chevronSide);
    return l;
}

int ConnectionLocationButton::heightForWidth(int width) const
{
    // Rounded up, so a fractional text height does not lose its last row of pixels.
    return int(std::ceil(layoutFor(width).height));
}

QSize ConnectionLocationButton::sizeHint() const
{
    return QSize(380, heightForWidth(380));
}

QSize ConnectionLocationButton::minimumSizeHint() const
{
    return QSize(200, int(minimumCardHeight));
}

void ConnectionLocationButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    // Has to come before the first drawing call, so that the card, flag, texts, chevron and focus
    // ring dim and shrink together.
    press_->apply(painter, bounds);
    // The half-pixel inset keeps the border inside the widget: a 0.75 pen reaches 0.375 to each
    // side of the path.
    const QPainterPath card = platform::continuousRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 16);
    painter.fillPath(card, Qt::white);
    painter.setPen(platform::borderPen(PremiumPalette::hairline.withOpacity(0.65).qColor(), 0.75));
    painter.drawPath(card);

    const Layout l = layoutFor(width());
    const double flagWidth = 32;
    // The flag is 32 by 24, centred in its 38 slot with 3 free at the sides and 7 above and below.
    const QRectF flagCard(l.flag.center().x() - flagWidth / 2, l.flag.center().y() - flagWidth * 0.375, flagWidth,
                          flagWidth * 0.75);
    CountryFlagView::paintCard(painter, flagCard, countryCode_, devicePixelRatioF());

    painter.setFont(routeFont());
    painter.setPen(PremiumPalette::inkMuted.qColor());
    // Wraps with the same font and flags that wrappedRect measured with; a difference would break
    // lines elsewhere and overrun the rectangle.
    painter.drawText(l.route, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, qs(routeLabel_));
    painter.setFont(locationFont());
    painter.setPen(PremiumPalette::ink.qColor());
    painter.drawText(l.location, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, qs(location_));
    painter.drawPixmap(l.chevron.topLeft(),
                       platform::SymbolImage::pixmap("chevron.right", int(chevronSide),
                                                     PremiumPalette::inkMuted.qColor(), devicePixelRatioF()));
    // Drawn last, over the hairline. An inset of 1 puts the outer edge of the 2-wide pen on the
    // widget's edge.
    if (hasFocus()) {
        painter.setPen(platform::borderPen(PremiumPalette::brand.qColor(), 2));
        painter.drawPath(platform::continuousRoundedRect(bounds.adjusted(1, 1, -1, -1), 16));
    }
}

// Keys that clickOnEnter does not take go on to QAbstractButton, which handles Space; without that
// call the usual keyboard press would be lost.
void ConnectionLocationButton::keyPressEvent(QKeyEvent* event)
{
    if (!platform::clickOnEnter(this, event))
        QAbstractButton::keyPressEvent(event);
}

} // namespace korvel
