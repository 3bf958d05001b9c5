/*
 * Draws the location widgets by hand: the region card, its favourite star, the row that joins
 * them, and the chips for recent regions with their container. Each widget can be given another
 * region through a setter, so lists can reuse widgets instead of making new ones. Sizes are
 * computed from the same fonts and spacings that painting uses, so a number changed in one place
 * must be changed in the other. The card recomputes its look from region, selection, enabled state
 * and language whenever it paints, while the star stores its look when set. Both the card and the
 * chip report their selection through Qt's checked state.
 */
#include "app/views/locations/LocationCard.h"

#include "app/copy/AppLanguage.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/locations/LocationPlaceNames.h"
#include "app/views/locations/LocationsPresentation.h"
#include "platform/bundle/Bundle.h"
#include "platform/text/Text.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QSvgRenderer>
#include <QVariantAnimation>

#include <algorithm>

namespace korvel {

namespace {

using platform::FontWeight;
using platform::TextStyle;

// A flag is drawn only for a code in this list that also has a file; other codes get the globe.
// The codes are upper case because the lookup is.
constexpr const char* supportedFlags[] = {"JP", "SG", "US", "DE", "GB", "AU"};

// Only converts to QString; the wrapping itself comes from Qt::TextWordWrap where the text is
// measured and drawn.
QString wrapped(const std::string& text)
{
    return platform::qs(text);
}

// Measures wrapped text in a box tall enough not to limit it, then caps the height at maxLines.
// With a line spacing of 16 and a limit of 2, a three-line text of 48 is cut to 32. The width
// returned is what the text uses, which can be less than the width offered.
QRect textBounds(const QFont& font, int width, const QString& text, int flags, int maxLines)
{
    const QFontMetrics metrics(font);
    QRect bounds = metrics.boundingRect(QRect(0, 0, std::max(width, 1), 10000), flags | Qt::TextWordWrap, text);
    bounds.setHeight(std::min(bounds.height(), metrics.lineSpacing() * maxLines));
    return bounds;
}

// A pressed card or chip dims and, unless motion is reduced, shrinks a little about its centre.
void applyPressedLook(QPainter& painter, const QWidget& widget, bool pressed)
{
    if (!pressed)
        return;
    // Multiplied rather than set, so dimming already on the painter is kept: a chip at 0.5 goes to
    // 0.44.
    painter.setOpacity(painter.opacity() * 0.88);
    if (!platform::ReduceMotion::shared().isOn()) {
        const QPointF centre = QRectF(widget.rect()).center();
        // Moving the origin to the centre and back keeps the centre fixed: something 100 wide
        // becomes 97, with 1.5 free on each side. Without it the shape would shrink towards the
        // top left corner.
        painter.translate(centre);
        painter.scale(0.97, 0.97);
        painter.translate(-centre);
    }
}

} // namespace

void paintCountryFlag(QPainter& painter, const QRectF& frame, const std::string& countryCode, double width)
{
    const std::string code = text::uppercased(countryCode);
    // The tile is 4:3 and centred in the frame, which gives only the position, not a size limit. A
    // width of 36 gives a height of 27, and 0.375 is half of that 0.75 ratio.
    const QRectF tile(frame.center().x() - width / 2, frame.center().y() - width * 0.375, width, width * 0.75);
    const QPainterPath shape = platform::continuousRoundedRect(tile, 5);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const bool supported =
        std::find(std::begin(supportedFlags), std::end(supportedFlags), code) != std::end(supportedFlags);
    const auto file = platform::Bundle::main().resourcesDirectory() / "flags" / ("Flag-" + code + ".svg");
    QSvgRenderer renderer;
    // The list is tested first, so the disk is not touched for an unlisted code. A missing file or
    // one that fails to load falls through to the globe.
    if (supported && std::filesystem::is_regular_file(file) && renderer.load(QString::fromStdString(file.string()))) {
        painter.setClipPath(shape);
        renderer.render(&painter, tile);
        // The clip is lifted before the border is drawn, or the outer half of its stroke would be
        // cut off.
        painter.setClipping(false);
    } else {
        painter.fillPath(shape, PremiumPalette::brandWash.qColor());
        // Leaves 4 free on each side of the shorter edge: a 36 by 27 tile gets a globe of 19. The
        // floor of 4 keeps a tiny tile from asking for a zero or negative size.
        const int side = int(std::max(4.0, std::min(tile.width(), tile.height()) - 8));
        const QPixmap globe = platform::SymbolImage::pixmap("globe", side, PremiumPalette::inkMuted.qColor(),
                                                            painter.device()->devicePixelRatioF());
        painter.drawPixmap(QRectF(tile.center().x() - side / 2.0, tile.center().y() - side / 2.0, side, side), globe,
                           QRectF(globe.rect()));
    }
    painter.setPen(platform::borderPen(PremiumPalette::hairline.qColor(), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
    painter.restore();
}

LocationFlagView::LocationFlagView(std::string countryCode, double flagWidth, int frame, QWidget* parent)
    : QWidget(parent), countryCode_(std::move(countryCode)), flagWidth_(flagWidth)
{
    // frame is the side of the square widget, and flagWidth the width of the flag centred in it.
    // The size is fixed, so a new country code needs only a repaint.
    setFixedSize(frame, frame);
    platform::setAccessibilityHidden(this);
}

void LocationFlagView::setCountryCode(std::string countryCode)
{
    countryCode_ = std::move(countryCode);
    update();
}

void LocationFlagView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintCountryFlag(painter, QRectF(rect()), countryCode_, flagWidth_);
}

// Where the card's parts go for one width.
struct LocationCard::Geometry {
    // All rectangles are in the card's own coordinates, and the text boxes are already wrapped and
    // capped in height.
    QRectF flag;
    QRect city;
    QRect country;
    QRect summary;
    QRectF symbol;
    int height = 0;
};

LocationCard::LocationCard(VPNRegion region, bool isSelected, std::string accessibilityPrefix, QWidget* parent)
    : QAbstractButton(parent), region_(std::move(region)), isSelected_(isSelected),
      accessibilityPrefix_(std::move(accessibilityPrefix)), selectionAmount_(isSelected ? 1 : 0)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    const auto look = presentation();
    platform::setAccessibility(this, look.accessibilityIdentifier, look.accessibilityLabel);
    // The selection reaches assistive technologies as the checked state; only the screen changes it.
    setCheckable(true);
    // Comes after setCheckable because Qt ignores a checked state on a button that is not
    // checkable.
    setChecked(isSelected_);
}

void LocationCard::setRegion(VPNRegion region, bool isSelected)
{
    region_ = std::move(region);
    isSelected_ = isSelected;
    // Deleting the animation stops it, so a fade begun for the previous region cannot overwrite
    // the amount set below. The selection jumps to its end value; animateSelectionFrom adds the
    // fade when it is wanted.
    delete selectionAnimation_;
    selectionAnimation_ = nullptr;
    selectionAmount_ = isSelected ? 1 : 0;
    setChecked(isSelected_);
    const auto look = presentation();
    platform::setAccessibility(this, look.accessibilityIdentifier, look.accessibilityLabel);
    // Another region's names may wrap to a different number of lines, so the layout has to ask for
    // the size again.
    updateGeometry();
    update();
}

// Expects isSelected_ to hold the new state already, as setRegion leaves it, and is told the old
// one to fade from.
void LocationCard::animateSelectionFrom(bool wasSelected)
{
    const double target = isSelected_ ? 1 : 0;
    delete selectionAnimation_;
    selectionAnimation_ = nullptr;
    // With nothing to change, or with motion reduced, the end value is applied at once and no
    // animation is made.
    if (wasSelected == isSelected_ || platform::ReduceMotion::shared().isOn()) {
        selectionAmount_ = target;
        update();
        return;
    }
    selectionAmount_ = wasSelected ? 1 : 0;
    selectionAnimation_ = new QVariantAnimation(this);
    selectionAnimation_->setStartValue(selectionAmount_);
    selectionAnimation_->setEndValue(target);
    selectionAnimation_->setDuration(selectionAnimationMs);
    // Moves fast at first and then settles: halfway through the time a fade from 0 to 1 is already
    // at 1 - 0.5³ = 0.875.
    selectionAnimation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(selectionAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        selectionAmount_ = value.toDouble();
        update();
    });
    // Started with Qt's default policy, which keeps the object after it ends, so
    // selectionAnimation_ stays valid until the next call deletes it.
    selectionAnimation_->start();
}

