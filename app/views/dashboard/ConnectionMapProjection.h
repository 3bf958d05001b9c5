#pragma once

#include "platform/types/Date.h"
#include "shared/models/VPNRegion.h"

#include <QPointF>
#include <QSizeF>

#include <optional>

namespace korvel {

// The geometry of the connection screen's world map. A normalised world point has x = (longitude + 180) / 360,
// periodic with period 1 (x and x + k are the same place; nothing reduces x to 0...1), and y = (85 - latitude) /
// 145, 0 at the picture's top (85° N) and 1 at its bottom (60° S). The view shows 1 / 3.1 of the world's width
// around a camera point at its centre.
namespace ConnectionMapProjection {

// Width over height of the world picture: 360 : 145.
inline constexpr double worldAspect = 360.0 / 145.0;
// How many view widths one world copy spans.
inline constexpr double worldWidthsPerView = 3.1;
// Length of one camera glide, in seconds.
inline constexpr double glideDuration = 0.8;

// One glide of the camera; glides are told apart by their start.
struct CameraMotion {
    QPointF from;
    QPointF to;
    Date startedAt;

    // Smoothstep from `from` to `to` over 0.8 s: `from` before the start, `to` from its end on.
    QPointF camera(Date at) const;
};

QPointF anchor(VPNRegionCode region);

// The world copy's size for a view: W = max(w, 0) × 3.1 (NaN counts as 0), H = W / worldAspect.
QSizeF worldSize(QSizeF viewSize);
// The camera's y as drawn: kept so that the view never passes the picture's top or bottom edge (centred when
// the view is taller than the world). Changes only the drawing, never the camera.
double clampedCameraY(QPointF camera, QSizeF viewSize);

// Where the copy of `point` nearest the camera is drawn.
QPointF point(QPointF worldPoint, QPointF camera, QSizeF viewSize);
// The top-left corner of world copy i (the copy spanning x from i to i + 1).
QPointF tileOrigin(int index, QPointF camera, QSizeF viewSize);

// The integer nearest to v, halves away from zero.
long long nearestInteger(double v);

// The retargeting rule: the camera jumps to the copy of the region's anchor nearest the camera shown now (the
// glide's position when one is stored), and a glide from there starts when animated and the camera moves.
struct CameraRetarget {
    QPointF camera;
    std::optional<CameraMotion> motion;
};
CameraRetarget retargetCamera(QPointF camera, const std::optional<CameraMotion>& motion, VPNRegionCode region,
                              bool animated, Date now);

} // namespace ConnectionMapProjection
} // namespace korvel
