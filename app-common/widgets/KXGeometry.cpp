#include "app-common/widgets/KXGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

// Device coordinates within this of a whole pixel count as on it (a
// boundary at 1/1.5 of a logical pixel is not exact in binary).
constexpr double kOnBoundary = 1e-9;

double floorDevice(double v, double ratio) {
  double d = v * ratio;
  double r = std::round(d);
  return (std::fabs(d - r) < kOnBoundary ? r : std::floor(d)) / ratio;
}

double ceilDevice(double v, double ratio) {
  double d = v * ratio;
  double r = std::round(d);
  return (std::fabs(d - r) < kOnBoundary ? r : std::ceil(d)) / ratio;
}

double validRatio(double ratio) { return ratio > 0 ? ratio : 1; }

} // namespace

KXRect pixelAlignRect(const KXRect &rect, double devicePixelRatio) {
  double ratio = validRatio(devicePixelRatio);
  double left = std::min(rect.x, rect.x + rect.width), right = std::max(rect.x, rect.x + rect.width);
  double top = std::min(rect.y, rect.y + rect.height), bottom = std::max(rect.y, rect.y + rect.height);
  left = floorDevice(left, ratio);
  top = floorDevice(top, ratio);
  right = ceilDevice(right, ratio);
  bottom = ceilDevice(bottom, ratio);
  return {left, top, right - left, bottom - top};
}

KXPoint pixelAlignPoint(const KXPoint &point, double devicePixelRatio) {
  double ratio = validRatio(devicePixelRatio);
  return {std::round(point.x * ratio) / ratio, std::round(point.y * ratio) / ratio};
}

KXTangentArc tangentArc(const KXPoint &current, const KXPoint &corner, const KXPoint &target, double radius) {
  KXTangentArc arc;
  arc.radius = radius;
  arc.start = arc.end = arc.centre = corner;
  double ax = current.x - corner.x, ay = current.y - corner.y;
  double bx = target.x - corner.x, by = target.y - corner.y;
  double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
  double cross = ax * by - ay * bx;
  if (!(radius > 0) || la == 0 || lb == 0 || std::fabs(cross) <= 1e-12 * la * lb) {
    arc.isLine = true;
    return arc;
  }
  ax /= la, ay /= la, bx /= lb, by /= lb;
  // The angle at the corner between the two lines.
  double theta = std::acos(std::clamp(ax * bx + ay * by, -1.0, 1.0));
  double toTangent = radius / std::tan(theta / 2);
  double toCentre = radius / std::sin(theta / 2);
  double mx = ax + bx, my = ay + by;
  double lm = std::hypot(mx, my);
  arc.start = {corner.x + ax * toTangent, corner.y + ay * toTangent};
  arc.end = {corner.x + bx * toTangent, corner.y + by * toTangent};
  arc.centre = {corner.x + mx / lm * toCentre, corner.y + my / lm * toCentre};
  arc.startAngle = std::atan2(arc.start.y - arc.centre.y, arc.start.x - arc.centre.x);
  double span = M_PI - theta;
  // Turning from the incoming direction (-a) to the outgoing one (b): the
  // arc bends the same way the path turns.
  double turn = (-ax) * by - (-ay) * bx;
  arc.sweep = turn > 0 ? span : -span;
  return arc;
}

KXRect colorSwatchFrame(const KXRect &frame) {
  KXRect r = frame;
  if (r.height > kKXIconSize) {
    r.y += (r.height - kKXIconSize) / 2;
    r.height = kKXIconSize;
  }
  if (r.width > kKXIconSize) {
    r.x += (r.width - kKXIconSize) / 2;
    r.width = kKXIconSize;
  }
  return r;
}

KXPoint verticallyCentredOrigin(const KXRect &frame, double layoutHeight) {
  return {frame.x, frame.y + (frame.height - layoutHeight) / 2};
}

KXPoint iconOrigin(const KXRect &frame) { return {frame.x, frame.y + frame.height / 2 - kKXIconSize / 2}; }

KXRect iconTextFrame(const KXRect &frame) {
  return {frame.x + kKXIconTextIndent, frame.y, frame.width - kKXIconTextIndent, frame.height};
}

KXRect paddedImageFrame(const KXRect &frame) {
  return {frame.x + kKXImagePadding, frame.y + kKXImagePadding, frame.width - 2 * kKXImagePadding,
          frame.height - 2 * kKXImagePadding};
}
