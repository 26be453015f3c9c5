#include "app-common/widgets/KXPieSlider.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app-common/widgets/KXGradientTableColors.h"

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

KXPoint onCircle(const KXPoint &centre, double radius, double fraction) {
  return {centre.x + radius * std::cos(kTwoPi * fraction), centre.y - radius * std::sin(kTwoPi * fraction)};
}

} // namespace

KXPieSliderGeometry KXPieSliderGeometry::forChart(const KXRect &bounds, const KXPoint &centre, double radius) {
  KXPieSliderGeometry g;
  g.centre = centre;
  g.barWidth = std::min(20.0, 0.1 * std::min(bounds.width, bounds.height));
  g.grip = g.barWidth - 4;
  g.innerRadius = radius + 4;
  g.outerRadius = radius + g.barWidth;
  return g;
}

KXPoint KXPieSliderGeometry::handlePoint(double trackEnd, double u, double v) const {
  // Rotated by 360 − 360·end degrees in the view's y-down coordinates: the
  // frame's x axis is the ray at `trackEnd`, its y axis points clockwise on
  // screen (towards smaller fractions).
  const double a = kTwoPi * trackEnd;
  const KXPoint x{std::cos(a), -std::sin(a)};
  const KXPoint y{std::sin(a), std::cos(a)};
  const double along = innerRadius + u;
  return {centre.x + along * x.x + v * y.x, centre.y + along * x.y + v * y.y};
}

std::array<KXPoint, 4> KXPieSliderGeometry::handle(double trackEnd) const {
  return {handlePoint(trackEnd, 0, 0), handlePoint(trackEnd, grip, 0), handlePoint(trackEnd, grip, grip),
          handlePoint(trackEnd, 0, grip)};
}

bool KXPieSliderGeometry::handleContains(double trackEnd, const KXPoint &point) const {
  // Back in the handle's frame.
  const double a = kTwoPi * trackEnd;
  const double dx = point.x - centre.x, dy = point.y - centre.y;
  const double u = dx * std::cos(a) - dy * std::sin(a) - innerRadius;
  const double v = dx * std::sin(a) + dy * std::cos(a);
  return u >= 0 && u <= grip && v >= 0 && v <= grip;
}

KXRect KXPieSliderGeometry::boundsForSliderBar(double trackStart, double trackEnd, double maximum) const {
  const double back = trackEnd - grip / (kTwoPi * innerRadius);
  return KXPieRingSegment{centre, innerRadius, outerRadius, std::min(trackStart, back), trackStart + maximum}
      .bounds();
}

KXRect KXPieRingSegment::bounds() const {
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  const auto add = [&](const KXPoint &p) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  };
  for (double radius : {inner, outer}) {
    add(onCircle(centre, radius, from));
    add(onCircle(centre, radius, to));
  }
  // The outer arc's extremes where it crosses an axis.
  if (to - from >= 1) {
    for (double quarter : {0.0, 0.25, 0.5, 0.75})
      add(onCircle(centre, outer, quarter));
  } else {
    for (double q = std::ceil(from * 4) / 4; q < to; q += 0.25)
      add(onCircle(centre, outer, q));
  }
  return {minX, minY, maxX - minX, maxY - minY};
}

float kxPiePointerAngle(const KXPoint &centre, const KXPoint &point) {
  float angle = static_cast<float>(std::atan2(centre.y - point.y, point.x - centre.x) * 180 / std::numbers::pi);
  if (angle < 0)
    angle += 360;
  return angle;
}

// --- animations -----------------------------------------------------------

bool KXPieSlider::fadeIn(double now) {
  sliderIsFadingOut_ = false;
  fading_ = false;
  if (sliderOpacity_ == 1)
    return false;
  initialOpacity_ = sliderOpacity_;
  fadeStart_ = now;
  fading_ = true;
  return true;
}

bool KXPieSlider::fadeOut(double now) {
  sliderIsFadingOut_ = true;
  fading_ = false;
  if (sliderOpacity_ == 0)
    return false;
  initialOpacity_ = sliderOpacity_;
  fadeStart_ = now;
  fading_ = true;
  return true;
}

