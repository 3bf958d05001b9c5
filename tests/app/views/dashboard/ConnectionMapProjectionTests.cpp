/*
 * Checks the map's projection arithmetic with worked numbers: fixed region anchors, their pixel
 * positions in a view, and the camera that glides between them. Anchors and cameras share one unit
 * space, where a whole step in x is one trip round the world, so camera x may leave 0 to 1 and the
 * map repeats as numbered copies. Retargeting yields a destination camera plus an optional motion,
 * and sampling that motion at a time gives the camera to draw with. Time is passed in as explicit
 * dates, so no test waits on a clock.
 */
#include "app/views/dashboard/ConnectionMapProjection.h"
#include "app/views/dashboard/ConnectionWorldMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvel {
namespace {

namespace P = ConnectionMapProjection;
using R = VPNRegionCode;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The default tolerance suits expected pixel values written to two decimals. Both checks are
// non-fatal, so a wrong x does not hide a wrong y.
void expectNear(QPointF actual, QPointF expected, double tolerance = 0.01)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
}

TEST(ConnectionMapProjection, AnchorsAreTheExactQuotientsOfTheTables)
{
    const std::tuple<R, double, double> anchors[] = {
        {R::tokyo, 0.88803, 0.34014},   {R::singapore, 0.78839, 0.57690}, {R::losAngeles, 0.17156, 0.35138},
        {R::seattle, 0.16019, 0.25786}, {R::frankfurt, 0.52411, 0.24062}, {R::london, 0.49964, 0.23097},
        {R::sydney, 0.92003, 0.81979},
    };
    for (const auto& [code, x, y] : anchors) {
        // Half a unit in the fifth decimal, the most that rounding the table's figures can
        // introduce.
        expectNear(P::anchor(code), {x, y}, 0.000005);
    }
    // These compare doubles exactly, so the anchor must come from the same division and not from a
    // rounded constant. The y quotient measures down from latitude 85 over a span of 145 degrees.
    EXPECT_EQ(P::anchor(R::tokyo).x(), 319.69 / 360.0);
    EXPECT_EQ(P::anchor(R::sydney).y(), (85.0 + 33.87) / 145.0);
}

TEST(ConnectionMapProjection, PointsAndCopiesInASmallStrip)
{
    const QSizeF view(200, 70);
    // The world is 3.1 view widths wide, 200 × 3.1 = 620, and its height follows the 360 : 145
    // degree ratio, 620 × 145 / 360 = 249.72.
    EXPECT_NEAR(P::worldSize(view).width(), 620, 1e-9);
    EXPECT_NEAR(P::worldSize(view).height(), 249.72222, 1e-4);
    const QPointF camera = P::anchor(R::tokyo);
    expectNear(P::point(P::anchor(R::tokyo), camera, view), {100, 35});
    // A point is the view centre plus its offset from the camera scaled by the world size: x = 100
    // + (0.78839 − 0.88803) × 620 = 38.22.
    expectNear(P::point(P::anchor(R::singapore), camera, view), {38.22, 94.12});
    // Los Angeles is drawn on its copy east of the date line, nearer the camera.
    expectNear(P::point(P::anchor(R::losAngeles), camera, view), {275.79, 37.81});
    expectNear(P::tileOrigin(0, camera, view), {-450.58, -49.94});
    // Neighbouring copies lie exactly one world width apart: −450.58 + 620 = 169.42.
    expectNear(P::tileOrigin(1, camera, view), {169.42, -49.94});
}

TEST(ConnectionMapProjection, TheCameraLatitudeIsClampedForDrawingOnly)
{
    const QSizeF view(200, 70);
    const QPointF london = P::anchor(R::london);
    const QPointF camera(london.x(), 0);
    // The limit is half the view height over the world height, 35 / 249.72 = 0.14016. A camera
    // nearer the edge would show space beyond the map.
    EXPECT_NEAR(P::clampedCameraY(camera, view), 0.14016, 1e-5);
    expectNear(P::point(london, camera, view), {100, 57.68});
    EXPECT_NEAR(P::clampedCameraY({0, 1}, view), 1 - 0.14016, 1e-5);
    // A NaN latitude lands on the lower limit, so it does not spread into the drawn coordinates.
    EXPECT_NEAR(P::clampedCameraY({0, nan}, view), 0.14016, 1e-5);

    // A view taller than the world keeps the world centred.
    const QSizeF tall(200, 400);
    const QPointF tokyo = P::anchor(R::tokyo);
    // Here half the view, 200, exceeds half the world, 124.86, so the lower limit would pass the
    // upper one. The clamp returns the middle instead.
    EXPECT_EQ(P::clampedCameraY(tokyo, tall), 0.5);
    expectNear(P::point(tokyo, tokyo, tall), {100, 160.08});
    expectNear(P::tileOrigin(0, tokyo, tall), {-450.58, 75.14});
}