// Nothing is cached, so each call reflects the current language and enabled state.
locations::LocationCardPresentation LocationCard::presentation() const
{
    return locations::locationCardPresentation(region_, isSelected_, isEnabled(), accessibilityPrefix_,
                                               appLanguage::current());
}

// Both heightForWidth and paintEvent use this layout, so the measured height is the one painted.
// The three fonts must match those set in paintEvent, or the text would not fit its boxes.
LocationCard::Geometry LocationCard::geometry(int width) const
{
    const auto look = presentation();
    const QFont cityFont = premiumFont(TextStyle::body, FontWeight::semibold);
    const QFont countryFont = premiumFont(TextStyle::caption);
    const QFont summaryFont = premiumFont(TextStyle::caption, FontWeight::medium);
    const int symbolSide = platform::pixelSize(TextStyle::caption);

    Geometry g;
    // Takes off a margin of 14 on each side. The floor of 120 keeps the sums below usable on a
    // very narrow card, whose content then runs past its edge.
    const int inner = std::max(width - 28, 120);
    // The status column takes what it needs, up to two fifths of the row.
    const int summaryLimit = inner * 2 / 5;
    const QRect summary = textBounds(summaryFont, summaryLimit, wrapped(look.routeSummary), Qt::AlignRight, 2);
    const int namesX = 42 + 14;
    // The names get what the other columns leave. At width 420, inner is 392; with a summary 100
    // wide and a symbol of 12 that is 392 - 56 - 12 - 100 - 7 - 12 = 205. The summary is measured
    // first because this depends on its real width.
    const int namesWidth = std::max(40, inner - namesX - 12 - summary.width() - 7 - symbolSide);
    const QRect city = textBounds(cityFont, namesWidth, wrapped(look.cityName), Qt::AlignLeft, 2);
    const QRect country = textBounds(countryFont, namesWidth, wrapped(look.countryName), Qt::AlignLeft, 8);
    const int namesHeight = city.height() + 4 + country.height();
    // The tallest column decides. The floor of 58 plus 20 of padding gives 78, the height in
    // minimumSizeHint.
    const int content = std::max({58, namesHeight, summary.height(), 42});
    g.height = content + 20;
    const int top = 10;
    const int mid = top + content / 2;
    g.flag = QRectF(14, mid - 21, 42, 42);
    const int namesTop = mid - namesHeight / 2;
    g.city = QRect(14 + namesX, namesTop, namesWidth, city.height());
    g.country = QRect(14 + namesX, namesTop + city.height() + 4, namesWidth, country.height());
    const int right = 14 + inner;
    // The right side is placed from the edge inwards: the symbol, a gap of 7, then the summary.
    // Every column is centred on mid, so they line up when one of them wraps.
    g.symbol = QRectF(right - symbolSide, mid - symbolSide / 2.0, symbolSide, symbolSide);
    g.summary = QRect(int(g.symbol.left()) - 7 - summary.width(), mid - summary.height() / 2, summary.width(),
                      summary.height());
    return g;
}

