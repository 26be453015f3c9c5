#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-common/KXUpdate/KXXMLUtils.h"
#include "platform/foundation/log.h"

namespace {

struct ReplaceCase {
  std::string in, out;
  std::vector<std::string> log;
};

TEST(KXXMLUtils, StandardEntityReplacement) {
  const std::vector<ReplaceCase> cases = {
      {"a &lt; b &amp;&amp; c", "a < b && c", {}},
      {"&#65;&#x42;", "AB", {}},
      {"&foo;", "&foo;", {"Unknown or malformed entity \"&foo\";"}},
      {"&#x4G;", "&#x4G;", {"Unknown or malformed entity \"&#x4G\";"}},
      {"&#12a;", "&#12a;", {"Unknown or malformed entity \"&#12a\";"}},
      {"&quot;&apos;&gt;", "\"'>", {}},
      {"&#x;", std::string(1, '\0'), {}},
      {"&#;", std::string(1, '\0'), {}},
      {"&#x10041;", "A", {}},             // 16 bits kept
      {"&#xD800;", "\xEF\xBF\xBD", {}},   // a lone surrogate has no UTF-8 form
      {"&#xe9;", "\xC3\xA9", {}},
      {"&#8364;", "\xE2\x82\xAC", {}},
      {"a&;b", "a;b", {}},                // the ampersand is dropped
      {"tail&", "tail", {}},
      {"x=1&y=2", "x=1&y=2", {"Unknown or malformed entity \"&y=2\";"}},
      {"no entities", "no entities", {}},
  };
  for (const ReplaceCase &c : cases) {
    LogCapture capture;
    EXPECT_EQ(stringByReplacingStandardXMLEntities(c.in), c.out) << c.in;
    EXPECT_EQ(capture.lines(), c.log) << c.in;
  }
}

TEST(KXXMLUtils, ReplacementFromOwnTable) {
  const std::map<std::string, std::string, std::less<>> table = {{"name", "Tamsel"}, {"lt", "LT"}};
  LogCapture capture;
  EXPECT_EQ(stringByReplacingXMLEntitiesFromDictionary("&name; &lt; &amp;", table), "Tamsel LT &amp;");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"Unknown or malformed entity \"&amp\";"});
}

TEST(KXXMLUtils, Escaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<'&\"", "&lt;&apos;&amp;&quot;"},
      {"a > b", "a &gt; b"},
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"", ""},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(stringByEscapingEntitiesForXML(in), out) << in;
}

} // namespace
