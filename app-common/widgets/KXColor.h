// Colours of the widgets without Qt: red, green, blue and alpha from 0 to 1,
// with hue, saturation and brightness read and made as the widget rules
// use them.  The hue of a grey (no saturation) is 0.
#pragma once

#include <string>

struct KXColor {
  double red = 0, green = 0, blue = 0, alpha = 1;

  static KXColor fromRGBA(double red, double green, double blue, double alpha = 1);
  // Hue in [0, 1) (1 is 0 again), saturation and brightness in [0, 1].
  static KXColor fromHSBA(double hue, double saturation, double brightness, double alpha = 1);

  double hue() const;
  double saturation() const;
  double brightness() const;

  bool operator==(const KXColor &) const = default;
};

// The swatch colours of a colour cell: the lighter outer colour (0.85 of
// the saturation and brightness) and the darker centre colour (the hue
// moved on by 0.1, wrapping past 1).
KXColor kxLightColor(const KXColor &color);
KXColor kxDarkColor(const KXColor &color);

// The accessible value of a colour: "rgb %f %f %f %f" of its components.
std::string kxAccessibleColorValue(const KXColor &color);
