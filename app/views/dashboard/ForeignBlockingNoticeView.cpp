/*
 * Draws a notice card with a message, a stop button and a line for a refused stop, which stays
 * hidden until there is one. The constructor builds the three rows once, and setContent then
 * rewrites them in place from the copy and the blocking state. A click only emits stopRequested;
 * the outcome comes back through a later setContent.
 */
#include "app/views/dashboard/ForeignBlockingNoticeView.h"

#include "app/style/PremiumButton.h"
#include "app/style/PremiumButtonStyles.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/views/dashboard/ConnectionHeroChrome.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"

#include <QPainter>
#include <QVBoxLayout>

namespace korvel {

namespace {

constexpr const char* blockingSymbol = "person.crop.circle.badge.exclamationmark";
constexpr const char* refusalSymbol = "exclamationmark.circle.fill";

} // namespace

// Opens a painter on the card itself, so it must run inside that widget's paint event.
void paintNoticeCard(QWidget& card, bool pressed, bool enabled)
{
    const auto look = PremiumSecondaryButtonStyle::appearance(pressed, enabled, false);
    QPainter painter(&card);
    painter.setRenderHint(QPainter::Antialiasing);
    // A stroke is centred on its path, so the half pixel inset keeps a 1 px border whole: on a
    // card 300 px wide the path runs from 0.5 to 299.5 and the stroke covers 0 to 300.
    const QPainterPath shape = platform::continuousRoundedRect(QRectF(card.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16);
    painter.fillPath(shape, look.fill.qColor());
    painter.setPen(platform::borderPen(look.border.qColor(), look.borderWidth));
    painter.drawPath(shape);
}

ForeignBlockingNoticeView::ForeignBlockingNoticeView(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 14, 18, 14);
    column->setSpacing(10);
    const QFont footnote = premiumFont(platform::TextStyle::footnote);
    notice_ = new ConnectionSymbolLabel({}, {}, footnote, PremiumPalette::ink);
    column->addWidget(notice_);
    stop_ = new PremiumButton(PremiumButtonKind::secondary, {});
    stop_->setSymbol("xmark.octagon.fill");
    stop_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    platform::setAccessibility(stop_, "connection-foreign-blocking-stop");
    connect(stop_, &QAbstractButton::clicked, this, [this] { emit stopRequested(); });
    column->addWidget(stop_);
    refusal_ = new ConnectionSymbolLabel({}, {}, footnote, PremiumPalette::danger);
    // Said as it comes, also to a reader whose focus stays on the button.
    refusal_->setLiveStatus(true);
    // An explicit hide keeps the row hidden when the parent is shown, and setContent and refusal()
    // both read that flag.
    refusal_->hide();
    column->addWidget(refusal_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

bool ForeignBlockingNoticeView::shows(const ForeignBlocking& blocking)
{
    return !blocking.profiles.empty();
}

std::optional<std::string> ForeignBlockingNoticeView::refusalText(const AppCopy& copy, const ForeignBlocking& blocking)
{
    if (!blocking.refusal)
        return std::nullopt;
    switch (*blocking.refusal) {
    case ForeignStopRefusal::ownerSignedIn:
        return std::string(copy.foreignBlockingOwnerSignedIn);
    case ForeignStopRefusal::failed:
        return std::string(copy.foreignBlockingStopFailed);
    }
    // Reached only by a value outside the enumerators, since both cases return.
    return std::nullopt;
}

void ForeignBlockingNoticeView::setContent(const AppCopy& copy, const ForeignBlocking& blocking)
{
    notice_->setContent(blockingSymbol, std::string(copy.foreignBlockingNotice), PremiumPalette::ink);
    stop_->setText(platform::qs(copy.foreignBlockingStopAction));
    stop_->setShowsProgress(blocking.stopping);
    // Kept enabled while a stop runs, so the keyboard stays on it; the controller takes one round at a time.
    const auto refused = refusalText(copy, blocking);
    if (refused)
        refusal_->setContent(refusalSymbol, *refused, PremiumPalette::danger);
    // Compares with isHidden, not isVisible, which is also false while the window is hidden. A
    // refusal with the row hidden gives true != false and shows it; with the row already shown,
    // true != true leaves it alone.
    if (refused.has_value() != !refusal_->isHidden())
        refusal_->setVisible(refused.has_value());
}

ConnectionSymbolLabel* ForeignBlockingNoticeView::refusal() const
{
    return refusal_->isHidden() ? nullptr : refusal_;
}

void ForeignBlockingNoticeView::paintEvent(QPaintEvent*)
{
    // At rest: the card itself takes no press.
    paintNoticeCard(*this, false, true);
}

} // namespace korvel
