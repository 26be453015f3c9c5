#include "app-common/widgets/KXSplitViewCore.h"

#include <algorithm>

KXThinSplitPosition thinSplitPosition(double w, double viewWidth, KXSplitViewDelegate *delegate,
                                      double dividerThickness) {
  double position = w;
  if (delegate)
    if (std::optional<double> c = delegate->constrainSplitPosition(position, 0))
      position = *c;
  position = std::min(std::max(position, 0.0), viewWidth);
  bool mayCollapse = false;
  if (delegate)
    mayCollapse = delegate->canCollapseSubview(0).value_or(false);
  bool collapsed = false;
  if (delegate)
    if (std::optional<double> minimum = delegate->constrainMinCoordinate(position, 0); minimum && position < *minimum) {
      if (mayCollapse && position < *minimum / 2) {
        collapsed = true;
        position = 0;
      } else {
        position = *minimum;
      }
    }
  if (delegate && !collapsed)
    if (std::optional<double> maximum = delegate->constrainMaxCoordinate(position, 0))
      position = std::min(position, *maximum);
  KXThinSplitPosition r;
  r.position = position;
  r.collapsed = collapsed || position == 0;
  r.leftWidth = position;
  r.rightX = position + dividerThickness;
  r.rightWidth = std::max(0.0, viewWidth - position - dividerThickness);
  return r;
}

KXSplitCursor thinSplitCursor(double position, double viewWidth, KXSplitViewDelegate *delegate,
                              double dividerThickness) {
  double minimum = 0;
  bool mayCollapse = delegate && delegate->canCollapseSubview(0).value_or(false);
  if (!mayCollapse && delegate)
    if (std::optional<double> m = delegate->constrainMinCoordinate(0, 0); m && *m > 0)
      minimum = *m;
  double maximum = viewWidth - dividerThickness;
  if (delegate)
    if (std::optional<double> m = delegate->constrainMaxCoordinate(0, 0); m && *m < maximum)
      maximum = *m;
  if (position <= minimum)
    return KXSplitCursor::ResizeRight;
  if (position >= maximum)
    return KXSplitCursor::ResizeLeft;
  return KXSplitCursor::ResizeLeftRight;
}

plist::Value paneSizesValue(const std::vector<double> &sizes) {
  plist::Array array;
  for (double s : sizes)
    array.emplace_back(double(float(s)));
  return plist::Value(std::move(array));
}

std::optional<std::vector<double>> storedPaneSizes(const plist::Value &value) {
  const plist::Array *array = value.array();
  if (!array)
    return std::nullopt;
  std::vector<double> sizes;
  for (const plist::Value &v : *array) {
    if (const double *d = v.real())
      sizes.push_back(double(float(*d)));
    else if (const int64_t *i = v.integer())
      sizes.push_back(double(float(*i)));
    else
      return std::nullopt;
  }
  return sizes;
}

std::vector<KXRect> restoredPaneFrames(std::vector<KXRect> frames, const std::vector<double> &stored, bool sideBySide) {
  double offset = 0;
  for (std::size_t i = 0; i < frames.size() && i < stored.size(); ++i) {
    KXRect &f = frames[i];
    if (sideBySide) {
      f.x += offset;
      offset += stored[i] - f.width;
      f.width = stored[i];
    } else {
      f.y += offset;
      offset += stored[i] - f.height;
      f.height = stored[i];
    }
  }
  return frames;
}

double highlightGray(double base, double level) { return base + (1 - base) * std::clamp(level, 0.0, 1.0); }

double smoothDividerGray(double t) { return t < 0.5 ? highlightGray(0.92, 1 - t) : 0.92; }

double splitTitleGray(double t) { return highlightGray(0.9, std::max(0.0, 0.6 - t)); }