QSize LocationCard::sizeHint() const
{
    // The height belongs to a nominal width of 420; narrower cards can need more.
    return {420, heightForWidth(420)};
}

QSize LocationCard::minimumSizeHint() const
{
    return {200, 78};
}

int LocationCard::heightForWidth(int width) const
{
    return geometry(width).height;
}

void LocationCard::changeEvent(QEvent* event)
{
    // The look depends on both, and it is computed during painting, so a repaint picks up the
    // change.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::LanguageChange)
        update();
    QAbstractButton::changeEvent(event);
}

void LocationCard::paintEvent(QPaintEvent*)
{
    const auto look = presentation();
    const Geometry g = geometry(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    applyPressedLook(painter, *this, isDown());

    const QPainterPath shape = platform::continuousRoundedRect(QRectF(rect()), 12);
    // The selected background fades in and out with the selection.
    QColor background =
        locations::locationCardPresentation(region_, true, isEnabled(), accessibilityPrefix_, appLanguage::current())
            .background.qColor();
    // The colour comes from the look of a selected card even when this one is not selected,
    // because during a fade-out the current look no longer has it. An amount of 0 leaves the
    // background fully transparent.
    background.setAlphaF(float(background.alphaF() * selectionAmount_));
    painter.fillPath(shape, background);

    // A 36 by 27 flag inside the 42 square, so 3 stay free at the left and right.
    paintCountryFlag(painter, g.flag, region_.countryCode, 36);

    painter.setFont(premiumFont(TextStyle::body, FontWeight::semibold));
    painter.setPen(look.cityColor.qColor());
    painter.drawText(g.city, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, wrapped(look.cityName));
    painter.setFont(premiumFont(TextStyle::caption));
    painter.setPen(PremiumPalette::inkMuted.qColor());
    painter.drawText(g.country, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, wrapped(look.countryName));
    painter.setFont(premiumFont(TextStyle::caption, FontWeight::medium));
    painter.setPen(look.routeSummaryColor.qColor());
    painter.drawText(g.summary, Qt::AlignRight | Qt::AlignVCenter | Qt::TextWordWrap, wrapped(look.routeSummary));

    const QPixmap symbol = platform::SymbolImage::pixmap(look.trailingSymbol, int(g.symbol.width()),
                                                         look.trailingSymbolColor.qColor(), devicePixelRatioF());
    // The source is the whole pixmap in its own pixels and the target is in widget units, so a
    // symbol made for a dense screen still fills the same box.
    painter.drawPixmap(g.symbol, symbol, QRectF(symbol.rect()));

    if (hasFocus()) {
        painter.setPen(platform::borderPen(PremiumPalette::brand.qColor(), 2));
        // The path is inset by 1 because a pen of 2 reaches 1 to each side of it; at the widget's
        // edge half the ring would be cut off.
        painter.drawPath(platform::continuousRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12));
    }
}

