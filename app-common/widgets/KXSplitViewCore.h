// The split views' rules without Qt: the delegate that sets their limits,
// where the thin split view's divider goes, which cursor its thumb shows,
// the pane sizes kept in the user defaults and how they are restored, and
// the greys of the smooth divider and the title strip.
//
// Positions are logical pixels from the split view's left (or top) edge.
#pragma once

#include <optional>
#include <vector>

#include "app-common/widgets/KXGeometry.h"
#include "platform/plist/plist.h"

// What a split view asks of its delegate.  Each question answers
// std::nullopt when the delegate does not answer it (the default); the
// split view then goes on without it.
class KXSplitViewDelegate {
public:
  virtual ~KXSplitViewDelegate() = default;
  // The position the divider after pane `index` is moved to instead of
  // `proposed`.
  virtual std::optional<double> constrainSplitPosition(double proposed, int index) {
    (void)proposed, (void)index;
    return std::nullopt;
  }
  // The smallest and largest position of the divider after pane `index`.
  virtual std::optional<double> constrainMinCoordinate(double proposed, int index) {
    (void)proposed, (void)index;
    return std::nullopt;
  }
  virtual std::optional<double> constrainMaxCoordinate(double proposed, int index) {
    (void)proposed, (void)index;
    return std::nullopt;
  }
  virtual std::optional<bool> canCollapseSubview(int index) {
    (void)index;
    return std::nullopt;
  }
  // Lays the panes out for new `bounds` (they were laid out for `oldSize`,
  // width and height); `frames` are the panes' frames in order, dividers of
  // `dividerThickness` between them.  False when the delegate leaves it to
  // the split view.
  virtual bool resizeSubviewsWithOldSize(std::vector<KXRect> &frames, const KXRect &bounds, double dividerThickness,
                                         const KXPoint &oldSize) {
    (void)frames, (void)bounds, (void)dividerThickness, (void)oldSize;
    return false;
  }
  // Before and after the panes of the split view are resized.
  virtual void splitViewWillResizeSubviews() {}
  virtual void splitViewDidResizeSubviews() {}
};

// The notifications a split view posts on the default center around every
// resize of its panes (object: the split view).
inline constexpr const char *kKXSplitViewWillResizeSubviewsNotification = "NSSplitViewWillResizeSubviewsNotification";
inline constexpr const char *kKXSplitViewDidResizeSubviewsNotification = "NSSplitViewDidResizeSubviewsNotification";

inline constexpr double kKXThinDividerThickness = 1.0;

// Where the thin split view's divider goes for a requested left width `w`
// in a split view `viewWidth` wide: the delegate's constrain first, then
// clamped to 0..viewWidth; below the delegate's minimum the pane collapses
// (position 0) when it may and the position is below half the minimum,
// else the minimum; at most the delegate's maximum.
struct KXThinSplitPosition {
  double position = 0;
  bool collapsed = false;
  // The left and right panes' x and width (the right pane starts one
  // divider past the position).
  double leftWidth = 0;
  double rightX = 0, rightWidth = 0;
};
KXThinSplitPosition thinSplitPosition(double w, double viewWidth, KXSplitViewDelegate *delegate,
                                      double dividerThickness = kKXThinDividerThickness);

// The cursor over the thumb.
enum class KXSplitCursor { ResizeLeftRight, ResizeLeft, ResizeRight };

// At or below the minimum (0 when the pane may collapse, else the
// delegate's minimum for position 0 when above 0): resize-right; at or
// above the maximum (the width less the divider, lowered to the delegate's
// maximum): resize-left; else left-right.  `position` is 0 when the left
// pane is collapsed.
KXSplitCursor thinSplitCursor(double position, double viewWidth, KXSplitViewDelegate *delegate,
                              double dividerThickness = kKXThinDividerThickness);

// The pane sizes kept under a save name: one real (single precision) per
// pane, widths for panes side by side, else heights.
plist::Value paneSizesValue(const std::vector<double> &sizes);
// The numbers of a stored value: none when it is not an array of numbers.
std::optional<std::vector<double>> storedPaneSizes(const plist::Value &value);

// The panes' frames after restoring `stored` sizes: as far as the shorter
// of the two lists, each pane gets its stored width (`sideBySide`) or
// height and moves by the growth of the panes before it.
std::vector<KXRect> restoredPaneFrames(std::vector<KXRect> frames, const std::vector<double> &stored, bool sideBySide);

// `base` lightened toward white by `level` (0 none, 1 white).
double highlightGray(double base, double level);
// The smooth divider's grey at t (0 top, 1 bottom): 0.92 lightened by
// 1 - t below 0.5, 0.92 from there on.
double smoothDividerGray(double t);
// The title strip's grey at t: 0.9 lightened by max(0, 0.6 - t).
double splitTitleGray(double t);
