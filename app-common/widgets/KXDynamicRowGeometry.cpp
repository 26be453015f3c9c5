#include "app-common/widgets/KXDynamicRowGeometry.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/assertion.h"

KXDynamicRowGeometry::KXDynamicRowGeometry(NumberOfRows numberOfRows, MeasureRow measureRow)
    : numberOfRows_(std::move(numberOfRows)), measureRow_(std::move(measureRow)) {}

bool KXDynamicRowGeometry::setIntercellSpacing(const KXSpacing &spacing) {
  if (spacing == spacing_)
    return false;
  resetCache();
  spacing_ = spacing;
  return true;
}

void KXDynamicRowGeometry::resetCache() {
  rowInfo_.clear();
  rowInfo_.shrink_to_fit();
  cacheMade_ = false;
}

void KXDynamicRowGeometry::makeCache() {
  if (cacheMade_)
    return;
  rowInfo_.assign(static_cast<size_t>(std::max<int64_t>(0, numberOfRows_())), RowInfo{});
  cacheMade_ = true;
}

void KXDynamicRowGeometry::checkIndex(int64_t row) const {
  if (row < 0 || static_cast<uint64_t>(row) >= rowInfo_.size())
    assertion_failed("Oops!");
}

float KXDynamicRowGeometry::heightOfRow(int64_t row) {
  makeCache();
  checkIndex(row);
  RowInfo &info = rowInfo_[static_cast<size_t>(row)];
  if (info.height == 0)
    info.height = measureRow_(row);
  return info.height;
}

float KXDynamicRowGeometry::baseOfRow(int64_t row) {
  if (row <= 0)
    return 0;
  makeCache();
  checkIndex(row - 1);
  if (float end = rowInfo_[static_cast<size_t>(row - 1)].end; end != 0)
    return end;
  // Summed from the nearest row whose end is known, each end kept on the
  // way: the same float sums as adding every row from the first.
  int64_t from = row - 1;
  while (from > 0 && rowInfo_[static_cast<size_t>(from - 1)].end == 0)
    --from;
  float sum = from > 0 ? rowInfo_[static_cast<size_t>(from - 1)].end : 0;
  const float spacing = static_cast<float>(spacing_.height);
  for (int64_t r = from; r < row; ++r) {
    sum += heightOfRow(r) + spacing;
    rowInfo_[static_cast<size_t>(r)].end = sum;
  }
  return sum;
}

KXRect KXDynamicRowGeometry::rectOfRow(int64_t row, double boundsWidth) {
  if (row < 0)
    return {};
  const int64_t rows = numberOfRows_();
  const float height = rows == 0 ? 0 : heightOfRow(std::min(row, rows - 1));
  return {0, baseOfRow(row), boundsWidth, height + static_cast<float>(spacing_.height)};
}

int64_t KXDynamicRowGeometry::rowAtPoint(const KXPoint &point) {
  const int64_t rows = numberOfRows_();
  for (int64_t r = 0; r < rows; ++r)
    if (point.y < baseOfRow(r + 1))
      return r;
  return -1;
}

KXRowRange KXDynamicRowGeometry::rowsInRect(const KXRect &rect) {
  const int64_t first = rowAtPoint({rect.x, rect.y});
  if (first < 0)
    return {};
  const int64_t rows = numberOfRows_();
  const double bottom = rect.y + rect.height;
  int64_t last = first;
  while (last < rows - 1 && baseOfRow(last + 1) < bottom)
    ++last;
  return {first, last - first + 1};
}

KXRect KXDynamicRowGeometry::frameOfCellAtColumn(const KXRect &columnRect, int64_t row, double boundsWidth) {
  const KXRect rowRect = rectOfRow(row, boundsWidth);
  const double left = std::max(columnRect.x, rowRect.x);
  const double top = std::max(columnRect.y, rowRect.y);
  const double right = std::min(columnRect.x + columnRect.width, rowRect.x + rowRect.width);
  const double bottom = std::min(columnRect.y + columnRect.height, rowRect.y + rowRect.height);
  if (right <= left || bottom <= top)
    return {};
  KXRect frame{left + spacing_.width / 2, top + spacing_.height / 2, right - left - spacing_.width,
               bottom - top - spacing_.height};
  frame.width = std::max(0.0, frame.width);
  frame.height = std::max(0.0, frame.height);
  frame.x = std::floor(frame.x);
  return frame;
}
