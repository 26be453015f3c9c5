#include "app-common/widgets/KXColor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

} // namespace

KXColor KXColor::fromRGBA(double red, double green, double blue, double alpha) {
  return {clamp01(red), clamp01(green), clamp01(blue), clamp01(alpha)};
}

KXColor KXColor::fromHSBA(double hue, double saturation, double brightness, double alpha) {
  double h = hue - std::floor(hue);
  double s = clamp01(saturation), v = clamp01(brightness);
  double sector = h * 6;
  int i = static_cast<int>(std::floor(sector)) % 6;
  double f = sector - std::floor(sector);
  double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  switch (i) {
  case 0: return fromRGBA(v, t, p, alpha);
  case 1: return fromRGBA(q, v, p, alpha);
  case 2: return fromRGBA(p, v, t, alpha);
  case 3: return fromRGBA(p, q, v, alpha);
  case 4: return fromRGBA(t, p, v, alpha);
  default: return fromRGBA(v, p, q, alpha);
  }
}

double KXColor::brightness() const { return std::max({red, green, blue}); }

double KXColor::saturation() const {
  double max = brightness();
  double min = std::min({red, green, blue});
  return max > 0 ? (max - min) / max : 0;
}

double KXColor::hue() const {
  double max = brightness();
  double min = std::min({red, green, blue});
  double delta = max - min;
  if (delta <= 0)
    return 0;
  double h;
  if (max == red)
    h = (green - blue) / delta;
  else if (max == green)
    h = 2 + (blue - red) / delta;
  else
    h = 4 + (red - green) / delta;
  h /= 6;
  if (h < 0)
    h += 1;
  return h >= 1 ? h - 1 : h;
}

KXColor kxLightColor(const KXColor &color) {
  return KXColor::fromHSBA(color.hue(), 0.85 * color.saturation(), 0.85 * color.brightness(), color.alpha);
}

KXColor kxDarkColor(const KXColor &color) {
  double hue = color.hue();
  hue = hue >= 0.9 ? hue - 0.9 : hue + 0.1;
  return KXColor::fromHSBA(hue, color.saturation(), color.brightness(), color.alpha);
}

std::string kxAccessibleColorValue(const KXColor &color) {
  char text[128];
  std::snprintf(text, sizeof text, "rgb %f %f %f %f", color.red, color.green, color.blue, color.alpha);
  return text;
}