FavoriteToggle::FavoriteToggle(const VPNRegion& region, bool isFavorite, const std::string& accessibilityPrefix,
                               QWidget* parent)
    : QAbstractButton(parent), accessibilityPrefix_(accessibilityPrefix), isFavorite_(isFavorite)
{
    setFixedSize(44, 44);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Fills in the symbol, colour and accessibility texts, so a new star and a reused one are set
    // up the same way.
    setRegion(region, isFavorite);
}

void FavoriteToggle::setRegion(const VPNRegion& region, bool isFavorite)
{
    isFavorite_ = isFavorite;
    // The look is worked out here and stored for painting, so the star takes the language in force
    // at this call.
    const auto look =
        locations::favoriteTogglePresentation(region, isFavorite, accessibilityPrefix_, appLanguage::current());
    symbol_ = look.symbol;
    color_ = look.color.qColor();
    platform::setAccessibility(this, look.accessibilityIdentifier, look.accessibilityLabel);
    update();
}

void FavoriteToggle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (isDown())
        painter.setOpacity(0.6);
    const int side = platform::pixelSize(TextStyle::body);
    const QPixmap star = platform::SymbolImage::pixmap(symbol_, side, color_, devicePixelRatioF());
    painter.drawPixmap(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), star, QRectF(star.rect()));
    if (hasFocus()) {
        painter.setPen(platform::borderPen(PremiumPalette::brand.qColor(), 2));
        painter.drawEllipse(QRectF(rect()).adjusted(4, 4, -4, -4));
    }
}

