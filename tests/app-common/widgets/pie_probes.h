// What the pie chart tests share: a scripted data source, the chart's
// known colours (the slice shadings, the free space, the gloss), and a
// probe for the wedge boundaries along a circle that ignores the gloss's
// slow change of brightness.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app-common/widgets/KXFancyPieCore.h"
#include "tests/support/ui/pixel_probes.h"

namespace pietest {

struct ScriptedSlice {
  float size = 0;
  KXColor colour;
  std::optional<AttributedText> label;
};

// Answers the slices it is given; labels only when `withLabels` is set.
class ScriptedSource : public KXFancyPieViewDataSource {
public:
  std::vector<ScriptedSlice> slices;
  bool withLabels = false;
  std::optional<AttributedText> liveLabel, liveEmptyLabel;

  bool respondsTo(Operation op) const override {
    switch (op) {
    case Operation::LabelForSlice: return withLabels;
    case Operation::LiveResizeLabelForSliceWithThumbPosition: return liveLabel.has_value();
    case Operation::LabelForEmptySliceWhilstResizingSliceWithThumbPosition: return liveEmptyLabel.has_value();
    default: return false;
    }
  }
  uint64_t pieViewNumberOfSlices(PieCore &) override { return slices.size(); }
  float pieViewSizeOfSlice(PieCore &, uint64_t i) override { return slices[i].size; }
  KXColor pieViewColorOfSlice(PieCore &, uint64_t i) override { return slices[i].colour; }
  std::optional<AttributedText> pieViewLabelForSlice(PieCore &, uint64_t i) override { return slices[i].label; }
  std::optional<AttributedText> pieViewLiveResizeLabelForSliceWithThumbPosition(PieCore &, uint64_t,
                                                                                float) override {
    return liveLabel;
  }
  std::optional<AttributedText> pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(PieCore &, uint64_t,
                                                                                             float) override {
    return liveEmptyLabel;
  }
};

// Strongly different colours, so that neighbouring wedges stay apart even
// when darkened.
inline KXColor paletteColour(size_t i) {
  static const KXColor colours[] = {
      KXColor::fromRGBA(0.95, 0.2, 0.15), KXColor::fromRGBA(0.2, 0.85, 0.25), KXColor::fromRGBA(0.2, 0.35, 0.95),
      KXColor::fromRGBA(0.95, 0.85, 0.2)};
  return colours[i % 4];
}

inline std::vector<ScriptedSlice> slicesOfSizes(const std::vector<float> &sizes) {
  std::vector<ScriptedSlice> out;
  for (size_t i = 0; i < sizes.size(); i++)
    out.push_back({sizes[i], paletteColour(i), std::nullopt});
  return out;
}

// 128 sizes of at least 0.25 % each, summing to 0.97.
inline std::vector<float> randomSizes(unsigned seed, size_t count = 128, double total = 0.97,
                                      double least = 0.0025) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> weight(0, 1);
  std::vector<double> w(count);
  double sum = 0;
  for (double &x : w)
    sum += (x = weight(random));
  std::vector<float> sizes;
  const double spare = total - least * count;
  for (double x : w)
    sizes.push_back(static_cast<float>(least + spare * x / sum));
  return sizes;
}

// The colour one level of white `alpha` over `c` (both 0..1) gives.
inline QColor overWhite(double r, double g, double b, double alpha) {
  return QColor::fromRgbF(static_cast<float>(r * (1 - alpha) + alpha), static_cast<float>(g * (1 - alpha) + alpha),
                          static_cast<float>(b * (1 - alpha) + alpha));
}

// The gloss's alpha at view height y for a pie about `centre` of `radius`
// (inside 0.9 of the radius): 0.6 at the top of that circle, 0 at its
// bottom.
inline double glossAlpha(const QPointF &centre, double radius, double y) {
  const double top = centre.y() - 0.9 * radius;
  return 0.6 * (1 - (y - top) / (1.8 * radius));
}

// What a person sees of a slice of colour `colour` at `point`, `t` of the
// radius out, darkened by black at `dim`, with the gloss over it.
inline QColor expectedSliceColour(const KXColor &colour, double t, double dim, const QPointF &centre, double radius,
                                  const QPointF &point) {
  // Inner: the hue moved on by 0.1; outer: saturation and brightness × 0.85.
  double hue = colour.hue() + 0.1;
  if (hue >= 1)
    hue -= 1;
  const KXColor inner = KXColor::fromHSBA(hue, colour.saturation(), colour.brightness());
  const KXColor outer = KXColor::fromHSBA(colour.hue(), colour.saturation() * 0.85, colour.brightness() * 0.85);
  auto mix = [&](double a, double b) { return (a * (1 - t) + b * t) * (1 - dim); };
  return overWhite(mix(inner.red, outer.red), mix(inner.green, outer.green), mix(inner.blue, outer.blue),
                   glossAlpha(centre, radius, point.y()));
}

inline QPointF pointAt(const QPointF &centre, double distance, double degrees) {
  const double a = degrees * M_PI / 180;
  return centre + QPointF(distance * std::cos(a), -distance * std::sin(a));
}

// The angles (degrees, counter-clockwise from the right) where the colour
// steps along the circle: samples every 0.05°, a step wherever the colours
// one logical pixel either side differ by more than `threshold` in a
// channel, and each run of such samples counted once, at its middle.  The
// gloss changes too slowly to count.
inline std::vector<double> wedgeBoundaries(const QImage &image, const QPointF &centre, double radius,
                                           int threshold = 12) {
  const int samples = 7200;
  const double step = 360.0 / samples;
  const double reach = (1.0 / radius) * 180 / M_PI; // one pixel, in degrees
  std::vector<bool> marked(samples);
  for (int i = 0; i < samples; i++) {
    const QColor a = uitest::colourAt(image, pointAt(centre, radius, i * step - reach));
    const QColor b = uitest::colourAt(image, pointAt(centre, radius, i * step + reach));
    const int d = std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                            std::abs(a.blue() - b.blue())});
    marked[static_cast<size_t>(i)] = d > threshold;
  }
  std::vector<double> found;
  int start = 0;
  while (start < samples && marked[static_cast<size_t>(start)])
    start++; // begin outside a run, so that none wraps past sample 0
  if (start == samples)
    return found;
  for (int i = start + 1; i <= start + samples; i++) {
    if (!marked[static_cast<size_t>(i % samples)])
      continue;
    int j = i;
    while (j < start + samples && marked[static_cast<size_t>((j + 1) % samples)])
      j++;
    double middle = (i + j) / 2.0 * step;
    found.push_back(std::fmod(middle, 360.0));
    i = j;
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The angles of the boundaries of consecutive slices of `sizes` starting at
// 0 (0 itself included when there is free space, or the sizes fill the pie).
inline std::vector<double> expectedBoundaries(const std::vector<float> &sizes) {
  std::vector<double> out{0};
  double p = 0;
  for (size_t i = 0; i + 1 < sizes.size(); i++)
    out.push_back(360 * (p += sizes[i]));
  p += sizes.back();
  if (p < 0.99999)
    out.push_back(360 * p);
  return out;
}

} // namespace pietest
