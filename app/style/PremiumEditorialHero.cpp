/*
 * Builds a page header as a vertical stack of symbol, wrapping title and optional subtitle. The
 * constructor creates the labels as children of the widget, so Qt deletes them with it. For
 * assistive technologies the widget itself carries the title as its name and the subtitle as its
 * description. After construction only the title can change, through setTitle.
 */
#include "app/style/PremiumEditorialHero.h"

#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/SymbolImage.h"

#include <QLabel>
#include <QVBoxLayout>

namespace korvel {

namespace {

// Changes a copy of the label's palette and sets it back, so the other colour roles stay as they
// were.
void setTextColor(QLabel* label, const platform::Color& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.qColor());
    label->setPalette(palette);
}

} // namespace

PremiumEditorialHero::PremiumEditorialHero(std::string title, std::optional<std::string> subtitle,
                                           std::string systemImage, platform::Color tint, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), subtitle_(std::move(subtitle)), systemImage_(std::move(systemImage)),
      tint_(tint)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(4, 12, 4, 12);
    stack->setSpacing(10);

    // The symbol follows the text style's size and is slightly larger: a title2 of 22 pixels gives
    // a square of 27.
    const int symbolSize = platform::pixelSize(platform::TextStyle::title2) + 5;
    symbol_ = new QLabel(this);
    symbol_->setPixmap(platform::SymbolImage::pixmap(systemImage_, symbolSize, tint_.qColor(), devicePixelRatioF()));
    symbol_->setFixedSize(symbolSize, symbolSize);
    platform::setAccessibilityHidden(symbol_);
    stack->addWidget(symbol_, 0, Qt::AlignLeft);

    titleLabel_ = new QLabel(platform::qs(title_), this);
    titleLabel_->setFont(premiumFont(platform::TextStyle::title, platform::FontWeight::semibold));
    titleLabel_->setWordWrap(true);
    titleLabel_->setTextFormat(Qt::PlainText);
    setTextColor(titleLabel_, PremiumPalette::ink);
    // Vertically the size hint counts as a minimum, so the layout doesn't squeeze the title below
    // it.
    titleLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    stack->addWidget(titleLabel_);

    // Without a subtitle no label is made and subtitleLabel() stays null, so callers have to check
    // it.
    if (subtitle_) {
        subtitleLabel_ = new QLabel(platform::qs(*subtitle_), this);
        subtitleLabel_->setFont(premiumFont(platform::TextStyle::subheadline));
        subtitleLabel_->setWordWrap(true);
        subtitleLabel_->setTextFormat(Qt::PlainText);
        setTextColor(subtitleLabel_, PremiumPalette::inkMuted);
        stack->addWidget(subtitleLabel_);
    }

    // One combined element: the title as a header, the subtitle read after it; the symbol is skipped.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setFocusPolicy(Qt::NoFocus);
    platform::setAccessibilityHeader(this);
    platform::setAccessibleName(this, platform::qs(title_));
    if (subtitle_)
        platform::setAccessibleDescription(this, platform::qs(*subtitle_));
}

// The stored string, the visible label and the accessible name have to change together; the
// subtitle and its description stay as constructed.
void PremiumEditorialHero::setTitle(std::string title)
{
    title_ = std::move(title);
    titleLabel_->setText(platform::qs(title_));
    platform::setAccessibleName(this, platform::qs(title_));
}

} // namespace korvel
