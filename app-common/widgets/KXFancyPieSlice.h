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
