#include "app-common/widgets/KXGradientTableColors.h"

#include <algorithm>

KXColor kxGrey(const KXColor &color) {
  const double white = 0.3 * color.red + 0.59 * color.green + 0.11 * color.blue;
  return KXColor::fromRGBA(white, white, white, color.alpha);
}

KXColor kxBlend(const KXColor &color, double fraction, const KXColor &other) {
  const auto mix = [fraction](double a, double b) { return (1 - fraction) * a + fraction * b; };
  return KXColor::fromRGBA(mix(color.red, other.red), mix(color.green, other.green), mix(color.blue, other.blue),
                           mix(color.alpha, other.alpha));
}

namespace {

KXColor nonKeyForm(const KXColor &color, double towardWhite) {
  const KXColor white = KXColor::fromRGBA(1, 1, 1, 1);
  return kxBlend(kxBlend(kxGrey(color), towardWhite, white), 0.3, color);
}

} // namespace

KXGradientTableColors KXGradientTableColors::fromSelectionColor(const KXColor &selection) {
  const double h = selection.hue(), s = selection.saturation(), b = selection.brightness(), a = selection.alpha;
  KXGradientTableColors colors;
  colors.keyTop = KXColor::fromHSBA(h, s * 0.9, std::min(1.0, b * 1.05), a);
  colors.keyBottom = KXColor::fromHSBA(h, s, b * 0.95, a);
  colors.keyLine = selection;
  colors.nonKeyTop = nonKeyForm(colors.keyTop, 0.6);
  colors.nonKeyBottom = nonKeyForm(colors.keyBottom, 0.4);
  colors.nonKeyLine = kxBlend(kxGrey(selection), 0.3, selection);
  colors.keyBackground = KXColor::fromHSBA(h, s * 0.05, 0.95, a);
  colors.nonKeyBackground = kxGrey(colors.keyBackground);
  return colors;
}
