#include "platform/foundation/attributed_text.h"

#include <algorithm>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string &out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

void appendUtf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `i`, advancing it; a malformed sequence
// (overlong, surrogate, out of range, truncated) yields U+FFFD and skips
// one byte.
char32_t decodeUtf8(std::string_view s, size_t &i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t n;
  char32_t c, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + n >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k <= n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += n + 1;
  return c;
}

} // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();)
    appendUtf16(out, decodeUtf8(text, i));
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

TextFont TextFont::scaledBy(double factor) const {
  TextFont f = *this;
  if (f.pointSize > 0)
    f.pointSize *= factor;
  else
    f.scale *= factor;
  return f;
}

AttributedText::AttributedText(std::u16string text, const TextAttributes &attributes)
    : text_(std::move(text)) {
  if (!text_.empty())
    runs_.push_back({0, text_.size(), attributes});
}

AttributedText::AttributedText(std::string_view text, const TextAttributes &attributes)
    : AttributedText(utf8ToUtf16(text), attributes) {}

const TextAttributes &AttributedText::attributesAt(size_t index, size_t *runLocation,
                                                   size_t *runLength) const {
  static const TextAttributes kNone;
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](size_t i, const Run &r) { return i < r.location; });
  if (it == runs_.begin() || index >= text_.size()) {
    if (runLocation)
      *runLocation = text_.size();
    if (runLength)
      *runLength = 0;
    return kNone;
  }
  --it;
  if (runLocation)
    *runLocation = it->location;
  if (runLength)
    *runLength = it->length;
  return it->attributes;
}

void AttributedText::append(const AttributedText &other) {
  size_t base = text_.size();
  text_ += other.text_;
  for (Run r : other.runs_) {
    r.location += base;
    runs_.push_back(std::move(r));
  }
  merge();
}

void AttributedText::append(std::u16string_view text, const TextAttributes &attributes) {
  if (text.empty())
    return;
  runs_.push_back({text_.size(), text.size(), attributes});
  text_ += text;
  merge();
}

void AttributedText::append(std::string_view utf8, const TextAttributes &attributes) {
  append(std::u16string_view(utf8ToUtf16(utf8)), attributes);
}

void AttributedText::editAttributes(size_t location, size_t length,
                                    const std::function<void(TextAttributes &)> &edit) {
  if (location >= text_.size() || length == 0)
    return;
  size_t end = location + std::min(length, text_.size() - location);
  std::vector<Run> out;
  for (const Run &r : runs_) {
    size_t rEnd = r.location + r.length;
    if (rEnd <= location || r.location >= end) {
      out.push_back(r);
      continue;
    }
    if (r.location < location)
      out.push_back({r.location, location - r.location, r.attributes});
    size_t from = std::max(r.location, location), to = std::min(rEnd, end);
    Run middle{from, to - from, r.attributes};
    edit(middle.attributes);
    out.push_back(std::move(middle));
    if (rEnd > end)
      out.push_back({end, rEnd - end, r.attributes});
  }
  runs_ = std::move(out);
  merge();
}

void AttributedText::setAttributes(size_t location, size_t length,
                                   const TextAttributes &attributes) {
  editAttributes(location, length, [&](TextAttributes &a) { a = attributes; });
}

void AttributedText::merge() {
  std::vector<Run> out;
  for (Run &r : runs_) {
    if (r.length == 0)
      continue;
    if (!out.empty() && out.back().attributes == r.attributes)
      out.back().length += r.length;
    else
      out.push_back(std::move(r));
  }
  runs_ = std::move(out);
}