bool KXPieSlider::fadeTick(double now) {
  if (!fading_)
    return false;
  const float elapsed = static_cast<float>(2 * (now - fadeStart_));
  if (sliderIsFadingOut_) {
    sliderOpacity_ = initialOpacity_ - elapsed;
    if (sliderOpacity_ <= 0) {
      sliderOpacity_ = 0;
      fading_ = false;
      sliderIsFadingOut_ = false;
    }
  } else {
    sliderOpacity_ = initialOpacity_ + elapsed;
    if (sliderOpacity_ >= 1) {
      sliderOpacity_ = 1;
      fading_ = false;
    }
  }
  return fading_;
}

bool KXPieSlider::moveTo(const KXPieSliderValues &destination, double now) {
  if (sliderOpacity_ == 0) {
    values_ = destination;
    sliderIsMoving_ = false;
    return false;
  }
  origin_ = values_;
  destination_ = destination;
  moveStart_ = now;
  sliderIsMoving_ = true;
  return true;
}

bool KXPieSlider::moveTick(double now) {
  if (!sliderIsMoving_)
    return false;
  const float f = static_cast<float>(std::min(2 * (now - moveStart_), 1.0));
  const auto mix = [f](float to, float from) { return to * f + from * (1 - f); };
  values_.sliderTrackStart = mix(destination_.sliderTrackStart, origin_.sliderTrackStart);
  values_.sliderTrackEnd = mix(destination_.sliderTrackEnd, origin_.sliderTrackEnd);
  values_.sliderMin = mix(destination_.sliderMin, origin_.sliderMin);
  values_.sliderMax = mix(destination_.sliderMax, origin_.sliderMax);
  values_.sliderBaseColor = kxBlend(origin_.sliderBaseColor, f, destination_.sliderBaseColor);
  if (f >= 1) {
    values_ = destination_;
    sliderIsMoving_ = false;
  }
  return sliderIsMoving_;
}

void KXPieSlider::finishAnimationsNow() {
  if (sliderIsMoving_) {
    values_ = destination_;
    sliderIsMoving_ = false;
  }
  if (fading_) {
    sliderOpacity_ = sliderIsFadingOut_ ? 0 : 1;
    fading_ = false;
    sliderIsFadingOut_ = false;
  }
}

// --- the handle drag ------------------------------------------------------------

KXPieHandleDrag::KXPieHandleDrag(float trackStart, float trackEnd, float minimum, float maximum, float pointerAngle)
    : start_(360 * trackStart), handle_(360 * trackEnd), minimum_(minimum), maximum_(maximum), last_(pointerAngle),
      thumb_(trackEnd - trackStart) {}

float KXPieHandleDrag::step(float pointerAngle) {
  float delta = pointerAngle - last_;
  if (delta > 180)
    delta -= 360;
  else if (delta <= -180)
    delta += 360;
  last_ = pointerAngle;

  handle_ += delta;
  float x = (handle_ - start_) / 360;
  if (x >= maximum_ + 1) {
    x -= 1;
    handle_ -= 360;
  } else if (x <= minimum_ - 1) {
    x += 1;
    handle_ += 360;
  }

  switch (state_) {
  case State::Free:
    if (x < minimum_) {
      state_ = State::HeldAtMinimum;
      thumb_ = minimum_;
    } else if (x > maximum_) {
      state_ = State::HeldAtMaximum;
      thumb_ = maximum_;
    } else {
      thumb_ = x;
    }
    break;
  case State::HeldAtMinimum:
    if (x >= minimum_ && delta > 0 && x <= maximum_) {
      state_ = State::Free;
      thumb_ = x;
    } else {
      thumb_ = minimum_;
    }
    break;
  case State::HeldAtMaximum:
    if (x >= minimum_ && delta < 0 && x <= maximum_) {
      state_ = State::Free;
      thumb_ = x;
    } else {
      thumb_ = maximum_;
    }
    break;
  }
  return thumb_;
}
