// The pie chart without Qt: the slices loaded from a data source, where the
// free space begins (`maxPos`), the selection, and the chart's geometry:
// centre and radius, wedges, hit testing and the fitting of labels inside
// wedges.  The Qt view owns one and fills in its hooks (redrawing, the
// slider, hover and the notices to assistive software).
//
// Coordinates are the view's: the origin at the top-left corner, y growing
// downwards.  Fractions of the circle run counter-clockwise on screen from
// the ray pointing right from the centre: the fraction f lies at
// (cx + r·cos 2πf, cy − r·sin 2πf), at the angle 360 − 360·f degrees of the
// view's own coordinates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app-common/widgets/KXColor.h"
#include "app-common/widgets/KXFancyPieSlice.h"
#include "app-common/widgets/KXGeometry.h"
#include "platform/foundation/attributed_text.h"
#include "platform/foundation/notification.h"

class PieCore;

// The names of the selection notices the view posts (with itself as the
// object) on the default notification centre.
inline constexpr const char *kKXFancyPieViewSelectionIsChanging = "KXFancyPieViewSelectionIsChanging";
inline constexpr const char *kKXFancyPieViewSelectionDidChange = "KXFancyPieViewSelectionDidChange";

// What the chart shows.  The first three operations are required; the
// others are optional: respondsTo() says which ones the data source
// implements, and the others are never called.  Indices count from 0; sizes
// and thumb positions are fractions of the whole pie.
class KXFancyPieViewDataSource {
public:
  enum class Operation {
    LabelForSlice,
    CanResizeSlice,
    MinimumSizeForSlice,
    MaximumSizeForSlice,
    LiveResizeLabelForSliceWithThumbPosition,
    LabelForEmptySliceWhilstResizingSliceWithThumbPosition,
    WillResizeSlice,
    SizeOfSliceWithThumbPosition,
    DidResizeSliceNewSize,
    CanDeleteSlice,
    DidDeleteSlice,
    ValueFromStringForSlice,
  };

  virtual ~KXFancyPieViewDataSource() = default;
  virtual bool respondsTo(Operation) const { return false; }

  virtual uint64_t pieViewNumberOfSlices(PieCore &view) = 0;
  virtual float pieViewSizeOfSlice(PieCore &view, uint64_t index) = 0;
  virtual KXColor pieViewColorOfSlice(PieCore &view, uint64_t index) = 0;

  virtual std::optional<AttributedText> pieViewLabelForSlice(PieCore &, uint64_t) { return std::nullopt; }
  virtual bool pieViewCanResizeSlice(PieCore &, uint64_t) { return true; }
  virtual float pieViewMinimumSizeForSlice(PieCore &, uint64_t) { return 0; }
  virtual float pieViewMaximumSizeForSlice(PieCore &, uint64_t) { return 1; }
  // The label of the slice being resized while the handle is at `thumb`.
  virtual std::optional<AttributedText> pieViewLiveResizeLabelForSliceWithThumbPosition(PieCore &, uint64_t,
                                                                                        float /*thumb*/) {
    return std::nullopt;
  }
  // The label of the free space while slice `index` is being resized.
  virtual std::optional<AttributedText>
  pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(PieCore &, uint64_t, float /*thumb*/) {
    return std::nullopt;
  }
  virtual void pieViewWillResizeSlice(PieCore &, uint64_t) {}
  virtual float pieViewSizeOfSliceWithThumbPosition(PieCore &, uint64_t, float thumb) { return thumb; }
  virtual void pieViewDidResizeSliceNewSize(PieCore &, uint64_t, float /*newSize*/) {}
  virtual bool pieViewCanDeleteSlice(PieCore &, uint64_t) { return false; }
  virtual void pieViewDidDeleteSlice(PieCore &, uint64_t) {}
  // A size fraction read from an accessibility value, or none.
  virtual std::optional<float> pieViewValueFromStringForSlice(PieCore &, const std::string &, uint64_t) {
    return std::nullopt;
  }
};

// The chart's delegate; every operation is optional (respondsTo()).
class KXFancyPieViewDelegate {
public:
  enum class Operation {
    ShouldSelectSlice,
    CanCloneSlice,
    CloneSlice,
    SelectionIsChanging,
    SelectionDidChange,
  };

