// The maximum-length formatter: which strings it accepts, the refusal's
// text and the display's cut, counted in UTF-16 units and never inside a
// surrogate pair.
#include <gtest/gtest.h>

#include <string>

#include "app-common/widgets/TMMaxLengthFormatter.h"

namespace {

struct Case {
  const char *name;
  uint32_t maxLength;
  std::u16string text;
  bool accepted;
  size_t displayed; // units of the display
};

} // namespace

TEST(MaxLengthFormatter, AcceptanceAndDisplayTable) {
  const std::u16string pair = u"\U0001F600"; // two units
  const Case cases[] = {
      {"27 characters at a maximum of 27", 27, std::u16string(27, u'a'), true, 27},
      {"28 characters at a maximum of 27", 27, std::u16string(28, u'a'), false, 27},
      {"the empty string at a maximum of 0", 0, u"", true, 0},
      {"one character at a maximum of 0", 0, u"a", false, 0},
      {"a surrogate pair at a maximum of 0", 0, pair, false, 0},
      {"units 27 and 28 a surrogate pair", 27, std::u16string(26, u'a') + pair, false, 26},
      {"a pair within the maximum", 27, std::u16string(25, u'a') + pair, true, 27},
      {"a pair just before the cut", 27, std::u16string(25, u'a') + pair + u"b", false, 27},
      {"255 characters at a maximum of 255", 255, std::u16string(255, u'x'), true, 255},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TMMaxLengthFormatter formatter;
    formatter.setMaxLength(c.maxLength);
    EXPECT_EQ(formatter.maxLength(), c.maxLength);
    std::u16string object = u"untouched";
    std::string error;
    EXPECT_EQ(formatter.getObjectValue(&object, c.text, &error), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(object, c.text) << "the object is the string itself";
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(object, u"untouched");
      EXPECT_EQ(error, "Too many characters in string");
    }
    EXPECT_TRUE(formatter.getObjectValue(static_cast<std::u16string *>(nullptr), c.text, nullptr) == c.accepted)
        << "no description asked for";
    EXPECT_EQ(formatter.stringForObjectValue(std::u16string_view(c.text)), c.text.substr(0, c.displayed));
  }
}

// The UTF-8 forms count the same units: a character outside the basic
// plane is two, one of its four bytes is never cut off.
TEST(MaxLengthFormatter, Utf8FormsCountUtf16Units) {
  TMMaxLengthFormatter formatter(3);
  std::string object, error;
  EXPECT_TRUE(formatter.getObjectValue(&object, "a\xF0\x9F\x98\x80", &error)); // 3 units, 5 bytes
  EXPECT_EQ(object, "a\xF0\x9F\x98\x80");
  EXPECT_FALSE(formatter.getObjectValue(&object, "ab\xF0\x9F\x98\x80", &error)); // 4 units
  EXPECT_EQ(error, "Too many characters in string");
  EXPECT_EQ(formatter.stringForObjectValue(std::string_view("ab\xF0\x9F\x98\x80")), "ab");
  EXPECT_EQ(formatter.stringForObjectValue(std::string_view("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")),
            "\xC3\xA9\xC3\xA9\xC3\xA9")
      << "two-byte characters are one unit each";
}
