// The status bar's geometry without Qt: which items fit on the bar and
// where, the room they may use, the split-view thumb, the hanging tabs,
// the dividers and the three dots.
//
// Coordinates are the bar's own, top-down (y grows downwards), in logical
// pixels; the bar is `kKXStatusBarHeight` high and its top row is the line
// that separates it from the content above.
#pragma once

#include <cstddef>
#include <vector>

#include "app-common/widgets/KXGeometry.h"

inline constexpr double kKXStatusBarHeight = 20;

// One item of the bar, in the bar's order (by the x of its frame).
struct KXStatusItem {
  KXRect frame;
  // The item's own hidden flag: it keeps its place and takes no room.
  bool hidden = false;
  // Width-sizable items take the rest of the row.
  bool widthSizable = false;
  // Whether the item is on the bar (else it was taken off for lack of room).
  bool onBar = true;
};

struct KXStatusBarTiling {
  // The items again, in the same order, with their new frames and whether
  // they stay on the bar.
  std::vector<KXStatusItem> items;
  // At least one item had to be taken off (not set for the items after a
  // width-sizable one).
  bool notAllStatusItemsFit = false;
};

// The part of the bar the items may use: the bar less the top line, and
// less on the right the thumb square (`hasSplitView`) or the window's
// resize grip where it overlaps the bar, whichever is wider.
KXRect statusBarTileableRect(const KXRect &bounds, bool hasSplitView, const KXRect &resizeIndicatorRect);

// Lays `items` (already in order) out in `tileable` from `slotStart`: each
// fixed-width item at the next slot with half its vertical slack as margin
// on both sides and a divider after it, a width-sizable one over the rest
// of the row; the first item that does not fit and every item after it are
// taken off, and then the row is laid out once more leaving one bar height
// for the three dots.  Frames are pixel-aligned at `devicePixelRatio`.
KXStatusBarTiling tileStatusItems(std::vector<KXStatusItem> items, const KXRect &tileable, double slotStart,
                                  double devicePixelRatio);

// Where the first item's slot starts: after the tabs and 20 more when there
// are tabs, else at 0.
double statusBarSlotStart(std::size_t tabCount, double tabWidth);

// The thumb: a square as tall as the bar at its right end, one past the
// right edge.
KXRect rectForSplitViewThumb(const KXRect &bounds);

// The grip drawn in the thumb rectangle: three dark lines of grey 0.4 with a
// white highlight one right of and one below each (before pixel alignment).
struct KXThumbGrip {
  KXRect dark[3];
  KXRect highlight[3];
};
KXThumbGrip splitViewThumbGrip(const KXRect &thumb);

// Dividers and the row's end from the items on the bar (`onBar` and not
// hidden): the right edge of each plus its offset from the bar's bottom
// (its margin when it is centred).  A divider column follows each fixed-width
// item; the largest of all is the row's end.
struct KXStatusBarDividers {
  std::vector<KXRect> dividers;
  double rowEnd = 0;
  bool anyWidthSizable = false;
};
KXStatusBarDividers statusBarDividers(const std::vector<KXStatusItem> &items, const KXRect &bounds);

// The three dots after the row's end: circles of diameter 0.1 of the bar's
// height, centred at half a bar height past the end and two and four
// diameters further, centred vertically.
std::vector<KXRect> statusBarOverflowDots(double rowEnd, const KXRect &bounds);

// Tabs.  The line is one pixel wide; the edges sit half a line inside.
inline constexpr double kKXStatusBarPointSize = 1.0;
inline constexpr double kKXTabCornerRadius = 4.5;
inline constexpr double kKXTabLabelHeight = 18;
// The tab edge along the bar's top, the tab bottom, the first tab's left.
double statusBarTabTop(const KXRect &bounds);
double statusBarTabBottom(const KXRect &bounds);
double statusBarTabStartX(const KXRect &bounds);
// The widest label plus 18, rounded up to a whole pixel.
double statusBarTabWidth(const std::vector<double> &labelWidths);
// The left and right edges of tab `index`.
double statusBarTabLeft(const KXRect &bounds, std::size_t index, double tabWidth);
// The rectangle of tab `index` between the tab top and bottom (what a hit
// test for accessibility answers).
KXRect statusBarTabRect(const KXRect &bounds, std::size_t index, double tabWidth);
// That rectangle of the tab with keyboard focus, inset by 4 and 2.
KXRect statusBarKeyboardFocusRect(const KXRect &bounds, std::size_t focusTab, double tabWidth);
// The order a hit test tries the tabs in (the drawing's top-most first):
// the selected tab, those right of it ascending, those left of it
// descending.  The order of drawing is the reverse.
std::vector<std::size_t> statusBarTabHitOrder(std::size_t tabCount, std::size_t selected);
