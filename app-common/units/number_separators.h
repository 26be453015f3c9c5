// The grouping and decimal separators of numbers in size texts.  They are
// strings (a locale's separator may be several characters, or several
// bytes of UTF-8: U+202F in French), supplied by a replaceable source.
#pragma once

#include <functional>
#include <string>

struct NumberSeparators {
  // UTF-8; an empty grouping separator means digits are not grouped.
  std::string grouping;
  std::string decimal;
  bool operator==(const NumberSeparators &) const = default;
};

using NumberSeparatorSource = std::function<NumberSeparators()>;

// The separators of the current LC_NUMERIC locale of the calling thread
// (nl_langinfo THOUSEP and RADIXCHAR; "." when the locale names no radix).
NumberSeparators localeNumberSeparators();

// The separators formatters use now: those of the source set last, or of
// the locale when none was set.
NumberSeparators currentNumberSeparators();
// Replaces the source; an empty function restores the locale's.
void setNumberSeparatorSource(NumberSeparatorSource source);
