// The row geometry of the dynamic-row table, without Qt.
#include <gtest/gtest.h>
#include <vector>

#include "app-common/widgets/KXDynamicRowGeometry.h"
#include "platform/foundation/assertion.h"

namespace {

// A table of fixed row heights that counts its measurements.
struct Rows {
  std::vector<float> heights;
  std::vector<int> measured;

  KXDynamicRowGeometry geometry(double spacing) {
    KXDynamicRowGeometry g([this] { return int64_t(heights.size()); },
                           [this](int64_t row) {
                             measured.push_back(int(row));
                             return heights.at(size_t(row));
                           });
    g.setIntercellSpacing({3, spacing});
    return g;
  }
};

} // namespace

TEST(DynamicRowGeometry, RowsOf17And34WithSpacing2) {
  Rows rows{{17, 34}, {}};
  KXDynamicRowGeometry g = rows.geometry(2);
  EXPECT_EQ(g.baseOfRow(0), 0);
  EXPECT_EQ(g.baseOfRow(1), 19);
  EXPECT_EQ(g.baseOfRow(2), 55); // the end of row 1
  EXPECT_EQ(g.rectOfRow(1, 200), (KXRect{0, 19, 200, 36}));

  struct Case {
    double y;
    int64_t row;
  } cases[] = {{0, 0}, {18.9, 0}, {19, 1}, {54, 1}, {54.9, 1}, {55, -1}, {400, -1}};
  for (const Case &c : cases)
    EXPECT_EQ(g.rowAtPoint({10, c.y}), c.row) << "y " << c.y;
}

TEST(DynamicRowGeometry, HeightsAreMeasuredOnceUntilTheCacheIsReset) {
  Rows rows{{17, 34, 10}, {}};
  KXDynamicRowGeometry g = rows.geometry(2);
  EXPECT_EQ(g.heightOfRow(1), 34);
  EXPECT_EQ(g.heightOfRow(1), 34);
  EXPECT_EQ(rows.measured, (std::vector<int>{1}));
  EXPECT_EQ(g.baseOfRow(3), 67);
  EXPECT_EQ(g.baseOfRow(3), 67);
  EXPECT_EQ(rows.measured, (std::vector<int>{1, 0, 2}));

  rows.heights[0] = 40;
  g.resetCache();
  EXPECT_FALSE(g.hasCache());
  EXPECT_EQ(g.baseOfRow(1), 42);
  // Changing the spacing resets; setting the same spacing does not.
  rows.measured.clear();
  EXPECT_FALSE(g.setIntercellSpacing({3, 2}));
  EXPECT_EQ(g.baseOfRow(1), 42);
  EXPECT_TRUE(rows.measured.empty());
  EXPECT_TRUE(g.setIntercellSpacing({3, 4}));
  EXPECT_EQ(g.baseOfRow(1), 44);
  EXPECT_EQ(rows.measured, (std::vector<int>{0}));
}

TEST(DynamicRowGeometry, NoRows) {
  Rows rows;
  KXDynamicRowGeometry g = rows.geometry(2);
  EXPECT_EQ(g.rowAtPoint({0, 0}), -1);
  EXPECT_EQ(g.rowsInRect({0, 0, 100, 100}), (KXRowRange{}));
  EXPECT_EQ(g.rectOfRow(-1, 100), (KXRect{}));
}

TEST(DynamicRowGeometry, RowsInRectRunFromTheOriginToTheBottomEdge) {
  // Rows of 10 with spacing 2: row r spans [12r, 12r + 12).
  Rows rows{{10, 10, 10, 10, 10}, {}};
  KXDynamicRowGeometry g = rows.geometry(2);
  struct Case {
    KXRect rect;
    KXRowRange range;
  } cases[] = {
      {{0, 0, 50, 12}, {0, 1}},   // row 0 ends at the bottom edge
      {{0, 0, 50, 13}, {0, 2}},   // one pixel into row 1
      {{0, 13, 50, 20}, {1, 2}},  // from inside row 1 to 33, inside row 2
      {{0, 30, 50, 500}, {2, 3}}, // past the end: up to the last row
      {{0, 60, 50, 10}, {0, 0}},  // the origin in no row
  };
  for (const Case &c : cases)
    EXPECT_EQ(g.rowsInRect(c.rect), c.range) << "y " << c.rect.y << " h " << c.rect.height;
}

TEST(DynamicRowGeometry, CellFramesAreInsetByHalfTheSpacingWithTheirXRoundedDown) {
  Rows rows{{17, 34}, {}};
  KXDynamicRowGeometry g = rows.geometry(2);
  g.setIntercellSpacing({3, 2});
  // Column at x 100.25, 80 wide, the table 300 wide and 200 high.
  EXPECT_EQ(g.frameOfCellAtColumn({100.25, 0, 80, 200}, 1, 300), (KXRect{101, 20, 77, 34}));
  EXPECT_EQ(g.frameOfCellAtColumn({0, 0, 80, 200}, 0, 300), (KXRect{1, 1, 77, 17}));
}

TEST(DynamicRowGeometry, RowsPastTheCacheAreInternalErrors) {
  Rows rows{{17, 34}, {}};
  KXDynamicRowGeometry g = rows.geometry(2);
  EXPECT_EQ(g.heightOfRow(1), 34);
  rows.heights.push_back(5); // the row count changed without a reset
  for (int64_t row : {2, 3}) {
    try {
      g.heightOfRow(row);
      ADD_FAILURE() << "row " << row << " answered";
    } catch (const AssertionFailure &e) {
      EXPECT_STREQ(e.what(), "Oops!");
    }
  }
  EXPECT_THROW(g.baseOfRow(4), AssertionFailure);
  // Past the row count, a row's rectangle takes the last row's height.
  rows.heights.pop_back();
  EXPECT_EQ(g.rectOfRow(2, 10), (KXRect{0, 55, 10, 36}));
}
