#include "app-common/widgets/KXFancyPieCore.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/assertion.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"

namespace {

constexpr double kTwoPi = 2 * M_PI;

KXPoint pointAtFraction(const KXPoint &centre, double radius, double fraction) {
  return {centre.x + radius * std::cos(kTwoPi * fraction), centre.y - radius * std::sin(kTwoPi * fraction)};
}

} // namespace

// Geometry ---------------------------------------------------------------

double kxPieFractionOfPoint(const KXPoint &centre, const KXPoint &point) {
  double f = std::atan2(centre.y - point.y, point.x - centre.x) / kTwoPi;
  if (f < 0)
    f += 1;
  return f >= 1 ? 0 : f;
}

bool KXPieWedge::contains(const KXPoint &point) const {
  double span = to - from;
  if (!(span > 0))
    return false;
  double dx = point.x - centre.x, dy = point.y - centre.y;
  if (dx * dx + dy * dy > radius * radius)
    return false;
  if (span >= 1)
    return true;
  // How far past `from` the point lies, going round the circle.
  double past = kxPieFractionOfPoint(centre, point) - from;
  past -= std::floor(past);
  return past < span;
}

KXRect KXPieWedge::bounds() const {
  if (to - from >= 1)
    return {centre.x - radius, centre.y - radius, 2 * radius, 2 * radius};
  double minX = centre.x, maxX = centre.x, minY = centre.y, maxY = centre.y;
  auto take = [&](const KXPoint &p) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  };
  take(pointAtFraction(centre, radius, from));
  if (to > from) {
    take(pointAtFraction(centre, radius, to));
    // The arc's extremes: the quarters of the circle it passes.
    for (double q = std::ceil(from * 4); q <= std::floor(to * 4); q++) {
      switch (static_cast<long long>(q) & 3) {
      case 0: take({centre.x + radius, centre.y}); break;
      case 1: take({centre.x, centre.y - radius}); break;
      case 2: take({centre.x - radius, centre.y}); break;
      default: take({centre.x, centre.y + radius}); break;
      }
    }
  }
  return {minX, minY, maxX - minX, maxY - minY};
}

