// UTF-16 <-> UTF-8 conversion and the structural UTF-8 check, judged by the
// documented byte results and, for well-formed text, by ICU's uconv.
#include <endian.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/unicode.h"
#include "tests/support/fixtures.h"

namespace {

std::vector<uint16_t> be_units(std::initializer_list<uint16_t> host) {
  std::vector<uint16_t> units;
  for (uint16_t u : host)
    units.push_back(htobe16(u));
  return units;
}

std::vector<uint16_t> host_units(const std::vector<uint16_t> &be) {
  std::vector<uint16_t> units;
  for (uint16_t u : be)
    units.push_back(be16toh(u));
  return units;
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values)
    s.push_back(static_cast<char>(v));
  return s;
}

struct Utf16Case {
  const char *name;
  std::vector<uint16_t> units; // host values, stored big-endian for the call
  size_t size;
  std::string expected;
};

TEST(TextUtf16ToUtf8, DocumentedCases) {
  const Utf16Case cases[] = {
      {"NUL becomes C0 80", {0x0041, 0x0000, 0x0042}, 16, bytes({0x41, 0xC0, 0x80, 0x42})},
      {"surrogate pair", {0xD83D, 0xDE00}, 16, bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"broken pair consumes both units", {0xD83D, 0x0041}, 16, "?"},
      {"lone high surrogate at the end", {0x0041, 0xD83D}, 16, "A?"},
      {"lone low surrogate at the end", {0xDC00}, 16, "?"},
      {"3-byte form with 2 bytes of room", {0x0041, 0x20AC}, 3, "A?"},
      {"later characters still fit after a ?", {0x20AC, 0x0041}, 2, "?A"},
      {"leading low surrogate pair: long form above U+10FFFF",
       {0xDC00, 0xDC00},
       16,
       bytes({0xF4, 0x90, 0x80, 0x80})},
      {"two-byte form", {0x00E9}, 16, bytes({0xC3, 0xA9})},
      {"stops when the room runs out", {0x61, 0x62, 0x63, 0x64}, 2, "ab"},
  };
  for (const Utf16Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> be;
    for (uint16_t u : c.units)
      be.push_back(htobe16(u));
    std::string buffer(c.size, '\x7F');
    size_t n = utf16_to_utf8(be.data(), be.size(), buffer.data(), buffer.size(), false);
    EXPECT_EQ(std::string(buffer.data(), n), c.expected);
    if (n < c.size) {
      EXPECT_EQ(buffer[n], '\0') << "a NUL follows when room remains";
    }
    EXPECT_EQ(utf16_to_utf8_len(be.data(), be.size()),
              utf16_to_utf8(be.data(), be.size(), std::string(64, 0).data(), 64, false));
    // The same units in host order give the same bytes.
    std::string host(c.size, '\x7F');
    size_t hn = utf16_to_utf8(c.units.data(), c.units.size(), host.data(), host.size(), true);
    EXPECT_EQ(std::string(host.data(), hn), c.expected);
  }
}

TEST(TextUtf16ToUtf8, ExactFitIsNotTerminated) {
  auto be = be_units({0x61, 0x62, 0x63});
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(utf16_to_utf8(be.data(), be.size(), buffer, 3, false), 3u);
  EXPECT_EQ(buffer[3], 'x');
  EXPECT_EQ(utf16_to_utf8(be.data(), be.size(), buffer, 0, false), 0u);
}

struct Utf8Case {
  const char *name;
  std::string input;
  size_t count; // 0: the input's length
  size_t capacity;
  std::vector<uint16_t> expected; // host values
};

TEST(TextUtf8ToUtf16, DocumentedAndMalformedCases) {
  const Utf8Case cases[] = {
      {"pair with room for one unit", bytes({0xF0, 0x9F, 0x98, 0x80}), 0, 1, {'?'}},
      {"pair with room for two", bytes({0xF0, 0x9F, 0x98, 0x80}), 0, 2, {0xD83D, 0xDE00}},
      {"stray continuation byte", bytes({0x41, 0x80, 0x42}), 0, 8, {'A', '?', 'B'}},
      {"FE and FF", bytes({0xFE, 0xFF, 0x41}), 0, 8, {'?', '?', 'A'}},
      {"interrupted sequence: the byte is read again", bytes({0xE2, 0x82, 0x41}), 0, 8, {'?', 'A'}},
      {"sequence past the byte count ends it", bytes({0x41, 0xE2, 0x82, 0xAC}), 3, 8, {'A', '?'}},
      {"NUL ends the text", std::string("ab\0cd", 5), 5, 8, {'a', 'b'}},
      {"NUL interrupts a sequence", std::string("\xC3\0x", 3), 3, 8, {'?'}},
      {"C0 80 is U+0000", bytes({0x41, 0xC0, 0x80, 0x42}), 0, 8, {'A', 0, 'B'}},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), 0, 8, {'?'}},
      {"six-byte form", bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), 0, 8, {'?'}},
      {"stops when the output is full", "abcdef", 0, 3, {'a', 'b', 'c'}},
      {"euro sign", bytes({0xE2, 0x82, 0xAC}), 0, 8, {0x20AC}},
  };
  for (const Utf8Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t count = c.count ? c.count : c.input.size();
    std::vector<uint16_t> out(c.capacity + 1, 0x7777);
    size_t n = utf8_to_utf16(c.input.data(), count, out.data(), c.capacity, false);
    std::vector<uint16_t> got(out.begin(), out.begin() + n);
    EXPECT_EQ(host_units(got), c.expected);
    if (n < c.capacity) {
      EXPECT_EQ(out[n], 0) << "a NUL unit follows when room remains";
    } else {
      EXPECT_EQ(out[n], 0x7777) << "nothing is written past the capacity";
    }
  }
}

