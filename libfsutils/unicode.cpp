// UTF-16 and UTF-8 conversion, the structural UTF-8 check and the HFS Plus
// name order.  Legacy encodings are in text-encoding.cpp.
#include "libfsutils/unicode.h"

#include "libfsutils/endian.h"

// Generated from resources/casefold/hfsplus-casefold.txt at build time.
extern const uint16_t kHFSPlusCaseFoldTable[];

namespace {

constexpr char kReplacement = '?';
constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateLast = 0xDFFF;
constexpr uint32_t kSupplementaryFirst = 0x10000;
constexpr uint32_t kUnicodeLast = 0x10FFFF;

// Units are read and written by their bytes: a name inside a B-tree node
// starts wherever its record does, odd offsets included.
uint16_t read_unit(const uint16_t *units, size_t i, bool host_order) {
  const void *at = reinterpret_cast<const uint8_t *>(units) + 2 * i;
  return host_order ? load_host16(at) : load_be16(at);
}

void write_unit(uint16_t *units, size_t i, uint32_t value, bool host_order) {
  void *at = reinterpret_cast<uint8_t *>(units) + 2 * i;
  if (host_order)
    store_host16(at, static_cast<uint16_t>(value));
  else
    store_be16(at, static_cast<uint16_t>(value));
}

bool is_surrogate(uint32_t unit) { return unit >= kHighSurrogateFirst && unit <= kSurrogateLast; }
bool is_low_surrogate(uint32_t unit) { return unit >= kLowSurrogateFirst && unit <= kSurrogateLast; }

// Bytes of the (long) UTF-8 form of a code point; U+0000 takes the two-byte
// form C0 80.
size_t utf8_form_length(uint32_t cp) {
  if (cp == 0)
    return 2;
  if (cp <= 0x7F)
    return 1;
  if (cp <= 0x7FF)
    return 2;
  if (cp <= 0xFFFF)
    return 3;
  if (cp <= 0x1FFFFF)
    return 4;
  if (cp <= 0x3FFFFFF)
    return 5;
  return 6;
}

void write_utf8_form(uint32_t cp, size_t length, char *out) {
  static const uint8_t kLeadMarks[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  if (length == 1) {
    out[0] = static_cast<char>(cp);
    return;
  }
  for (size_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>(kLeadMarks[length] | cp);
}

// Reads the next character of UTF-16 input: a code point, or -1 for a broken
// surrogate pair (which becomes one "?").  Advances *i past what it took.
int64_t next_utf16_character(const uint16_t *units, size_t count, size_t *i, bool host_order) {
  uint32_t first = read_unit(units, (*i)++, host_order);
  if (!is_surrogate(first))
    return first;
  if (*i == count)
    return -1;
  uint32_t second = read_unit(units, (*i)++, host_order);
  if (!is_low_surrogate(second))
    return -1;
  // A leading low surrogate is combined the same way; it gives a value
  // above U+10FFFF, written in the long form.
  return static_cast<int64_t>(first - kHighSurrogateFirst) * 1024 + kSupplementaryFirst +
         (second & 0x3FF);
}

uint16_t fold(uint16_t c) {
  uint16_t subtable = kHFSPlusCaseFoldTable[c >> 8];
  if (subtable == 0)
    return c;
  return kHFSPlusCaseFoldTable[subtable + (c & 0xFF)];
}

// The next folded character of a name that is not ignorable, 0 when the
// name is exhausted.
uint16_t next_folded(const uint16_t *&name, size_t &length) {
  uint16_t c = 0;
  while (length > 0 && c == 0) {
    c = fold(read_unit(name++, 0, false));
    --length;
  }
  return c;
}

} // namespace

size_t utf16_to_utf8_len(const uint16_t *units, size_t count) {
  if (units == nullptr)
    return 0;
  size_t total = 0;
  size_t i = 0;
  while (i < count) {
    int64_t cp = next_utf16_character(units, count, &i, false);
    total += cp < 0 ? 1 : utf8_form_length(static_cast<uint32_t>(cp));
  }
  return total;
}

size_t utf16_to_utf8(const uint16_t *units, size_t count, char *buffer, size_t size,
                     bool host_order) {
  if (buffer == nullptr || size == 0)
    return 0;
  size_t out = 0;
  size_t i = 0;
  while (units != nullptr && i < count && out < size) {
    int64_t cp = next_utf16_character(units, count, &i, host_order);
    size_t length = cp < 0 ? 1 : utf8_form_length(static_cast<uint32_t>(cp));
    if (cp < 0 || length > size - out) {
      buffer[out++] = kReplacement;
      continue;
    }
    write_utf8_form(static_cast<uint32_t>(cp), length, buffer + out);
    out += length;
  }
  if (out < size)
    buffer[out] = '\0';
  return out;
}

size_t utf8_to_utf16(const char *bytes, size_t count, uint16_t *units, size_t capacity,
                     bool host_order) {
  if (units == nullptr || capacity == 0)
    return 0;
  const auto *in = reinterpret_cast<const uint8_t *>(bytes);
  size_t out = 0;
  size_t i = 0;
  while (in != nullptr && i < count && out < capacity && in[i] != 0) {
    uint8_t lead = in[i];
    if (lead < 0x80) {
      write_unit(units, out++, lead, host_order);
      ++i;
      continue;
    }
    size_t continuation;
    if ((lead & 0xE0) == 0xC0)
      continuation = 1;
    else if ((lead & 0xF0) == 0xE0)
      continuation = 2;
    else if ((lead & 0xF8) == 0xF0)
      continuation = 3;
    else if ((lead & 0xFC) == 0xF8)
      continuation = 4;
    else if ((lead & 0xFE) == 0xFC)
      continuation = 5;
    else {
      write_unit(units, out++, kReplacement, host_order);
      ++i;
      continue;
    }
    if (continuation >= count - i) {
      write_unit(units, out++, kReplacement, host_order);
      break;
    }
    uint32_t value = lead & (0x3F >> continuation);
    size_t taken = 1;
    while (taken <= continuation && (in[i + taken] & 0xC0) == 0x80) {
      value = (value << 6) | (in[i + taken] & 0x3F);
      ++taken;
    }
    i += taken;
    if (taken <= continuation) {
      // Interrupted: the byte that broke the sequence is read on its own next.
      write_unit(units, out++, kReplacement, host_order);
      continue;
    }
    if (value <= 0xFFFF) {
      write_unit(units, out++, value, host_order);
    } else if (value <= kUnicodeLast && capacity - out >= 2) {
      value -= kSupplementaryFirst;
      write_unit(units, out++, kHighSurrogateFirst + (value >> 10), host_order);
      write_unit(units, out++, kLowSurrogateFirst + (value & 0x3FF), host_order);
    } else {
      write_unit(units, out++, kReplacement, host_order);
    }
  }
  if (out < capacity)
    write_unit(units, out, 0, true);
  return out;
}

int fast_unicode_compare(const uint16_t *name1, size_t length1, const uint16_t *name2,
                         size_t length2) {
  if (name1 == nullptr)
    length1 = 0;
  if (name2 == nullptr)
    length2 = 0;
  for (;;) {
    uint16_t c1 = next_folded(name1, length1);
    uint16_t c2 = next_folded(name2, length2);
    if (c1 != c2)
      return c1 < c2 ? -1 : 1;
    if (c1 == 0)
      return 0;
  }
}

bool utf8_is_valid(const char *bytes, size_t count, bool allow_c0_80) {
  if (bytes == nullptr)
    return false;
  const auto *in = reinterpret_cast<const uint8_t *>(bytes);
  const bool terminated = count == UTF8_NUL_TERMINATED;
  size_t i = 0;
  while (terminated || i < count) {
    uint8_t lead = in[i];
    if (lead == 0)
      return terminated;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xFE)
      return false;
    if (lead == 0xC0) {
      if (!allow_c0_80 || (!terminated && count - i < 2) || in[i + 1] != 0x80)
        return false;
      i += 2;
      continue;
    }
    size_t continuation = 0;
    for (uint8_t mask = 0x40; lead & mask; mask >>= 1)
      ++continuation;
    if (continuation == 0)
      return false; // a stray continuation byte
    for (size_t k = 1; k <= continuation; ++k) {
      if (!terminated && i + k >= count)
        return false;
      if ((in[i + k] & 0xC0) != 0x80)
        return false;
    }
    i += continuation + 1;
  }
  return true;
}
