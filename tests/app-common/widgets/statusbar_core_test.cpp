// The status bar's geometry without Qt: tiling of item sets, the room the
// items may use, the tabs, the thumb's grip, dividers and the three dots.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app-common/widgets/KXStatusBarTiling.h"

namespace {

const KXRect kBar{0, 0, 400, 20};

KXStatusItem fixed(double x, double width, double height = 19, double y = 1) {
  return {{x, y, width, height}, false, false, true};
}
KXStatusItem sizable(double x, double width) { return {{x, 1, width, 19}, false, true, true}; }
KXStatusItem hiddenItem(double x, double width) { return {{x, 1, width, 19}, true, false, true}; }

struct Expected {
  double x, width;
  bool onBar;
};

struct TilingCase {
  std::string name;
  std::vector<KXStatusItem> items;
  bool splitView = false;
  double slotStart = 0;
  std::vector<Expected> expected;
  bool notAllFit = false;
};

} // namespace

TEST(StatusBarTiling, ItemSets) {
  const TilingCase cases[] = {
      {"all fit", {fixed(0, 100), fixed(5, 100)}, false, 0, {{0, 100, true}, {101, 100, true}}, false},
      {"the third does not fit",
       {fixed(0, 150), fixed(10, 150), fixed(20, 150)},
       false,
       0,
       {{0, 150, true}, {151, 150, true}, {302, 150, false}},
       true},
      // Fits without the dots' reserve, not with it: the second pass takes
      // it off too.
      {"the dots' room takes the second off",
       {fixed(0, 150), fixed(10, 230), fixed(20, 20)},
       false,
       0,
       {{0, 150, true}, {151, 230, false}, {382, 20, false}},
       true},
      {"a width-sizable item in the middle takes the rest, no dots",
       {fixed(0, 100), sizable(10, 50), fixed(20, 50)},
       false,
       0,
       {{0, 100, true}, {101, 299, true}, {20, 50, false}},
       false},
      {"a hidden item keeps its frame and takes no room",
       {fixed(0, 100), hiddenItem(50, 30), fixed(60, 50)},
       false,
       0,
       {{0, 100, true}, {50, 30, true}, {101, 50, true}},
       false},
      {"the thumb square is not the items'",
       {fixed(0, 190), fixed(10, 190)},
       true,
       0,
       {{0, 190, true}, {191, 190, false}},
       true},
      {"after three tabs of 59",
       {fixed(0, 50), fixed(10, 50)},
       false,
       statusBarSlotStart(3, 59),
       {{197, 50, true}, {248, 50, true}},
       false},
      // 15 high in 19: two above and below, two left and right.
      {"shorter items get half their slack as margin",
       {fixed(0, 50, 15, 3), fixed(10, 50, 15, 3)},
       false,
       0,
       {{2, 50, true}, {57, 50, true}},
       false},
      {"widths are aligned outwards", {fixed(0, 50.3), fixed(5, 20)}, false, 0, {{0, 51, true}, {52, 20, true}}, false},
  };
  for (const TilingCase &c : cases) {
    SCOPED_TRACE(c.name);
    KXRect tileable = statusBarTileableRect(kBar, c.splitView, {});
    KXStatusBarTiling t = tileStatusItems(c.items, tileable, c.slotStart, 1);
    ASSERT_EQ(t.items.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE("item " + std::to_string(i));
      EXPECT_EQ(t.items[i].frame.x, c.expected[i].x);
      EXPECT_EQ(t.items[i].frame.width, c.expected[i].width);
      EXPECT_EQ(t.items[i].onBar, c.expected[i].onBar);
    }
    EXPECT_EQ(t.notAllStatusItemsFit, c.notAllFit);
  }
}

TEST(StatusBarTiling, WideningBringsTheItemsBackInTheirOrder) {
  std::vector<KXStatusItem> items{fixed(0, 150), fixed(10, 150), fixed(20, 150)};
  KXStatusBarTiling narrow = tileStatusItems(items, statusBarTileableRect(kBar, false, {}), 0, 1);
  ASSERT_TRUE(narrow.notAllStatusItemsFit);
  ASSERT_FALSE(narrow.items[2].onBar);
  KXStatusBarTiling wide = tileStatusItems(narrow.items, statusBarTileableRect({0, 0, 600, 20}, false, {}), 0, 1);
  EXPECT_FALSE(wide.notAllStatusItemsFit);
  double x = -1;
  for (const KXStatusItem &item : wide.items) {
    EXPECT_TRUE(item.onBar);
    EXPECT_GT(item.frame.x, x);
    x = item.frame.x;
  }
  EXPECT_EQ(wide.items[2].frame.x, 302);
}

