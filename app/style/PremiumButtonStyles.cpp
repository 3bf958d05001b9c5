/*
 * Maps a button kind and its pressed, enabled and reduce-motion state to a complete set of drawing
 * values. The functions keep no state, so a caller can ask for the released and pressed looks side
 * by side and blend them. Primary and destructive share one builder and differ only in colours;
 * secondary is built separately.
 */
#include "app/style/PremiumButtonStyles.h"

#include "app/style/PremiumPalette.h"

namespace korvel {

namespace {

using P = PremiumPalette;

constexpr double pressedScale = 0.985;
constexpr double pressAnimation = 0.16;

// Being disabled overrides the pressed fill. The border keeps the unpressed fill colour during a
// press.
PremiumButtonAppearance filled(platform::Color fill, platform::Color pressedFill, platform::Color shadowColor,
                               bool isPressed, bool isEnabled, bool reduceMotion)
{
    PremiumButtonAppearance a;
    a.textStyle = platform::TextStyle::headline;
    a.weight = platform::FontWeight::bold;
    a.label = isEnabled ? P::onBrand : P::inkMuted;
    a.minimumHeight = 48;
    a.fillsWidth = true;
    a.horizontalPadding = 18;
    a.fill = !isEnabled ? P::brandWash : (isPressed ? pressedFill : fill);
    a.border = isEnabled ? fill : P::hairline;
    // Set even when disabled, only with zero opacity, so that code blending two looks finds a
    // shadow in both. Pressing takes the radius from 8 to 3 and the drop from 4 to 1.
    a.shadow = PremiumButtonShadow{isEnabled ? shadowColor : shadowColor.withOpacity(0), isPressed ? 3.0 : 8.0, 0,
                                   isPressed ? 1.0 : 4.0};
    a.scale = isPressed && !reduceMotion ? pressedScale : 1.0;
    // Left empty under reduced motion, which makes the button switch looks at once.
    if (!reduceMotion)
        a.pressAnimationDuration = pressAnimation;
    return a;
}

} // namespace

PremiumButtonAppearance PremiumPrimaryButtonStyle::appearance(bool isPressed, bool isEnabled, bool reduceMotion)
{
    return filled(P::brand, P::brandPressed, P::brand.withOpacity(0.16), isPressed, isEnabled, reduceMotion);
}

PremiumButtonAppearance PremiumDestructiveButtonStyle::appearance(bool isPressed, bool isEnabled, bool reduceMotion)
{
    return filled(P::danger, P::danger.withOpacity(0.88), P::danger.withOpacity(0.14), isPressed, isEnabled,
                  reduceMotion);
}

PremiumButtonAppearance PremiumSecondaryButtonStyle::appearance(bool isPressed, bool isEnabled, bool reduceMotion)
{
    PremiumButtonAppearance a;
    a.textStyle = platform::TextStyle::subheadline;
    a.weight = platform::FontWeight::semibold;
    a.label = isEnabled ? P::brand : P::inkMuted;
    a.minimumHeight = 44;
    a.fillsWidth = false;
    a.horizontalPadding = 14;
    a.fill = isEnabled && isPressed ? P::brandWash : P::surface;
    a.border = P::hairline;
    // No animation duration is set in this style, so the shrink to 0.985 and the fill change
    // happen in one step.
    a.scale = isPressed && !reduceMotion ? pressedScale : 1.0;
    return a;
}

PremiumButtonAppearance premiumButtonAppearance(PremiumButtonKind kind, bool isPressed, bool isEnabled,
                                                bool reduceMotion)
{
    switch (kind) {
    case PremiumButtonKind::primary:
        return PremiumPrimaryButtonStyle::appearance(isPressed, isEnabled, reduceMotion);
    case PremiumButtonKind::secondary:
        return PremiumSecondaryButtonStyle::appearance(isPressed, isEnabled, reduceMotion);
    case PremiumButtonKind::destructive:
        return PremiumDestructiveButtonStyle::appearance(isPressed, isEnabled, reduceMotion);
    }
    // Reached only by a value outside the enumerators, which then looks primary. With no default
    // case, compilers can warn when a new kind is not handled above.
    return PremiumPrimaryButtonStyle::appearance(isPressed, isEnabled, reduceMotion);
}

} // namespace korvel
