#include "app-common/KXMail/KXBase64.h"

#include <array>

namespace KXMail {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char kNotInAlphabet = 0xFF;

// Built once, thread-safely, on first use.
const std::array<unsigned char, 256> &decodingTable() {
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t;
    t.fill(kNotInAlphabet);
    for (unsigned i = 0; i < 64; ++i) {
      t[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<unsigned char>(i);
      t[static_cast<unsigned char>(kURLSafeAlphabet[i])] = static_cast<unsigned char>(i);
    }
    return t;
  }();
  return table;
}

// Lines hold as many whole 4-character groups as fit in `width`; a line
// ending goes before a group that does not fit and after the last line.
std::string encode(std::string_view data, std::string_view alphabet, uint32_t width, std::string_view lineEnding) {
  std::string out;
  if (data.empty())
    return out;
  const size_t groups = (data.size() + 2) / 3;
  const size_t perLine = width >= 4 ? width / 4 : 1;
  out.reserve(groups * 4 + (groups / perLine + 2) * lineEnding.size());
  const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
  const size_t length = data.size();
  uint64_t line = 0;
  for (size_t i = 0; i < length; i += 3) {
    if (line + 4 > width) {
      out += lineEnding;
      line = 0;
    }
    const size_t left = length - i;
    const uint32_t group = (uint32_t(bytes[i]) << 16) | (left > 1 ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (left > 2 ? uint32_t(bytes[i + 2]) : 0);
    char chars[4] = {alphabet[(group >> 18) & 63], alphabet[(group >> 12) & 63],
                     left > 1 ? alphabet[(group >> 6) & 63] : '=', left > 2 ? alphabet[group & 63] : '='};
    out.append(chars, 4);
    line += 4;
  }
  if (line != 0)
    out += lineEnding;
  return out;
}

} // namespace

std::string base64(std::string_view data) { return encode(data, kStandardAlphabet, 72, "\n"); }

std::string urlSafeBase64(std::string_view data) { return encode(data, kURLSafeAlphabet, 72, "\n"); }

std::string base64WithMaximumWidth(std::string_view data, uint32_t width) {
  return encode(data, kStandardAlphabet, width, "\n");
}

std::string base64WithMaximumWidth(std::string_view data, uint32_t width, std::string_view lineEnding) {
  return encode(data, kStandardAlphabet, width, lineEnding);
}

std::string urlSafeBase64WithMaximumWidth(std::string_view data, uint32_t width) {
  return encode(data, kURLSafeAlphabet, width, "\n");
}

std::string dataWithBase64(std::string_view text) {
  const auto &table = decodingTable();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  unsigned count = 0;
  for (unsigned char c : text) {
    const unsigned char value = table[c];
    if (value == kNotInAlphabet)
      continue;
    bits = (bits << 6) | value;
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out += static_cast<char>((bits >> 4) & 0xFF);
  } else if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

} // namespace KXMail
