#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/attributed_text.h"

namespace {

TEST(AttributedText, Utf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> cases = {
      {"", u""},
      {"1\u202F234", u"1\u202F234"},
      {"\U0001F538x", u"\U0001F538x"},
      {"\xC3\xA9", u"\u00E9"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
  }
  EXPECT_EQ(utf8ToUtf16("\U0001F538").size(), 2u);
  // Malformed: truncated, overlong, surrogate, lone continuation.
  EXPECT_EQ(utf8ToUtf16("a\xE2\x80"), u"a\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\x80"), u"\uFFFD");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\uFFFD");
}

TEST(AttributedText, RunsSplitAndMerge) {
  TextAttributes plain, bold, red;
  bold.font = TextFont::boldSystem(12);
  red.foregroundColor = TextColor{1, 0, 0, 1};
  AttributedText t(std::string_view("hello"), plain);
  t.append(std::string_view(" world"), plain);
  ASSERT_EQ(t.runs().size(), 1u);
  t.setAttributes(2, 5, bold);
  std::vector<AttributedText::Run> expected = {{0, 2, plain}, {2, 5, bold}, {7, 4, plain}};
  EXPECT_EQ(t.runs(), expected);
  size_t at = 0, len = 0;
  EXPECT_EQ(t.attributesAt(6, &at, &len), bold);
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(len, 5u);
  // Edits keep what they do not touch; ranges are clipped.
  t.editAttributes(6, 100, [&](TextAttributes &a) { a.foregroundColor = red.foregroundColor; });
  TextAttributes boldRed = bold;
  boldRed.foregroundColor = red.foregroundColor;
  expected = {{0, 2, plain}, {2, 4, bold}, {6, 1, boldRed}, {7, 4, red}};
  EXPECT_EQ(t.runs(), expected);
  // Setting equal attributes again merges the runs.
  t.setAttributes(0, t.length(), plain);
  EXPECT_EQ(t.runs().size(), 1u);
  EXPECT_EQ(t.utf8(), "hello world");
  AttributedText other(u"\U0001F538", red);
  t.append(other);
  EXPECT_EQ(t.length(), 13u);
  EXPECT_EQ(t.attributesAt(12), red);
  EXPECT_EQ(t.attributesAt(99), TextAttributes{});
}

TEST(AttributedText, FontScaling) {
  EXPECT_EQ(TextFont::fixedPitch(10).scaledBy(0.5), TextFont::fixedPitch(5));
  TextFont systemSized = TextFont::system().scaledBy(0.7);
  EXPECT_EQ(systemSized.pointSize, 0);
  EXPECT_DOUBLE_EQ(systemSized.scale, 0.7);
  auto link = TextLink::toURL("https://example.org/");
  EXPECT_EQ(link, TextLink::toURL("https://example.org/"));
  EXPECT_NE(TextLink::toInvocation([] {}), TextLink::toInvocation([] {}));
}

} // namespace