  virtual ~KXFancyPieViewDelegate() = default;
  virtual bool respondsTo(Operation) const { return false; }

  // A slice that may not be selected is not hit by hit testing either.
  virtual bool pieViewShouldSelectSlice(PieCore &, uint64_t) { return true; }
  virtual bool pieViewCanCloneSlice(PieCore &, uint64_t) { return false; }
  virtual void pieViewCloneSlice(PieCore &, uint64_t) {}
  virtual void pieViewSelectionIsChanging(const Notification &) {}
  virtual void pieViewSelectionDidChange(const Notification &) {}
};

// A wedge of the circle from `from` to `to` (fractions; `to` may pass 1,
// wrapping past 0).  As a path: the arc about the centre from the view
// angle 360 − 360·to to 360 − 360·from (degrees, in the direction of
// increasing view angle, which is clockwise on screen), then a straight
// line to the centre, closed.
struct KXPieWedge {
  KXPoint centre;
  double radius = 0;
  double from = 0, to = 0;

  double arcStartDegrees() const { return 360 - 360 * to; }
  double arcEndDegrees() const { return 360 - 360 * from; }
  // Whether `point` lies within the radius and its fraction of the circle
  // (the centre's is 0) is in [from, to), taken around the circle: a point
  // on the boundary of two neighbouring wedges belongs to the later one.
  // A wedge of 1 or more is the whole disc; one of 0 or less holds nothing.
  bool contains(const KXPoint &point) const;
  // The smallest rectangle holding the wedge.
  KXRect bounds() const;
};

// The fraction of the circle at which `point` lies as seen from `centre`,
// in [0, 1); the centre itself is at 0.
double kxPieFractionOfPoint(const KXPoint &centre, const KXPoint &point);

struct KXPieSize {
  float width = 0, height = 0;
  bool operator==(const KXPieSize &) const = default;
};

// Measures labels: the size of the rectangle the laid-out label uses, in a
// container of 10000 x 10000 points with no padding.
class KXPieLabelMeasurer {
public:
  virtual ~KXPieLabelMeasurer() = default;
  virtual KXPieSize usedSizeOfLabel(const AttributedText &label) = 0;
};

// Where a label is drawn: its laid-out glyphs at `rect`'s origin, scaled by
// `scaleX` and `scaleY` so that they fill `rect`, centred on `anchor`.
struct KXPieLabelPlacement {
  KXPoint anchor;
  KXRect rect;
  double scaleX = 0, scaleY = 0;
};

// The hooks the view fills in; any of them may be left empty.
struct PieCoreHooks {
  // Marks a rectangle of the view for redrawing.
  std::function<void(const KXRect &)> setNeedsDisplayInRect;
  // Posts a notification named so with the view as its object.
  std::function<void(const std::string &name)> postNotification;
  // Tells assistive software about a slice (or, with none, the view).
  std::function<void(const KXFancyPieSlice *slice, KXAccessibilityNotice notice)> postAccessibilityNotice;
  // The resize slider around the rim.
  std::function<void(uint64_t index)> moveSliderToSlice;
  std::function<void()> fadeSliderIn;
  std::function<void()> fadeSliderOut;
  // Refreshes the hover state from the mouse position.
  std::function<void()> checkMousePosition;
  // The platform's beep, for a key or an assistive request that cannot be
  // carried out.
  std::function<void()> beep;
  // Whether a message view laid over the chart is shown (the keys and the
  // accessibility then belong to it), and whether the view has the
  // keyboard focus (is its window's first responder).
  std::function<bool()> areSubviewsVisible;
  std::function<bool()> viewHasFocus;
};

// The answer of a focus or hit-test question: the view itself, one of its
// slices, or (while a message view is laid over the chart) whatever the
// view's toolkit answers for its child views.
struct KXPieAccessibilityElement {
  enum class Kind { View, Slice, Subviews };
  Kind kind = Kind::View;
  const KXFancyPieSlice *slice = nullptr;
  bool operator==(const KXPieAccessibilityElement &) const = default;
};

