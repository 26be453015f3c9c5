// Middle truncation of a status text: the Qt-free passes that shorten a
// text around its middle with "…" until it fits, against a predicate that
// says whether a text fits (the widget answers it with a text layout).
#pragma once

#include <functional>

#include "platform/foundation/attributed_text.h"

// U+2026, the one character that stands for the cut-out middle.
inline constexpr char16_t kKXEllipsis = u'\u2026';

struct KXFittedStatusText {
  // Whether `text` fits; when not, `text` is empty.
  bool fits = false;
  AttributedText text;
};

// The characters [location, location + length) of `text` with their
// attributes (clipped to the text).
AttributedText attributedSubtext(const AttributedText &text, size_t location, size_t length);

// Shortens `text` in the middle until `fits` holds: pass k keeps the
// characters before m - k + 1 and from m + k + 1 on (m = (L - 2) / 2) with
// one "…" between, in the attributes of the first character it replaces,
// or in none when it lies between two different links (with a character
// before it and two after).  Passes stop when the text fits or has 2
// characters or fewer; a text of fewer than 2 characters is never cut.
KXFittedStatusText fitStatusText(const AttributedText &text, const std::function<bool(const AttributedText &)> &fits);