TEST(TextUtf8ToUtf16, TerminatedInputAndHostOrder) {
  uint16_t out[8];
  size_t n = utf8_to_utf16("h\xC3\xA9", UTF8_NUL_TERMINATED, out, 8, true);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(out[0], 'h');
  EXPECT_EQ(out[1], 0xE9);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(utf8_to_utf16(nullptr, UTF8_NUL_TERMINATED, out, 8, true), 0u);
}

// A corpus of well-formed names: ASCII, Latin, Greek, CJK, characters above
// U+FFFF and random code points of every plane.
std::vector<std::u32string> name_corpus() {
  std::vector<std::u32string> names = {
      U"Readme", U"Macintosh HD", U"r\u00e9sum\u00e9.txt", U"\u03b1\u03b2\u03b3 \u0394",
      U"\u65e5\u672c\u8a9e", U"\U0001F600 smile", U"\U00010348\U0010FFFD", U"\uFFFD\uFEFF",
      U"tab\tand\u007f", U"\u00ff\u0100\u07ff\u0800\uffff\U00010000",
  };
  std::mt19937 rng(1106);
  std::uniform_int_distribution<uint32_t> any(1, 0x10FFFF);
  for (int n = 0; n < 40; ++n) {
    std::u32string s;
    for (int k = 0; k < 12; ++k) {
      uint32_t cp = any(rng);
      if (cp >= 0xD800 && cp <= 0xDFFF)
        cp = 'x';
      s.push_back(cp);
    }
    names.push_back(s);
  }
  return names;
}

std::string to_utf8(const std::u32string &s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Well-formed names agree with ICU's uconv in both directions and survive
// the round trip.
TEST(TextUtf16Conversion, AgreesWithUconvOnCorpus) {
  REQUIRE_TOOL("uconv");
  for (const std::u32string &name : name_corpus()) {
    std::string utf8 = to_utf8(name);
    SCOPED_TRACE(utf8);
    std::string judged = testsupport::run_tool_ok({"uconv", "-f", "UTF-8", "-t", "UTF-16BE"}, utf8);
    std::vector<uint16_t> units(utf8.size() * 2 + 2);
    size_t n = utf8_to_utf16(utf8.data(), utf8.size(), units.data(), units.size(), false);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(units.data()), n * 2), judged);

    std::string back(utf8.size() + 1, '\0');
    size_t m = utf16_to_utf8(units.data(), n, back.data(), back.size(), false);
    EXPECT_EQ(std::string(back.data(), m), utf8);
    EXPECT_EQ(utf16_to_utf8_len(units.data(), n), utf8.size());
    EXPECT_TRUE(utf8_is_valid(utf8.data(), utf8.size(), false));
  }
}

TEST(TextUtf16ToUtf8Len, MatchesConversionOnRandomUnits) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> unit(0, 0xFFFF);
  std::uniform_int_distribution<uint32_t> surrogate(0xD800, 0xDFFF);
  for (int n = 0; n < 500; ++n) {
    std::vector<uint16_t> units;
    for (int k = 0; k < 9; ++k)
      units.push_back(htobe16(static_cast<uint16_t>(k % 3 ? unit(rng) : surrogate(rng))));
    std::string out(64, '\0');
    EXPECT_EQ(utf16_to_utf8_len(units.data(), units.size()),
              utf16_to_utf8(units.data(), units.size(), out.data(), out.size(), false));
  }
}

struct ValidityCase {
  const char *name;
  std::string input;
  size_t count; // 0: the input's length; UTF8_NUL_TERMINATED allowed
  bool allow;
  bool valid;
};

TEST(TextUtf8IsValid, Cases) {
  const ValidityCase cases[] = {
      {"ASCII", "hello", 0, false, true},
      {"two- and four-byte forms", "\xC3\xA9\xF0\x9F\x98\x80", 0, false, true},
      {"FE", "\xFE", 0, false, false},
      {"FF", "a\xFF", 0, false, false},
      {"C0 80 without allow", bytes({0xC0, 0x80}), 0, false, false},
      {"C0 80 with allow", bytes({0x41, 0xC0, 0x80}), 0, true, true},
      {"stray continuation", "\x80", 0, false, false},
      {"missing continuation", "\xE2\x82", 0, false, false},
      {"wrong continuation", "\xE2\x82\x41", 0, false, false},
      {"overlong form is not looked at", "\xC1\x81", 0, false, true},
      {"NUL before the count", std::string("a\0b", 3), 3, false, false},
      {"NUL ends a terminated text", std::string("a\0\xFF", 3), UTF8_NUL_TERMINATED, false, true},
      {"count ends inside a character", "\xC3\xA9", 1, false, false},
  };
  for (const ValidityCase &c : cases) {
    SCOPED_TRACE(c.name);
    size_t count = c.count ? c.count : c.input.size();
    EXPECT_EQ(utf8_is_valid(c.input.c_str(), count, c.allow), c.valid);
  }
}

} // namespace
