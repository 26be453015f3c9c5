// The colours of the gradient table's selection and background, made from
// the system's selection colour (hue h, saturation s, brightness b,
// alpha a):
//   key gradient       HSB(h, 0.9 s, min(1, 1.05 b)) at the top to
//                      HSB(h, s, 0.95 b) at the bottom; line: the colour
//   non-key gradient   each of those turned grey, blended 60 % (top) or
//                      40 % (bottom) toward white, then 30 % back toward
//                      itself; line: the colour's grey 30 % toward it
//   background         HSB(h, 0.05 s, 0.95) in a key window, its grey in
//                      any other
#pragma once

#include "app-common/widgets/KXColor.h"

// The colour turned grey (its luminance, 0.3 red + 0.59 green + 0.11 blue),
// alpha kept.
KXColor kxGrey(const KXColor &color);
// (1 - fraction) × color + fraction × other, component by component.
KXColor kxBlend(const KXColor &color, double fraction, const KXColor &other);

struct KXGradientTableColors {
  KXColor keyTop, keyBottom, keyLine;
  KXColor nonKeyTop, nonKeyBottom, nonKeyLine;
  KXColor keyBackground, nonKeyBackground;

  static KXGradientTableColors fromSelectionColor(const KXColor &selection);
};
