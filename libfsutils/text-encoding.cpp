// Pascal strings and UTF-8 in the system text encodings: Mac Roman through
// our own table, every other encoding through an ICU converter.
#include "libfsutils/unicode.h"

#include <string>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include "libfsutils/macroman.h"

namespace {

constexpr char kReplacement = '?';
constexpr uint32_t kUnicodeLast = 0x10FFFF;
constexpr size_t kPascalStringMax = 255;
// Longest form of one character in any converter we use.
constexpr size_t kMaxCharacterBytes = 16;

struct EncodingName {
  text_encoding encoding;
  const char *icuName;
};

// The ICU converter for each encoding number we accept.  Where ICU has no
// converter of the Mac script itself (Japanese, Chinese, Korean), the
// standard encoding the Mac script extends stands in for it.
constexpr EncodingName kEncodingNames[] = {
    {TEXT_ENCODING_MAC_JAPANESE, "Shift_JIS"},
    {TEXT_ENCODING_MAC_CHINESE_TRAD, "Big5"},
    {TEXT_ENCODING_MAC_KOREAN, "EUC-KR"},
    {TEXT_ENCODING_MAC_GREEK, "x-mac-greek"},
    {TEXT_ENCODING_MAC_CYRILLIC, "x-mac-cyrillic"},
    {TEXT_ENCODING_MAC_CHINESE_SIMP, "GB2312"},
    {TEXT_ENCODING_MAC_CENTRAL_EUR_ROMAN, "x-mac-centraleurroman"},
    {TEXT_ENCODING_MAC_TURKISH, "x-mac-turkish"},
    {TEXT_ENCODING_MAC_UKRAINIAN, "x-MacUkraine"},
    {TEXT_ENCODING_ISO_LATIN1, "ISO-8859-1"},
    {TEXT_ENCODING_ISO_LATIN2, "ISO-8859-2"},
    {TEXT_ENCODING_ISO_LATIN_CYRILLIC, "ISO-8859-5"},
    {TEXT_ENCODING_ISO_LATIN_GREEK, "ISO-8859-7"},
    {TEXT_ENCODING_DOS_LATIN_US, "ibm-437"},
    {TEXT_ENCODING_DOS_GREEK, "ibm-737"},
    {TEXT_ENCODING_DOS_LATIN1, "ibm-850"},
    {TEXT_ENCODING_DOS_LATIN2, "ibm-852"},
    {TEXT_ENCODING_DOS_CYRILLIC, "ibm-855"},
    {TEXT_ENCODING_DOS_TURKISH, "ibm-857"},
    {TEXT_ENCODING_DOS_ICELANDIC, "ibm-861"},
    {TEXT_ENCODING_DOS_HEBREW, "ibm-862"},
    {TEXT_ENCODING_DOS_ARABIC, "ibm-864"},
    {TEXT_ENCODING_DOS_THAI, "ibm-874"},
    {TEXT_ENCODING_DOS_JAPANESE, "windows-31j"},
    {TEXT_ENCODING_DOS_CHINESE_SIMP, "windows-936"},
    {TEXT_ENCODING_DOS_KOREAN, "windows-949"},
    {TEXT_ENCODING_DOS_CHINESE_TRAD, "windows-950"},
    {TEXT_ENCODING_WINDOWS_LATIN1, "windows-1252"},
    {TEXT_ENCODING_WINDOWS_LATIN2, "windows-1250"},
    {TEXT_ENCODING_WINDOWS_CYRILLIC, "windows-1251"},
    {TEXT_ENCODING_ASCII, "US-ASCII"},
    {TEXT_ENCODING_SHIFT_JIS, "Shift_JIS"},
    {TEXT_ENCODING_KOI8_R, "KOI8-R"},
    {TEXT_ENCODING_BIG5, "Big5"},
    {TEXT_ENCODING_UTF8, "UTF-8"},
};

const char *icu_name(text_encoding encoding) {
  for (const EncodingName &entry : kEncodingNames)
    if (entry.encoding == encoding)
      return entry.icuName;
  return nullptr;
}

// Bytes that do not decode become "?" (ICU's own substitute would be U+FFFD
// or U+001A).
void to_unicode_question_mark(const void *, UConverterToUnicodeArgs *args, const char *, int32_t,
                              UConverterCallbackReason reason, UErrorCode *err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR)
    return;
  static const UChar question = kReplacement;
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &question, 1, 0, err);
}

class Converter {
public:
  explicit Converter(text_encoding encoding) {
    const char *name = icu_name(encoding);
    if (name == nullptr)
      return;
    UErrorCode err = U_ZERO_ERROR;
    converter_ = ucnv_open(name, &err);
    if (U_FAILURE(err)) {
      converter_ = nullptr;
      return;
    }
    ucnv_setSubstChars(converter_, &kReplacement, 1, &err);
    ucnv_setToUCallBack(converter_, to_unicode_question_mark, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) {
      ucnv_close(converter_);
      converter_ = nullptr;
    }
  }
  ~Converter() {
    if (converter_ != nullptr)
      ucnv_close(converter_);
  }
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;

  UConverter *get() const { return converter_; }

private:
  UConverter *converter_ = nullptr;
};

size_t utf8_length(uint32_t cp) {
  if (cp <= 0x7F)
    return 1;
  if (cp <= 0x7FF)
    return 2;
  if (cp <= 0xFFFF)
    return 3;
  return 4;
}

