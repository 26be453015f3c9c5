// Pixel probes on grabbed images: what a person would see, checked at a few
// points instead of against golden images.
//
// Points and rectangles are logical (widget) coordinates; an image's
// devicePixelRatio maps them to its device pixels, so one test reads the
// same points at ratio 1 and 2.  Angles are degrees in [0, 360), counter-
// clockwise on screen from the positive x axis (the convention of
// QPainter::drawPie).  The checks answer AssertionResults whose failure
// message says what was seen (EXPECT_TRUE(uitest::colourIs(...))).
#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace uitest {

// Largest difference per channel (red, green, blue, alpha) still counted
// as the same colour.
inline constexpr int kColourTolerance = 8;

bool coloursNear(const QColor &a, const QColor &b, int tolerance = kColourTolerance);

// The colour of the device pixel under logical point `p` (invalid outside).
QColor colourAt(const QImage &image, QPointF p);

// The pixel under `p` has colour `expected`.
::testing::AssertionResult colourIs(const QImage &image, QPointF p, const QColor &expected,
                                    int tolerance = kColourTolerance);

// Every device pixel of logical rectangle `r` has colour `expected`.
::testing::AssertionResult regionIs(const QImage &image, const QRectF &r, const QColor &expected,
                                    int tolerance = kColourTolerance);

// How many device pixels of each exact colour (QRgb, alpha included) lie
// in logical rectangle `r` (the whole image when `r` is null).
std::map<QRgb, int> coloursIn(const QImage &image, const QRectF &r = {});
// The share (0..1) of the device pixels of `r` near `colour`.
double shareOf(const QImage &image, const QRectF &r, const QColor &colour, int tolerance = kColourTolerance);

// The angles where the colour changes along the circle of `radius` around
// `centre`, read at `samples` evenly spaced points.  A change is the middle
// of the step between two runs of different colours; runs shorter than
// half a degree (edge antialiasing) are not runs of their own.
std::vector<double> colourJumpsAlongCircle(const QImage &image, QPointF centre, double radius,
                                           int samples = 3600, int tolerance = kColourTolerance);

// `found` has one angle within `toleranceDegrees` of each of `expected`
// and no others; the failure names the missing and the unexpected ones.
::testing::AssertionResult anglesAre(const std::vector<double> &found, const std::vector<double> &expected,
                                     double toleranceDegrees = 1.0);

// A set of device pixels of an image (which pixels differ between two grabs).
class PixelMask {
public:
  PixelMask(int width, int height, qreal devicePixelRatio);
  int width() const { return width_; }
  int height() const { return height_; }
  qreal devicePixelRatio() const { return ratio_; }
  bool at(int x, int y) const { return bits_[static_cast<size_t>(y) * width_ + x]; }
  void set(int x, int y) { bits_[static_cast<size_t>(y) * width_ + x] = true; }
  int count() const;
  // Logical bounding box of the set pixels (null when none is set).
  QRectF boundingBox() const;
  // Set pixels black on white (for artefacts).
  QImage toImage() const;

private:
  int width_, height_;
  qreal ratio_;
  std::vector<bool> bits_;
};

// The pixels whose colours differ by more than `tolerance` between two
// images of the same size and ratio (a failed expectation when they are not).
PixelMask differingPixels(const QImage &a, const QImage &b, int tolerance = kColourTolerance);

// Every set pixel's centre lies inside `polygon` or within `margin` logical
// pixels of its edge.
::testing::AssertionResult maskWithin(const PixelMask &mask, const QPolygonF &polygon, double margin = 1.0);

// A sector of a ring: radii from `inner` to `outer` around `centre`, angles
// from `startDegrees` over `spanDegrees` (counter-clockwise).
struct RingSector {
  QPointF centre;
  double inner = 0, outer = 0;
  double startDegrees = 0, spanDegrees = 0;
};

// Every set pixel's centre lies inside `sector` or within `margin` logical
// pixels of it.
::testing::AssertionResult maskWithin(const PixelMask &mask, const RingSector &sector, double margin = 1.0);

} // namespace uitest
