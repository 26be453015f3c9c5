#include "app-common/widgets/KXUnitFieldCore.h"

#include <algorithm>
#include <cmath>

KXRect rolloverCapsuleRect(const KXRect &cellFrame) {
  double dx = cellFrame.height / 2;
  return {cellFrame.x + dx, cellFrame.y + 1.0, cellFrame.width - 2 * dx, cellFrame.height - 2.0};
}

bool rolloverPathContains(const KXRect &rect, const KXPoint &point) {
  // Single precision, as the outline is built.
  float r = static_cast<float>(rect.height / 2);
  double radius = r - 0.5;
  if (radius <= 0)
    return false;
  double cy = rect.y + r;
  double dy = point.y - cy;
  if (std::abs(dy) > radius)
    return false;
  double left = rect.x, right = rect.x + rect.width;
  if (point.x >= left && point.x <= right)
    return true;
  double cx = point.x < left ? left : right;
  double dx = point.x - cx;
  return dx * dx + dy * dy <= radius * radius;
}

bool rolloverPointHitsCellWithFrame(const KXPoint &point, const KXRect &cellFrame) {
  return rolloverPathContains(rolloverCapsuleRect(cellFrame), point);
}

KXSize rolloverCellSize(const KXSize &titleSize, double arrowWidth) {
  return {titleSize.width + arrowWidth + titleSize.height + 6, titleSize.height + 2};
}

std::optional<size_t> rolloverSmallDigitsStart(std::u16string_view text) {
  size_t i = text.size();
  while (i > 0 && text[i - 1] >= u'0' && text[i - 1] <= u'9')
    --i;
  if (i == 0 || i == text.size())
    return std::nullopt;
  return i;
}

KXRect popupCellFrameFromFrame(const KXRect &cellFrame, bool textIsEmpty, float textWidth,
                               const KXSize &popupSize) {
  if (textIsEmpty)
    return {};
  double offset = textWidth < 2 ? 2.0 : static_cast<double>(textWidth) + 6;
  if (offset > cellFrame.width - popupSize.width)
    offset = cellFrame.width - popupSize.width - 2;
  if (offset < 0)
    return {};
  return {cellFrame.x + offset, cellFrame.y + (cellFrame.height - popupSize.height) * 0.5, popupSize.width,
          popupSize.height};
}

KXTextRange editingSelectionFromDisplayed(const KXTextRange &displayed, size_t integerDigits,
                                          size_t separatorLength) {
  KXTextRange result = displayed;
  if (separatorLength == 0 || integerDigits < 2)
    return result;
  const size_t start = displayed.location, end = displayed.location + displayed.length;
  size_t separatorsBefore = 0;
  for (size_t k = 1; k < integerDigits; ++k) {
    if ((integerDigits - k) % 3 != 0)
      continue;
    // The separator after the k-th digit, in the displayed text.
    size_t from = k + separatorsBefore * separatorLength;
    size_t to = from + separatorLength;
    ++separatorsBefore;
    size_t before = start > from ? std::min(start, to) - from : 0;
    size_t inside = 0;
    size_t lo = std::max(from, start), hi = std::min(to, end);
    if (hi > lo)
      inside = hi - lo;
    result.location -= before;
    result.length -= inside;
  }
  return result;
}

size_t integerDigitCount(const KXUnitFormatter &formatter, const ObjectValue &value) {
  std::optional<std::string> digits = formatter.stringForObjectValue(value, false, false, false);
  return digits ? utf8ToUtf16(*digits).size() : 0;
}

std::vector<KXUnitMenuEntry> unitMenuEntries(const KXUnitFormatter &formatter, const ObjectValue &value,
                                             const TextAttributes &attributes) {
  std::vector<KXUnitMenuEntry> entries;
  if (!formatter.unitInformation())
    return entries;
  for (const UnitDescriptionRef &info : *formatter.unitInformation()) {
    if (!info) {
      entries.push_back({true, {}, -1, {}});
      continue;
    }
    if (!info->shownInMenu())
      continue;
    bool plural = !value.isNumber() || formatter.objectValueIsPlural(value, *info);
    entries.push_back({false, formatter.unitNameFromInfo(*info, plural), info->UnitTag,
                       formatter.attributedUnitNameFromUnitInfo(*info, attributes, plural)});
  }
  return entries;
}
