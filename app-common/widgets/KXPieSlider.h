// The pie chart's resize slider without Qt: the bar around the rim outside
// the selected wedge with a grip handle at its end, its geometry, its fade
// and move animations (fed with times in seconds), and the handle drag
// (fed with pointer angles).
//
// Fractions and coordinates are those of KXFancyPieCore.h: fractions run
// counter-clockwise on screen from the ray pointing right; the view's y
// grows downwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "app-common/widgets/KXColor.h"
#include "app-common/widgets/KXGeometry.h"

// The bar's measures for a chart of radius r in bounds of width w and
// height h: bar width bw = min(20, 0.1·min(w, h)), grip g = bw − 4, radii
// ri = r + 4 and ro = r + bw.
struct KXPieSliderGeometry {
  KXPoint centre;
  double barWidth = 0, grip = 0, innerRadius = 0, outerRadius = 0;

  static KXPieSliderGeometry forChart(const KXRect &bounds, const KXPoint &centre, double radius);
  // The handle: the square of side g in the frame translated to the
  // centre, rotated to the fraction `trackEnd` and moved out by ri: one
  // side on the ray at `trackEnd` from ri to ri + g, the square reaching
  // back over the bar.  Corners in order.
  std::array<KXPoint, 4> handle(double trackEnd) const;
  bool handleContains(double trackEnd, const KXPoint &point) const;
  // The point (u, v) of the handle's frame in view coordinates.
  KXPoint handlePoint(double trackEnd, double u, double v) const;
  // The bar's bounding rectangle: the ring segment between ri and ro from
  // min(start, end − g/(2π·ri)) to start + maximum.
  KXRect boundsForSliderBar(double trackStart, double trackEnd, double maximum) const;
};

// The ring segment between two radii from fraction `from` to `to`.
struct KXPieRingSegment {
  KXPoint centre;
  double inner = 0, outer = 0;
  double from = 0, to = 0;
  KXRect bounds() const;
};

// The pointer angle of `point` about `centre`, degrees in [0, 360),
// counter-clockwise on screen from the ray pointing right (32-bit float, as
// the drag takes it).
float kxPiePointerAngle(const KXPoint &centre, const KXPoint &point);

// What the slider shows: where the bar begins and the handle is, the
// selected slice's limits and colour.
struct KXPieSliderValues {
  float sliderTrackStart = 0, sliderTrackEnd = 0, sliderMin = 0, sliderMax = 0;
  KXColor sliderBaseColor;
  bool operator==(const KXPieSliderValues &) const = default;
};

// The slider's state and its animations.  A fade takes 0.5 s either way
// and may be reversed midway from the current opacity; a move glides the
// values and the colour to another slice's in 0.5 s.  The timers are the
// caller's: the tick functions answer whether their animation goes on.
class KXPieSlider {
public:
  static constexpr double kTickInterval = 0.05;

  const KXPieSliderValues &values() const { return values_; }
  // Sets the values at once (the handle drag moves sliderTrackEnd).
  void setValues(const KXPieSliderValues &values) { values_ = values; }
  void setTrackEnd(float trackEnd) { values_.sliderTrackEnd = trackEnd; }

  float sliderOpacity() const { return sliderOpacity_; }
  bool sliderIsFadingOut() const { return sliderIsFadingOut_; }
  bool isFading() const { return fading_; }
  bool sliderIsMoving() const { return sliderIsMoving_; }
  // A handle drag may start: shown or fading in, not moving, not fading out.
  bool handleDraggable() const { return sliderOpacity_ > 0 && !sliderIsMoving_ && !sliderIsFadingOut_; }

  // Answer whether a fade runs now (the caller then ticks it every 0.05 s).
  bool fadeIn(double now);
  bool fadeOut(double now);
  bool fadeTick(double now);

  // To the values of another slice: at once when hidden (answers false),
  // else a move starts (answers true; the caller ticks it).
  bool moveTo(const KXPieSliderValues &destination, double now);
  bool moveTick(double now);

  // Ends a move and a fade at once.
  void finishAnimationsNow();

private:
  KXPieSliderValues values_;
  float sliderOpacity_ = 0;
  bool sliderIsFadingOut_ = false;
  bool fading_ = false;
  double fadeStart_ = 0;
  float initialOpacity_ = 0;
  bool sliderIsMoving_ = false;
  double moveStart_ = 0;
  KXPieSliderValues origin_, destination_;
};

// The handle drag: the pointer's angle unwrapped as it goes round, a full
// turn past either end wrapped by one circle, and the limits held with
// hysteresis (once the handle has hit a limit it stays there until the
// pointer comes back through the allowed range moving the other way).
class KXPieHandleDrag {
public:
  // `trackStart` and `trackEnd` are the slider's, `pointerAngle` that of
  // the mouse-down point.
  KXPieHandleDrag(float trackStart, float trackEnd, float minimum, float maximum, float pointerAngle);

  // One pointer event at `pointerAngle`; answers the thumb (the size the
  // handle proposes).
  float step(float pointerAngle);
  float thumb() const { return thumb_; }

private:
  enum class State { Free, HeldAtMinimum, HeldAtMaximum };
  float start_, handle_, minimum_, maximum_, last_, thumb_;
  State state_ = State::Free;
};
