/*
 * Turns regions into points on a horizontally repeating world map, and those points into view
 * coordinates. The functions keep no state: the caller holds the camera and any running glide and
 * passes them in. point and tileOrigin share worldSize and clampedCameraY, which keeps markers
 * aligned with the picture beneath them. retargetCamera starts from the glide's present position,
 * so a region chosen in mid-glide continues without a jump.
 */
#include "app/views/dashboard/ConnectionMapProjection.h"

#include <algorithm>
#include <cmath>

namespace korvel::ConnectionMapProjection {

namespace {

// Latitude and longitude + 180 of each region, in the order of VPNRegionCode.
constexpr double latitudes[] = {35.68, 1.35, 34.05, 47.61, 50.11, 51.51, -33.87};
constexpr double xDegrees[] = {319.69, 283.82, 61.76, 57.67, 188.68, 179.87, 331.21};

// max(v, 0) that gives 0 for NaN.
double nonNegative(double v)
{
    return v > 0 ? v : 0;
}

} // namespace

QPointF anchor(VPNRegionCode region)
{
    const auto i = static_cast<std::size_t>(region);
    return {xDegrees[i] / 360.0, (85.0 - latitudes[i]) / 145.0};
}

QSizeF worldSize(QSizeF viewSize)
{
    const double w = nonNegative(viewSize.width()) * worldWidthsPerView;
    return {w, w / worldAspect};
}

double clampedCameraY(QPointF camera, QSizeF viewSize)
{
    // For a 400 × 300 view the world is 1240 × 499.4, half the view is 0.30 of that height, and y
    // is held within 0.30...0.70.
    const double worldHeight = worldSize(viewSize).height();
    if (!(worldHeight > 0))
        return camera.y();
    double half = nonNegative(viewSize.height()) / (2 * worldHeight);
    half = std::isnan(half) ? 0.5 : std::min(half, 0.5);
    if (std::isnan(camera.y()))
        return half;
    return std::min(std::max(camera.y(), half), 1 - half);
}

long long nearestInteger(double v)
{
    return std::llround(v);
}

QPointF point(QPointF worldPoint, QPointF camera, QSizeF viewSize)
{
    const QSizeF world = worldSize(viewSize);
    const double k = double(nearestInteger(camera.x() - worldPoint.x()));
    const double cy = clampedCameraY(camera, viewSize);
    return {viewSize.width() / 2 + (worldPoint.x() + k - camera.x()) * world.width(),
            viewSize.height() / 2 + world.height() * (worldPoint.y() - cy)};
}

QPointF tileOrigin(int index, QPointF camera, QSizeF viewSize)
{
    const QSizeF world = worldSize(viewSize);
    const double cy = clampedCameraY(camera, viewSize);
    return {viewSize.width() / 2 + (double(index) - camera.x()) * world.width(),
            viewSize.height() / 2 - world.height() * cy};
}

QPointF CameraMotion::camera(Date at) const
{
    double t = (at.secondsSinceReferenceDate - startedAt.secondsSinceReferenceDate) / glideDuration;
    t = t >= 0 ? std::min(t, 1.0) : 0.0; // NaN fails both tests and becomes 0
    // After 0.2 s of a glide t is 0.25 and e is 0.0625 × 2.5 = 0.156.
    const double e = t * t * (3 - 2 * t);
    return {from.x() + (to.x() - from.x()) * e, from.y() + (to.y() - from.y()) * e};
}

CameraRetarget retargetCamera(QPointF camera, const std::optional<CameraMotion>& motion, VPNRegionCode region,
                              bool animated, Date now)
{
    const QPointF current = motion ? motion->camera(now) : camera;
    const QPointF a = anchor(region);
    // With the camera at x = 0.1 and an anchor at 0.888, the difference of -0.788 rounds to k =
    // -1. The target is then -0.112, a short way across the picture's seam instead of most of the
    // way over the map.
    const double k = double(nearestInteger(current.x() - a.x()));
    const QPointF target(a.x() + k, a.y());
    CameraRetarget result{target, std::nullopt};
    if (animated && (target.x() != current.x() || target.y() != current.y()))
        result.motion = CameraMotion{current, target, now};
    return result;
}

} // namespace korvel::ConnectionMapProjection