class PieCore {
public:
  PieCore() = default;
  PieCore(const PieCore &) = delete;
  PieCore &operator=(const PieCore &) = delete;

  PieCoreHooks &hooks() { return hooks_; }

  // Neither is owned.
  KXFancyPieViewDataSource *dataSource() const { return dataSource_; }
  void setDataSource(KXFancyPieViewDataSource *dataSource) { dataSource_ = dataSource; }
  KXFancyPieViewDelegate *delegate() const { return delegate_; }
  void setDelegate(KXFancyPieViewDelegate *delegate) { delegate_ = delegate; }

  // The view's bounds, which the geometry is taken from.
  const KXRect &bounds() const { return bounds_; }
  void setBounds(const KXRect &bounds) { bounds_ = bounds; }

  const std::vector<std::shared_ptr<KXFancyPieSlice>> &slices() const { return slices_; }
  float maxPos() const { return maxPos_; }
  bool needsData() const { return needsData_; }

  // Data.  reloadData only marks the slices as out of date (and the whole
  // view for redrawing); they are loaded at the next drawing, hit test or
  // ensureDataValid.  Without a data source there are no slices.
  void reloadData();
  void ensureDataValid();
  // Refreshes slice `index` (which must exist) from the data source; its
  // colour is not asked again.
  void reloadDataForSlice(uint64_t index);
  // Gives the slices after `index` (−1: every slice) their positions one
  // after another, and sets maxPos to where the last one ends.
  void updatePositionsFromSlice(int64_t index);

  // The label of the free space.  An equal label changes nothing.
  const std::optional<AttributedText> &emptyLabel() const { return emptyLabel_; }
  void setEmptyLabel(const std::optional<AttributedText> &label);

  // Selection (−1: none).  A change posts "KXFancyPieViewSelectionIsChanging"
  // before and "KXFancyPieViewSelectionDidChange" after it, and moves the
  // slider to the new slice and fades it in when that slice may be resized
  // (a data source without pieViewCanResizeSlice allows it), out otherwise;
  // every call tells assistive software that the selected child and the
  // focused element changed.
  int64_t selectedSlice() const { return selectedSlice_; }
  void setSelectedSlice(int64_t index);
  // Whether a slice is selected and `slice` is the very slice object at the
  // selected index.
  bool isSelectedSlice(const KXFancyPieSlice *slice) const;

  // Passes a slice's (or with none, the view's) notice to the view.
  void postAccessibilityNotice(const KXFancyPieSlice *slice, KXAccessibilityNotice notice);

  // The keys' actions.  Down and page down select the next slice (the
  // first after the last one or with nothing selected), up and page up
  // the previous one (the last from the first one or with nothing
  // selected); the beginning and end of the document the first and last
  // slice; each beeps when there are no slices.  Left and right shrink and
  // grow the selected slice by a step of a tenth of its allowed range;
  // delete removes it when the data source allows; cancel clears the
  // selection (beeps when there is none).
  void moveDown();
  void pageDown() { moveDown(); }
  void moveUp();
  void pageUp() { moveUp(); }
  void moveToBeginningOfDocument();
  void moveToEndOfDocument();
  void moveLeft();
  void moveRight();
  void deleteBackward();
  void deleteForward() { deleteBackward(); }
  void cancelOperation();
  // Whether the data source lets slice `index` be resized by the keys and
  // by assistive software (a data source without pieViewCanResizeSlice
  // does); false without a data source.
  bool keysMayResizeSlice(uint64_t index) const;
  // A size step of the keys (or a value set by assistive software) for
  // slice `index`: the wedge takes `size` at once, the slider follows when
  // the slice is the selected one, and the data source is told
  // (pieViewDidResizeSliceNewSize).  The following slices keep their
  // positions until the data source next reloads the view.
  void takeSizeStep(uint64_t index, float size);

