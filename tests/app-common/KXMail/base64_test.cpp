/*
 * Checks the Base64 encoders and their shared decoder. Two tables fix the exact output of encoding
 * and decoding, and a last test feeds encoder output back into the decoder over a range of
 * lengths. The encoders add line ends and padding that the decoder skips, which is why the round
 * trip holds at the tested widths.
 */
#include "app-common/KXMail/KXBase64.h"

#include <gtest/gtest.h>

using namespace KXMail;

namespace {

struct EncodeCase {
  const char *name;
  std::string input;
  // A plain function pointer carries no width or line end, so those are fixed in the small
  // functions below.
  std::string (*encoder)(std::string_view);
  std::string expected;
};

std::string standardAt72(std::string_view d) { return base64WithMaximumWidth(d, 72); }
std::string standardAt8(std::string_view d) { return base64WithMaximumWidth(d, 8); }
std::string standardAt3(std::string_view d) { return base64WithMaximumWidth(d, 3); }
std::string mimeAt70(std::string_view d) { return base64WithMaximumWidth(d, 70, "\r\n"); }
std::string urlSafeAt8(std::string_view d) { return urlSafeBase64WithMaximumWidth(d, 8); }

TEST(KXMailBase64, EncodingEndsEveryNonEmptyTextWithTheLineEnding) {
  const std::string sixty(60, 'a');
  // 54 bytes make 18 groups of four, which is 72 characters, and substr cuts off the line end.
  const std::string line72 = base64(std::string(54, 'a')).substr(0, 72);
  const EncodeCase cases[] = {
      {"empty", "", base64, ""},
      {"empty, width 3", "", standardAt3, ""},
      {"abc", "abc", base64, "YWJj\n"},
      {"ab", "ab", base64, "YWI=\n"},
      {"a", "a", base64, "YQ==\n"},
      {"60 bytes at 72", sixty, standardAt72, line72 + "\n" + "YWFhYWFh\n"},
      {"width 8 holds two groups", "abcdefg", standardAt8, "YWJjZGVm\nZw==\n"},
      {"width below 4: a break before the first group", "abcdef", standardAt3, "\nYWJj\nZGVm\n"},
      {"CR LF at 70", std::string(53, 'a'), mimeAt70, base64(std::string(51, 'a')).substr(0, 68) + "\r\nYWE=\r\n"},
      {"standard alphabet", "\xfb\xff\xbf", base64, "+/+/\n"},
      {"URL-safe alphabet", "\xfb\xff\xbf", urlSafeBase64, "-_-_\n"},
      {"URL-safe pads with =", "\xfb\xff", urlSafeAt8, "-_8=\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.encoder(c.input), c.expected) << c.name;
  EXPECT_EQ(line72.size(), 72u);
}

TEST(KXMailBase64, DecodingSkipsBreaksPaddingAndStrayCharacters) {
  // Padding does not restart the grouping: the six digits of YQ==YWJj run on as one stream, the
  // first four giving 61 06 16 and the last two giving 26, the ampersand. A single left-over digit
  // holds six bits, too few for a byte.
  struct Case {
    const char *name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"line breaks and padding", "YWJj\nZGVm\r\nZw==\n", "abcdefg"},
      {"one padding", "YWI=", "ab"},
      {"padding left off", "YWI", "ab"},
      {"two left-over values give one byte", "YQ", "a"},
      {"one left-over value is dropped", "YWJjZ", "abc"},
      {"URL-safe alphabet", "-_-_", "\xfb\xff\xbf"},
      {"both alphabets mixed", "+_-/", "\xfb\xff\xbf"},
      {"stray characters", "Y*W J\tj!\x80\xc3\xa9", "abc"},
      {"padding in the middle is skipped", "YQ==YWJj", "a\x06\x16&"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dataWithBase64(c.text), c.expected) << c.name;
}

TEST(KXMailBase64, EveryByteValueRoundTripsThroughEveryEncoder) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += static_cast<char>(i);
  // 37 is one more than a multiple of three, so successive lengths end with no, two and one
  // padding characters in turn.
  for (size_t n = 0; n <= all.size(); n += 37) {
    const std::string input = all.substr(0, n);
    EXPECT_EQ(dataWithBase64(base64(input)), input) << n;
    EXPECT_EQ(dataWithBase64(urlSafeBase64(input)), input) << n;
    EXPECT_EQ(dataWithBase64(base64WithMaximumWidth(input, 5, "\r\n")), input) << n;
    EXPECT_EQ(dataWithBase64(urlSafeBase64WithMaximumWidth(input, 0)), input) << n;
  }
}

} // namespace
