#include "app-common/KXApp/KXNSStringExtensions.h"

#include <clocale>
#include <cstdio>

#include "app-common/KXApp/KXTokenizer.h"
#include "platform/foundation/localized.h"

using namespace std::literals;

KXCharacterSet::KXCharacterSet(std::string_view members) {
  for (char c : members)
    add(static_cast<unsigned char>(c));
}

KXArgument::KXArgument(const std::vector<std::string> &texts) : isCollection_(true) {
  for (const auto &t : texts)
    elements_.emplace_back(t);
}

const std::string_view KXEscapeMap = "\r\n\t\0rnt"sv;

const KXCharacterSet &KXShellSpecialCharacters() {
  static const KXCharacterSet set = [] {
    KXCharacterSet s("|&;<>()$`\"' \t\n\r*?[#~=%\\"sv);
    // Every byte that separates tokens must be escaped too, or an argument
    // holding it would arrive split (VT and FF among them).
    for (unsigned c = 0; c < 256; ++c)
      if (kx_is_token_space(static_cast<unsigned char>(c)))
        s.add(static_cast<unsigned char>(c));
    return s;
  }();
  return set;
}

std::string stringByEscapingShellCharacters(std::string_view text) {
  return stringByEscapingCharactersInSet(text, KXShellSpecialCharacters());
}

std::string stringByEscapingCharactersInSet(std::string_view text, const KXCharacterSet &set) {
  return stringByEscapingCharactersInSet(text, set, KXEscapeMap);
}

namespace {
// The map's two halves: the characters before its NUL and their letters after it.
void split_map(std::string_view map, std::string_view &characters, std::string_view &letters) {
  size_t nul = map.find('\0');
  if (nul == std::string_view::npos) {
    characters = map;
    letters = {};
    return;
  }
  characters = map.substr(0, nul);
  letters = map.substr(nul + 1);
}
} // namespace

std::string stringByEscapingCharactersInSet(std::string_view text, const KXCharacterSet &set, std::string_view map) {
  std::string_view characters, letters;
  split_map(map, characters, letters);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (!set.contains(static_cast<unsigned char>(c))) {
      out += c;
      continue;
    }
    out += '\\';
    size_t i = characters.find(c);
    out += i != std::string_view::npos && i < letters.size() ? letters[i] : c;
  }
  return out;
}

std::string unescapedString(std::string_view text) { return unescapedStringWithMap(text, KXEscapeMap); }

std::string unescapedStringWithMap(std::string_view text, std::string_view map) {
  std::string_view characters, letters;
  split_map(map, characters, letters);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char next = text[++i];
    size_t j = letters.find(next);
    out += j != std::string_view::npos && j < characters.size() ? characters[j] : next;
  }
  return out;
}

void appendArgument(std::string &receiver, const KXArgument &argument) {
  if (argument.isCollection()) {
    for (const auto &element : argument.elements())
      appendArgument(receiver, element);
    return;
  }
  if (argument.text().empty()) {
    receiver += " \"\"";
    return;
  }
  if (!receiver.empty())
    receiver += ' ';
  receiver += stringByEscapingShellCharacters(argument.text());
}

std::string stringByAppendingArguments(std::string_view receiver, std::initializer_list<KXArgument> arguments) {
  std::string out(receiver);
  for (const auto &argument : arguments)
    appendArgument(out, argument);
  return out;
}

std::string stringWithArguments(std::initializer_list<KXArgument> arguments) {
  std::string out;
  bool first = true;
  for (const auto &argument : arguments) {
    if (first && !argument.isCollection())
      out = stringByEscapingShellCharacters(argument.text());
    else
      appendArgument(out, argument);
    first = false;
  }
  return out;
}

std::string stringWithArgumentArray(const std::vector<KXArgument> &arguments) {
  std::string out;
  for (const auto &argument : arguments)
    appendArgument(out, argument);
  return out;
}

namespace {

// Formats `value` with `decimals` fraction digits and grouped thousands,
// using the separators of the process locale (English ones in the C locale).
std::string format_number(double value, int decimals) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string digits = buf;
  std::string fraction;
  // snprintf used the locale's decimal point; find it by position.
  size_t intEnd = 0;
  while (intEnd < digits.size() && digits[intEnd] >= '0' && digits[intEnd] <= '9')
    ++intEnd;
  std::string integer = digits.substr(0, intEnd);
  if (decimals > 0)
    fraction = digits.substr(digits.size() - decimals);

  const struct lconv *conv = localeconv();
  std::string group = ",", point = ".";
  if (conv && conv->thousands_sep && *conv->thousands_sep)
    group = conv->thousands_sep;
  if (conv && conv->decimal_point && *conv->decimal_point && conv->thousands_sep && *conv->thousands_sep)
    point = conv->decimal_point;

  std::string out;
  for (size_t i = 0; i < integer.size(); ++i) {
    if (i > 0 && (integer.size() - i) % 3 == 0)
      out += group;
    out += integer[i];
  }
  if (decimals > 0)
    out += point + fraction;
  return out;
}

std::string with_unit(const char *format, const std::string &number) {
  std::string localized = KXLocalizedString(format);
  size_t at = localized.find("%@");
  if (at == std::string::npos)
    return localized;
  return localized.substr(0, at) + number + localized.substr(at + 2);
}

} // namespace

std::string sizeStringFromUnsignedLongLong(unsigned long long bytes, int base) {
  if (bytes == 0)
    return "0";
  const unsigned long long u = base == 10 ? 1000 : 1024;
  if (bytes < u)
    return with_unit("%@ bytes", format_number(static_cast<double>(bytes), 0));
  struct Unit {
    const char *format;
    unsigned long long divisor;
  };
  const Unit units[] = {{"%@ KB", u}, {"%@ MB", u * u}, {"%@ GB", u * u * u}, {"%@ TB", u * u * u * u}};
  const Unit *unit = &units[3];
  for (int i = 0; i < 3; ++i) {
    if (bytes < units[i].divisor * u) {
      unit = &units[i];
      break;
    }
  }
  double value = static_cast<double>(bytes) / static_cast<double>(unit->divisor);
  bool remainder = bytes % unit->divisor != 0;
  return with_unit(unit->format, format_number(value, remainder ? 1 : 0));
}

std::string sizeStringFromUnsignedLongLong(unsigned long long bytes) { return sizeStringFromUnsignedLongLong(bytes, 1024); }