KXPoint PieCore::centreFromBounds(const KXRect &bounds) {
  return {bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
}

float PieCore::radiusFromBounds(const KXRect &bounds) {
  KXPoint c = centreFromBounds(bounds);
  return static_cast<float>(0.8 * std::min(c.x, c.y));
}

KXPieWedge PieCore::pathForPieFrom(double from, double to, const KXPoint &centre, double radius) {
  return {centre, radius, from, to};
}

std::optional<KXPieWedge> PieCore::pathForSlice(uint64_t index) const {
  const uint64_t n = slices_.size();
  if (index > n)
    return std::nullopt;
  if (index == n) {
    if (maxPos_ >= 1)
      return std::nullopt;
    return pathForPieFrom(maxPos_, 1, centre(), radius());
  }
  const KXFancyPieSlice &slice = *slices_[index];
  return pathForPieFrom(slice.position(), slice.position() + slice.size(), centre(), radius());
}

KXRect PieCore::boundsForSlice(uint64_t index) const {
  std::optional<KXPieWedge> wedge = pathForSlice(index);
  return wedge ? wedge->bounds() : KXRect{};
}

int64_t PieCore::hitTestSlicesAt(const KXPoint &point) {
  ensureDataValid();
  const KXPoint c = centre();
  const float r = radius();
  for (uint64_t i = 0; i < slices_.size(); i++) {
    const KXFancyPieSlice &slice = *slices_[i];
    if (!pathForPieFrom(slice.position(), slice.position() + slice.size(), c, r).contains(point))
      continue;
    if (delegate_ && delegate_->respondsTo(KXFancyPieViewDelegate::Operation::ShouldSelectSlice) &&
        !delegate_->pieViewShouldSelectSlice(*this, i))
      return -1;
    return static_cast<int64_t>(i);
  }
  return -1;
}

// Data -------------------------------------------------------------------

void PieCore::reloadData() {
  needsData_ = true;
  mark(bounds_);
}

void PieCore::ensureDataValid() {
  if (needsData_)
    KXFPV_reallyReloadData();
}

void PieCore::refreshSliceDetails(KXFancyPieSlice &slice, uint64_t index) {
  using Op = KXFancyPieViewDataSource::Operation;
  if (dataSource_->respondsTo(Op::LabelForSlice))
    slice.setLabel(dataSource_->pieViewLabelForSlice(*this, index));
  if (dataSource_->respondsTo(Op::CanResizeSlice)) {
    slice.setCanResize(dataSource_->pieViewCanResizeSlice(*this, index));
    if (dataSource_->respondsTo(Op::MinimumSizeForSlice))
      slice.setMinSize(dataSource_->pieViewMinimumSizeForSlice(*this, index));
    if (dataSource_->respondsTo(Op::MaximumSizeForSlice))
      slice.setMaxSize(dataSource_->pieViewMaximumSizeForSlice(*this, index));
  }
}

void PieCore::KXFPV_reallyReloadData() {
  const uint64_t n = dataSource_ ? dataSource_->pieViewNumberOfSlices(*this) : 0;
  if (selectedSlice_ >= 0 && static_cast<uint64_t>(selectedSlice_) >= n) {
    log_line("selected slice disappeared");
    setSelectedSlice(-1);
  }
  if (slices_.size() > n)
    slices_.resize(n);

  float p = 0;
  for (uint64_t i = 0; i < n; i++) {
    const float size = dataSource_->pieViewSizeOfSlice(*this, i);
    const KXColor color = dataSource_->pieViewColorOfSlice(*this, i);
    std::shared_ptr<KXFancyPieSlice> slice;
    const bool reused = i < slices_.size();
    if (reused) {
      slice = slices_[i];
      slice->setColor(color);
      slice->setSize(size);
    } else {
      slice = KXFancyPieSlice::sliceWithColor(color, size, this, i);
    }
    refreshSliceDetails(*slice, i);
    slice->setPosition(p);
    if (!reused)
      slices_.push_back(slice);
    p += size;
  }
  maxPos_ = p;
  needsData_ = false;

  if (selectedSlice_ >= 0) {
    if (hooks_.moveSliderToSlice)
      hooks_.moveSliderToSlice(static_cast<uint64_t>(selectedSlice_));
    const auto &fade = slices_[selectedSlice_]->canResize() ? hooks_.fadeSliderIn : hooks_.fadeSliderOut;
    if (fade)
      fade();
  }
  if (hooks_.checkMousePosition)
    hooks_.checkMousePosition();
  postAccessibilityNotice(nullptr, KXAccessibilityNotice::ValueChanged);
}

void PieCore::reloadDataForSlice(uint64_t index) {
  KX_ASSERT(index < slices_.size());
  if (!dataSource_)
    return;
  KXFancyPieSlice &slice = *slices_[index];
  const float oldSize = slice.size();
  const float newSize = dataSource_->pieViewSizeOfSlice(*this, index);
  markSlice(index);
  slice.setSize(newSize);
  refreshSliceDetails(slice, index);
  markSlice(index);
  const bool changed = newSize != oldSize;
  if (changed)
    updatePositionsFromSlice(static_cast<int64_t>(index));

  const int64_t selected = selectedSlice_;
  const int64_t i = static_cast<int64_t>(index);
  if (selected >= 0 && (selected == i || (changed && selected > i)) && hooks_.moveSliderToSlice)
    hooks_.moveSliderToSlice(static_cast<uint64_t>(selected));
  if (selected == i) {
    const auto &fade = slice.canResize() ? hooks_.fadeSliderIn : hooks_.fadeSliderOut;
    if (fade)
      fade();
  }
  postAccessibilityNotice(nullptr, KXAccessibilityNotice::ValueChanged);
  if (hooks_.checkMousePosition)
    hooks_.checkMousePosition();
}

void PieCore::updatePositionsFromSlice(int64_t index) {
  float p = 0;
  uint64_t next = 0;
  if (index >= 0) {
    KX_ASSERT(static_cast<uint64_t>(index) < slices_.size());
    const KXFancyPieSlice &from = *slices_[index];
    p = from.position() + from.size();
    next = static_cast<uint64_t>(index) + 1;
  }
  markSlice(next);
  for (uint64_t j = next; j < slices_.size(); j++) {
    slices_[j]->setPosition(p);
    markSlice(j);
    p += slices_[j]->size();
  }
  maxPos_ = p;
  markSlice(slices_.size());
}

void PieCore::setEmptyLabel(const std::optional<AttributedText> &label) {
  if (label == emptyLabel_)
    return;
  emptyLabel_ = label;
  markSlice(slices_.size());
}

// Selection --------------------------------------------------------------

void PieCore::setSelectedSlice(int64_t index) {
  if (index != selectedSlice_) {
    if (hooks_.postNotification)
      hooks_.postNotification(kKXFancyPieViewSelectionIsChanging);
    if (selectedSlice_ >= 0)
      markSlice(static_cast<uint64_t>(selectedSlice_));
    selectedSlice_ = index;
    if (index >= 0)
      markSlice(static_cast<uint64_t>(index));
    const bool resizable =
        index >= 0 && (!dataSource_ || !dataSource_->respondsTo(KXFancyPieViewDataSource::Operation::CanResizeSlice) ||
                       dataSource_->pieViewCanResizeSlice(*this, static_cast<uint64_t>(index)));
    if (resizable) {
      if (hooks_.moveSliderToSlice)
        hooks_.moveSliderToSlice(static_cast<uint64_t>(index));
      if (hooks_.fadeSliderIn)
        hooks_.fadeSliderIn();
    } else if (hooks_.fadeSliderOut) {
      hooks_.fadeSliderOut();
    }
    if (hooks_.postNotification)
      hooks_.postNotification(kKXFancyPieViewSelectionDidChange);
  }
  postAccessibilityNotice(nullptr, KXAccessibilityNotice::SelectedChildrenChanged);
  postAccessibilityNotice(nullptr, KXAccessibilityNotice::FocusedUIElementChanged);
}

bool PieCore::isSelectedSlice(const KXFancyPieSlice *slice) const {
  return slice && selectedSlice_ >= 0 && static_cast<uint64_t>(selectedSlice_) < slices_.size() &&
         slices_[selectedSlice_].get() == slice;
}

void PieCore::postAccessibilityNotice(const KXFancyPieSlice *slice, KXAccessibilityNotice notice) {
  if (hooks_.postAccessibilityNotice)
    hooks_.postAccessibilityNotice(slice, notice);
}

void PieCore::markSlice(uint64_t index) {
  if (std::optional<KXPieWedge> wedge = pathForSlice(index))
    mark(wedge->bounds());
}

void PieCore::mark(const KXRect &rect) {
  if (hooks_.setNeedsDisplayInRect)
    hooks_.setNeedsDisplayInRect(rect);
}

// Labels -----------------------------------------------------------------

float PieCore::labelAnchorFactor(float size) { return size > 0.5f ? 0.45f : 0.2f + (1 - size) / 2; }

KXPoint PieCore::labelAnchor(const KXPoint &centre, float radius, float size, float position) {
  if (size == 1)
    return centre;
  const double theta = kTwoPi * (position + size / 2);
  const double d = labelAnchorFactor(size) * radius;
  return {centre.x + d * std::cos(theta), centre.y - d * std::sin(theta)};
}

KXPieSize PieCore::sizeForLabelOfAspectRatio(float aspect, float radius, float start, float end,
                                             float anchorFactor) {
  const float a = aspect;
  if (!(a > 0) || !std::isfinite(a))
    return {};
  const float R = radius;
  const float k = 1 + 1 / (a * a);
  if (end - start == 1) {
    const float w = std::sqrt(4 * R * R / k);
    return {w, w / a};
  }
  const float A = static_cast<float>(kTwoPi * start);
  const float B = static_cast<float>(kTwoPi * end);
  const float span = B - A;
  const float mid = A + span / 2;

  // Twice the anchor's offset from the centre, y up.
  const float D = 2 * anchorFactor * R;
  const float X = D * std::cos(mid);
  const float Y = D * std::sin(mid);

  // The far corner on the circle: the positive root of k·w² + 2G·w + E = 0.
  const float E = X * X + Y * Y - 4 * R * R;
  const float G = std::fabs(X) + std::fabs(Y) / a;
  if (4 * k * E > 4 * G * G)
    return {};
  const float S = std::sqrt(4 * G * G - 4 * k * E);
  const float Q = -(2 * G + S) / 2;
  float w = std::fmin(std::fabs(Q / k), std::fabs(E / Q));

  // The edges: the rays at A and B, or for half the circle or more the
  // diameter across the middle ray.  Each keeps the rectangle on the
  // anchor's side of its line, the ray at 0 included (the first slice's
  // label must not reach below it into the last slice).
  float edges[2] = {A, B};
  if (static_cast<double>(span) >= M_PI) {
    edges[0] = mid - static_cast<float>(M_PI_2);
    edges[1] = mid + static_cast<float>(M_PI_2);
  }
  for (float e : edges) {
    const float t = std::tan(e);
    w = std::fmin(w, std::fabs(Y - X * t) / (1 / a + std::fabs(t)));
  }
  return {w, w / a};
}

std::optional<KXPieLabelPlacement> PieCore::placeLabel(const std::optional<AttributedText> &label, float size,
                                                       float position, KXPieLabelMeasurer &measurer) const {
  if (!label)
    return std::nullopt;
  const KXPieSize used = measurer.usedSizeOfLabel(*label);
  if (!(used.width > 0) || !(used.height > 0))
    return std::nullopt;
  const float r = radius();
  const float f = labelAnchorFactor(size);
  KXPieLabelPlacement placement;
  placement.anchor = labelAnchor(centre(), r, size, position);
  const KXPieSize fit =
      sizeForLabelOfAspectRatio(used.width / used.height, 0.9f * r, position, position + size, f / 0.9f);
  placement.rect = {placement.anchor.x - fit.width / 2.0, placement.anchor.y - fit.height / 2.0, fit.width,
                    fit.height};
  placement.scaleX = fit.width / used.width;
  placement.scaleY = fit.height / used.height;
  return placement;
}

// Keyboard ---------------------------------------------------------------

void PieCore::beep() {
  if (hooks_.beep)
    hooks_.beep();
}

int64_t PieCore::sliceCount() {
  ensureDataValid();
  return static_cast<int64_t>(slices_.size());
}

void PieCore::moveDown() {
  const int64_t n = sliceCount();
  if (n == 0)
    return beep();
  setSelectedSlice(selectedSlice_ < 0 || selectedSlice_ >= n - 1 ? 0 : selectedSlice_ + 1);
}

void PieCore::moveUp() {
  const int64_t n = sliceCount();
  if (n == 0)
    return beep();
  setSelectedSlice(selectedSlice_ <= 0 || selectedSlice_ > n - 1 ? n - 1 : selectedSlice_ - 1);
}

void PieCore::moveToBeginningOfDocument() {
  if (sliceCount() == 0)
    return beep();
  setSelectedSlice(0);
}

void PieCore::moveToEndOfDocument() {
  const int64_t n = sliceCount();
  if (n == 0)
    return beep();
  setSelectedSlice(n - 1);
}

bool PieCore::keysMayResizeSlice(uint64_t index) const {
  if (!dataSource_)
    return false;
  return !dataSource_->respondsTo(KXFancyPieViewDataSource::Operation::CanResizeSlice) ||
         dataSource_->pieViewCanResizeSlice(const_cast<PieCore &>(*this), index);
}

void PieCore::moveLeft() { keyStep(false); }
void PieCore::moveRight() { keyStep(true); }

void PieCore::keyStep(bool grow) {
  const int64_t n = sliceCount();
  if (selectedSlice_ < 0 || selectedSlice_ >= n || !keysMayResizeSlice(static_cast<uint64_t>(selectedSlice_)))
    return beep();
  const uint64_t index = static_cast<uint64_t>(selectedSlice_);
  const KXFancyPieSlice &slice = *slices_[index];
  const float size = slice.size(), minSize = slice.minSize(), maxSize = slice.maxSize();
  const float step = static_cast<float>((static_cast<double>(maxSize) - minSize) * 0.1);
  float newSize;
  if (grow) {
    if (size == maxSize)
      return beep();
    newSize = std::min(size + step, maxSize);
  } else {
    if (size == minSize)
      return beep();
    newSize = size > minSize + step ? size - step : minSize;
  }
  takeSizeStep(index, newSize);
}

void PieCore::takeSizeStep(uint64_t index, float size) {
  KX_ASSERT(index < slices_.size());
  // The slice is held: the data source may reload the view when told.
  const std::shared_ptr<KXFancyPieSlice> slice = slices_[index];
  markSlice(index);
  slice->setSize(size);
  if (selectedSlice_ == static_cast<int64_t>(index) && hooks_.moveSliderToSlice)
    hooks_.moveSliderToSlice(index);
  if (dataSource_ && dataSource_->respondsTo(KXFancyPieViewDataSource::Operation::DidResizeSliceNewSize))
    dataSource_->pieViewDidResizeSliceNewSize(*this, index, size);
  if (index < slices_.size())
    markSlice(index);
}

void PieCore::deleteBackward() {
  const int64_t n = sliceCount();
  using Op = KXFancyPieViewDataSource::Operation;
  if (selectedSlice_ < 0 || selectedSlice_ >= n || !dataSource_ || !dataSource_->respondsTo(Op::CanDeleteSlice) ||
      !dataSource_->pieViewCanDeleteSlice(*this, static_cast<uint64_t>(selectedSlice_)))
    return beep();
  const int64_t index = selectedSlice_;
  setSelectedSlice(-1);
  markSlice(static_cast<uint64_t>(index));
  slices_.erase(slices_.begin() + index);
  updatePositionsFromSlice(index - 1);
  if (dataSource_->respondsTo(Op::DidDeleteSlice))
    dataSource_->pieViewDidDeleteSlice(*this, static_cast<uint64_t>(index));
}

void PieCore::cancelOperation() {
  if (selectedSlice_ < 0)
    return beep();
  setSelectedSlice(-1);
}

// Accessibility ----------------------------------------------------------

const std::vector<KXAccessibilityAttribute> &PieCore::accessibilityAttributeNames() {
  using A = KXAccessibilityAttribute;
  static const std::vector<KXAccessibilityAttribute> names{
      A::Role,        A::RoleDescription, A::Enabled, A::Children, A::VisibleChildren, A::SelectedChildren,
      A::Orientation, A::Parent,          A::Position, A::Size,    A::Window,          A::TopLevelUIElement,
      A::Focused};
  return names;
}

std::string PieCore::accessibilityRoleDescription() { return KXLocalizedString("pie chart"); }

bool PieCore::accessibilityIsAttributeSettable(KXAccessibilityAttribute attribute) const {
  return attribute == KXAccessibilityAttribute::SelectedChildren;
}

bool PieCore::accessibilityChildrenAreSubviews() const {
  return hooks_.areSubviewsVisible && hooks_.areSubviewsVisible();
}

std::vector<std::shared_ptr<KXFancyPieSlice>> PieCore::accessibilityChildren() {
  if (accessibilityChildrenAreSubviews())
    return {};
  ensureDataValid();
  return slices_;
}

bool PieCore::accessibilityFocused() const {
  return selectedSlice_ < 0 && hooks_.viewHasFocus && hooks_.viewHasFocus();
}

std::vector<const KXFancyPieSlice *> PieCore::accessibilitySelectedChildren() const {
  if (selectedSlice_ < 0 || static_cast<uint64_t>(selectedSlice_) >= slices_.size())
    return {};
  return {slices_[selectedSlice_].get()};
}

void PieCore::accessibilitySetSelectedChildren(const std::vector<const KXFancyPieSlice *> &children) {
  int64_t index = -1;
  if (!children.empty())
    for (size_t i = 0; i < slices_.size(); i++)
      if (slices_[i].get() == children.front())
        index = static_cast<int64_t>(i);
  setSelectedSlice(index);
}

KXPieAccessibilityElement PieCore::accessibilityFocusedUIElement() const {
  using Kind = KXPieAccessibilityElement::Kind;
  if (accessibilityChildrenAreSubviews())
    return {Kind::Subviews, nullptr};
  const std::vector<const KXFancyPieSlice *> selected = accessibilitySelectedChildren();
  if (!selected.empty() && hooks_.viewHasFocus && hooks_.viewHasFocus())
    return {Kind::Slice, selected.front()};
  return {Kind::View, nullptr};
}

KXPieAccessibilityElement PieCore::accessibilityHitTest(const KXPoint &point) {
  using Kind = KXPieAccessibilityElement::Kind;
  if (accessibilityChildrenAreSubviews())
    return {Kind::Subviews, nullptr};
  const int64_t index = hitTestSlicesAt(point);
  if (index < 0)
    return {Kind::View, nullptr};
  return {Kind::Slice, slices_[index].get()};
}