TEST(ConnectionMapProjection, DegenerateViewsPutEverythingAtTheCentre)
{
    for (QSizeF view : {QSizeF(0, 70), QSizeF(-5, 70), QSizeF(nan, 70)}) {
        // Zero, negative and NaN widths all collapse to an empty world. The clamp then has no
        // height to divide by and returns the camera's y untouched.
        EXPECT_EQ(P::worldSize(view), QSizeF(0, 0));
        const QPointF camera(0.3, 0.4);
        EXPECT_EQ(P::clampedCameraY(camera, view), 0.4);
        const QPointF at = P::point(P::anchor(R::sydney), camera, QSizeF(0, 70));
        EXPECT_EQ(at, QPointF(0, 35));
    }
    // A negative height counts as 0 in the clamp.
    EXPECT_EQ(P::clampedCameraY({0, -3}, QSizeF(200, -10)), 0.0);
}

TEST(ConnectionMapProjection, HalfAWorldAwayTiesByRoundingAwayFromZero)
{
    const QSizeF view(200, 70);
    const double w = P::worldSize(view).width();
    // The x offset is −0.5, which rounds to −1. Subtracting that gives +0.5, so the point falls on
    // the right; the mirrored case below falls on the left.
    EXPECT_NEAR(P::point({0.25, 0.5}, {0.75, 0.5}, view).x(), 100 + 0.5 * w, 1e-9);
    EXPECT_NEAR(P::point({0.75, 0.5}, {0.25, 0.5}, view).x(), 100 - 0.5 * w, 1e-9);
    EXPECT_EQ(P::nearestInteger(0.5), 1);
    EXPECT_EQ(P::nearestInteger(-0.5), -1);
    EXPECT_EQ(P::nearestInteger(-0.49), 0);
}

TEST(ConnectionMapProjection, GlidesEaseInAndOutOverEightTenthsOfASecond)
{
    const Date start = Date::fromReferenceSeconds(1000);
    const P::CameraMotion motion{{0, 0}, {1, -2}, start};
    // Times before the start hold the first camera, and times past the end hold the last, so a
    // motion can be sampled at any moment.
    EXPECT_EQ(motion.camera(Date::fromReferenceSeconds(999)), QPointF(0, 0));
    EXPECT_EQ(motion.camera(start), QPointF(0, 0));
    expectNear(motion.camera(Date::fromReferenceSeconds(1000.4)), {0.5, -1}, 1e-12);
    // Smoothstep a quarter of the way: 0.25² × (3 − 0.5) = 0.15625.
    expectNear(motion.camera(Date::fromReferenceSeconds(1000.2)), {0.15625, -0.3125}, 1e-12);
    EXPECT_EQ(motion.camera(Date::fromReferenceSeconds(1000.8)), QPointF(1, -2));
    EXPECT_EQ(motion.camera(Date::fromReferenceSeconds(5000)), QPointF(1, -2));
    // A NaN time counts as no progress and gives the starting camera.
    EXPECT_EQ(motion.camera(Date::fromReferenceSeconds(nan)), QPointF(0, 0));
}

TEST(ConnectionMapProjection, RetargetingTakesTheShorterWayRound)
{
    const Date now = Date::fromReferenceSeconds(50);
    // Los Angeles to Tokyo: west over the Pacific, k = −1.
    auto toTokyo = P::retargetCamera(P::anchor(R::losAngeles), std::nullopt, R::tokyo, true, now);
    // The plain difference 0.88803 − 0.17156 = 0.71647 rounds to 1, so the target moves back one
    // world: 0.88803 − 1 = −0.11197.
    EXPECT_NEAR(toTokyo.camera.x(), -0.11197, 1e-5);
    // Fatal on purpose, because the next lines dereference the optional.
    ASSERT_TRUE(toTokyo.motion);
    EXPECT_EQ(toTokyo.motion->from, P::anchor(R::losAngeles));
    EXPECT_EQ(toTokyo.motion->to, toTokyo.camera);
    EXPECT_EQ(toTokyo.motion->startedAt, now);
    // And back from there: k = 0.
    auto back = P::retargetCamera(toTokyo.camera, std::nullopt, R::losAngeles, true, now);
    EXPECT_NEAR(back.camera.x(), 0.17156, 1e-5);
    // Frankfurt to London stays on copy 0.
    auto london = P::retargetCamera(P::anchor(R::frankfurt), std::nullopt, R::london, false, now);
    // Without animation the destination is the same, but no motion is stored.
    EXPECT_NEAR(london.camera.x(), 0.49964, 1e-5);
    EXPECT_FALSE(london.motion);
    // Seattle to Sydney crosses the 180th meridian westwards.
    auto sydney = P::retargetCamera(P::anchor(R::seattle), std::nullopt, R::sydney, true, now);
    EXPECT_NEAR(sydney.camera.x(), -0.07997, 1e-5);
    // Tokyo to Los Angeles goes east past x = 1.
    auto east = P::retargetCamera(P::anchor(R::tokyo), std::nullopt, R::losAngeles, true, now);
    EXPECT_NEAR(east.camera.x(), 1.17156, 1e-5);
}

