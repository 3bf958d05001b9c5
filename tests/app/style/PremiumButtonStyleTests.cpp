#include "app/style/PremiumButton.h"
#include "app/style/PremiumButtonStyles.h"
#include "app/style/PremiumPalette.h"
#include "platform/testing/ManualClocks.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QImage>
#include <QPalette>

namespace korvel {
namespace {

using P = PremiumPalette;
using platform::Color;

struct ColourCase {
    const char* name;
    PremiumButtonKind kind;
    bool pressed;
    bool enabled;
    Color label;
    Color fill;
    Color border;
    std::optional<Color> shadow; // none: the style casts no shadow
};

TEST(PremiumButtonStyles, ColoursPerState)
{
    const std::vector<ColourCase> cases{
        {"primary", PremiumButtonKind::primary, false, true, P::onBrand, P::brand, P::brand,
         P::brand.withOpacity(0.16)},
        {"primary pressed", PremiumButtonKind::primary, true, true, P::onBrand, P::brandPressed, P::brand,
         P::brand.withOpacity(0.16)},
        {"primary disabled", PremiumButtonKind::primary, false, false, P::inkMuted, P::brandWash, P::hairline,
         P::brand.withOpacity(0)},
        {"secondary", PremiumButtonKind::secondary, false, true, P::brand, P::surface, P::hairline, std::nullopt},
        {"secondary pressed", PremiumButtonKind::secondary, true, true, P::brand, P::brandWash, P::hairline,
         std::nullopt},
        {"secondary disabled", PremiumButtonKind::secondary, false, false, P::inkMuted, P::surface, P::hairline,
         std::nullopt},
        {"destructive", PremiumButtonKind::destructive, false, true, P::onBrand, P::danger, P::danger,
         P::danger.withOpacity(0.14)},
        {"destructive pressed", PremiumButtonKind::destructive, true, true, P::onBrand, P::danger.withOpacity(0.88),
         P::danger, P::danger.withOpacity(0.14)},
        {"destructive disabled", PremiumButtonKind::destructive, false, false, P::inkMuted, P::brandWash, P::hairline,
         P::danger.withOpacity(0)},
    };
    for (const auto& c : cases) {
        const auto look = premiumButtonAppearance(c.kind, c.pressed, c.enabled, false);
        EXPECT_EQ(look.label, c.label) << c.name;
        EXPECT_EQ(look.fill, c.fill) << c.name;
        EXPECT_EQ(look.border, c.border) << c.name;
        EXPECT_EQ(look.borderWidth, 1.0) << c.name;
        ASSERT_EQ(look.shadow.has_value(), c.shadow.has_value()) << c.name;
        if (c.shadow) {
            EXPECT_EQ(look.shadow->color, *c.shadow) << c.name;
        }
    }
    // A pressed destructive fill lets 12 percent of the background through; its border stays opaque.
    const auto pressed = PremiumDestructiveButtonStyle::appearance(true, true, false);
    EXPECT_DOUBLE_EQ(pressed.fill.opacity, 0.88);
    EXPECT_DOUBLE_EQ(pressed.border.opacity, 1.0);
}

TEST(PremiumButtonStyles, PaletteComponentsAreExactFractionsOf255)
{
    EXPECT_EQ(P::brand, (Color{19 / 255.0, 110 / 255.0, 103 / 255.0, 1}));
    EXPECT_EQ(P::page, (Color{247 / 255.0, 250 / 255.0, 248 / 255.0, 1}));
    EXPECT_EQ(P::surface, P::onBrand);
}

TEST(PremiumButtonStyles, GeometryFontAndShadowFollowThePressedStateAlone)
{
    const auto primary = PremiumPrimaryButtonStyle::appearance(false, true, false);
    EXPECT_EQ(primary.textStyle, platform::TextStyle::headline);
    EXPECT_EQ(primary.weight, platform::FontWeight::bold);
    EXPECT_EQ(primary.minimumHeight, 48);
    EXPECT_TRUE(primary.fillsWidth);
    EXPECT_EQ(primary.horizontalPadding, 18);
    EXPECT_EQ(primary.shadow, (PremiumButtonShadow{P::brand.withOpacity(0.16), 8, 0, 4}));

    const auto primaryPressedDisabled = PremiumPrimaryButtonStyle::appearance(true, false, false);
    EXPECT_EQ(primaryPressedDisabled.shadow, (PremiumButtonShadow{P::brand.withOpacity(0), 3, 0, 1}));

    const auto secondary = PremiumSecondaryButtonStyle::appearance(false, true, false);
    EXPECT_EQ(secondary.textStyle, platform::TextStyle::subheadline);
    EXPECT_EQ(secondary.weight, platform::FontWeight::semibold);
    EXPECT_EQ(secondary.minimumHeight, 44);
    EXPECT_FALSE(secondary.fillsWidth);
    EXPECT_EQ(secondary.horizontalPadding, 14);
}

TEST(PremiumButtonStyles, ReducedMotionTurnsOffScalingAndAnimation)
{
    struct Case {
        PremiumButtonKind kind;
        bool reduceMotion;
        double pressedScale;
        std::optional<double> animation;
    };
    const std::vector<Case> cases{
        {PremiumButtonKind::primary, false, 0.985, 0.16},
        {PremiumButtonKind::primary, true, 1.0, std::nullopt},
        {PremiumButtonKind::destructive, false, 0.985, 0.16},
        {PremiumButtonKind::destructive, true, 1.0, std::nullopt},
        {PremiumButtonKind::secondary, false, 0.985, std::nullopt},
        {PremiumButtonKind::secondary, true, 1.0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto pressed = premiumButtonAppearance(c.kind, true, true, c.reduceMotion);
        EXPECT_DOUBLE_EQ(pressed.scale, c.pressedScale) << int(c.kind) << c.reduceMotion;
        EXPECT_EQ(pressed.pressAnimationDuration, c.animation) << int(c.kind) << c.reduceMotion;
        EXPECT_DOUBLE_EQ(premiumButtonAppearance(c.kind, false, true, c.reduceMotion).scale, 1.0);
    }
    // Reduced motion still changes the pressed colours.
    EXPECT_EQ(PremiumPrimaryButtonStyle::appearance(true, true, true).fill, P::brandPressed);
}

class PremiumButtonTest : public AppViewTest {};

TEST_F(PremiumButtonTest, AButtonInADisabledContainerTakesTheDisabledColours)
{
    QWidget container;
    auto* button = new PremiumButton(PremiumButtonKind::primary, "Go", &container);
    EXPECT_EQ(button->currentAppearance().fill, P::brand);
    container.setEnabled(false);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->currentAppearance().fill, P::brandWash);
    EXPECT_EQ(button->currentAppearance().label, P::inkMuted);
}

TEST_F(PremiumButtonTest, SizesKeepTheirMinimums)
{
    PremiumButton primary(PremiumButtonKind::primary, "Go");
    EXPECT_GE(primary.sizeHint().height(), 48);
    EXPECT_EQ(primary.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);

    const QString longTitle = QStringLiteral("A rather long secondary action title");
    PremiumButton secondary(PremiumButtonKind::secondary, longTitle);
    EXPECT_GE(secondary.sizeHint().height(), 44);
    EXPECT_GE(secondary.minimumSizeHint().width(),
              QFontMetrics(platform::font(platform::TextStyle::subheadline, platform::FontWeight::semibold,
                                          platform::FontScript::latin))
                      .horizontalAdvance(longTitle) +
                  28);
}

TEST_F(PremiumButtonTest, AFilledCapsuleFillsItsFrameAndCastsItsShadowOutsideIt)
{
    QWidget container;
    container.setAutoFillBackground(true);
    QPalette palette = container.palette();
    palette.setColor(QPalette::Window, Qt::white);
    container.setPalette(palette);
    container.resize(300, 140);
    auto* primary = new PremiumButton(PremiumButtonKind::primary, "Go", &container);
    primary->setGeometry(40, 20, 220, 48);
    auto* disabled = new PremiumButton(PremiumButtonKind::destructive, "Stop", &container);
    disabled->setGeometry(40, 80, 220, 48);
    disabled->setEnabled(false);
    container.show();
    drainEventLoop();
    const QImage image = container.grab().toImage();
    const int x = 90; // in the straight part of the capsule, clear of the label
    // Inside the frame, the fill reaches from the top row to the bottom row (the stroke lies on the edges).
    for (int y : {21, 44, 66})
        EXPECT_EQ(image.pixelColor(x, y), P::brand.qColor()) << y;
    // Just below the frame the brand shadow darkens the white background; a disabled button casts none.
    const QColor shadow = image.pixelColor(x, 20 + 48 + 2);
    EXPECT_LT(shadow.lightness(), QColor(Qt::white).lightness()) << shadow.name().toStdString();
    EXPECT_EQ(image.pixelColor(x, 80 + 48 + 2), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(x, 80 + 46), P::brandWash.qColor());
}

TEST_F(PremiumButtonTest, ReducedMotionSettingReachesTheButton)
{
    PremiumButton button(PremiumButtonKind::primary, "Go");
    platform::ReduceMotion::shared().setOverride(true);
    EXPECT_TRUE(button.reduceMotion());
    button.setDown(true);
    EXPECT_DOUBLE_EQ(button.currentAppearance().scale, 1.0);
    platform::ReduceMotion::shared().setOverride(false);
    EXPECT_DOUBLE_EQ(button.currentAppearance().scale, 0.985);
}

} // namespace
} // namespace korvel
