#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

namespace korvel::platform {

// A drop shadow: the shape filled with `color`, blurred by `radius` and moved by `offset`.
struct Shadow {
    QColor color;
    qreal radius = 0;
    QPointF offset;
    bool operator==(const Shadow&) const = default;
};

// Paints the shadow of the path beneath whatever is drawn next. A transparent colour paints nothing.
void drawShadow(QPainter& painter, const QPainterPath& path, const Shadow& shadow);
// Blurs the shadow on a worker thread ahead of its first drawShadow at that device pixel ratio, which then takes
// it (waiting for it if it is not done yet) instead of blurring it itself.
void prepareShadow(const QPainterPath& path, const Shadow& shadow, qreal devicePixelRatio);

} // namespace korvel::platform
