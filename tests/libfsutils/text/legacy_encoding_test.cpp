// Pascal strings and UTF-8 in Mac Roman and other system encodings.  Every
// Mac Roman byte is judged by Python's mac_roman codec and by ICU's uconv;
// the ICU-backed encodings by uconv.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/unicode.h"
#include "tests/support/fixtures.h"

namespace {

std::string pstring(const std::string &text) {
  return std::string(1, static_cast<char>(text.size())) + text;
}

const uint8_t *p(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::string from_pstring(const std::string &bytes, text_encoding encoding, size_t size = 1024) {
  std::string buffer(size, '\x7F');
  size_t n = pstring_to_utf8_encoding(p(pstring(bytes)), buffer.data(), buffer.size(), encoding);
  return std::string(buffer.data(), n);
}

std::string to_encoding(const std::string &utf8, text_encoding encoding, size_t size = 1024) {
  std::vector<uint8_t> buffer(size);
  size_t n = utf8_to_encoding(utf8.c_str(), buffer.data(), buffer.size(), encoding);
  return std::string(buffer.begin(), buffer.begin() + n);
}

// Each Mac Roman byte as UTF-8, one line per byte, by an independent judge.
std::vector<std::string> judged_lines(const std::string &utf8) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= utf8.size(); ++i)
    if (i == utf8.size() || utf8[i] == '\n') {
      lines.push_back(utf8.substr(start, i - start));
      start = i + 1;
    }
  return lines;
}

TEST(TextMacRoman, EveryByteAgreesWithPythonAndUconv) {
  REQUIRE_TOOL("python3");
  REQUIRE_TOOL("uconv");
  // Bytes 1..255 except the newline, one per line, through each judge.
  std::string input;
  std::vector<int> order;
  for (int b = 1; b < 256; ++b) {
    if (b == '\n')
      continue;
    input.push_back(static_cast<char>(b));
    input.push_back('\n');
    order.push_back(b);
  }
  std::string python = testsupport::run_tool_ok(
      {"python3", "-c",
       "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('mac_roman')."
       "encode('utf-8'))"},
      input);
  std::string uconv = testsupport::run_tool_ok({"uconv", "-f", "macintosh", "-t", "UTF-8"}, input);
  // Every byte is one character of the Basic Multilingual Plane: two bytes
  // of UTF-16, then the newline's two.
  std::string utf16 = testsupport::run_tool_ok({"uconv", "-f", "macintosh", "-t", "UTF-16BE"}, input);
  std::vector<std::string> byPython = judged_lines(python);
  std::vector<std::string> byUconv = judged_lines(uconv);
  ASSERT_GE(byPython.size(), order.size());
  ASSERT_GE(byUconv.size(), order.size());
  ASSERT_EQ(utf16.size(), order.size() * 4);
  for (size_t i = 0; i < order.size(); ++i) {
    std::string byte(1, static_cast<char>(order[i]));
    SCOPED_TRACE("byte " + std::to_string(order[i]));
    std::string ours = from_pstring(byte, TEXT_ENCODING_MAC_ROMAN);
    EXPECT_EQ(ours, byPython[i]);
    EXPECT_EQ(ours, byUconv[i]);
    // And back again to the same byte.
    EXPECT_EQ(to_encoding(ours, TEXT_ENCODING_MAC_ROMAN), byte);
    // Through UTF-16 and back.
    uint16_t units[4];
    ASSERT_EQ(utf8_to_utf16(ours.c_str(), UTF8_NUL_TERMINATED, units, 4, false), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(units), 2), utf16.substr(i * 4, 2));
    char again[8];
    EXPECT_EQ(std::string(again, utf16_to_utf8(units, 1, again, sizeof again, false)), ours);
  }
  EXPECT_EQ(from_pstring("\n", TEXT_ENCODING_MAC_ROMAN), "\n");
}

TEST(TextMacRoman, CharactersWithoutAFormBecomeQuestionMarks) {
  // U+0100, a CJK character, an emoji and U+2126 (Ohm, not the Omega at 0xBD).
  EXPECT_EQ(to_encoding("a\xC4\x80" "b\xE6\x97\xA5" "c\xF0\x9F\x98\x80\xE2\x84\xA6",
                        TEXT_ENCODING_MAC_ROMAN),
            "a?b?c??");
  EXPECT_EQ(to_encoding("\xE2\x82\xAC", TEXT_ENCODING_MAC_ROMAN), "\xDB");
}

TEST(TextMacRoman, Utf8ToMacRomanLimitsAndRefusals) {
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(utf8_to_macroman("r\xC3\xA9sum\xC3\xA9", buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, buffer + 4), "r\x8Es\xEE") << "no terminator";
  EXPECT_EQ(utf8_to_macroman(nullptr, buffer, 4), 0u);
  EXPECT_EQ(utf8_to_macroman("bad \xC3", buffer, 4), 0u) << "ill-formed UTF-8";
  EXPECT_EQ(utf8_to_macroman("\xED\xA0\x80", buffer, 4), 0u) << "encoded surrogate";
  EXPECT_EQ(utf8_to_macroman("\xC1\x81", buffer, 4), 0u) << "overlong form";
  EXPECT_EQ(utf8_to_macroman("a\xC0\x80", buffer, 4), 2u) << "C0 80 is U+0000";
  EXPECT_EQ(buffer[1], 0);
}

