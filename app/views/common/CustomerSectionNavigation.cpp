#include "app/views/common/CustomerSectionNavigation.h"

#include "app/copy/AppCopy.h"
#include "app/copy/AppLanguage.h"
#include "app/referral/ReferralTexts.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumLabel.h"
#include "app/style/PremiumPalette.h"
#include "app/views/common/ScrollColumn.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace korvel {
namespace {

using platform::FontWeight;
using platform::TextStyle;

constexpr int rowPaddingX = 18;
constexpr int rowPaddingY = 17;
constexpr int symbolFrame = 30;
constexpr int navigationSymbolSize = 21;
constexpr int itemSpacing = 14;
constexpr int chevronSize = 12;
constexpr int lineSpacing = 5;
constexpr int rowMinimumHeight = 72;

} // namespace

SettingsNavigationCopy SettingsNavigationCopy::current()
{
    const AppCopy& copy = AppCopy::current();
    return {std::string(copy.settingsAccountTitle),  std::string(copy.settingsProtectionTitle),
            std::string(copy.settingsAccountDetail), std::string(copy.settingsProtectionDetail),
            std::string(copy.settingsPrivacyDetail), std::string(copy.settingsAppDetail)};
}

namespace settingsDestination {

std::string title(SettingsDetailDestination destination, const AppCopy& copy)
{
    switch (destination) {
    case SettingsDetailDestination::account:
        return SettingsNavigationCopy::current().account;
    case SettingsDetailDestination::referrals:
        return referralText("title");
    case SettingsDetailDestination::protection:
        return SettingsNavigationCopy::current().protection;
    case SettingsDetailDestination::language:
        return std::string(copy.appLanguageTitle);
    case SettingsDetailDestination::privacy:
        return std::string(copy.privacy);
    case SettingsDetailDestination::app:
        break;
    }
    return std::string(copy.appCareTitle);
}

std::string subtitle(SettingsDetailDestination destination)
{
    switch (destination) {
    case SettingsDetailDestination::account:
        return SettingsNavigationCopy::current().accountDetail;
    case SettingsDetailDestination::referrals:
        return referralText("subtitle");
    case SettingsDetailDestination::protection:
        return SettingsNavigationCopy::current().protectionDetail;
    case SettingsDetailDestination::language:
        return std::string(appLanguage::displayName(appLanguage::current()));
    case SettingsDetailDestination::privacy:
        return SettingsNavigationCopy::current().privacyDetail;
    case SettingsDetailDestination::app:
        break;
    }
    return SettingsNavigationCopy::current().appDetail;
}

} // namespace settingsDestination

CustomerSectionHeader::CustomerSectionHeader(const std::string& title, const std::string& subtitle, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 12);
    layout->setSpacing(10);
    title_ = premiumLabel(title, premiumFont(TextStyle::largeTitle, FontWeight::semibold), PremiumPalette::ink, this);
    platform::setAccessibilityHeader(title_);
    layout->addWidget(title_);
    subtitle_ = premiumLabel(subtitle, premiumFont(TextStyle::subheadline), PremiumPalette::inkMuted, this);
    layout->addWidget(subtitle_);
}

void CustomerSectionHeader::setTexts(const std::string& title, const std::string& subtitle)
{
    title_->setText(platform::qs(title));
    subtitle_->setText(platform::qs(subtitle));
}

CustomerSectionRow::CustomerSectionRow(std::string title, std::string detail, std::string systemImage,
                                       const std::string& identifier, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), detail_(std::move(detail)),
      systemImage_(std::move(systemImage))
{
    setObjectName(platform::qs(identifier));
    platform::setAccessibleName(this, platform::qs(title_));
    platform::setAccessibleDescription(this, platform::qs(detail_));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
}

void CustomerSectionRow::setTexts(std::string title, std::string detail)
{
    if (title == title_ && detail == detail_)
        return;
    title_ = std::move(title);
    detail_ = std::move(detail);
    platform::setAccessibleName(this, platform::qs(title_));
    platform::setAccessibleDescription(this, platform::qs(detail_));
    updateGeometry();
    update();
}

CustomerSectionRow::Lines CustomerSectionRow::lines(int width) const
{
    const double left = rowPaddingX + symbolFrame + itemSpacing;
    const double textWidth = std::max(1.0, width - left - itemSpacing - chevronSize - rowPaddingX);
    const auto measure = [&](QFont font, const std::string& text) {
        return std::ceil(QFontMetricsF(font)
                             .boundingRect(QRectF(0, 0, textWidth, 10000), Qt::TextWordWrap, platform::qs(text))
                             .height());
    };
    const double titleHeight = measure(premiumFont(TextStyle::body, FontWeight::semibold), title_);
    const double detailHeight = measure(premiumFont(TextStyle::footnote), detail_);
    const double textHeight = titleHeight + lineSpacing + detailHeight;
    const double height = std::max<double>(rowMinimumHeight, textHeight + 2 * rowPaddingY);
    const double top = (height - textHeight) / 2;
    return {QRectF(left, top, textWidth, titleHeight),
            QRectF(left, top + titleHeight + lineSpacing, textWidth, detailHeight), height};
}