void append_utf8(uint32_t cp, char *out) {
  size_t length = utf8_length(cp);
  if (length == 1) {
    out[0] = static_cast<char>(cp);
    return;
  }
  static const uint8_t kLeadMarks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (size_t i = length - 1; i > 0; --i) {
    out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>(kLeadMarks[length] | cp);
}

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF; C0 80
// is taken as U+0000, the form our UTF-16 conversion writes) into code
// points.  False when the text is ill-formed.
bool decode_utf8(const char *text, std::u32string *out) {
  const auto *in = reinterpret_cast<const uint8_t *>(text);
  size_t i = 0;
  while (in[i] != 0) {
    uint8_t lead = in[i];
    if (lead < 0x80) {
      out->push_back(lead);
      ++i;
      continue;
    }
    if (lead == 0xC0 && in[i + 1] == 0x80) {
      out->push_back(0);
      i += 2;
      continue;
    }
    size_t continuation;
    uint32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      continuation = 2;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      minimum = 0x10000;
    } else {
      return false;
    }
    uint32_t cp = lead & (0x3F >> continuation);
    for (size_t k = 1; k <= continuation; ++k) {
      if ((in[i + k] & 0xC0) != 0x80)
        return false; // also stops at the NUL
      cp = (cp << 6) | (in[i + k] & 0x3F);
    }
    if (cp < minimum || cp > kUnicodeLast || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    out->push_back(cp);
    i += continuation + 1;
  }
  return true;
}

// Writes whole characters while they fit and terminates as the Pascal string
// conversions promise.  When the buffer is full the NUL replaces the last
// character (its last byte when that is ASCII), never half of one, so a cut
// name is still well-formed UTF-8.
size_t write_utf8_terminated(const std::u32string &text, char *buffer, size_t size) {
  size_t used = 0;
  size_t lastStart = 0;
  for (char32_t cp : text) {
    size_t length = utf8_length(cp);
    if (length > size - used)
      break;
    append_utf8(cp, buffer + used);
    lastStart = used;
    used += length;
  }
  if (used < size)
    buffer[used] = '\0';
  else
    buffer[lastStart] = '\0';
  return used;
}

bool decode_pstring(const uint8_t *pstring, text_encoding encoding, std::u32string *out) {
  size_t length = pstring[0];
  const uint8_t *bytes = pstring + 1;
  if (encoding == TEXT_ENCODING_MAC_ROMAN) {
    for (size_t i = 0; i < length; ++i)
      out->push_back(macroman_to_unicode(bytes[i]));
    return true;
  }
  Converter converter(encoding);
  if (converter.get() == nullptr)
    return false;
  // Every byte gives at most two units.
  UChar units[2 * kPascalStringMax + 2];
  UErrorCode err = U_ZERO_ERROR;
  int32_t count = ucnv_toUChars(converter.get(), units, sizeof units / sizeof units[0],
                                reinterpret_cast<const char *>(bytes), static_cast<int32_t>(length),
                                &err);
  if (U_FAILURE(err))
    return false;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      out->push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out->push_back(kReplacement);
    } else {
      out->push_back(unit);
    }
  }
  return true;
}

} // namespace

bool text_encoding_is_supported(text_encoding encoding) {
  if (encoding == TEXT_ENCODING_MAC_ROMAN)
    return true;
  return Converter(encoding).get() != nullptr;
}

size_t pstring_to_utf8_encoding(const uint8_t *pstring, char *buffer, size_t size,
                                text_encoding encoding) {
  if (pstring == nullptr || buffer == nullptr || size == 0)
    return 0;
  std::u32string text;
  if (!decode_pstring(pstring, encoding, &text))
    return 0;
  return write_utf8_terminated(text, buffer, size);
}

size_t pstring_to_utf8(const uint8_t *pstring, char *buffer, size_t size) {
  return pstring_to_utf8_encoding(pstring, buffer, size, TEXT_ENCODING_MAC_ROMAN);
}

size_t utf8_to_encoding(const char *utf8, uint8_t *buffer, size_t size, text_encoding encoding) {
  if (utf8 == nullptr || buffer == nullptr)
    return 0;
  std::u32string text;
  if (!decode_utf8(utf8, &text))
    return 0;
  size_t used = 0;
  if (encoding == TEXT_ENCODING_MAC_ROMAN) {
    for (size_t i = 0; i < text.size() && used < size; ++i) {
      int byte = unicode_to_macroman(text[i]);
      buffer[used++] = static_cast<uint8_t>(byte < 0 ? kReplacement : byte);
    }
    return used;
  }
  Converter converter(encoding);
  if (converter.get() == nullptr)
    return 0;
  for (char32_t cp : text) {
    UChar units[2];
    int32_t unitCount = 1;
    if (cp >= 0x10000) {
      units[0] = static_cast<UChar>(0xD800 + ((cp - 0x10000) >> 10));
      units[1] = static_cast<UChar>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      unitCount = 2;
    } else {
      units[0] = static_cast<UChar>(cp);
    }
    char form[kMaxCharacterBytes];
    UErrorCode err = U_ZERO_ERROR;
    int32_t length = ucnv_fromUChars(converter.get(), form, sizeof form, units, unitCount, &err);
    if (U_FAILURE(err) || length <= 0) {
      form[0] = kReplacement;
      length = 1;
    }
    if (static_cast<size_t>(length) > size - used)
      break;
    for (int32_t k = 0; k < length; ++k)
      buffer[used++] = static_cast<uint8_t>(form[k]);
  }
  return used;
}

size_t utf8_to_macroman(const char *utf8, uint8_t *buffer, size_t size) {
  return utf8_to_encoding(utf8, buffer, size, TEXT_ENCODING_MAC_ROMAN);
}
