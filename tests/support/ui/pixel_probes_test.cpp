// The pixel probes on images drawn here, each also shown to fail on a
// deliberately wrong image or expectation.
#include <QPainter>
#include <QPainterPath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/support/ui/gui_test.h"

using namespace uitest;

namespace {

const QColor kRed(0xd0, 0x20, 0x20), kBlue(0x20, 0x40, 0xd0), kWhite(Qt::white), kYellow(0xf0, 0xe0, 0x10);

// An image of logical size w x h at `ratio`, painted in logical coordinates.
QImage canvas(int w, int h, qreal ratio, const QColor &fill = kWhite) {
  QImage image(static_cast<int>(w * ratio), static_cast<int>(h * ratio), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(fill);
  return image;
}

// Left half red, right half blue, 40 x 20.
QImage halves(qreal ratio) {
  QImage image = canvas(40, 20, ratio);
  QPainter p(&image);
  p.fillRect(QRectF(0, 0, 20, 20), kRed);
  p.fillRect(QRectF(20, 0, 20, 20), kBlue);
  return image;
}

const QColor kWedgeColours[] = {QColor(0xe0, 0x40, 0x40), QColor(0x40, 0xa0, 0x40), QColor(0x40, 0x60, 0xe0),
                                QColor(0xc0, 0x80, 0x20)};
constexpr double kSize = 400, kSampleRadius = 0.6 * kSize / 2;
const QPointF kCentre(kSize / 2, kSize / 2);

// A pie of wedges (fractions of the circle) from angle 0 counter-clockwise;
// what they leave of the circle is background.
QImage pie(const std::vector<double> &wedges, qreal ratio = 1) {
  QImage image = canvas(static_cast<int>(kSize), static_cast<int>(kSize), ratio);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  double start = 0;
  for (size_t i = 0; i < wedges.size(); i++) {
    p.setBrush(kWedgeColours[i % 4]);
    p.drawPie(QRectF(0, 0, kSize, kSize), static_cast<int>(std::lround(start * 360 * 16)),
              static_cast<int>(std::lround(wedges[i] * 360 * 16)));
    start += wedges[i];
  }
  return image;
}

void paintRingSector(QImage &image, const RingSector &s, const QColor &colour) {
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF outer(s.centre.x() - s.outer, s.centre.y() - s.outer, 2 * s.outer, 2 * s.outer);
  QRectF inner(s.centre.x() - s.inner, s.centre.y() - s.inner, 2 * s.inner, 2 * s.inner);
  QPainterPath path;
  path.arcMoveTo(outer, s.startDegrees);
  path.arcTo(outer, s.startDegrees, s.spanDegrees);
  path.arcTo(inner, s.startDegrees + s.spanDegrees, -s.spanDegrees);
  path.closeSubpath();
  p.fillPath(path, colour);
}

std::string failureText(const ::testing::AssertionResult &r) { return r ? std::string() : r.message(); }

class PixelProbes : public GuiTest, public ::testing::WithParamInterface<qreal> {};

} // namespace

TEST_P(PixelProbes, ColourAtLogicalPoints) {
  QImage image = halves(GetParam());
  saveArtefact(image, "halves");
  struct Probe {
    QPointF at;
    QColor colour;
  };
  const Probe probes[] = {{{0, 0}, kRed}, {{19.6, 19.6}, kRed}, {{20, 0}, kBlue}, {{39.9, 10}, kBlue}};
  for (const Probe &probe : probes)
    EXPECT_TRUE(colourIs(image, probe.at, probe.colour));
  EXPECT_FALSE(colourAt(image, {40, 10}).isValid()) << "outside the image there is no pixel";
  // Device pixel (30, 5) is red at ratio 2, while logical point (30, 5) is blue.
  auto wrong = colourIs(image, {30, 5}, kRed);
  EXPECT_FALSE(wrong);
  EXPECT_NE(failureText(wrong).find("#2040d0"), std::string::npos) << failureText(wrong);
}

TEST_P(PixelProbes, RegionsAndColourCounts) {
  qreal ratio = GetParam();
  QImage image = halves(ratio);
  EXPECT_TRUE(regionIs(image, {0, 0, 20, 20}, kRed));
  EXPECT_TRUE(regionIs(image, {20, 0, 20, 20}, kBlue));
  auto across = regionIs(image, {15, 0, 10, 20}, kRed);
  EXPECT_FALSE(across);
  int devicePixels = static_cast<int>(10 * 20 * ratio * ratio);
  EXPECT_NE(failureText(across).find(std::to_string(devicePixels / 2) + " of " + std::to_string(devicePixels)),
            std::string::npos)
      << failureText(across);
  EXPECT_FALSE(regionIs(image, {50, 50, 5, 5}, kRed)) << "a rectangle outside the image is a failure";

  auto counts = coloursIn(image);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[kRed.rgba()], static_cast<int>(20 * 20 * ratio * ratio));
  EXPECT_EQ(counts[kBlue.rgba()], static_cast<int>(20 * 20 * ratio * ratio));
  EXPECT_EQ(coloursIn(image, {0, 0, 10, 10}).size(), 1u);
  EXPECT_DOUBLE_EQ(shareOf(image, {10, 0, 20, 20}, kBlue), 0.5);
  EXPECT_DOUBLE_EQ(shareOf(image, {0, 0, 20, 20}, kBlue), 0.0);
}

