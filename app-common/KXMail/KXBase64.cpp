#include "app-common/KXMail/KXBase64.h"

#include <array>
#include <cstring>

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
  if (data.empty())
    return std::string();
  const size_t groups = (data.size() + 2) / 3;
  // Groups per line; with a width below 4 every group has a line of its
  // own, a line ending before it as well as after the last.
  const size_t perLine = width >= 4 ? width / 4 : 1;
  const size_t lines = (groups + perLine - 1) / perLine;
  const size_t endings = width >= 4 ? lines : groups + 1;
  std::string out(groups * 4 + endings * lineEnding.size(), '\0');
  char *o = out.data();
  const auto putEnding = [&] {
    std::memcpy(o, lineEnding.data(), lineEnding.size());
    o += lineEnding.size();
  };
  const char *a = alphabet.data();
  const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
  const size_t whole = data.size() / 3;
  size_t inLine = width >= 4 ? 0 : perLine;
  for (size_t g = 0; g < whole; ++g, bytes += 3) {
    if (inLine == perLine) {
      putEnding();
      inLine = 0;
    }
    const uint32_t v = (uint32_t(bytes[0]) << 16) | (uint32_t(bytes[1]) << 8) | bytes[2];
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
    o += 4;
    ++inLine;
  }
  const size_t left = data.size() - whole * 3;
  if (left > 0) {
    if (inLine == perLine)
      putEnding();
    const uint32_t v = (uint32_t(bytes[0]) << 16) | (left > 1 ? uint32_t(bytes[1]) << 8 : 0);
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = left > 1 ? a[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  putEnding();
  out.resize(static_cast<size_t>(o - out.data()));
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
  std::string out(text.size() * 3 / 4 + 3, '\0');
  char *o = out.data();
  uint32_t bits = 0;
  unsigned count = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    // Four alphabet characters at a group's start: one group at once.
    if (count == 0 && end - p >= 4) {
      const unsigned a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
      if ((a | b | c | d) < 64) {
        const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        o += 3;
        p += 4;
        continue;
      }
    }
    const unsigned char value = table[*p++];
    if (value == kNotInAlphabet)
      continue;
    bits = (bits << 6) | value;
    if (++count == 4) {
      o[0] = static_cast<char>(bits >> 16);
      o[1] = static_cast<char>(bits >> 8);
      o[2] = static_cast<char>(bits);
      o += 3;
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    *o++ = static_cast<char>(bits >> 4);
  } else if (count == 3) {
    *o++ = static_cast<char>(bits >> 10);
    *o++ = static_cast<char>(bits >> 2);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

} // namespace KXMail
