// The rules of the unit capsule and the unit field without Qt: the capsule
// outline and its hit test, the capsule's size, the small trailing digits
// of its text, where the capsule sits after a field's text, the selection
// mapped from the displayed text into the editing text, and the items of a
// unit menu.  Coordinates are logical pixels, y downwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app-common/units/KXUnitFormatter.h"
#include "app-common/widgets/KXGeometry.h"
#include "platform/foundation/attributed_text.h"

struct KXSize {
  double width = 0, height = 0;
  bool operator==(const KXSize &) const = default;
};

// A range of UTF-16 positions.
struct KXTextRange {
  size_t location = 0, length = 0;
  bool operator==(const KXTextRange &) const = default;
};

// The capsule rectangle of a cell frame: the frame inset by half its height
// horizontally and by 1 vertically (the outline's caps lie outside it).
KXRect rolloverCapsuleRect(const KXRect &cellFrame);

// Whether `point` lies inside the capsule outline of `rect`: a half circle
// of radius h / 2 - 0.5 centred on each of the rectangle's left and right
// edges at mid-height, joined by straight lines (rolloverPathForRect).
bool rolloverPathContains(const KXRect &rect, const KXPoint &point);

// Whether `point` lies inside the capsule drawn for `cellFrame`.
bool rolloverPointHitsCellWithFrame(const KXPoint &point, const KXRect &cellFrame);

// The capsule's size from its title measured in its font and the width of
// the arrow image: (tw + aw + th + 6, th + 2).
KXSize rolloverCellSize(const KXSize &titleSize, double arrowWidth);

// Where the trailing run of decimal digits of a capsule text begins, when
// it is drawn smaller: "GB10" gives 2.  None when the text has no
// trailing digits ("MB"), is only digits ("2048") or is empty.
std::optional<size_t> rolloverSmallDigitsStart(std::u16string_view text);

// The capsule's frame for a cell frame, its text (empty or not, and its
// width) and the capsule's size: 6 after the text (at 2 for a text narrower
// than 2), but at most 2 short of the frame's right edge; the empty frame
// for an empty text or when the capsule does not fit.
KXRect popupCellFrameFromFrame(const KXRect &cellFrame, bool textIsEmpty, float textWidth,
                               const KXSize &popupSize);

// The selection of the displayed text (integer part grouped by separators
// of `separatorLength` UTF-16 units, `integerDigits` digits) mapped into
// the editing text, which has no separators.  Separator units before the
// start move it left; those inside the selection shorten it.
KXTextRange editingSelectionFromDisplayed(const KXTextRange &displayed, size_t integerDigits,
                                          size_t separatorLength);

// The number of digits of the integer part of `value` in the formatter's
// unit (0 when it formats as nothing).
size_t integerDigitCount(const KXUnitFormatter &formatter, const ObjectValue &value);

// One item of a unit menu: a separator (tag -1), or a unit with its title
// (singular or plural for the value) and its attributed title (the small
// suffix of the traditional decimal names).
struct KXUnitMenuEntry {
  bool separator = false;
  std::string title;
  int64_t tag = -1;
  AttributedText attributedTitle;
  bool operator==(const KXUnitMenuEntry &) const = default;
};

// The items of the unit menu for the formatter's unit information and
// `value` (anything that is not a number counts as plural): a separator for
// every separator, an item for every unit but those with UnitInMenu false.
std::vector<KXUnitMenuEntry> unitMenuEntries(const KXUnitFormatter &formatter, const ObjectValue &value,
                                             const TextAttributes &attributes);