TEST_P(PixelProbes, CircleBoundariesOfFourWedges) {
  QImage image = pie({0.10, 0.25, 0.05, 0.30}, GetParam());
  saveArtefact(image, "pie");
  auto found = colourJumpsAlongCircle(image, kCentre, kSampleRadius);
  EXPECT_TRUE(anglesAre(found, {0, 36, 126, 144, 252}, 1.0));
}

TEST_P(PixelProbes, CircleBoundariesReportAWedgeTooLarge) {
  // The second wedge is 0.27 of the circle instead of 0.25.
  QImage image = pie({0.10, 0.27, 0.05, 0.30}, GetParam());
  saveArtefact(image, "pie-wrong");
  auto result = anglesAre(colourJumpsAlongCircle(image, kCentre, kSampleRadius), {0, 36, 126, 144, 252}, 1.0);
  EXPECT_FALSE(result);
  EXPECT_NE(failureText(result).find("missing (within 1 degrees): 126, 144, 252"), std::string::npos)
      << failureText(result);
}

TEST(PixelProbesPlain, NoBoundariesOnOneColourAndAngleMatching) {
  QImage plain = canvas(50, 50, 1, kBlue);
  EXPECT_TRUE(colourJumpsAlongCircle(plain, {25, 25}, 20).empty());
  EXPECT_TRUE(anglesAre({359.8, 90.2}, {0, 90}, 0.5)) << "angles match across 0 degrees";
  auto extra = anglesAre({0.1, 45, 90}, {0, 90}, 0.5);
  EXPECT_FALSE(extra);
  EXPECT_NE(failureText(extra).find("unexpected: 45"), std::string::npos) << failureText(extra);
}

TEST_P(PixelProbes, DifferenceMaskInAPolygon) {
  qreal ratio = GetParam();
  QImage before = canvas(60, 40, ratio), after = before;
  {
    QPainter p(&after);
    p.fillRect(QRectF(10, 10, 30, 20), kRed);
  }
  PixelMask mask = differingPixels(before, after);
  saveArtefact(mask.toImage(), "mask");
  EXPECT_EQ(mask.count(), static_cast<int>(30 * 20 * ratio * ratio));
  EXPECT_EQ(mask.boundingBox(), QRectF(10, 10, 30, 20));
  EXPECT_TRUE(maskWithin(mask, QPolygonF(QRectF(10, 10, 30, 20)), 0.5));
  auto tooSmall = maskWithin(mask, QPolygonF(QRectF(10, 10, 15, 20)), 0.5);
  EXPECT_FALSE(tooSmall);
  EXPECT_NE(failureText(tooSmall).find("lie outside the polygon"), std::string::npos) << failureText(tooSmall);
  EXPECT_EQ(differingPixels(before, before).count(), 0);
  EXPECT_TRUE(differingPixels(before, before).boundingBox().isNull());
}

TEST_P(PixelProbes, DifferenceMaskInARingSector) {
  qreal ratio = GetParam();
  QImage before = pie({0.10, 0.25, 0.05, 0.30}, ratio), after = before;
  const RingSector highlight{kCentre, 100, 200, 36, 90};
  paintRingSector(after, highlight, kYellow);
  saveArtefact(after, "highlighted");
  PixelMask mask = differingPixels(before, after);
  ASSERT_GT(mask.count(), 0);
  EXPECT_TRUE(maskWithin(mask, highlight, 1.5));
  RingSector turned = highlight;
  turned.startDegrees = 40;
  EXPECT_FALSE(maskWithin(mask, turned, 1.5));
  RingSector narrower = highlight;
  narrower.inner = 110;
  auto result = maskWithin(mask, narrower, 1.5);
  EXPECT_FALSE(result);
  EXPECT_NE(failureText(result).find("lie outside the ring sector"), std::string::npos) << failureText(result);
}

INSTANTIATE_TEST_SUITE_P(Ratio, PixelProbes, ::testing::Values(1.0, 2.0),
                         [](const ::testing::TestParamInfo<qreal> &info) {
                           return "x" + std::to_string(static_cast<int>(info.param));
                         });
