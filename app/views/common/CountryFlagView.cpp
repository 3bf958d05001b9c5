#include "app/views/common/CountryFlagView.h"

#include "app/style/PremiumPalette.h"
#include "platform/bundle/Bundle.h"
#include "platform/text/Text.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Shadow.h"
#include "platform/ui/Shapes.h"
#include "platform/ui/SvgArtwork.h"
#include "platform/ui/SymbolImage.h"

#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <filesystem>

namespace korvel {

namespace {

constexpr double cornerRadius = 5;
// Room around the card for its shadow.
constexpr double margin = 3;

} // namespace

CountryFlagView::CountryFlagView(std::string countryCode, double width, QWidget* parent)
    : QWidget(parent), countryCode_(std::move(countryCode)), width_(width)
{
    platform::setAccessibilityHidden(this);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
    prepareArtwork(countryCode_);
}

void CountryFlagView::setCountryCode(std::string countryCode)
{
    if (countryCode == countryCode_)
        return;
    countryCode_ = std::move(countryCode);
    prepareArtwork(countryCode_);
    update();
}

void CountryFlagView::prepareArtwork(std::string_view countryCode)
{
    if (const auto file = artworkFile(countryCode))
        platform::SvgArtwork::prepare(*file);
}

std::optional<std::string> CountryFlagView::artworkName(std::string_view countryCode)
{
    const std::string code = text::uppercased(countryCode);
    if (std::find(supported.begin(), supported.end(), code) == supported.end())
        return std::nullopt;
    return "Flag-" + code;
}

std::optional<std::string> CountryFlagView::artworkFile(std::string_view countryCode)
{
    const auto name = artworkName(countryCode);
    if (!name)
        return std::nullopt;
    const auto path = platform::Bundle::main().resourcesDirectory() / "flags" / (*name + ".svg");
    if (!std::filesystem::is_regular_file(path))
        return std::nullopt;
    return path.string();
}

QSize CountryFlagView::sizeHint() const
{
    return QSize(int(std::ceil(width_ + 2 * margin)), int(std::ceil(width_ * 0.75 + 2 * margin)));
}

void CountryFlagView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintCard(painter, QRectF(margin, margin, width_, width_ * 0.75), countryCode_, devicePixelRatioF());
}

void CountryFlagView::paintCard(QPainter& painter, const QRectF& card, std::string_view countryCode,
                                qreal devicePixelRatio)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = platform::continuousRoundedRect(card, cornerRadius);
    platform::drawShadow(painter, shape, {PremiumPalette::ink.withOpacity(0.08).qColor(), 3, QPointF(0, 2)});
    painter.save();
    painter.setClipPath(shape);
    painter.fillPath(shape, Qt::white);
    if (const auto file = artworkFile(countryCode)) {
        // Stretched to 4:3, never cropped.
        // Parsed once; flags are drawn nowhere else, so the shared renderer keeps this mode.
        const auto renderer = platform::SvgArtwork::renderer(*file);
        renderer->setAspectRatioMode(Qt::IgnoreAspectRatio);
        renderer->render(&painter, card);
    } else {
        const QRectF inset = card.adjusted(4, 4, -4, -4);
        const int side = int(std::floor(std::min(inset.width(), inset.height())));
        const QPixmap globe =
            platform::SymbolImage::pixmap("globe", side, PremiumPalette::inkMuted.qColor(), devicePixelRatio);
        painter.drawPixmap(QPointF(inset.center().x() - side / 2.0, inset.center().y() - side / 2.0), globe);
    }
    painter.restore();
    // The border stays inside the card.
    painter.setPen(platform::borderPen(PremiumPalette::ink.withOpacity(0.1).qColor(), 0.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(platform::continuousRoundedRect(card.adjusted(0.25, 0.25, -0.25, -0.25), cornerRadius));
    painter.restore();
}

} // namespace korvel
