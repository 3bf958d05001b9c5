#include "app/views/locations/LocationComponents.h"

#include "app/copy/AppLanguage.h"
#include "app/style/PremiumButton.h"
#include "app/style/PremiumFont.h"
#include "app/style/PremiumPalette.h"
#include "app/style/PremiumText.h"
#include "app/views/locations/LocationCard.h"
#include "app/views/locations/LocationPlaceNames.h"
#include "app/views/locations/LocationsPresentation.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/QtText.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace korvel {

namespace {

using platform::FontWeight;
using platform::TextStyle;

QLabel* label(std::string_view text, const QFont& font, const platform::Color& color, QWidget* parent)
{
    auto* result = locationTextLabel(text, font, color, parent);
    result->setWordWrap(false);
    return result;
}

} // namespace

QLabel* locationTextLabel(std::string_view text, const QFont& font, const platform::Color& color, QWidget* parent)
{
    auto* result = new QLabel(platform::qs(text), parent);
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(true);
    result->setFont(font);
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, color.qColor());
    result->setPalette(palette);
    return result;
}

LocationHeroPanel::LocationHeroPanel(const std::string& title, const VPNRegion& selectedRegion,
                                     const std::string& availabilitySummary, bool showsSelectedRegion, QWidget* parent)
    : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 12, 4, 12);
    outer->setSpacing(18);

    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    flag_ = new LocationFlagView(selectedRegion.countryCode, 40, 48, this);
    row->addWidget(flag_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    title_ = label(title, premiumFont(TextStyle::title2, FontWeight::bold), PremiumPalette::ink, this);
    title_->setWordWrap(true);
    summary_ =
        new PremiumText(availabilitySummary, premiumFont(TextStyle::subheadline), PremiumPalette::inkMuted, 0, this);
    texts->addWidget(title_);
    texts->addWidget(summary_);
    row->addLayout(texts, 1);
    row->addSpacing(8);
    outer->addLayout(row);

    if (showsSelectedRegion) {
        auto* second = new QHBoxLayout;
        country_ = label(localizedCountryName(selectedRegion), premiumFont(TextStyle::caption, FontWeight::semibold),
                         PremiumPalette::inkMuted, this);
        city_ = label(localizedCityName(selectedRegion.id), premiumFont(TextStyle::headline, FontWeight::semibold),
                      PremiumPalette::brand, this);
        second->addWidget(country_);
        second->addStretch(1);
        second->addWidget(city_);
        outer->addLayout(second);
    }
}

void LocationHeroPanel::setContent(const std::string& title, const VPNRegion& selectedRegion,
                                   const std::string& availabilitySummary)
{
    flag_->setCountryCode(selectedRegion.countryCode);
    title_->setText(platform::qs(title));
    if (summary_->toPlainText() != platform::qs(availabilitySummary))
        summary_->setText(availabilitySummary);
    if (country_)
        country_->setText(platform::qs(localizedCountryName(selectedRegion)));
    if (city_)
        city_->setText(platform::qs(localizedCityName(selectedRegion.id)));
}

QString LocationHeroPanel::titleText() const
{
    return title_->text();
}

QString LocationHeroPanel::summaryText() const
{
    return summary_->toPlainText();
}

QString LocationHeroPanel::countryText() const
{
    return country_ ? country_->text() : QString();
}

QString LocationHeroPanel::cityText() const
{
    return city_ ? city_->text() : QString();
}

LocationPrivateRoutesEditorialPanel::LocationPrivateRoutesEditorialPanel(bool, QWidget* parent) : QWidget(parent)
{
    setFixedHeight(184);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    platform::setAccessibilityHidden(this);
}

void LocationPrivateRoutesEditorialPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card(rect());
    const QPainterPath shape = platform::continuousRoundedRect(card, 20);
    painter.save();
    painter.setClipPath(shape);
    const auto file = platform::Bundle::main().resourcesDirectory() / "images" / "KorvelPrivateRoutesLandscape.svg";
    QSvgRenderer renderer;
    if (renderer.load(QString::fromStdString(file.string()))) {
        // Scale to fill, keeping the picture's proportions, centred; the clip crops the overflow.
        const QSizeF picture = renderer.defaultSize();
        const double scale = std::max(card.width() / picture.width(), card.height() / picture.height());
        const QSizeF scaled = picture * scale;
        renderer.render(&painter, QRectF(card.center().x() - scaled.width() / 2,
                                         card.center().y() - scaled.height() / 2, scaled.width(), scaled.height()));
    } else {
        painter.fillPath(shape, PremiumPalette::brandWash.qColor());
    }
    painter.restore();
    painter.setPen(platform::borderPen(PremiumPalette::hairline.qColor(), 1));
    painter.drawPath(shape);
}

LocationCatalogRecoveryPanel::LocationCatalogRecoveryPanel(RegionCatalogState state, bool isLoading,
                                                           bool isRegionCatalogRefreshing, bool isPortraitViewport,
                                                           std::function<void()> reload, QWidget* parent)
    : QWidget(parent)
{
    const auto look =
        locations::catalogRecoveryPresentation(state, isLoading, isRegionCatalogRefreshing, appLanguage::current());
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    const int side = platform::pixelSize(TextStyle::title2);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(platform::SymbolImage::pixmap("arrow.clockwise.circle.fill", side, PremiumPalette::brand.qColor(),
                                                    devicePixelRatioF()));
    symbol->setFixedSize(side, side);
    platform::setAccessibilityHidden(symbol);
    header->addWidget(symbol, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    title_ = label(look.title, premiumFont(TextStyle::headline, FontWeight::semibold), PremiumPalette::ink, this);
    title_->setWordWrap(true);
    body_ = new PremiumText(look.body, premiumFont(TextStyle::subheadline), PremiumPalette::inkMuted, 0, this);
    texts->addWidget(title_);
    texts->addWidget(body_);
    header->addLayout(texts, 1);
    stack->addLayout(header);

    button_ = new PremiumButton(PremiumButtonKind::primary, platform::qs(look.buttonTitle), this);
    button_->setSymbol("arrow.clockwise");
    button_->setEnabled(look.buttonEnabled);
    connect(button_, &QAbstractButton::clicked, this, [reload = std::move(reload)] {
        if (reload)
            reload();
    });
    stack->addWidget(button_);
    stack->addWidget(new LocationPrivateRoutesEditorialPanel(isPortraitViewport, this));
}

QString LocationCatalogRecoveryPanel::titleText() const
{
    return title_->text();
}

QString LocationCatalogRecoveryPanel::bodyText() const
{
    return body_->toPlainText();
}

void LocationCatalogRecoveryPanel::paintEvent(QPaintEvent*)
{
    paintLocationSurfaceCard(*this);
}

void paintLocationSurfaceCard(QWidget& widget)
{
    QPainter painter(&widget);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape =
        platform::continuousRoundedRect(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12);
    painter.fillPath(shape, PremiumPalette::surface.qColor());
    painter.setPen(platform::borderPen(PremiumPalette::hairline.qColor(), 1));
    painter.drawPath(shape);
}

} // namespace korvel
