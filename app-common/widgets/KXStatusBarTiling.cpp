#include "app-common/widgets/KXStatusBarTiling.h"

#include <algorithm>
#include <cmath>

namespace {

double right(const KXRect &r) { return r.x + r.width; }

KXRect intersection(const KXRect &a, const KXRect &b) {
  double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  double x1 = std::min(right(a), right(b)), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0)
    return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// One pass over the items with `reserve` kept free at the right end.
bool tilingPass(std::vector<KXStatusItem> &items, const KXRect &tileable, double slotStart, double reserve,
                double ratio) {
  bool notAllFit = false;
  bool full = false;
  double x = slotStart;
  const double end = right(tileable);
  for (KXStatusItem &item : items) {
    if (full) {
      item.onBar = false;
      continue;
    }
    item.onBar = true;
    if (item.hidden)
      continue;
    KXRect f = item.frame;
    f.x = x;
    double margin = 0;
    if (f.height >= tileable.height) {
      f.y = tileable.y;
      f.height = tileable.height;
    } else {
      margin = (tileable.height - f.height) / 2;
      f.x = x + margin;
    }
    if (item.widthSizable) {
      if (end > x + reserve) {
        f.width = end - x;
      } else {
        f.width = 10;
        item.onBar = false;
        notAllFit = true;
      }
      full = true;
    } else if (f.x + f.width + margin + 1 + reserve > end) {
      item.onBar = false;
      notAllFit = true;
      full = true;
    }
    item.frame = pixelAlignRect(f, ratio);
    x = item.frame.x + item.frame.width + margin + 1;
  }
  return notAllFit;
}

} // namespace

KXRect statusBarTileableRect(const KXRect &bounds, bool hasSplitView, const KXRect &resizeIndicatorRect) {
  double thumbReserve = hasSplitView ? bounds.height : 0;
  KXRect grip = intersection(bounds, resizeIndicatorRect);
  double reserve = grip.width == 0 ? thumbReserve : std::max(grip.width, bounds.height);
  double width = reserve > bounds.width ? 0 : bounds.width - reserve;
  // The top line is not the items'.
  return {bounds.x, bounds.y + 1, width, bounds.height - 1};
}

KXStatusBarTiling tileStatusItems(std::vector<KXStatusItem> items, const KXRect &tileable, double slotStart,
                                  double devicePixelRatio) {
  KXStatusBarTiling result;
  result.notAllStatusItemsFit = tilingPass(items, tileable, slotStart, 0, devicePixelRatio);
  if (result.notAllStatusItemsFit)
    result.notAllStatusItemsFit = tilingPass(items, tileable, slotStart, tileable.height, devicePixelRatio);
  result.items = std::move(items);
  return result;
}

double statusBarSlotStart(std::size_t tabCount, double tabWidth) {
  return tabCount > 0 ? static_cast<double>(tabCount) * tabWidth + 20 : 0;
}

KXRect rectForSplitViewThumb(const KXRect &bounds) {
  return {bounds.x + bounds.width - bounds.height + 1, bounds.y, bounds.height, bounds.height};
}

KXThumbGrip splitViewThumbGrip(const KXRect &thumb) {
  KXThumbGrip grip;
  double lineHeight = thumb.height / 2;
  double x0 = std::round(static_cast<float>((thumb.width - 9) / 2 + thumb.x));
  double y0 = thumb.y + (thumb.height - lineHeight) / 2;
  for (int i = 0; i < 3; ++i) {
    grip.highlight[i] = {x0 + 3 * i + 1, y0 + 1, 1, lineHeight};
    grip.dark[i] = {x0 + 3 * i, y0, 1, lineHeight};
  }
  return grip;
}

KXStatusBarDividers statusBarDividers(const std::vector<KXStatusItem> &items, const KXRect &bounds) {
  KXStatusBarDividers result;
  bool first = true;
  for (const KXStatusItem &item : items) {
    if (!item.onBar || item.hidden)
      continue;
    const KXRect &f = item.frame;
    // The right edge plus the item's offset from the bar's bottom.
    double m = right(f) + (bounds.y + bounds.height - (f.y + f.height));
    if (item.widthSizable)
      result.anyWidthSizable = true;
    else
      result.dividers.push_back({m, bounds.y, 1, bounds.height});
    result.rowEnd = first ? m : std::max(result.rowEnd, m);
    first = false;
  }
  return result;
}

std::vector<KXRect> statusBarOverflowDots(double rowEnd, const KXRect &bounds) {
  double d = 0.1 * bounds.height;
  double cx = rowEnd + bounds.height / 2;
  double y = bounds.y + (bounds.height - d) / 2;
  std::vector<KXRect> dots;
  for (int i = 0; i < 3; ++i)
    dots.push_back({cx + 2 * d * i - d / 2, y, d, d});
  return dots;
}

double statusBarTabTop(const KXRect &bounds) { return bounds.y + kKXStatusBarPointSize / 2; }
double statusBarTabBottom(const KXRect &bounds) { return bounds.y + bounds.height - 2.5; }
double statusBarTabStartX(const KXRect &bounds) { return bounds.x + 9.5; }

double statusBarTabWidth(const std::vector<double> &labelWidths) {
  double widest = 0;
  for (double w : labelWidths)
    widest = std::max(widest, w);
  return std::ceil(widest + 18);
}

double statusBarTabLeft(const KXRect &bounds, std::size_t index, double tabWidth) {
  return statusBarTabStartX(bounds) + static_cast<double>(index) * tabWidth;
}

KXRect statusBarTabRect(const KXRect &bounds, std::size_t index, double tabWidth) {
  double top = statusBarTabTop(bounds);
  return {statusBarTabLeft(bounds, index, tabWidth), top, tabWidth, statusBarTabBottom(bounds) - top};
}

KXRect statusBarKeyboardFocusRect(const KXRect &bounds, std::size_t focusTab, double tabWidth) {
  KXRect r = statusBarTabRect(bounds, focusTab, tabWidth);
  return {r.x + 4, r.y + 2, r.width - 8, r.height - 4};
}

std::vector<std::size_t> statusBarTabHitOrder(std::size_t tabCount, std::size_t selected) {
  std::vector<std::size_t> order;
  if (selected >= tabCount) {
    for (std::size_t i = tabCount; i-- > 0;)
      order.push_back(i);
    return order;
  }
  order.push_back(selected);
  for (std::size_t i = selected + 1; i < tabCount; ++i)
    order.push_back(i);
  for (std::size_t i = selected; i-- > 0;)
    order.push_back(i);
  return order;
}
