#include "app-common/KXMail/KXMimeHeaders.h"

#include <cstring>
#include <stdexcept>

namespace KXMail {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void appendEncoded(std::string &out, char introducer, unsigned char byte) {
  out += introducer;
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 15];
}

// The specials of RFC 2045 tokens, without the double quote and backslash
// (which count apart).
bool isTSpecial(unsigned char c) { return c != 0 && std::strchr("()<>@,;:/[]?=", c) != nullptr; }

// Copied as they stand in an RFC 2231 value; every other byte is a triplet.
bool isAttributeChar(unsigned char c) {
  return c >= 0x21 && c <= 0x7E && std::strchr("()<>@,;:/[]?=\\*'%\"", c) == nullptr;
}

bool isToken(std::string_view name) {
  if (name.empty())
    return false;
  for (unsigned char c : name)
    if (c < 0x21 || c > 0x7E || isTSpecial(c) || c == '"' || c == '\\' || c == '*' || c == '\'' || c == '%')
      return false;
  return true;
}

constexpr size_t kMaximumLine = 69;

} // namespace

std::string unstructuredMimeHeader(std::string_view value, std::string_view fieldName) {
  if (value.empty())
    return std::string();
  static constexpr std::string_view kFold = "?=\n =?utf-8?q?";
  std::string out;
  out.reserve(fieldName.size() + 14 + value.size() * 3 + value.size() / 4);
  out += fieldName;
  out += ": =?utf-8?q?";
  size_t column = fieldName.size() + 12;
  for (unsigned char c : value) {
    if (c == '?' || c == '_' || c == '=' || c < 0x21 || c >= 0x80) {
      if (column >= 66) {
        out += kFold;
        column = 11;
      }
      appendEncoded(out, '=', c);
      column += 3;
    } else {
      if (column >= 68) {
        out += kFold;
        column = 11;
      }
      out += static_cast<char>(c);
      column += 1;
    }
  }
  out += "?=";
  return out;
}

void appendMimeParameterValue(std::string &text, std::string_view value, std::string_view name) {
  if (!isToken(name) || name.size() + 15 > kMaximumLine)
    throw std::invalid_argument("appendMimeParameterValue: the parameter name \"" + std::string(name) +
                                "\" is not a short token");
  const size_t lastLineFeed = text.rfind('\n');
  const size_t L = lastLineFeed == std::string::npos ? text.size() : text.size() - lastLineFeed - 1;

  bool needsExtended = false;
  bool needsQuoting = false;
  size_t Q = 0;
  size_t E = 0;
  for (unsigned char c : value) {
    E += isAttributeChar(c) ? 1 : 3;
    if (c >= 0x80 || c == '\r' || c == '\n') {
      needsExtended = true;
      Q += 1;
    } else if (c == '"' || c == '\\') {
      needsQuoting = true;
      Q += 2;
    } else {
      if (c < 0x21 || isTSpecial(c))
        needsQuoting = true;
      Q += 1;
    }
  }

  const bool extended =
      needsExtended || (needsQuoting && Q + name.size() + 5 > 70) || (!needsQuoting && Q + name.size() + 3 > 70);
  if (!extended && !needsQuoting) {
    text += L + name.size() + 3 > kMaximumLine ? ";\n" : ";";
    text += ' ';
    text += name;
    text += '=';
    text += value;
    return;
  }
  if (!extended) {
    std::string quoted = " ";
    quoted += name;
    quoted += "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\')
        quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    text += L + quoted.size() + 2 > kMaximumLine ? ";\n" : ";";
    text += quoted;
    return;
  }

  if (E + name.size() + 10 < 70) {
    std::string section = " ";
    section += name;
    section += "*=utf-8''";
    for (unsigned char c : value) {
      if (isAttributeChar(c))
        section += static_cast<char>(c);
      else
        appendEncoded(section, '%', c);
    }
    text += L + section.size() + 1 > kMaximumLine ? ";\n" : ";";
    text += section;
    return;
  }

  size_t next = 0;
  for (unsigned number = 0; next < value.size() || number == 0; ++number) {
    std::string section = " ";
    section += name;
    section += '*';
    section += std::to_string(number);
    section += "*=";
    if (number == 0)
      section += "utf-8''";
    while (next < value.size()) {
      const auto c = static_cast<unsigned char>(value[next]);
      if (isAttributeChar(c)) {
        if (section.size() > kMaximumLine - 1)
          break;
        section += static_cast<char>(c);
      } else {
        if (section.size() > kMaximumLine - 3)
          break;
        appendEncoded(section, '%', c);
      }
      ++next;
    }
    if (number == 0)
      text += L + section.size() + 1 > kMaximumLine ? ";\n" : ";";
    else
      text += ";\n";
    text += section;
  }
}

} // namespace KXMail
