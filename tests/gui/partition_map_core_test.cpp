// The partition map panel's arithmetic without Qt: zone rectangles (y up
// and top-down), colours from the defaults and their shades, hit tests and
// band bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/core/TMPartitionMapGeometry.h"
#include "platform/foundation/defaults.h"
#include "tests/support/fixtures.h"

namespace {

// The defaults these tests write live in a folder of their own.
testsupport::TempDir g_config;
[[maybe_unused]] const bool g_configSet = [] {
  setenv("XDG_CONFIG_HOME", g_config.path().c_str(), 1);
  return true;
}();

bool near(const KXColor &a, const KXColor &b) {
  return std::fabs(a.red - b.red) < 1e-9 && std::fabs(a.green - b.green) < 1e-9 && std::fabs(a.blue - b.blue) < 1e-9 &&
         std::fabs(a.alpha - b.alpha) < 1e-9;
}

std::vector<TMPartitionMapViewObject> zones(const std::vector<TMPartitionMapZoneInfo> &infos) {
  return TMPartitionMapObjects(infos, TMPartitionMapColorsFromDefaults(UserDefaults::standard()));
}

TEST(PartitionMapZones, RectanglesFollowStartAndSizeBlockZeroAtTheTop) {
  const KXRect bounds{0, 0, 30, 102};
  struct Case {
    uint64_t disk, start, size;
    KXRect up, down; // y up; the same rectangle top-down
  } cases[] = {
      {1000, 0, 250, {1, 76, 30, 25}, {1, 1, 30, 25}},
      {1000, 250, 750, {1, 1, 30, 75}, {1, 26, 30, 75}},
      {1000, 500, 0, {1, 51, 30, 0}, {1, 51, 30, 0}},
      {4, 1, 2, {1, 26, 30, 50}, {1, 26, 30, 50}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.size));
    auto zone = TMPartitionMapViewObject::objectWithColor({}, {}, c.start, c.size, 3);
    const KXRect up = zone.rectForBounds(bounds, c.disk);
    EXPECT_EQ(up, c.up);
    EXPECT_EQ(TMPartitionMapToTopDown(up, bounds), c.down);
  }
  // Bounds not at the origin move the rectangle with them.
  auto zone = TMPartitionMapViewObject::objectWithColor({}, {}, 0, 250, 3);
  EXPECT_EQ(zone.rectForBounds({10, 20, 30, 102}, 1000), (KXRect{11, 96, 30, 25}));
  EXPECT_EQ(TMPartitionMapToTopDown(zone.rectForBounds({10, 20, 30, 102}, 1000), {10, 20, 30, 102}),
            (KXRect{11, 21, 30, 25}));
  // Large disks keep their ratios (unsigned 64-bit counts, double arithmetic).
  const uint64_t big = uint64_t(1) << 62;
  auto half = TMPartitionMapViewObject::objectWithColor({}, {}, big / 2, big / 2, 1);
  EXPECT_EQ(half.rectForBounds(bounds, big), (KXRect{1, 1, 30, 50}));
  EXPECT_EQ(half.partitionID(), 1);
}

TEST(PartitionMapZones, ColoursByKindAlternatingShadesAndOutlines) {
  UserDefaults::standard().removeObject("normalPartitionColor");
  UserDefaults::standard().removeObject("freeSpaceColor");
  UserDefaults::standard().removeObject("systemPartitionColor");
  const KXColor free = KXColor::fromRGBA(0.3, 1, 0.3), normal = KXColor::fromRGBA(0.3, 0.3, 1),
                system = KXColor::fromRGBA(1, 1, 0.3);
  auto lighter = [&](const KXColor &c) {
    return KXColor::fromRGBA(c.red + 0.3 * (1 - c.red), c.green + 0.3 * (1 - c.green), c.blue + 0.3 * (1 - c.blue));
  };
  auto darker = [&](const KXColor &c) { return KXColor::fromRGBA(0.7 * c.red, 0.7 * c.green, 0.7 * c.blue); };
  auto z = zones({{0, 1, "Free", 1}, {1, 1, "Free", 2}, {2, 1, "Free", 3}, {3, 1, "Normal", 4},
                  {4, 1, "System", 5}, {5, 1, "Apple_HFS", 6}});
  ASSERT_EQ(z.size(), 6u);
  // Three consecutive free zones alternate between the colour and its shade.
  EXPECT_TRUE(near(z[0].color(), free));
  EXPECT_TRUE(near(z[1].color(), lighter(free)));
  EXPECT_TRUE(near(z[2].color(), free));
  EXPECT_TRUE(near(z[3].color(), lighter(normal)));
  EXPECT_TRUE(near(z[4].color(), system));
  EXPECT_TRUE(near(z[5].color(), lighter(normal))) << "any other type is a partition";
  // Outlines: the fill (unshaded) 0.3 towards black.
  for (size_t i : {0, 1, 2})
    EXPECT_TRUE(near(z[i].frameColor(), darker(free)));
  EXPECT_TRUE(near(z[3].frameColor(), darker(normal)));
  EXPECT_TRUE(near(z[4].frameColor(), darker(system)));
  EXPECT_EQ(z[5].start(), 5u);
  EXPECT_EQ(z[5].partitionID(), 6);
}