TEST(ConnectionMapProjection, RetargetingToTheShownRegionStoresNoGlide)
{
    const Date now = Date::fromReferenceSeconds(50);
    for (bool animated : {true, false}) {
        auto same = P::retargetCamera(P::anchor(R::tokyo), std::nullopt, R::tokyo, animated, now);
        EXPECT_EQ(same.camera, P::anchor(R::tokyo));
        EXPECT_FALSE(same.motion);
    }
    // A camera a whole world away is the same place.
    const QPointF shifted(P::anchor(R::tokyo).x() - 2, P::anchor(R::tokyo).y());
    auto wrapped = P::retargetCamera(shifted, std::nullopt, R::tokyo, true, now);
    // The nearest copy of Tokyo is the one two worlds west, which is where the camera already
    // stands. It keeps its shifted x and is not brought back into 0 to 1.
    EXPECT_EQ(wrapped.camera, shifted);
    EXPECT_FALSE(wrapped.motion);
}

TEST(ConnectionMapProjection, RetargetingDuringAGlideStartsFromWhereTheCameraIs)
{
    const Date start = Date::fromReferenceSeconds(100);
    const auto first = P::retargetCamera(P::anchor(R::london), std::nullopt, R::tokyo, true, start);
    const Date midway = Date::fromReferenceSeconds(100.4);
    const QPointF shown = first.motion->camera(midway);
    // The stored camera is already the first glide's destination, so the motion has to be passed
    // too; it tells where the view is at this moment. Starting from the camera alone would make
    // the picture jump.
    const auto second = P::retargetCamera(first.camera, first.motion, R::singapore, true, midway);
    ASSERT_TRUE(second.motion);
    EXPECT_EQ(second.motion->from, shown);
    EXPECT_EQ(second.motion->startedAt, midway);
    // A jump ends the glide at its destination.
    const auto jump = P::retargetCamera(second.camera, second.motion, R::singapore, false, midway);
    EXPECT_FALSE(jump.motion);
    EXPECT_EQ(jump.camera, second.camera);
}

TEST(ConnectionMapProjection, ThreeCopiesAroundTheCamera)
{
    EXPECT_EQ(RegionalConnectionMap::copies({1.17156, 0.3}), (std::array<int, 3>{0, 1, 2}));
    // The middle copy is the floor of camera x, here −1. Rounding to nearest would give 0 and
    // shift the whole set one copy east.
    EXPECT_EQ(RegionalConnectionMap::copies({-0.11197, 0.3}), (std::array<int, 3>{-2, -1, 0}));
    EXPECT_EQ(RegionalConnectionMap::copies({2, 0.3}), (std::array<int, 3>{1, 2, 3}));
}

TEST(ConnectionMapProjection, EveryAnchorCanBeCentredInTheStrip)
{
    // A 20 : 7 strip keeps latitudes from about 64.68° N to 39.68° S at its centre.
    const QSizeF view(400, 140);
    // The cast relies on the region codes running from 0 to 6.
    for (int i = 0; i < 7; ++i) {
        const QPointF a = P::anchor(VPNRegionCode(i));
        EXPECT_EQ(P::clampedCameraY(a, view), a.y());
    }
    // Converts the clamp limits back to degrees by inverting the anchor formula: 85 − 145 ×
    // 0.14016 = 64.68. The limits depend on the view's proportions, so this strip shares them with
    // the 200 × 70 one.
    EXPECT_NEAR(85 - 145 * P::clampedCameraY({0, 0}, view), 64.68, 0.01);
    EXPECT_NEAR(85 - 145 * P::clampedCameraY({0, 1}, view), -39.68, 0.01);
}

} // namespace
} // namespace korvel
