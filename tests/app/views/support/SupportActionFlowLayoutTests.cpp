// The flow of the purchase-care links: measuring and placement agree on where rows break.
#include "app/views/support/SupportActionFlowLayout.h"

#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <limits>

namespace korvel::testing {
namespace {

using namespace supportActionFlow;

std::vector<QSizeF> sizes(std::initializer_list<std::pair<double, double>> list)
{
    std::vector<QSizeF> out;
    for (const auto& [w, h] : list)
        out.emplace_back(w, h);
    return out;
}

TEST(SupportActionFlowLayoutTest, MeasuringTable)
{
    // An absent width asks for the ideal size. The name is printed with a failed check, to tell
    // which row of the table it was.
    struct Case {
        const char* name;
        std::optional<double> proposed;
        std::vector<QSizeF> ideals;
        QSizeF expected;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // With a spacing of 8, the ideal row is 100 + 8 + 60 + 8 + 80 = 256 wide. In 216, two of 100
    // take 208 and a third would need 316, so it opens a row and the height is 30 + 8 + 26 = 64. A
    // proposed width is returned unchanged, even when an action is wider.
    const std::vector<Case> cases{
        {"nothing, with a width", 300, {}, {300, 0}},
        {"nothing, ideal size", std::nullopt, {}, {0, 0}},
        {"ideal size: one row", std::nullopt, sizes({{100, 30}, {60, 34}, {80, 30}}), {256, 34}},
        {"zero width: a row each", 0, sizes({{100, 30}, {60, 20}, {80, 30}}), {0, 96}},
        {"infinite width: one row", infinity, sizes({{100, 30}, {60, 30}}), {infinity, 30}},
        {"three of 100 in 216", 216, sizes({{100, 30}, {100, 30}, {100, 26}}), {216, 64}},
        {"a row exactly as wide stays", 208, sizes({{100, 30}, {100, 30}}), {208, 30}},
        {"one point short wraps", 207, sizes({{100, 30}, {100, 30}}), {207, 68}},
        {"too wide first stays, next wraps", 150, sizes({{200, 30}, {40, 30}, {40, 30}}), {150, 68}},
        {"too wide after another opens a row", 150, sizes({{40, 30}, {200, 30}, {40, 30}}), {150, 106}},
        {"rows as tall as their tallest", 120, sizes({{50, 20}, {50, 44}, {50, 10}}), {120, 62}},
    };
    for (const auto& c : cases) {
        const QSizeF measured = sizeThatFits(c.proposed, c.ideals, 8);
        // Compared for equality because one case is infinite, where a difference would not be a
        // number.
        EXPECT_EQ(measured.width(), c.expected.width()) << c.name;
        EXPECT_EQ(measured.height(), c.expected.height()) << c.name;
    }
}

TEST(SupportActionFlowLayoutTest, PlacementBreaksWhereMeasuringDoes)
{
    // In 216 points the first two take 208, the third opens a row, and the fourth fits beside it
    // at 100 + 8 + 20 = 128.
    const auto ideals = sizes({{100, 30}, {100, 30}, {100, 26}, {20, 40}});
    const auto frames = place(QRectF(10, 5, 216, 500), ideals, 8);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], QRectF(10, 5, 100, 30));
    EXPECT_EQ(frames[1], QRectF(118, 5, 100, 30));
    // A new row starts at the leading edge, spacing below the tallest of the row before.
    EXPECT_EQ(frames[2], QRectF(10, 43, 100, 26));
    // Shorter actions hang from the row's top; nothing is centred or justified.
    EXPECT_EQ(frames[3], QRectF(118, 43, 20, 40));
    // Ties the two functions together: 30 + 8 + 40 = 78 measured, and a bottom of 83 less the top
    // offset of 5.
    EXPECT_DOUBLE_EQ(sizeThatFits(216, ideals, 8).height(), frames[3].bottom() - 5);

    // The widest action on an empty row overflows rather than wrapping before itself.
    const auto wide = place(QRectF(0, 0, 150, 100), sizes({{200, 30}, {40, 30}}), 8);
    EXPECT_EQ(wide[0], QRectF(0, 0, 200, 30));
    EXPECT_EQ(wide[1], QRectF(0, 38, 40, 30));
    EXPECT_TRUE(place(QRectF(0, 0, 100, 100), {}, 8).empty());
}

TEST(SupportActionFlowLayoutTest, TheQtLayoutWrapsItsButtonsAtTheWidthItIsGiven)
{
    QWidget host;
    auto* flow = new SupportActionFlowLayout(8, &host);
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(QStringLiteral("Action %1").arg(i), &host);
        // Fixed sizes keep the numbers below independent of the platform's style and fonts.
        button->setFixedSize(100, 30);
        flow->addWidget(button);
        buttons.push_back(button);
    }
    // One row: three times 100 plus two gaps of 8.
    EXPECT_EQ(flow->sizeHint(), QSize(316, 30));
    EXPECT_EQ(flow->heightForWidth(216), 68);
    // The layout can shrink to its widest single button, since every other one can wrap.
    EXPECT_EQ(flow->minimumSize().width(), 100);
    // Placement is asked for directly, so the host need not be shown and no event loop has to run.
    flow->setGeometry(QRect(0, 0, 216, 68));
    EXPECT_EQ(buttons[1]->geometry(), QRect(108, 0, 100, 30));
    EXPECT_EQ(buttons[2]->geometry(), QRect(0, 38, 100, 30));
}

} // namespace
} // namespace korvel::testing
