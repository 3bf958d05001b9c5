#pragma once

#include <QWidget>

#include <array>
#include <optional>
#include <string>
#include <string_view>

class QPainter;
class QRectF;

namespace korvel {

// A country's flag as a small 4:3 card (continuous corners of radius 5, a hairline inner border, a soft shadow).
// Six countries have artwork; any other code shows the globe symbol. Decorative: hidden from accessibility.
class CountryFlagView : public QWidget {
    Q_OBJECT
public:
    static constexpr std::array<std::string_view, 6> supported{"JP", "SG", "US", "DE", "GB", "AU"};

    CountryFlagView(std::string countryCode, double width, QWidget* parent = nullptr);

    // "Flag-" and the upper-cased code when that code has artwork; none otherwise (the globe).
    static std::optional<std::string> artworkName(std::string_view countryCode);
    // The artwork's file in the bundle's Resources/flags, when present.
    static std::optional<std::string> artworkFile(std::string_view countryCode);

    // Draws the card (shadow, artwork or globe, border) into the rectangle, which should be 4:3.
    static void paintCard(QPainter& painter, const QRectF& card, std::string_view countryCode, qreal devicePixelRatio);
    // Parses the country's artwork on a worker ahead of the paint that will draw it. GUI thread.
    static void prepareArtwork(std::string_view countryCode);

    const std::string& countryCode() const { return countryCode_; }
    void setCountryCode(std::string countryCode);
    double cardWidth() const { return width_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string countryCode_;
    double width_;
};

} // namespace korvel