TEST(StatusBarTiling, TallItemsFillTheBarBelowTheLine) {
  KXStatusBarTiling t = tileStatusItems({fixed(0, 40, 30, -5)}, statusBarTileableRect(kBar, false, {}), 0, 1);
  EXPECT_EQ(t.items[0].frame, (KXRect{0, 1, 40, 19}));
}

TEST(StatusBarTiling, TheRoomLeftForTheThumbAndTheGrip) {
  struct Case {
    bool splitView;
    KXRect grip;
    double width;
  } cases[] = {
      {false, {}, 400},
      {true, {}, 380},
      {false, {385, 5, 15, 15}, 380}, // a narrow grip still leaves a bar height
      {true, {360, 0, 40, 20}, 360},  // a wide one its own width
      {false, {500, 0, 40, 20}, 400}, // outside the bar
  };
  for (const Case &c : cases) {
    KXRect t = statusBarTileableRect(kBar, c.splitView, c.grip);
    EXPECT_EQ(t, (KXRect{0, 1, c.width, 19})) << c.splitView << " grip x " << c.grip.x;
  }
  EXPECT_EQ(statusBarTileableRect({0, 0, 10, 20}, true, {}).width, 0);
}

TEST(StatusBarGeometry, TabWidthAndSlots) {
  EXPECT_EQ(statusBarTabWidth({31.2, 40.3, 12}), 59);
  EXPECT_EQ(statusBarTabWidth({42}), 60);
  EXPECT_EQ(statusBarSlotStart(3, 59), 197);
  EXPECT_EQ(statusBarSlotStart(0, 59), 0);
  EXPECT_EQ(statusBarTabTop(kBar), 0.5);
  EXPECT_EQ(statusBarTabBottom(kBar), 17.5);
  EXPECT_EQ(statusBarTabStartX(kBar), 9.5);
  EXPECT_EQ(statusBarTabRect(kBar, 2, 59), (KXRect{127.5, 0.5, 59, 17}));
  EXPECT_EQ(statusBarKeyboardFocusRect(kBar, 1, 59), (KXRect{72.5, 2.5, 51, 13}));
}

TEST(StatusBarGeometry, HitOrderIsSelectedThenRightAscendingThenLeftDescending) {
  EXPECT_EQ(statusBarTabHitOrder(5, 2), (std::vector<size_t>{2, 3, 4, 1, 0}));
  EXPECT_EQ(statusBarTabHitOrder(3, 0), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(statusBarTabHitOrder(3, 2), (std::vector<size_t>{2, 1, 0}));
  EXPECT_TRUE(statusBarTabHitOrder(0, 0).empty());
}

TEST(StatusBarGeometry, ThumbAndGrip) {
  KXRect thumb = rectForSplitViewThumb(kBar);
  EXPECT_EQ(thumb, (KXRect{381, 0, 20, 20}));
  KXThumbGrip grip = splitViewThumbGrip(thumb);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(grip.dark[i], (KXRect{387.0 + 3 * i, 5, 1, 10}));
    EXPECT_EQ(grip.highlight[i], (KXRect{388.0 + 3 * i, 6, 1, 10}));
  }
}

TEST(StatusBarGeometry, DividersRowEndAndDots) {
  std::vector<KXStatusItem> items{fixed(0, 150), fixed(151, 100, 15, 3), hiddenItem(300, 20), sizable(260, 50)};
  items[3].onBar = false;
  KXStatusBarDividers d = statusBarDividers(items, kBar);
  ASSERT_EQ(d.dividers.size(), 2u);
  EXPECT_EQ(d.dividers[0], (KXRect{150, 0, 1, 20}));
  EXPECT_EQ(d.dividers[1], (KXRect{253, 0, 1, 20})) << "the right edge plus the margin";
  EXPECT_EQ(d.rowEnd, 253);
  EXPECT_FALSE(d.anyWidthSizable) << "the width-sizable item is off the bar";

  std::vector<KXRect> dots = statusBarOverflowDots(301, kBar);
  ASSERT_EQ(dots.size(), 3u);
  EXPECT_EQ(dots[0], (KXRect{310, 9, 2, 2}));
  EXPECT_EQ(dots[1], (KXRect{314, 9, 2, 2}));
  EXPECT_EQ(dots[2], (KXRect{318, 9, 2, 2}));
}
