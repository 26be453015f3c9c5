// Middle truncation of status texts against a measurer of fixed-width
// glyphs: a text fits when it has at most `room` characters.
#include <gtest/gtest.h>
#include <string>

#include "app-common/widgets/KXStatusTextFitting.h"

namespace {

std::function<bool(const AttributedText &)> room(size_t characters) {
  return [characters](const AttributedText &text) { return text.length() <= characters; };
}

std::u16string expectedCut(const std::u16string &text, size_t k) {
  size_t m = (text.size() - 2) / 2;
  return text.substr(0, m - k + 1) + u"\u2026" + text.substr(m + k + 1);
}

TEST(StatusTextFitting, CutsInTheMiddleOneMoreCharacterEachSidePerPass) {
  struct Case {
    std::string text;
    size_t room;
    std::u16string expected;
    bool fits;
  };
  std::string forty = "abcdefghijklmnopqrstABCDEFGHIJKLMNOPQRST";
  std::u16string forty16 = utf8ToUtf16(forty);
  const Case cases[] = {
      {forty, 40, forty16, true},
      {forty, 39, expectedCut(forty16, 1), true},
      {forty, 30, expectedCut(forty16, 6), true},
      {forty, 29, expectedCut(forty16, 6), true},
      {"x", 0, u"", false},
      {"xy", 1, u"\u2026", true},
      {"xy", 0, u"", false},
      {"abcde", 2, u"\u2026e", true},
      {"", 0, u"", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.room));
    KXFittedStatusText fitted = fitStatusText(AttributedText(c.text), room(c.room));
    EXPECT_EQ(fitted.fits, c.fits);
    EXPECT_EQ(fitted.text.text(), c.expected);
  }
  // The 30-character result keeps the first and last characters, cut
  // symmetrically: 14 characters on each side of the ellipsis.
  std::u16string thirty = fitStatusText(AttributedText(forty), room(30)).text.text();
  ASSERT_EQ(thirty.size(), 29u);
  EXPECT_EQ(thirty.front(), u'a');
  EXPECT_EQ(thirty.back(), u'T');
  EXPECT_EQ(thirty.find(u'\u2026'), 14u);
}

TEST(StatusTextFitting, EllipsisBetweenLinkAndPlainTextCarriesNoLink) {
  TextAttributes linked;
  linked.link = TextLink::toURL("tamsel-test://warnings");
  // Plain 9, link 11: the first pass cuts the link's first two
  // characters, so the ellipsis sits between plain text and the link.
  AttributedText text("012345678", {});
  text.append(std::string_view("ABCDEFGHIJK"), linked);
  KXFittedStatusText fitted = fitStatusText(text, room(19));
  ASSERT_TRUE(fitted.fits);
  ASSERT_EQ(fitted.text.text(), u"012345678\u2026CDEFGHIJK");
  EXPECT_FALSE(fitted.text.attributesAt(8).link);
  EXPECT_FALSE(fitted.text.attributesAt(9).link);
  EXPECT_EQ(fitted.text.attributesAt(10).link, linked.link);

  // A link run cut in its middle keeps its link on both halves and on the
  // ellipsis.
  AttributedText middle("abc", {});
  middle.append(std::string_view("0123456789"), linked);
  middle.append(std::string_view("xyz"), TextAttributes{});
  fitted = fitStatusText(middle, room(15));
  ASSERT_EQ(fitted.text.text(), u"abc0123\u20266789xyz");
  for (size_t i = 3; i < 12; ++i)
    EXPECT_EQ(fitted.text.attributesAt(i).link, linked.link) << i;
  EXPECT_FALSE(fitted.text.attributesAt(2).link);
  EXPECT_FALSE(fitted.text.attributesAt(12).link);
}

TEST(StatusTextFitting, SubtextKeepsRunAttributes) {
  TextAttributes underlined;
  underlined.underline = true;
  AttributedText text("abc", {});
  text.append(std::string_view("def"), underlined);
  AttributedText sub = attributedSubtext(text, 2, 3);
  EXPECT_EQ(sub.text(), u"cde");
  ASSERT_EQ(sub.runs().size(), 2u);
  EXPECT_FALSE(sub.runs()[0].attributes.underline);
  EXPECT_TRUE(sub.runs()[1].attributes.underline);
  EXPECT_EQ(attributedSubtext(text, 5, 10).text(), u"f");
}

} // namespace
