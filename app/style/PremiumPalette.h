#pragma once

#include "platform/ui/Color.h"

namespace korvel {

// The fixed colours every screen draws with. They have no dark variant: light and dark appearance look alike.
struct PremiumPalette {
    using Color = platform::Color;
    static constexpr Color ink = Color::sRGB255(14, 41, 38);
    static constexpr Color inkMuted = Color::sRGB255(82, 106, 101);
    static constexpr Color brand = Color::sRGB255(19, 110, 103);
    static constexpr Color brandPressed = Color::sRGB255(14, 101, 93);
    static constexpr Color brandLight = Color::sRGB255(88, 182, 162);
    static constexpr Color brandWash = Color::sRGB255(221, 239, 233);
    static constexpr Color page = Color::sRGB255(247, 250, 248);
    static constexpr Color surface = Color::sRGB255(255, 255, 255);
    static constexpr Color onBrand = Color::sRGB255(255, 255, 255);
    static constexpr Color hairline = Color::sRGB255(202, 219, 214);
    static constexpr Color success = Color::sRGB255(5, 110, 85);
    static constexpr Color warning = Color::sRGB255(122, 77, 0);
    static constexpr Color danger = Color::sRGB255(184, 36, 41);
};

} // namespace korvel
