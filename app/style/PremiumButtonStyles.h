#pragma once

#include "platform/ui/Color.h"
#include "platform/ui/TextStyle.h"

#include <optional>

namespace korvel {

enum class PremiumButtonKind { primary, secondary, destructive };

struct PremiumButtonShadow {
    platform::Color color;
    double radius = 0;
    double offsetX = 0;
    double offsetY = 0;
    bool operator==(const PremiumButtonShadow&) const = default;
};

// How a button looks in one state. Colours follow the enabled state (and the pressed state for the fill);
// shadow geometry and scale follow the pressed state alone.
struct PremiumButtonAppearance {
    platform::TextStyle textStyle = platform::TextStyle::body;
    platform::FontWeight weight = platform::FontWeight::regular;
    platform::Color label;
    double minimumHeight = 0;
    bool fillsWidth = false;
    double horizontalPadding = 0;
    platform::Color fill;
    platform::Color border;
    double borderWidth = 1;
    std::optional<PremiumButtonShadow> shadow;
    double scale = 1;
    // Ease-out duration in seconds for changes of the pressed state; none means changes are immediate.
    std::optional<double> pressAnimationDuration;
    bool operator==(const PremiumButtonAppearance&) const = default;
};

// The main action of a screen: a filled brand capsule.
struct PremiumPrimaryButtonStyle {
    static PremiumButtonAppearance appearance(bool isPressed, bool isEnabled, bool reduceMotion);
};

// Secondary actions: a white capsule with a thin border.
struct PremiumSecondaryButtonStyle {
    static PremiumButtonAppearance appearance(bool isPressed, bool isEnabled, bool reduceMotion);
};

// Actions that delete or revoke: a filled red capsule.
struct PremiumDestructiveButtonStyle {
    static PremiumButtonAppearance appearance(bool isPressed, bool isEnabled, bool reduceMotion);
};

PremiumButtonAppearance premiumButtonAppearance(PremiumButtonKind kind, bool isPressed, bool isEnabled,
                                                bool reduceMotion);

} // namespace korvel