int CustomerSectionRow::heightForWidth(int width) const
{
    return int(lines(width).height);
}

QSize CustomerSectionRow::sizeHint() const
{
    return {480, heightForWidth(480)};
}

QSize CustomerSectionRow::minimumSizeHint() const
{
    return {240, rowMinimumHeight};
}

void CustomerSectionRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hasFocus()) {
        // The wash alone is too faint to find: a ring in the brand colour marks the keyboard's place.
        painter.fillRect(rect(), PremiumPalette::brandWash.withOpacity(0.6).qColor());
        QColor ring = PremiumPalette::brand.qColor();
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 8, 8);
    }
    const Lines l = lines(width());
    const double middle = height() / 2.0;
    painter.drawPixmap(
        QPointF(rowPaddingX + (symbolFrame - navigationSymbolSize) / 2.0, middle - navigationSymbolSize / 2.0),
        platform::SymbolImage::pixmap(systemImage_, navigationSymbolSize, PremiumPalette::brand.qColor(),
                                      devicePixelRatioF()));
    painter.setPen(PremiumPalette::ink.qColor());
    painter.setFont(premiumFont(TextStyle::body, FontWeight::semibold));
    painter.drawText(l.title, Qt::TextWordWrap, platform::qs(title_));
    painter.setPen(PremiumPalette::inkMuted.qColor());
    painter.setFont(premiumFont(TextStyle::footnote));
    painter.drawText(l.detail, Qt::TextWordWrap, platform::qs(detail_));
    painter.drawPixmap(QPointF(width() - rowPaddingX - chevronSize, middle - chevronSize / 2.0),
                       platform::SymbolImage::pixmap("chevron.right", chevronSize, PremiumPalette::inkMuted.qColor(),
                                                     devicePixelRatioF()));
}

CustomerRowsCard::CustomerRowsCard(QWidget* parent) : QWidget(parent) {}

void CustomerRowsCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(platform::continuousRoundedRect(QRectF(rect()), 16), PremiumPalette::surface.qColor());
}

CustomerRowDivider::CustomerRowDivider(int leadingInset, QWidget* parent) : QWidget(parent), inset_(leadingInset)
{
    setFixedHeight(1);
    platform::setAccessibilityHidden(this);
}

void CustomerRowDivider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(QRect(inset_, 0, width() - inset_, 1), PremiumPalette::hairline.qColor());
}

CustomerDetailPage::CustomerDetailPage(const std::string& title, QWidget* parent) : QWidget(parent), title_(title)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The navigation header: the back control and the page's title.
    auto* bar = new QWidget(this);
    QPalette barPalette = bar->palette();
    barPalette.setColor(QPalette::Window, PremiumPalette::page.qColor());
    bar->setPalette(barPalette);
    bar->setAutoFillBackground(true);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 10, 16, 6);
    barLayout->setSpacing(8);
    auto* back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("navigation-back"));
    back->setAutoRaise(true);
    back->setText(QStringLiteral("‹"));
    back->setFont(premiumFont(TextStyle::title2, FontWeight::semibold));
    platform::setAccessibleName(back, platform::qs(AppCopy::current().navigationBack));
    back->setCursor(Qt::PointingHandCursor);
    connect(back, &QToolButton::clicked, this, &CustomerDetailPage::backRequested);
    back_ = back;
    // Escape and the desktop's Back key (Alt+Left) go back from anywhere in the window while the page shows.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Back)}) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &CustomerDetailPage::backRequested);
    }
    barLayout->addWidget(back);
    auto* heading =
        premiumLabel(title, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, bar);
    platform::setAccessibilityHeader(heading);
    heading_ = heading;
    barLayout->addWidget(heading, 1);
    layout->addWidget(bar);

    auto* scroll = new ScrollColumn(800, QMargins(16, 16, 16, 24), 18, PremiumPalette::page, this);
    column_ = scroll->column();
    layout->addWidget(scroll, 1);
}

void CustomerDetailPage::setTitle(const std::string& title)
{
    title_ = title;
    heading_->setText(platform::qs(title));
    platform::setAccessibleName(back_, platform::qs(AppCopy::current().navigationBack));
}

void CustomerDetailPage::addContent(QWidget* widget)
{
    column_->addWidget(widget);
}

} // namespace korvel