LocationRegionRow::LocationRegionRow(const VPNRegion& region, bool isSelected, bool isCardEnabled, bool isFavorite,
                                     const std::string& accessibilityPrefix, bool isLast, QWidget* parent)
    : QWidget(parent), isLast_(isLast)
{
    auto* layout = new QHBoxLayout(this);
    // A row that is not the last keeps 1 free at the bottom. The separator is painted there, where
    // the card and the star would otherwise cover it.
    layout->setContentsMargins(0, 0, 0, isLast ? 0 : 1);
    layout->setSpacing(0);
    card_ = new LocationCard(region, isSelected, accessibilityPrefix, this);
    card_->setEnabled(isCardEnabled);
    toggle_ = new FavoriteToggle(region, isFavorite, accessibilityPrefix, this);
    layout->addWidget(card_, 1);
    layout->addWidget(toggle_, 0, Qt::AlignVCenter);
}

void LocationRegionRow::setState(const VPNRegion& region, bool isSelected, bool isCardEnabled, bool isFavorite,
                                 bool isLast)
{
    card_->setRegion(region, isSelected);
    card_->setEnabled(isCardEnabled);
    toggle_->setRegion(region, isFavorite);
    // The margin changes only when the row becomes or stops being the last one, which avoids a new
    // layout pass on every state update.
    if (isLast_ != isLast) {
        isLast_ = isLast;
        layout()->setContentsMargins(0, 0, 0, isLast ? 0 : 1);
        update();
    }
}

void LocationRegionRow::paintEvent(QPaintEvent*)
{
    if (isLast_)
        return;
    QPainter painter(this);
    // Starts at 70, the card's margin of 14 plus the flag's 42 and a gap of 14, so the line begins
    // under the names and runs to the right edge.
    painter.fillRect(QRectF(70, height() - 1, width() - 70, 1), PremiumPalette::hairline.withOpacity(0.4).qColor());
}

RecentRegionChip::RecentRegionChip(const VPNRegion& region, bool isSelected, QWidget* parent)
    : QAbstractButton(parent), region_(region), isSelected_(isSelected)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCheckable(true);
    // Follows setCheckable because it sets the checked state.
    setRegion(region, isSelected);
}

void RecentRegionChip::setRegion(const VPNRegion& region, bool isSelected)
{
    region_ = region;
    isSelected_ = isSelected;
    // The city is kept as the button's text, which both sizeHint and paintEvent read.
    setText(platform::qs(localizedCityName(region_.id)));
    setChecked(isSelected_);
    updateGeometry();
    update();
}

QSize RecentRegionChip::sizeHint() const
{
    const QFontMetrics metrics(premiumFont(TextStyle::subheadline, FontWeight::medium));
    // Padding, flag, gap, text, padding: a text 50 wide gives 108. A selected chip adds a gap and
    // the check mark, so with a caption size of 12 it is 128 wide. paintEvent places its parts by
    // the same numbers.
    int width = 12 + 26 + 8 + metrics.horizontalAdvance(text()) + 12;
    if (isSelected_)
        width += 8 + platform::pixelSize(TextStyle::caption);
    return {width, std::max(46, metrics.height() + 16)};
}

