// The row geometry of a table whose rows are as tall as their tallest cell
// needs: one entry per row (the offset just past the row's bottom edge,
// spacing included, and the row's height), measured when a row is first
// asked for and kept until the cache is reset.  Coordinates are the
// table's, y growing downwards from its top edge.
//
// The cache is made, zeroed, with as many entries as the table has rows at
// that moment and never grows: a row at or past it is an internal error
// ("Oops!"), so every change of the row count must reset it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "app-common/widgets/KXGeometry.h"

struct KXRowRange {
  int64_t location = 0, length = 0;
  bool operator==(const KXRowRange &) const = default;
};

struct KXSpacing {
  double width = 0, height = 0;
  bool operator==(const KXSpacing &) const = default;
};

class KXDynamicRowGeometry {
public:
  // How many rows the table has now, and the height row `row` needs (the
  // largest of its cells' heights); both asked only when needed.
  using NumberOfRows = std::function<int64_t()>;
  using MeasureRow = std::function<float(int64_t row)>;

  KXDynamicRowGeometry(NumberOfRows numberOfRows, MeasureRow measureRow);

  // The intercell spacing; only the vertical part enters the rows.
  KXSpacing intercellSpacing() const { return spacing_; }
  // Answers whether the spacing changed (the cache is then reset).
  bool setIntercellSpacing(const KXSpacing &spacing);

  float heightOfRow(int64_t row);
  // The top edge of `row`: 0 for the first row (and any row before it).
  float baseOfRow(int64_t row);
  // x 0, the row's top, `boundsWidth`, its height plus the vertical
  // spacing; a row at or past the row count takes the last row's height.
  // A negative row has an empty rectangle.
  KXRect rectOfRow(int64_t row, double boundsWidth);
  // The row under `point`, or -1 when there are no rows or the point lies
  // past the last one.
  int64_t rowAtPoint(const KXPoint &point);
  // From the row under the rectangle's origin to the first row that ends at
  // or past its bottom edge (or the last row); empty when the origin is in
  // no row.
  KXRowRange rowsInRect(const KXRect &rect);
  // The intersection of the column's and the row's rectangles, inset by
  // half the spacing each way, its x origin rounded down.
  KXRect frameOfCellAtColumn(const KXRect &columnRect, int64_t row, double boundsWidth);

  void resetCache();
  bool hasCache() const { return cacheMade_; }
  uint64_t rowInfoCapacity() const { return rowInfo_.size(); }

private:
  struct RowInfo {
    float end = 0;    // just past the row's bottom edge, spacing included
    float height = 0; // 0: not measured yet
  };

  void makeCache();
  void checkIndex(int64_t row) const;

  NumberOfRows numberOfRows_;
  MeasureRow measureRow_;
  KXSpacing spacing_{3, 2};
  std::vector<RowInfo> rowInfo_;
  bool cacheMade_ = false;
};