  // The view as assistive software sees it: a list whose children are the
  // slices (or, while a message view is laid over the chart, that view).
  static const std::vector<KXAccessibilityAttribute> &accessibilityAttributeNames();
  static std::string accessibilityRole() { return "list"; }
  static std::string accessibilityRoleDescription();
  static std::string accessibilityOrientation() { return "vertical"; }
  bool accessibilityIsAttributeSettable(KXAccessibilityAttribute attribute) const;
  // The slices, loaded first when they are out of date; empty while the
  // children are the message view's.
  std::vector<std::shared_ptr<KXFancyPieSlice>> accessibilityChildren();
  bool accessibilityChildrenAreSubviews() const;
  // Focused: the view has the keyboard focus and no slice is selected.
  bool accessibilityFocused() const;
  // The selected slice, or none.
  std::vector<const KXFancyPieSlice *> accessibilitySelectedChildren() const;
  // Selects the slice that is the list's first element; an empty list, or
  // one whose first element is not one of the slices, clears the
  // selection.
  void accessibilitySetSelectedChildren(const std::vector<const KXFancyPieSlice *> &children);
  // The selected slice while the view has the focus, else the view.
  KXPieAccessibilityElement accessibilityFocusedUIElement() const;
  // The slice that hitTestSlicesAt finds at `point` (view coordinates),
  // else the view.
  KXPieAccessibilityElement accessibilityHitTest(const KXPoint &point);

  // Geometry, of the given rectangle or of the bounds.
  static KXPoint centreFromBounds(const KXRect &bounds);
  // 0.8 × the smaller of the centre's two coordinates.
  static float radiusFromBounds(const KXRect &bounds);
  KXPoint centre() const { return centreFromBounds(bounds_); }
  float radius() const { return radiusFromBounds(bounds_); }
  static KXPieWedge pathForPieFrom(double from, double to, const KXPoint &centre, double radius);
  // With n slices: the wedge of slice `index` below n, the free space
  // (maxPos to 1) at n, none above n, and none at n when there is no free
  // space (maxPos of 1 or more).
  std::optional<KXPieWedge> pathForSlice(uint64_t index) const;
  // The bounds of pathForSlice, or the zero rectangle.
  KXRect boundsForSlice(uint64_t index) const;
  // The first slice whose wedge holds `point`, or −1; also −1 when the
  // delegate may not select that slice.  The free space is never hit.
  // Loads the slices first when they are out of date.
  int64_t hitTestSlicesAt(const KXPoint &point);

  // Labels.  The distance of a slice's label from the centre as a fraction
  // of the radius: 0.45 for a slice of more than half the circle, else
  // 0.2 + (1 − size)/2.
  static float labelAnchorFactor(float size);
  // The middle of the label of a slice: the centre for a slice of exactly
  // 1, else labelAnchorFactor × radius out along the middle of the wedge.
  static KXPoint labelAnchor(const KXPoint &centre, float radius, float size, float position);
  // The largest rectangle of aspect ratio `aspect` (width/height), centred
  // at anchorFactor × radius along the middle of the wedge from `start` to
  // `end`, that stays inside the circle of `radius` and on the wedge's side
  // of both its edges (of the diameter across the middle, for a wedge of
  // half the circle or more).  The zero size when there is none, and for an
  // aspect ratio that is not positive.
  static KXPieSize sizeForLabelOfAspectRatio(float aspect, float radius, float start, float end,
                                             float anchorFactor);
  // Where `label` is drawn for a slice of `size` at `position`: fitted into
  // 0.9 of the radius about its anchor.  None for no label, or one whose
  // used size is 0 in either direction.
  std::optional<KXPieLabelPlacement> placeLabel(const std::optional<AttributedText> &label, float size,
                                                float position, KXPieLabelMeasurer &measurer) const;

private:
  void KXFPV_reallyReloadData();
  void refreshSliceDetails(KXFancyPieSlice &slice, uint64_t index);
  void markSlice(uint64_t index);
  void mark(const KXRect &rect);
  void beep();
  void keyStep(bool grow);
  int64_t sliceCount();

  std::vector<std::shared_ptr<KXFancyPieSlice>> slices_;
  float maxPos_ = 0;
  KXFancyPieViewDataSource *dataSource_ = nullptr;
  KXFancyPieViewDelegate *delegate_ = nullptr;
  int64_t selectedSlice_ = -1;
  std::optional<AttributedText> emptyLabel_;
  bool needsData_ = true;
  KXRect bounds_;
  PieCoreHooks hooks_;
};
