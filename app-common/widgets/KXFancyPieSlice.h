// One wedge of the pie chart: its colour and the shading made from it, its
// place on the circle and share of it, the sizes the user may resize it
// between, and its label.  Every quantity is a fraction of the whole pie (a
// position of 0.25 starts a quarter of the circle from the zero angle).
//
// The slice belongs to the pie core that made it (`pieView`, not owned)
// and tells it when its value, extent or title change, so that the view
// can tell assistive software.  A slice is also what a dragged wedge puts
// on the clipboard: the property list {"slice": index} as XML, under the
// type "com.osgrove-systems.slice".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-common/widgets/KXColor.h"
#include "app-common/widgets/KXGeometry.h"
#include "platform/foundation/attributed_text.h"
#include "platform/plist/plist.h"

class PieCore;

// The changes the pie chart reports to assistive software.
enum class KXAccessibilityNotice {
  ValueChanged,
  Resized,
  Moved,
  TitleChanged,
  SelectedChildrenChanged,
  FocusedUIElementChanged,
};

// What assistive software is told an element is, in the order the
// attributes are listed.
enum class KXAccessibilityAttribute {
  Role,
  RoleDescription,
  Focused,
  Parent,
  Window,
  MinValue,
  MaxValue,
  Value,
  Size,
  Position,
  TopLevelUIElement,
  Enabled,
  Orientation,
  Description,
  Children,
  VisibleChildren,
  SelectedChildren,
};
const char *kxAccessibilityAttributeName(KXAccessibilityAttribute attribute);

// A radial shading's two colours: `inner` at the centre (t = 0) and `outer`
// at the rim (t = 1), blended linearly component by component between them
// and not extended beyond either end.
struct KXFancyPieShading {
  KXColor inner, outer;
  // The blend at `t`, which is held to [0, 1].
  KXColor colorAt(double t) const;
  bool operator==(const KXFancyPieShading &) const = default;
};

// The clipboard type of a dragged slice.
inline constexpr const char *kKXFancyPieSlicePboardType = "com.osgrove-systems.slice";

class KXFancyPieSlice {
public:
  // A new slice at position 0 with the given size, minimum size 0, maximum
  // size 1, not resizable, no label.
  static std::shared_ptr<KXFancyPieSlice> sliceWithColor(const KXColor &color, float size, PieCore *pieView,
                                                         uint64_t sliceIndex);
  KXFancyPieSlice(const KXColor &color, float size, PieCore *pieView, uint64_t sliceIndex);
  KXFancyPieSlice(const KXFancyPieSlice &) = delete;
  KXFancyPieSlice &operator=(const KXFancyPieSlice &) = delete;

  PieCore *pieView() const { return pieView_; }
  uint64_t sliceIndex() const { return sliceIndex_; }

  const KXColor &color() const { return color_; }
  // An equal colour changes nothing; another one drops the cached shading.
  void setColor(const KXColor &color);
  // The colour at the centre: the hue moved on by 0.1, wrapping past 1.
  KXColor innerColor() const;
  // The colour at the rim: saturation and brightness times 0.85.
  KXColor outerColor() const;
  // From the inner to the outer colour; made on the first request after a
  // change of colour and kept until the next.
  const KXFancyPieShading &shading();

  float position() const { return position_; }
  // A changed position tells the pie view Resized, then Moved.
  void setPosition(float position);
  float size() const { return size_; }
  // A changed size tells the pie view ValueChanged, Resized, then Moved.
  void setSize(float size);
  float minSize() const { return minSize_; }
  void setMinSize(float minSize) { minSize_ = minSize; }
  float maxSize() const { return maxSize_; }
  void setMaxSize(float maxSize) { maxSize_ = maxSize; }
  bool canResize() const { return canResize_; }
  void setCanResize(bool canResize) { canResize_ = canResize; }

  const std::optional<AttributedText> &label() const { return label_; }
  // An equal label (or none again) changes nothing; another one tells the
  // pie view TitleChanged.
  void setLabel(std::optional<AttributedText> label);

  // Whether the pie view has this very slice selected.
  bool isSelectedSlice() const;

  // The slice as assistive software sees it: a horizontal slider whose
  // value is its share of the pie in percent, described by its label's
  // text, the wedge's bounds (view coordinates; the zero rectangle without
  // a pie view) as its frame, focused while selected, always enabled.
  static const std::vector<KXAccessibilityAttribute> &accessibilityAttributeNames();
  static std::string accessibilityRole() { return "slider"; }
  static std::string accessibilityRoleDescription();
  static std::string accessibilityOrientation() { return "horizontal"; }
  std::string accessibilityDescription() const;
  double accessibilityMinValue() const { return static_cast<double>(minSize_) * 100; }
  double accessibilityMaxValue() const { return static_cast<double>(maxSize_) * 100; }
  double accessibilityValue() const { return static_cast<double>(size_) * 100; }
  KXRect accessibilityFrame() const;
  bool accessibilityFocused() const { return isSelectedSlice(); }
  // Value and focused; nothing else.
  static bool accessibilityIsAttributeSettable(KXAccessibilityAttribute attribute);
  // A new value: the data source's pieViewValueFromStringForSlice when it
  // has one, else the first number in `value` divided by 100 (a value
  // without a number changes nothing), held to the maximum and then the
  // minimum size.  It takes the keys' path: refused with a beep unless the
  // data source lets the slice be resized, and the data source is told
  // the new size.  Answers whether the size was taken.
  bool accessibilitySetValue(const std::string &value);
  // Focused YES selects the slice; NO does nothing.
  void accessibilitySetFocused(bool focused);
  // "increment" and "decrement": select this slice, then grow or shrink it
  // by one key step.
  static const std::vector<std::string> &accessibilityActionNames();
  static std::string accessibilityActionDescription(const std::string &action);
  void accessibilityPerformAction(const std::string &action);

  // Clipboard writing: the one type, no options, and the property list
  // {"slice": sliceIndex} whatever type is asked for (as XML for the
  // clipboard's bytes).
  std::vector<std::string> writableTypesForPasteboard() const;
  unsigned writingOptionsForType(const std::string &type) const;
  plist::Value pasteboardPropertyListForType(const std::string &type) const;
  std::string pasteboardDataForType(const std::string &type) const;

  // Reads a dropped slice: `type` must be the slice type and `bytes` a
  // property-list dictionary whose "slice" is a non-negative integer.
  // Anything else answers nothing and says why through `error`.
  static std::optional<uint64_t> sliceIndexFromPasteboard(std::string_view type, std::string_view bytes,
                                                          std::string *error = nullptr);

private:
  void notify(KXAccessibilityNotice notice);

  PieCore *pieView_;
  uint64_t sliceIndex_;
  KXColor color_;
  std::optional<AttributedText> label_;
  std::optional<KXFancyPieShading> shading_;
  float position_ = 0;
  float size_ = 0;
  float minSize_ = 0;
  float maxSize_ = 1;
  bool canResize_ = false;
};
