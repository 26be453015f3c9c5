// A fixed number of random inputs through the text conversions: nothing is
// read or written outside the buffers, the counts stay within their limits,
// and utf16_to_utf8_len agrees with the conversion.
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/unicode.h"

namespace {

constexpr int kRounds = 20000;

// Bytes biased towards UTF-8 structure: leads, continuations, NUL, FE/FF.
uint8_t random_byte(std::mt19937 &rng) {
  static const uint8_t kInteresting[] = {0x00, 0x41, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                         0xED, 0xEF, 0xF0, 0xF4, 0xF8, 0xFC, 0xFE, 0xFF};
  return rng() % 2 ? kInteresting[rng() % sizeof kInteresting] : static_cast<uint8_t>(rng());
}

TEST(TextFuzz, Utf8Inputs) {
  std::mt19937 rng(106);
  for (int round = 0; round < kRounds; ++round) {
    size_t length = rng() % 24;
    std::unique_ptr<char[]> bytes(new char[length + 1]);
    for (size_t i = 0; i < length; ++i)
      bytes[i] = static_cast<char>(random_byte(rng));
    bytes[length] = '\0';
    size_t capacity = rng() % 8;
    std::unique_ptr<uint16_t[]> units(new uint16_t[capacity == 0 ? 1 : capacity]);
    size_t count = rng() % 2 ? length : UTF8_NUL_TERMINATED;
    ASSERT_LE(utf8_to_utf16(bytes.get(), count, units.get(), capacity, rng() % 2), capacity);
    utf8_is_valid(bytes.get(), count, rng() % 2);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity == 0 ? 1 : capacity]);
    ASSERT_LE(utf8_to_macroman(bytes.get(), out.get(), capacity), capacity);
    ASSERT_LE(utf8_to_encoding(bytes.get(), out.get(), capacity, TEXT_ENCODING_MAC_JAPANESE), capacity);
  }
}

TEST(TextFuzz, Utf16Inputs) {
  std::mt19937 rng(1150);
  for (int round = 0; round < kRounds; ++round) {
    size_t count = rng() % 12;
    std::unique_ptr<uint16_t[]> units(new uint16_t[count == 0 ? 1 : count]);
    for (size_t i = 0; i < count; ++i)
      units[i] = static_cast<uint16_t>(rng() % 3 ? rng() : 0xD800 + rng() % 0x800);
    size_t size = rng() % 16;
    std::unique_ptr<char[]> out(new char[size == 0 ? 1 : size]);
    size_t written = utf16_to_utf8(units.get(), count, out.get(), size, false);
    ASSERT_LE(written, size);
    std::vector<char> roomy(utf16_to_utf8_len(units.get(), count) + 1);
    ASSERT_EQ(utf16_to_utf8(units.get(), count, roomy.data(), roomy.size(), false), roomy.size() - 1);
    fast_unicode_compare(units.get(), count, units.get(), count / 2);
  }
}

TEST(TextFuzz, PascalStrings) {
  std::mt19937 rng(27);
  for (int round = 0; round < kRounds / 4; ++round) {
    size_t length = rng() % 40;
    std::unique_ptr<uint8_t[]> pstring(new uint8_t[length + 1]);
    pstring[0] = static_cast<uint8_t>(length);
    for (size_t i = 1; i <= length; ++i)
      pstring[i] = random_byte(rng);
    size_t size = 1 + rng() % 12;
    std::unique_ptr<char[]> out(new char[size]);
    text_encoding encoding = rng() % 2 ? TEXT_ENCODING_MAC_ROMAN : TEXT_ENCODING_SHIFT_JIS;
    size_t n = pstring_to_utf8_encoding(pstring.get(), out.get(), size, encoding);
    ASSERT_LE(n, size);
    ASSERT_TRUE(utf8_is_valid(out.get(), UTF8_NUL_TERMINATED, false)) << "a cut name stays well-formed";
  }
}

} // namespace