TEST(PartitionMapZones, ColourDefaultsThatAreNotColoursGiveTheBuiltInColour) {
  struct Case {
    const char *key;
    std::optional<plist::Value> value;
    KXColor expected;
  } cases[] = {
      {"normalPartitionColor", plist::Value("#ff0000"), KXColor::fromRGBA(1, 0, 0)},
      {"normalPartitionColor", plist::Value("#00FF80"), KXColor::fromRGBA(0, 1, 128 / 255.0)},
      {"freeSpaceColor", plist::Value(int64_t(7)), KXColor::fromRGBA(0.3, 1, 0.3)},
      {"freeSpaceColor", plist::Value("red"), KXColor::fromRGBA(0.3, 1, 0.3)},
      {"freeSpaceColor", plist::Value("#12345"), KXColor::fromRGBA(0.3, 1, 0.3)},
      {"freeSpaceColor", plist::Value("#gg0000"), KXColor::fromRGBA(0.3, 1, 0.3)},
      {"systemPartitionColor", plist::Value(plist::Data{1, 2, 3}), KXColor::fromRGBA(1, 1, 0.3)},
      {"systemPartitionColor", std::nullopt, KXColor::fromRGBA(1, 1, 0.3)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + (c.value ? c.value->toXML() : "absent"));
    if (c.value)
      UserDefaults::standard().setObject(c.key, *c.value);
    else
      UserDefaults::standard().removeObject(c.key);
    const TMPartitionMapColors colors = TMPartitionMapColorsFromDefaults(UserDefaults::standard());
    const KXColor &fill = std::string(c.key) == "normalPartitionColor" ? colors.normal
                          : std::string(c.key) == "freeSpaceColor"     ? colors.free
                                                                       : colors.system;
    EXPECT_TRUE(near(fill, c.expected)) << fill.red << " " << fill.green << " " << fill.blue;
    UserDefaults::standard().removeObject(c.key);
  }
}

TEST(PartitionMapZones, HitTestsTakeTheFirstZoneFromIndexZero) {
  const KXRect bounds{0, 0, 30, 102};
  // Two zones overlapping in [200, 300), and a gap after 600.
  auto z = zones({{0, 300, "Normal", 10}, {200, 400, "Normal", 11}});
  struct Case {
    KXPoint point; // y up
    int64_t hit;
  } cases[] = {
      {{5, 100}, 0},  // top of the bar: block 0
      {{5, 75}, 0},   // in the overlap: index 0 first
      {{5, 60}, 1},   // below the first zone
      {{5, 30}, -1},  // below the second: nothing
      {{0.5, 90}, -1}, // the one-point margin at the left
      {{30.5, 90}, 0}, // one point past the right edge still in
  };
  for (const auto &c : cases)
    EXPECT_EQ(TMPartitionMapHitZone(z, bounds, 1000, c.point), c.hit) << c.point.x << "," << c.point.y;
  // Flipping a top-down point.
  EXPECT_EQ(TMPartitionMapFlipPoint({5, 2}, bounds), (KXPoint{5, 100}));
  EXPECT_EQ(TMPartitionMapFlipPoint(TMPartitionMapFlipPoint({5, 17}, bounds), bounds), (KXPoint{5, 17}));
}

TEST(PartitionMapJoiner, BandBoundsSpanTheLowerBottomAndTheHigherTop) {
  const KXRect joiner{0, 0, 96, 300};
  struct Case {
    KXRect zone, row, expected;
  } cases[] = {
      {{-50, 10, 48, 20}, {100, 40, 200, 18}, {0, 10, 96, 48}},    // row below the zone
      {{-50, 100, 48, 150}, {100, 40, 200, 18}, {0, 40, 96, 210}}, // row above
      {{-50, 50, 48, 10}, {100, 40, 200, 40}, {0, 40, 96, 40}},    // zone inside the row's span
      {{-50, 50, 48, 0}, {100, 50, 200, 0}, {0, 50, 96, 0}},       // empty zone and row
  };
  for (const auto &c : cases)
    EXPECT_EQ(TMBendyJoinerBandBounds(joiner, c.zone, c.row), c.expected);
}

} // namespace
