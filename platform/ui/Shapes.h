#pragma once

#include <QPainterPath>
#include <QPen>
#include <QRectF>

namespace korvel::platform {

// A rounded rectangle whose corners ease into the straight edges (continuous curvature) instead of meeting them
// with a circular arc. The radius is clamped to half the shorter side.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);
// A rectangle whose shorter sides are fully rounded.
QPainterPath capsule(const QRectF& rect);
// The stroke of a border: centred on the outline, butt caps, miter joins, no dash.
QPen borderPen(const QColor& color, qreal width = 1.0);

} // namespace korvel::platform
