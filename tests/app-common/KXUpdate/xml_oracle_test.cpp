// The reader against python3's xml.sax (namespace processing on) over a
// generated corpus, and against python3-defusedxml on the entity documents
// the reader refuses.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-common/KXUpdate/KXXMLParser.h"
#include "tests/app-common/KXUpdate/xml_fixtures.h"
#include "tests/support/fixtures.h"

namespace {

const char *const kPython = "/usr/bin/python3";

std::string corpusScript() {
  const char *root = std::getenv("TAMSEL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/app-common/KXUpdate/xml_corpus.py";
}

// The lines the script writes: elements and attributes with local name and
// namespace, in document order.
struct OracleDelegate : KXXMLParserDelegate {
  std::string lines;
  std::vector<Error> errors;
  void xmlParserDidStartElement(KXXMLParser &, const KXXMLElementRef &e) override {
    lines += "E " + e->name() + " {" + e->namespaceURI().value_or("-") + "}\n";
    for (const KXXMLAttribute &a : e->attributes())
      lines += "A " + a.name() + " {" + a.namespaceURI().value_or("-") + "} " + a.value() + "\n";
  }
  void xmlParserParseErrorOccurred(KXXMLParser &, const Error &e) override { errors.push_back(e); }
};

TEST(KXXMLParserOracle, NamespacesAgreeWithPythonSax) {
  REQUIRE_TOOL(kPython);
  testsupport::TempDir dir;
  const int count = 300;
  testsupport::run_tool_ok({kPython, corpusScript(), "generate", dir.path(), std::to_string(count)});
  for (int n = 0; n < count; ++n) {
    const std::string stem = dir.file("doc-" + std::to_string(n));
    OracleDelegate d;
    auto parser = KXXMLParser::parserForContentsOfURL("file://" + stem + ".xml");
    parser->setDelegate(&d);
    parser->parse();
    EXPECT_TRUE(d.errors.empty()) << stem << ": " << d.errors[0].localizedDescription();
    EXPECT_EQ(d.lines, testsupport::read_file(stem + ".expect")) << testsupport::read_file(stem + ".xml");
  }
}

TEST(KXXMLParserOracle, DefusedXMLRefusesWhatTheReaderRefuses) {
  REQUIRE_TOOL(kPython);
  if (testsupport::run_tool({kPython, "-c", "import defusedxml"}).exitStatus != 0)
    TAMSEL_SKIP("python3-defusedxml is not installed");
  testsupport::TempDir dir;
  const std::string secret = dir.file("secret.txt");
  std::ofstream(secret) << "SECRET-TEXT";
  struct Case {
    std::string name, xml, judged;
  };
  const std::vector<Case> cases = {
      {"billion-laughs", xmltest::kBillionLaughs, "EntitiesForbidden"},
      {"internal", xmltest::kInternalEntity, "EntitiesForbidden"},
      {"external", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r>&e;</r>", "EntitiesForbidden"},
      {"parameter", xmltest::kParameterEntity, "EntitiesForbidden"},
      {"public", xmltest::kPublicDoctype, "accepted"},
  };
  for (const Case &c : cases) {
    const std::string path = dir.file(c.name + ".xml");
    std::ofstream(path) << c.xml;
    std::string judged = testsupport::run_tool_ok({kPython, corpusScript(), "judge", path});
    EXPECT_EQ(judged, c.judged + "\n") << c.name;
    OracleDelegate d;
    auto parser = KXXMLParser::parserForData(c.xml);
    parser->setDelegate(&d);
    parser->parse();
    EXPECT_EQ(d.errors.size(), c.judged == "accepted" ? 0u : 1u) << c.name;
  }
}

} // namespace