TEST(TextPstringToUtf8, TruncationAndTermination) {
  char buffer[8];
  std::string name = pstring("0123456789");
  EXPECT_EQ(pstring_to_utf8(p(name), buffer, 4), 4u);
  EXPECT_STREQ(buffer, "012") << "the fourth byte is replaced by NUL";

  std::string fits = pstring("abc");
  EXPECT_EQ(pstring_to_utf8(p(fits), buffer, 8), 3u);
  EXPECT_STREQ(buffer, "abc");

  // A two-byte character that does not fit is left out whole; a full buffer
  // never ends in half a character.
  std::string accented = pstring("\x8E\x8E"); // é é
  EXPECT_EQ(pstring_to_utf8(p(accented), buffer, 3), 2u);
  EXPECT_STREQ(buffer, "\xC3\xA9");
  EXPECT_EQ(pstring_to_utf8(p(accented), buffer, 4), 4u);
  EXPECT_STREQ(buffer, "\xC3\xA9");

  EXPECT_EQ(pstring_to_utf8(nullptr, buffer, 8), 0u);
  EXPECT_EQ(pstring_to_utf8(p(fits), buffer, 0), 0u);
  std::string empty = pstring("");
  buffer[0] = 'x';
  EXPECT_EQ(pstring_to_utf8(p(empty), buffer, 8), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

struct IcuEncoding {
  text_encoding encoding;
  const char *uconvName;
  const char *sample; // UTF-8
};

TEST(TextOtherEncodings, AgreeWithUconv) {
  REQUIRE_TOOL("uconv");
  const IcuEncoding encodings[] = {
      {TEXT_ENCODING_MAC_GREEK, "x-mac-greek", "\xCE\x91\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xAC"},
      {TEXT_ENCODING_MAC_CYRILLIC, "x-mac-cyrillic", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
      {TEXT_ENCODING_MAC_CENTRAL_EUR_ROMAN, "x-mac-centraleurroman", "\xC5\x81\xC3\xB3\x64\xC5\xBA"},
      {TEXT_ENCODING_MAC_TURKISH, "x-mac-turkish", "\xC4\xB0stanbul \xC5\x9F"},
      {TEXT_ENCODING_MAC_JAPANESE, "Shift_JIS", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ok"},
      {TEXT_ENCODING_WINDOWS_LATIN1, "windows-1252", "caf\xC3\xA9 \xE2\x82\xAC"},
      {TEXT_ENCODING_DOS_LATIN1, "ibm-850", "\xC3\x85ngstr\xC3\xB6m"},
      {TEXT_ENCODING_ISO_LATIN1, "ISO-8859-1", "\xC3\xBC\x62\x65r"},
  };
  for (const IcuEncoding &e : encodings) {
    SCOPED_TRACE(e.uconvName);
    ASSERT_TRUE(text_encoding_is_supported(e.encoding));
    std::string judged = testsupport::run_tool_ok({"uconv", "-f", "UTF-8", "-t", e.uconvName}, e.sample);
    std::string ours = to_encoding(e.sample, e.encoding);
    EXPECT_EQ(ours, judged);
    EXPECT_EQ(from_pstring(ours, e.encoding), e.sample);
  }
}

TEST(TextOtherEncodings, UnconvertibleCharactersAndLimits) {
  // No Greek form for a CJK character; one "?" per character.
  EXPECT_EQ(to_encoding("\xCE\xB1\xE6\x97\xA5\xF0\x9F\x98\x80", TEXT_ENCODING_MAC_GREEK).substr(1),
            "??");
  // A two-byte Shift_JIS character is not split by the buffer's end.
  EXPECT_EQ(to_encoding("a\xE6\x97\xA5", TEXT_ENCODING_MAC_JAPANESE, 2), "a");
  // A byte that is no character of the encoding becomes "?".
  EXPECT_EQ(from_pstring("A\xFF" "B", TEXT_ENCODING_SHIFT_JIS), "A?B");
}

TEST(TextOtherEncodings, UnknownEncodingsConvertNothing) {
  const text_encoding unknown[] = {TEXT_ENCODING_MAC_ARABIC, 47, 0x7FFF, 0xFFFFFFFF};
  char buffer[16];
  uint8_t out[16];
  std::string name = pstring("abc");
  for (text_encoding encoding : unknown) {
    SCOPED_TRACE(encoding);
    EXPECT_FALSE(text_encoding_is_supported(encoding));
    EXPECT_EQ(pstring_to_utf8_encoding(p(name), buffer, sizeof buffer, encoding), 0u);
    EXPECT_EQ(utf8_to_encoding("abc", out, sizeof out, encoding), 0u);
  }
  EXPECT_TRUE(text_encoding_is_supported(TEXT_ENCODING_MAC_ROMAN));
}

} // namespace