void RecentRegionChip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before applyPressedLook, which multiplies the opacity it finds.
    if (!isEnabled())
        painter.setOpacity(0.5);
    applyPressedLook(painter, *this, isDown());
    // Half a unit of inset keeps the outline of width 1 inside the widget and on whole pixels at
    // normal scale.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = platform::capsule(frame);
    painter.fillPath(shape, PremiumPalette::surface.qColor());
    painter.setPen(platform::borderPen((hasFocus() ? PremiumPalette::brand : PremiumPalette::hairline).qColor(),
                                       hasFocus() ? 2 : 1));
    painter.drawPath(shape);

    const double mid = height() / 2.0;
    paintCountryFlag(painter, QRectF(12, mid - 13, 26, 26), region_.countryCode, 26);
    const QFont font = premiumFont(TextStyle::subheadline, FontWeight::medium);
    const int textWidth = QFontMetrics(font).horizontalAdvance(text());
    painter.setFont(font);
    painter.setPen(PremiumPalette::ink.qColor());
    // The text starts at 46, after padding, flag and gap. Its box is one unit wider than the
    // measured advance, which leaves a little slack.
    painter.drawText(QRectF(12 + 26 + 8, 0, textWidth + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (isSelected_) {
        const int side = platform::pixelSize(TextStyle::caption);
        const QPixmap check =
            platform::SymbolImage::pixmap("checkmark", side, PremiumPalette::ink.qColor(), devicePixelRatioF());
        // Uses the room that sizeHint added for a selected chip.
        painter.drawPixmap(QRectF(12 + 26 + 8 + textWidth + 8, mid - side / 2.0, side, side), check,
                           QRectF(check.rect()));
    }
}

RecentRegionChips::RecentRegionChips(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void RecentRegionChips::addChip(RecentRegionChip* chip)
{
    // The container becomes the chip's parent and so its owner under Qt's rules.
    chip->setParent(this);
    chips_.push_back(chip);
    place();
}

void RecentRegionChips::setChips(std::vector<RecentRegionChip*> chips)
{
    // Chips found in both lists keep their widget; only those dropped from the new list are
    // released. This must run before chips_ is replaced, since the old list is needed for the
    // comparison.
    for (auto* chip : chips_) {
        if (std::find(chips.begin(), chips.end(), chip) == chips.end()) {
            chip->hide();
            chip->setParent(nullptr);
            // Deleted later, so a click handler of that chip that led here can still finish.
            chip->deleteLater();
        }
    }
    for (auto* chip : chips) {
        if (chip->parentWidget() != this)
            chip->setParent(this);
        // Qt hides a widget when its parent is set, so a newly adopted chip has to be shown again.
        chip->show();
    }
    chips_ = std::move(chips);
    place();
    updateGeometry();
}

bool RecentRegionChips::fitsInOneRow(int width) const
{
    int total = 0;
    for (const auto* chip : chips_)
        total += chip->sizeHint().width();
    // Gaps lie only between chips: three of 108 need 324 + 16 = 340, which fits a width of 340 but
    // not 339. The floor of 1 keeps the unsigned subtraction from wrapping when there are no
    // chips.
    total += 8 * int(std::max<std::size_t>(chips_.size(), 1) - 1);
    return total <= width;
}

QSize RecentRegionChips::sizeHint() const
{
    int width = 0;
    for (const auto* chip : chips_)
        width += chip->sizeHint().width() + 8;
    // The loop counts a gap after each chip, so one is taken off. With no chips that would be -8,
    // hence the floor of 0.
    return {std::max(0, width - 8), heightForWidth(std::max(0, width - 8))};
}

int RecentRegionChips::heightForWidth(int width) const
{
    if (chips_.empty())
        return 0;
    // The chips stand in one row or in one column, with nothing in between. The first chip's
    // height serves for the row because a chip's height does not depend on its text.
    if (fitsInOneRow(width))
        return chips_.front()->sizeHint().height();
    int height = 0;
    for (const auto* chip : chips_)
        height += chip->sizeHint().height() + 8;
    // Three chips of 46 in a column take 3 × 54 - 8 = 154.
    return height - 8;
}

void RecentRegionChips::resizeEvent(QResizeEvent*)
{
    place();
}

void RecentRegionChips::place()
{
    // Asks the same question as heightForWidth, so the placement agrees with the height reported
    // for this width.
    const bool row = fitsInOneRow(width());
    int x = 0;
    int y = 0;
    for (auto* chip : chips_) {
        const QSize size = chip->sizeHint();
        // Each chip gets its preferred size, also in a column, so a chip wider than the container
        // is not shrunk to fit.
        chip->setGeometry(x, y, size.width(), size.height());
        if (row)
            x += size.width() + 8;
        else
            y += size.height() + 8;
    }
}

} // namespace korvel
