/*
 * Checks how header parameters and header values are written as ASCII lines of limited length. The
 * parameter tests append to an existing text and expect the simplest form that can hold the value,
 * from a plain token to numbered sections. The header tests expect Q-encoded words split over
 * folded lines. Long results are cut into lines by a helper, so that each line's length can be
 * checked apart from its line feed.
 */
#include "app-common/KXMail/KXMimeHeaders.h"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace KXMail;

namespace {

// Splits at line feeds and drops them. The text after the last one is always added, so empty text
// gives one empty line and a final line feed gives an empty last line.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos)
      return lines;
    start = end + 1;
  }
}

// The limit is 69 characters, counted from the last line feed. 60 letters plus "; filename=a" make
// 72, so the parameter moves to its own line. A token of 60 letters fails even there, as "
// filename=" brings it to 70; its first section has a head of 20 characters and room for 49, which
// leaves 11 for the second.
TEST(KXMailParameter, TheFirstFormThatFitsIsAppended) {
  const std::string accented = "r\xc3\xa9sum\xc3\xa9.txt";
  struct Case {
    const char *name;
    std::string text;
    std::string value;
    std::string expected;
  } cases[] = {
      {"plain token", "Content-Disposition: attachment", "report.txt",
       "Content-Disposition: attachment; filename=report.txt"},
      {"a space: quoted", "x", "crash report.txt", "x; filename=\"crash report.txt\""},
      {"quote and backslash escaped", "x", "a\"b\\c", "x; filename=\"a\\\"b\\\\c\""},
      {"an accented letter: one extended section", "x", accented, "x; filename*=utf-8''r%C3%A9sum%C3%A9.txt"},
      {"a line feed needs the extended form", "x", "a\nb", "x; filename*=utf-8''a%0Ab"},
      {"an empty value is a plain token", "x", "", "x; filename="},
      {"plain token after a long line breaks before it", std::string(60, 'h'), "a",
       std::string(60, 'h') + ";\n filename=a"},
      {"only the text after the last line feed counts", std::string(60, 'h') + "\nab", "a",
       std::string(60, 'h') + "\nab; filename=a"},
      {"a quoted string that would pass 69 goes on its own line", std::string(50, 'h'), "a b c d e f g",
       std::string(50, 'h') + ";\n filename=\"a b c d e f g\""},
      {"a token too long for a line: numbered sections", "x", std::string(60, 'a'),
       "x;\n filename*0*=utf-8''" + std::string(49, 'a') + ";\n filename*1*=" + std::string(11, 'a')},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    appendMimeParameterValue(text, c.value, "filename");
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(KXMailParameter, ALongNonASCIIValueGoesInNumberedSectionsOfAtMost69) {
  std::string value;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    // Each turn adds 14 encoded characters, 560 in all. The first section holds at most 49 and the
    // next nine at most 56 each, so the section numbers reach two digits and the head grows by
    // one.
    value += "\xc3\xa9t\xc3\xa9-";
    expected += "%C3%A9t%C3%A9-";
  }
  std::string text = "Content-Disposition: attachment";
  appendMimeParameterValue(text, value, "filename");
  const auto lines = linesOf(text);
  ASSERT_GE(lines.size(), 5u);
  // The first section would pass 69 after the field: it starts a line.
  EXPECT_EQ(lines[0], "Content-Disposition: attachment;");
  std::string encoded;
  for (size_t i = 1; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    // Every section but the last is followed by a semicolon, which the limit of 69 does not count.
    const std::string section = lines[i].substr(0, lines[i].size() - (last ? 0 : 1));
    if (!last) {
      EXPECT_EQ(lines[i].back(), ';') << lines[i];
    }
    // Only section 0 names the character set; the later ones carry on its value.
    const std::string head = " filename*" + std::to_string(i - 1) + "*=" + (i == 1 ? "utf-8''" : "");
    ASSERT_EQ(section.rfind(head, 0), 0u) << section;
    EXPECT_LE(section.size(), 69u) << section;
    // Full but for the last: one triplet more would pass 69.
    if (!last) {
      // A triplet takes three characters, so a section of 67 has no room for another, while one of
      // 66 would.
      EXPECT_GE(section.size(), 67u) << section;
    }
    encoded += section.substr(head.size());
  }
  EXPECT_EQ(encoded, expected);
}

TEST(KXMailParameter, ANameThatIsNotAShortTokenIsRefused) {
  std::string text;
  EXPECT_THROW(appendMimeParameterValue(text, "a", ""), std::invalid_argument);
  EXPECT_THROW(appendMimeParameterValue(text, "a", "file name"), std::invalid_argument);
  EXPECT_THROW(appendMimeParameterValue(text, "a", std::string(55, 'n')), std::invalid_argument);
  // The name is checked before anything is appended, so a refused call leaves the text as it was.
  EXPECT_EQ(text, "");
}

// The folding case in numbers: "Subject: =?utf-8?q?" takes 19 columns and 49 letters fill up to
// 68, which leaves two for the closing "?=". The other 11 letters go in a new word on a line that
// starts with a space.
TEST(KXMailHeader, ValuesBecomeQEncodedWordsFoldedBeforeColumn70) {
  struct Case {
    const char *name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"empty stays empty", "", ""},
      {"ASCII is encoded too", "Hi", "Subject: =?utf-8?q?Hi?="},
      {"blanks, ? _ = and 8-bit bytes as triplets", "a b?_=\xc3\xa9\t",
       "Subject: =?utf-8?q?a=20b=3F=5F=3D=C3=A9=09?="},
      {"copied bytes fold at column 68", std::string(60, 'a'),
       "Subject: =?utf-8?q?" + std::string(49, 'a') + "?=\n =?utf-8?q?" + std::string(11, 'a') + "?="},
  };
  for (const auto &c : cases)
    EXPECT_EQ(unstructuredMimeHeader(c.value, "Subject"), c.expected) << c.name;
}

TEST(KXMailHeader, NoLineOfAFoldedHeaderPasses70) {
  std::string value;
  for (int i = 0; i < 50; ++i)
    value += i % 3 ? "\xe6\x97\xa5" : "ab ";
  for (const auto &line : linesOf(unstructuredMimeHeader(value, "Subject")))
    EXPECT_LE(line.size(), 70u) << line;
}

} // namespace
