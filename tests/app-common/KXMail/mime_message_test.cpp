/*
 * Checks the quoted-printable encoder and the building of multipart messages down to the byte.
 * Parts are added with their header text, a boundary is made from two random numbers, and the body
 * puts the parts between boundary lines. Because a part may contain the boundary, asking for it
 * compares it with the parts and may draw again. Most message tests replace the random source with
 * a fixed list, so that the expected boundary can be written down.
 */
#include "app-common/KXMail/KXMimeMessage.h"

#include <deque>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

using namespace KXMail;

namespace {

TEST(KXMailQuotedPrintable, LinesBreaksBlanksAndEscapes) {
  const std::string letters200(200, 'a');
  // A line holds 69 characters, plus the "=" of a soft break as the 70th. Before a real break no
  // such sign is needed, so 67 letters and "=20" may fill all 70 columns; with 68 letters the
  // escape moves on. At the end of the text, "=3D" after 67 letters moves on too.
  struct Case {
    const char *name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"CR LF is one break", "a\r\nb", "a\r\nb"},
      {"LF is a break", "a\nb", "a\r\nb"},
      {"a lone CR is a break", "a\rb", "a\r\nb"},
      {"a blank before a break is encoded", "x \n", "x=20\r\n"},
      {"a tab before a break is encoded", "x\t\r\n", "x=09\r\n"},
      {"a trailing blank at the end stays", "x ", "x "},
      {"an equals sign alone", "=", "=3D"},
      {"controls and 8-bit bytes", "\x01\x7f\xc3\xa9", "=01=7F=C3=A9"},
      {"200 letters", letters200,
       std::string(69, 'a') + "=\r\n" + std::string(69, 'a') + "=\r\n" + std::string(62, 'a')},
      {"69 characters, a blank and a break", std::string(69, 'a') + " \n",
       std::string(69, 'a') + "=\r\n=20\r\n"},
      {"68 characters, a blank and a break", std::string(68, 'a') + " \n",
       std::string(68, 'a') + "=\r\n=20\r\n"},
      {"67 characters, a blank and a break fit", std::string(67, 'a') + " \n",
       std::string(67, 'a') + "=20\r\n"},
      {"an escape after 67 characters moves on", std::string(67, 'a') + "=",
       std::string(67, 'a') + "=\r\n=3D"},
      {"an escape after 66 characters fits", std::string(66, 'a') + "=", std::string(66, 'a') + "=3D"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(quotedPrintable(c.text), c.expected) << c.name;
}

// Numbers handed out in order, for boundaries known in advance.
KXMimeMessage::RandomSource numbers(std::deque<uint32_t> values) {
  // The lambda owns the list and takes one number from its front at each call, hence mutable.
  // Running out throws, so a boundary drawn more often than planned fails the test.
  return [values = std::move(values)]() mutable {
    if (values.empty())
      throw std::logic_error("out of numbers");
    const uint32_t v = values.front();
    values.pop_front();
    return v;
  };
}

TEST(KXMailMessage, TheBoundaryIsMadeAnewWhileAPartHoldsIt) {
  const std::string first = "KXMimeMessage-0000000100000002";
  const std::string second = "KXMimeMessage-0000000300000004";
  const std::string third = "KXMimeMessage-0000000500000006";
  {
    // A part holding the first boundary made before it was asked for.
    KXMimeMessage message(numbers({1, 2, 3, 4}));
    message.addPart("xx" + first + "yy", "");
    EXPECT_TRUE(message.boundaryNeedsChecking());
    // 1 and 2 give the first boundary, which the part contains, so 3 and 4 are drawn for the
    // second.
    EXPECT_EQ(message.boundary(), second);
    EXPECT_FALSE(message.boundaryNeedsChecking());
    // The list is used up by now, so this also shows that a settled boundary is not drawn again.
    EXPECT_EQ(message.boundary(), second);
  }
  {
    // A part added with addPart after the boundary was made; the check
    // starts again from the first part after each new boundary.
    KXMimeMessage message(numbers({1, 2, 3, 4, 5, 6, 7, 8}));
    message.addQuotedPrintablePart("hello");
    EXPECT_EQ(message.boundary(), first);
    message.addPart(third, "");
    // Parts count from 0. Had the check gone on from part 2 after each redraw, it would have
    // missed the third boundary in part 1.
    message.addPart(first + second, "");
    EXPECT_TRUE(message.boundaryNeedsChecking());
    // first is in part 2, then second is; third is in part 1.
    EXPECT_EQ(message.boundary(), "KXMimeMessage-0000000700000008");
  }
}

TEST(KXMailMessage, ABoundaryFromTheRandomSourceHasItsForm) {
  KXMimeMessage a, b;
  // regex_match needs the whole string to match, so nothing may follow the 16 digits.
  EXPECT_TRUE(std::regex_match(a.boundary(), std::regex("KXMimeMessage-[0-9a-f]{16}"))) << a.boundary();
  EXPECT_NE(a.boundary(), b.boundary());
}

TEST(KXMailMessage, BodyAndMessageByteForByte) {
  KXMimeMessage empty(numbers({0xabc, 0xdeadbeef}));
  // Each number fills eight hex digits, so 0xabc becomes 00000abc. Without parts, only the closing
  // line is written.
  EXPECT_EQ(empty.body(), "--KXMimeMessage-00000abcdeadbeef--\r\n");

  KXMimeMessage one(numbers({1, 2}));
  one.addPart("x", "");
  const std::string b = "KXMimeMessage-0000000100000002";
  // With no part headers, the boundary line is followed directly by the empty line that ends the
  // header block.
  EXPECT_EQ(one.body(), "--" + b + "\r\n\r\nx\r\n--" + b + "--\r\n");
  EXPECT_EQ(one.message(),
            "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" + b + "\r\n\r\n" + one.body());

  KXMimeMessage two(numbers({1, 2}));
  two.addQuotedPrintablePart("caf\xc3\xa9", "Content-Disposition: inline\r\n");
  two.addBase64Part("abc");
  ASSERT_EQ(two.headers().size(), 2u);
  // The headers that describe the encoding come first and the caller's text follows.
  EXPECT_EQ(two.headers()[0], "Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain; "
                              "charset=utf-8\r\nContent-Disposition: inline\r\n");
  EXPECT_EQ(two.headers()[1], "Content-Transfer-Encoding: base64\r\n");
  EXPECT_EQ(two.parts()[0], "caf=C3=A9");
  EXPECT_EQ(two.parts()[1], "YWJj\r\n");
}

TEST(KXMailMessage, HeaderTextMustBeWholeCRLFLines) {
  KXMimeMessage message;
  // Each text breaks one rule: the last line must end in CR LF, a CR must have its LF, and a bare
  // LF is allowed only before a blank, as a fold. The last text starts with a fold that has no
  // line to continue.
  for (const char *bad : {"X: y", "X: y\n", "X: y\r", "X: y\rZ: w\r\n", "X: y\nZ: w\r\n", "X: y\r\nZ: w", "\n z\r\n"})
    EXPECT_THROW(message.addPart("x", bad), std::invalid_argument) << bad;
  EXPECT_TRUE(message.parts().empty());
  message.addPart("x", "X: y\r\nZ: w\r\n");
  // This fold, an LF and a space, is the one appendMimeParameterValue writes.
  message.addPart("x", "X: y;\n z=1\r\n");
  EXPECT_EQ(message.parts().size(), 2u);
}

} // namespace
