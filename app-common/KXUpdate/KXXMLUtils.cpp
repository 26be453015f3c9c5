#include "app-common/KXUpdate/KXXMLUtils.h"

#include <cstdint>
#include <optional>

#include "platform/foundation/log.h"

namespace {

void appendUTF8(std::string &out, uint16_t value) {
  uint32_t c = value;
  if (c >= 0xD800 && c <= 0xDFFF)
    c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

int digitValue(char ch, int base) {
  int v = -1;
  if (ch >= '0' && ch <= '9')
    v = ch - '0';
  else if (base == 16 && ch >= 'a' && ch <= 'f')
    v = ch - 'a' + 10;
  else if (base == 16 && ch >= 'A' && ch <= 'F')
    v = ch - 'A' + 10;
  return v;
}

// The character of a numeric reference, or none when a digit is invalid.
std::optional<uint16_t> characterReference(std::string_view digits, int base) {
  uint16_t value = 0;
  for (char ch : digits) {
    int d = digitValue(ch, base);
    if (d < 0)
      return std::nullopt;
    value = base == 16 ? static_cast<uint16_t>((value << 4) | d) : static_cast<uint16_t>(value * 10 + d);
  }
  return value;
}

} // namespace

std::string stringByEscapingEntitiesForXML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
    switch (ch) {
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '&': out += "&amp;"; break;
    case '\'': out += "&apos;"; break;
    case '"': out += "&quot;"; break;
    default: out += ch;
    }
  }
  return out;
}

std::string stringByReplacingStandardXMLEntities(std::string_view text) {
  static const std::map<std::string, std::string, std::less<>> standard = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
  return stringByReplacingXMLEntitiesFromDictionary(text, standard);
}

std::string stringByReplacingXMLEntitiesFromDictionary(std::string_view text,
                                                       const std::map<std::string, std::string, std::less<>> &entities) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    pos = amp + 1;
    size_t semi = text.find(';', pos);
    size_t end = semi == std::string_view::npos ? text.size() : semi;
    if (end == pos)
      continue; // "&;" or a trailing "&": the ampersand is dropped
    std::string_view name = text.substr(pos, end - pos);
    bool terminated = semi != std::string_view::npos;
    pos = terminated ? end + 1 : end;

    std::optional<uint16_t> character;
    const std::string *replacement = nullptr;
    if (name.starts_with("#x"))
      character = characterReference(name.substr(2), 16);
    else if (name.starts_with("#"))
      character = characterReference(name.substr(1), 10);
    else if (auto it = entities.find(name); it != entities.end())
      replacement = &it->second;

    if (character) {
      appendUTF8(out, *character);
    } else if (replacement) {
      out += *replacement;
    } else {
      log_printf("Unknown or malformed entity \"&%.*s\";", static_cast<int>(name.size()), name.data());
      out += '&';
      out.append(name);
      if (terminated)
        out += ';';
    }
  }
  return out;
}
