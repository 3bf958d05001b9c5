#include "platform/ui/Shadow.h"
#include "tests/testsupport/AppViewTestSupport.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>

namespace korvel {
namespace {

QImage castShadow(const QPainterPath& path, const platform::Shadow& shadow, qreal ratio)
{
    QImage image(QSize(80, 80) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    platform::drawShadow(painter, path, shadow);
    painter.end();
    return image;
}

QPainterPath rectangle(qreal x, qreal y, qreal w, qreal h)
{
    QPainterPath path;
    path.addRect(x, y, w, h);
    return path;
}

class ShadowTest : public AppViewTest {};

// Blurred shadows are kept between paints: each must still be the one its shape, colour, radius and ratio give.
TEST_F(ShadowTest, AnotherShapeColourRadiusOrRatioCastsAnotherShadow)
{
    const QPainterPath square = rectangle(20, 20, 40, 40);
    const platform::Shadow grey{QColor(20, 30, 40, 200), 6, QPointF(0, 2)};
    const QImage base = castShadow(square, grey, 1);
    EXPECT_EQ(castShadow(square, grey, 1), base);
    struct Case {
        const char* what;
        QPainterPath path;
        platform::Shadow shadow;
        qreal ratio;
    };
    const Case cases[] = {
        {"wider", rectangle(10, 20, 60, 40), grey, 1},
        {"moved", rectangle(24, 20, 40, 40), grey, 1},
        {"colour", square, {QColor(200, 30, 40, 200), 6, QPointF(0, 2)}, 1},
        {"opacity", square, {QColor(20, 30, 40, 90), 6, QPointF(0, 2)}, 1},
        {"radius", square, {grey.color, 3, QPointF(0, 2)}, 1},
        {"offset", square, {grey.color, 6, QPointF(0, 6)}, 1},
        {"ratio", square, grey, 2},
    };
    for (const auto& c : cases) {
        const QImage shadow = castShadow(c.path, c.shadow, c.ratio);
        EXPECT_NE(shadow, base) << c.what;
        // Where the shape covers the blur's whole reach the shadow is its colour at its opacity.
        const QPointF centre = c.path.boundingRect().center() + c.shadow.offset;
        const QColor pixel = shadow.pixelColor((centre * c.ratio).toPoint());
        EXPECT_EQ(pixel.alpha(), c.shadow.color.alpha()) << c.what;
        EXPECT_NEAR(pixel.red(), c.shadow.color.red(), 1) << c.what;
        EXPECT_NEAR(pixel.green(), c.shadow.color.green(), 1) << c.what;
        EXPECT_NEAR(pixel.blue(), c.shadow.color.blue(), 1) << c.what;
    }
    // The blur's edge: half-way transparent at the shape's outline, clear well outside it.
    EXPECT_NEAR(base.pixelColor(40, 20 + 2).alpha(), 100, 12);
    EXPECT_EQ(base.pixelColor(40, 4).alpha(), 0);
}

// A shadow blurred ahead on a worker is the one drawShadow would blur, taken while still being drawn or once done.
// Each round uses a shape not drawn before, and compares it with the same shape one pixel higher drawn in place:
// its shadow is the same, one pixel higher.
TEST_F(ShadowTest, AShadowPreparedAheadIsTheOneDrawnInPlace)
{
    const platform::Shadow teal{QColor(10, 120, 110, 180), 6, QPointF(1, 3)};
    for (int round = 0; round < 3; ++round) {
        const QPainterPath prepared = rectangle(14 + round, 19, 34, 28);
        platform::prepareShadow(prepared, teal, 1);
        platform::prepareShadow(prepared, teal, 1);
        if (round == 1)
            QThreadPool::globalInstance()->waitForDone();
        const QImage ahead = castShadow(prepared, teal, 1);
        const QImage inPlace = castShadow(rectangle(14 + round, 18, 34, 28), teal, 1);
        EXPECT_EQ(ahead.copy(0, 1, 80, 79), inPlace.copy(0, 0, 80, 79)) << round;
        EXPECT_GT(ahead.pixelColor(30 + round, 40).alpha(), 0) << round;
    }
    QThreadPool::globalInstance()->waitForDone();
}

} // namespace
} // namespace korvel
