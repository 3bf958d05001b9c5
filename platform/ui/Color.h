#pragma once

#include <QColor>

namespace korvel::platform {

// An sRGB colour with components and opacity in 0...1, compared by value.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    // Components given as whole numbers out of 255; each is stored exactly as n / 255.
    static constexpr Color sRGB255(int r, int g, int b) { return Color{r / 255.0, g / 255.0, b / 255.0, 1.0}; }
    static constexpr Color clear() { return Color{0, 0, 0, 0}; }

    // The same colour with its opacity multiplied by the factor.
    constexpr Color withOpacity(double factor) const { return Color{red, green, blue, opacity * factor}; }

    QColor qColor() const { return QColor::fromRgbF(float(red), float(green), float(blue), float(opacity)); }
    bool operator==(const Color&) const = default;
};

} // namespace korvel::platform
