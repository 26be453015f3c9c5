#include "app-common/KXApp/KXNSStringExtensions.h"
#include "app-common/KXApp/KXTokenizer.h"

#include <random>

#include <gtest/gtest.h>

using Tokens = std::vector<std::string>;

TEST(KXArgumentQuoting, EdgeCases) {
  std::string mount = "mount";
  appendArgument(mount, "a b");
  EXPECT_EQ(mount, "mount a\\ b");

  std::string empty;
  appendArgument(empty, "");
  EXPECT_EQ(empty, " \"\"");

  EXPECT_EQ(stringByEscapingShellCharacters("x\ty"), "x\\ty");
  EXPECT_EQ(unescapedString("x\\ty"), "x\ty");
  EXPECT_EQ(unescapedString("a\\"), "a\\");
  EXPECT_EQ(stringByEscapingShellCharacters("\v\f"), "\\\v\\\f");

  EXPECT_EQ(stringWithArguments({}), "");
  EXPECT_EQ(stringWithArguments({"mount", "/dev/disk1", ""}), "mount /dev/disk1 \"\"");
  EXPECT_EQ(stringWithArgumentArray({}), "");
  EXPECT_EQ(stringByAppendingArguments("cmd", {}), "cmd");
  // Collections are flattened in order.
  EXPECT_EQ(stringByAppendingArguments("cmd", {KXArgument(std::vector<KXArgument>{"a", std::vector<std::string>{"b", "c d"}}), "e"}),
            "cmd a b c\\ d e");
}

TEST(KXTokenizer, Rules) {
  struct Case {
    const char *line;
    Tokens tokens;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"cmd a b", {"cmd", "a", "b"}},
      {"\"a b\"", {"a b"}},
      {"\"\"", {""}},
      {"x \"\" y", {"x", "", "y"}},
      {"a\"b c\"d", {"a\"b c\"d"}},
      {"a\\ b", {"a b"}},
      {"\\t\\r\\n\\q", {"\t\r\nq"}},
      {"end\\", {"end\\"}},
      {"\"a\\\"", {"a\""}}, // an escaped quote is text, never the closing quote
      {"a\vb\fc", {"a", "b", "c"}},
      {"\xa0x\xa0", {"\xa0x\xa0"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kx_tokenize_line(c.line), c.tokens) << "line: " << c.line;
}

// Every argument, whatever bytes it holds, arrives as one token unchanged.
TEST(KXArgumentQuoting, RoundTripsThroughTheTokeniser) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> byte(1, 255), length(0, 12), count(1, 6);
  for (int round = 0; round < 3000; ++round) {
    std::vector<KXArgument> arguments;
    Tokens expected{"cmd"};
    int n = count(random);
    for (int i = 0; i < n; ++i) {
      std::string argument;
      int l = length(random);
      for (int j = 0; j < l; ++j)
        argument += static_cast<char>(byte(random));
      arguments.emplace_back(argument);
      expected.push_back(argument);
    }
    std::string line = "cmd";
    for (const auto &a : arguments)
      appendArgument(line, a);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    ASSERT_EQ(kx_tokenize_line(line), expected) << "line: " << line;
    EXPECT_EQ(unescapedString(stringByEscapingShellCharacters(expected.back())), expected.back());
  }
  // Each single byte on its own, and as the first argument of stringWithArguments.
  for (int c = 1; c < 256; ++c) {
    std::string one(1, static_cast<char>(c));
    EXPECT_EQ(kx_tokenize_line(stringWithArguments({one, one + one})), (Tokens{one, one + one})) << c;
  }
}

TEST(KXSizeStrings, Table) {
  struct Case {
    unsigned long long bytes;
    int base;
    const char *text;
  } cases[] = {
      {0, 2, "0"},
      {0, 10, "0"},
      {1, 2, "1 bytes"},
      {999, 10, "999 bytes"},
      {1000, 10, "1 KB"},
      {1023, 2, "1,023 bytes"},
      {1024, 2, "1 KB"},
      {1536, 2, "1.5 KB"},
      {2048, 2, "2 KB"},
      {1500000, 10, "1.5 MB"},
      {1048576ull * 5, 2, "5 MB"},
      {1073741824ull * 3 / 2, 2, "1.5 GB"},
      {1099511627776ull, 2, "1 TB"},
      {1099511627776ull * 2048, 2, "2,048 TB"},
      {18446744073709551615ull, 2, "16,777,216.0 TB"},
      {18446744073709551615ull, 10, "18,446,744.1 TB"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sizeStringFromUnsignedLongLong(c.bytes, c.base), c.text) << c.bytes << " base " << c.base;
  EXPECT_EQ(sizeStringFromUnsignedLongLong(1536), "1.5 KB");
}
