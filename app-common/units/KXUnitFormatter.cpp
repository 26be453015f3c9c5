#include "app-common/units/KXUnitFormatter.h"

#include <algorithm>
#include <limits>

#include "app-common/units/number_separators.h"
#include "platform/foundation/localized.h"

namespace {

using u128 = unsigned __int128;

constexpr u128 kMax64 = std::numeric_limits<uint64_t>::max();
// More fraction digits than this are read and ignored: at the largest
// scale they are worth less than a millionth of a byte.
constexpr unsigned kMaximumFractionDigits = 19;

u128 powerOfTen(unsigned p) {
  u128 m = 1;
  while (p--)
    m *= 10;
  return m;
}

std::string decimalDigits(u128 v) {
  if (v == 0)
    return "0";
  std::string s;
  while (v) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Groups of three digits from the right, joined by `separator`.
std::string groupedDigits(u128 v, const std::string &separator) {
  std::string digits = decimalDigits(v);
  if (separator.empty())
    return digits;
  std::string out;
  size_t lead = digits.size() % 3 ? digits.size() % 3 : 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out += separator;
    out.append(digits, i, 3);
  }
  return out;
}

std::string zeroPadded(u128 v, unsigned width) {
  std::string s = decimalDigits(v);
  if (s.size() < width)
    s.insert(0, width - s.size(), '0');
  return s;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool namesWord(const UnitDescription &d, const std::string &word) {
  return (d.UnitSingularName && equalIgnoringCase(*d.UnitSingularName, word)) ||
         (d.UnitPluralName && equalIgnoringCase(*d.UnitPluralName, word)) ||
         equalIgnoringCase(d.UnitName, word);
}

bool fail(std::string *errorDescription, const char *message) {
  if (errorDescription)
    *errorDescription = KXLocalizedString(message);
  return false;
}

} // namespace

KXUnitFormatter::KXUnitFormatter(const KXUnitFormatter &other)
    : unitInformation_(other.unitInformation_), decimalPlaces_(other.decimalPlaces_),
      roundingMultiple_(other.roundingMultiple_),
      dividesByRoundingMultiple_(other.dividesByRoundingMultiple_), unit_(other.unit_),
      displaysUnit_(other.displaysUnit_) {}

KXUnitFormatter &KXUnitFormatter::operator=(const KXUnitFormatter &other) {
  if (this == &other)
    return *this;
  unitInformation_ = other.unitInformation_;
  decimalPlaces_ = other.decimalPlaces_;
  roundingMultiple_ = other.roundingMultiple_;
  dividesByRoundingMultiple_ = other.dividesByRoundingMultiple_;
  unit_ = other.unit_;
  displaysUnit_ = other.displaysUnit_;
  cachedUnit_ = -1;
  cachedObjectValue_ = ObjectValue();
  cachedStringValue_.reset();
  return *this;
}

void KXUnitFormatter::setDecimalPlaces(uint32_t places) {
  decimalPlaces_ = std::min(places, kMaximumDecimalPlaces);
}

KXUnitFormatter::u128 KXUnitFormatter::byteValue(const ObjectValue &value) const {
  u128 n = value.unsignedLongLongValue();
  return dividesByRoundingMultiple_ ? n * roundingMultiple_ : n;
}

UnitDescriptionRef KXUnitFormatter::infoForUnit(int64_t tag) const {
  if (!unitInformation_)
    return nullptr;
  for (const UnitDescriptionRef &d : *unitInformation_)
    if (d && d->UnitTag == tag)
      return d;
  return nullptr;
}

UnitDescriptionRef KXUnitFormatter::mappedInfoForUnit(int64_t tag, const ObjectValue &value,
                                                      bool *wasMapped) const {
  if (wasMapped)
    *wasMapped = false;
  if (!value.isNumber())
    return nullptr;
  UnitDescriptionRef d = infoForUnit(tag);
  if (d && d->UnitChooser) {
    uint64_t b = static_cast<uint64_t>(std::min(byteValue(value), kMax64));
    d = infoForUnit(d->UnitChooser->bestUnitForValue(b));
    if (wasMapped)
      *wasMapped = true;
  }
  return d;
}

uint64_t KXUnitFormatter::scaleFactorForUnit(int64_t tag) const {
  UnitDescriptionRef d = infoForUnit(tag);
  return d ? d->scaleFactor() : 0;
}

bool KXUnitFormatter::objectValueIsPlural(const ObjectValue &value,
                                          const UnitDescription &info) const {
  return byteValue(value) != info.scaleFactor();
}

std::string KXUnitFormatter::unitNameFromInfo(const UnitDescription &info, bool plural) const {
  if (!plural && info.UnitSingularName)
    return *info.UnitSingularName;
  if (plural && info.UnitPluralName)
    return *info.UnitPluralName;
  return info.UnitName;
}

AttributedText KXUnitFormatter::attributedUnitNameFromUnitInfo(const UnitDescription &info,
                                                               const TextAttributes &attributes,
                                                               bool plural) const {
  AttributedText name(unitNameFromInfo(info, plural), attributes);
  int64_t suffix = info.UnitSubscriptSuffixLen.value_or(0);
  if (suffix > 0) {
    size_t n = std::min(static_cast<size_t>(suffix), name.length());
    TextFont small = attributes.font.value_or(TextFont::system()).scaledBy(0.7);
    name.editAttributes(name.length() - n, n, [&](TextAttributes &a) { a.font = small; });
  }
  return name;
}

std::optional<std::string> KXUnitFormatter::stringForObjectValue(const ObjectValue &value,
                                                                 bool withThousandsSeparator,
                                                                 bool decimals,
                                                                 bool unit) const {
  UnitDescriptionRef d = mappedInfoForUnit(unit_, value);
  // A description without a scale (only the automatic entry has none)
  // cannot measure anything.
  if (!d || d->scaleFactor() == 0)
    return std::nullopt;
  const u128 e = d->scaleFactor();
  const u128 b = byteValue(value);
  u128 q = b / e;
  const u128 r = b % e;

  bool hasFraction = false;
  u128 f = 0;
  const unsigned p = decimalPlaces_;
  if (decimals && p != 0 && r != 0) {
    const u128 m = powerOfTen(p);
    f = (r * m + e / 2) / e;
    if (f >= m) {
      f -= m;
      q += 1;
    }
    hasFraction = true;
  }

  NumberSeparators separators = currentNumberSeparators();
  std::string text =
      withThousandsSeparator ? groupedDigits(q, separators.grouping) : decimalDigits(q);
  const u128 granularity = dividesByRoundingMultiple_ ? roundingMultiple_ : 1;
  if (hasFraction && e > granularity)
    text += separators.decimal + zeroPadded(f, p);
  if (unit)
    text += " " + unitNameFromInfo(*d, b != e);
  return text;
}

std::string KXUnitFormatter::stringForObjectValue(const ObjectValue &value) const {
  if (!value.isNumber())
    return {};
  return stringForObjectValue(value, true, true, displaysUnit_).value_or(std::string());
}

std::string KXUnitFormatter::editingStringForObjectValue(const ObjectValue &value) {
  if (!value.isNumber())
    return {};
  if (cachedStringValue_ && value.isEqual(cachedObjectValue_) && unit_ == cachedUnit_)
    return *cachedStringValue_;
  std::optional<std::string> text = stringForObjectValue(value, false, true, true);
  if (!text)
    return {};
  cachedStringValue_ = text;
  cachedObjectValue_ = value;
  cachedUnit_ = unit_;
  return *text;
}

bool KXUnitFormatter::getObjectValue(ObjectValue *value, const std::string &s,
                                     std::string *errorDescription) const {
  if (cachedStringValue_ && s == *cachedStringValue_) {
    if (value)
      *value = cachedObjectValue_;
    return true;
  }

  const NumberSeparators separators = currentNumberSeparators();
  const size_t n = s.size();
  auto skipBlanks = [&](size_t p) {
    while (p < n && isBlank(s[p]))
      ++p;
    return p;
  };
  // An empty separator never stands anywhere.
  auto standsAt = [&](size_t p, const std::string &separator) {
    return !separator.empty() && s.compare(p, separator.size(), separator) == 0;
  };

  // The number: integer part, then optionally the fraction.
  size_t pos = skipBlanks(0);
  u128 a = 0, k = 1, integerPart = 0;
  unsigned fractionDigits = 0;
  bool seenDecimal = false, tooLarge = false;
  while (pos < n) {
    if (!seenDecimal) {
      // A separator may follow blanks (which go with it), and may itself
      // begin with a blank.
      bool consumed = false;
      for (size_t at = pos, last = skipBlanks(pos); at <= last && !consumed; ++at) {
        if (standsAt(at, separators.grouping)) {
          pos = at + separators.grouping.size();
          consumed = true;
        } else if (standsAt(at, separators.decimal)) {
          pos = at + separators.decimal.size();
          integerPart = a;
          a = 0;
          k = 1;
          seenDecimal = true;
          consumed = true;
        }
      }
      if (consumed)
        continue;
    }
    const char c = s[pos];
    if (c < '0' || c > '9')
      break;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (!seenDecimal) {
      if (!tooLarge) {
        a = a * 10 + digit;
        tooLarge = a > kMax64;
      }
    } else if (fractionDigits < kMaximumFractionDigits) {
      a = a * 10 + digit;
      k *= 10;
      ++fractionDigits;
    }
    ++pos;
  }
  const u128 i = seenDecimal ? integerPart : a;
  const u128 f = seenDecimal ? a : 0;
  if (!seenDecimal)
    k = 1;

  // The unit word.
  pos = skipBlanks(pos);
  size_t wordEnd = pos;
  while (wordEnd < n && !isBlank(s[wordEnd]))
    ++wordEnd;
  const std::string word = s.substr(pos, wordEnd - pos);
  UnitDescriptionRef d;
  if (!word.empty()) {
    if (unitInformation_)
      for (const UnitDescriptionRef &candidate : *unitInformation_)
        if (candidate && namesWord(*candidate, word)) {
          d = candidate;
          break;
        }
  } else {
    d = mappedInfoForUnit(cachedUnit_, cachedObjectValue_);
  }
  // The automatic entry has no scale: typing "Auto" names no size.
  if (!d || d->scaleFactor() == 0)
    return fail(errorDescription, "Bad unit");

  if (skipBlanks(wordEnd) < n)
    return fail(errorDescription, "Unexpected extra characters are unit");
  if (tooLarge)
    return fail(errorDescription, "Number is too large");

  const u128 scale = d->scaleFactor();
  u128 c = i * scale + (f * scale) / k;
  if (c > kMax64)
    return fail(errorDescription, "Number is too large");
  const u128 multiple = roundingMultiple_;
  if (multiple >= 2) {
    c = (c + multiple - 1) / multiple;
    if (!dividesByRoundingMultiple_)
      c *= multiple;
    if (c > kMax64)
      return fail(errorDescription, "Number is too large");
  }
  const uint64_t result = static_cast<uint64_t>(c);

  // Typing the unit that was shown, or the one an automatic field would
  // pick anyway, keeps the formatter's own unit.
  const int64_t t = d->UnitTag;
  UnitDescriptionRef shown = mappedInfoForUnit(cachedUnit_, cachedObjectValue_);
  const int64_t t1 = shown ? shown->UnitTag : kUnitBlocks;
  UnitDescriptionRef picked = mappedInfoForUnit(unit_, ObjectValue(result));
  const bool keepUnit = t == t1 || (picked && t == picked->UnitTag);
  if (value)
    *value = KXNumberWithUnit(result, keepUnit ? unit_ : t);
  return true;
}

std::optional<AttributedText> KXUnitFormatter::attributedStringForObjectValue(
    const ObjectValue &value, const TextAttributes &numberAttributes,
    const TextAttributes &unitAttributes) const {
  std::optional<std::string> number = stringForObjectValue(value, true, true, false);
  if (!number)
    return std::nullopt;
  AttributedText text(*number, numberAttributes);
  if (displaysUnit_) {
    UnitDescriptionRef d = mappedInfoForUnit(unit_, value);
    text.append(std::string_view(" "), unitAttributes);
    text.append(attributedUnitNameFromUnitInfo(*d, unitAttributes, objectValueIsPlural(value, *d)));
  }
  return text;
}

std::optional<AttributedText>
KXUnitFormatter::attributedStringForObjectValue(const ObjectValue &value,
                                                const TextAttributes &attributes) const {
  return attributedStringForObjectValue(value, attributes, attributes);
}
