#include "app-common/widgets/KXStatusTextFitting.h"

#include <algorithm>

AttributedText attributedSubtext(const AttributedText &text, size_t location, size_t length) {
  AttributedText result;
  size_t end = std::min(text.length(), location + std::min(length, text.length()));
  for (const AttributedText::Run &run : text.runs()) {
    size_t from = std::max(run.location, location);
    size_t to = std::min(run.location + run.length, end);
    if (from < to)
      result.append(std::u16string_view(text.text()).substr(from, to - from), run.attributes);
  }
  return result;
}

KXFittedStatusText fitStatusText(const AttributedText &text, const std::function<bool(const AttributedText &)> &fits) {
  if (fits(text))
    return {true, text};
  size_t length = text.length();
  if (length < 2)
    return {};
  size_t m = (length - 2) / 2;
  for (size_t k = 1; k <= m + 1; ++k) {
    size_t cutFrom = m - k + 1; // first replaced character
    size_t cutTo = m + k + 1;   // first kept character after the cut
    if (cutTo > length)
      break;
    AttributedText shortened = attributedSubtext(text, 0, cutFrom);
    TextAttributes ellipsisAttributes = text.attributesAt(cutFrom);
    size_t after = length - cutTo;
    if (cutFrom >= 1 && after >= 2 && text.attributesAt(cutFrom - 1).link != text.attributesAt(cutTo).link)
      ellipsisAttributes = {};
    shortened.append(std::u16string_view(&kKXEllipsis, 1), ellipsisAttributes);
    shortened.append(attributedSubtext(text, cutTo, after));
    if (fits(shortened))
      return {true, shortened};
    if (shortened.length() <= 2)
      break;
  }
  return {};
}
