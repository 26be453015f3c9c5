#include <expat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-common/KXUpdate/KXXMLParser.h"
#include "tests/app-common/KXUpdate/recording_delegate.h"
#include "tests/app-common/KXUpdate/xml_fixtures.h"
#include "tests/support/fixtures.h"

namespace {

using xmltest::RecordingDelegate;

void writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Parses `xml` with the delegate; answers the reader for further looks.
std::shared_ptr<KXXMLParser> run(const std::string &xml, KXXMLParserDelegate &delegate) {
  auto parser = KXXMLParser::parserForData(xml);
  parser->setDelegate(&delegate);
  parser->parse();
  return parser;
}

// Keeps every element it is told of.
struct KeepingDelegate : KXXMLParserDelegate {
  std::vector<KXXMLElementRef> started;
  std::function<void(KXXMLParser &, const KXXMLElementRef &)> onStart;
  void xmlParserDidStartElement(KXXMLParser &parser, const KXXMLElementRef &e) override {
    EXPECT_EQ(parser.currentElement(), e);
    started.push_back(e);
    if (onStart)
      onStart(parser, e);
  }
  const KXXMLElementRef &named(const std::string &name) const {
    return *std::find_if(started.begin(), started.end(), [&](auto &e) { return e->name() == name; });
  }
};

TEST(KXXMLParser, NamespacesOfElementsAndAttributes) {
  KeepingDelegate d;
  run("<a:feed xmlns:a='urn:a' xmlns='urn:default'>"
      "<a:link href='h' a:rel='r' xml:lang='en'/>"
      "<plain/><inner xmlns='urn:inner'><a:x xmlns:a='urn:b'/><a:y/></inner>"
      "<none xmlns=''><link href='h'/></none><u:z/><w xmlns:s=' bad'><s:v/></w></a:feed>",
      d);
  ASSERT_EQ(d.started.size(), 11u);
  const KXXMLElementRef &link = d.started[1];
  EXPECT_EQ(link->namespaceURI(), std::optional<std::string>("urn:a"));
  EXPECT_EQ(link->prefix(), std::optional<std::string>("a"));
  EXPECT_EQ(link->parent(), d.started[0]);
  // The unprefixed attribute takes the element's namespace.
  EXPECT_EQ(link->attributeValueForName("href"), std::optional<std::string>("h"));
  EXPECT_EQ(link->attributeValueForName("rel"), std::optional<std::string>("r"));
  EXPECT_EQ(link->attributeValueForName("lang", std::string(kKXXMLNamespaceURI)), std::optional<std::string>("en"));
  EXPECT_EQ(link->attributes()[1].qualifiedName(), "a:rel");
  EXPECT_EQ(link->description(), "<KXXMLElement a:link href=\"h\" a:rel=\"r\" xml:lang=\"en\">");

  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"feed", "urn:a"},  {"link", "urn:a"}, {"plain", "urn:default"}, {"inner", "urn:inner"},
      {"x", "urn:b"},     {"y", "urn:a"},    {"none", std::nullopt},   {"link", std::nullopt},
      {"z", std::nullopt}, {"w", "urn:default"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(d.started[i]->name(), expected[i].first) << i;
    EXPECT_EQ(d.started[i]->namespaceURI(), expected[i].second) << i;
  }
  // No namespace: found by neither form, absent namespaces never being equal.
  const KXXMLElementRef &bare = d.started[7];
  EXPECT_EQ(bare->attributeForName("href"), nullptr);
  EXPECT_EQ(bare->attributeForName("href", std::nullopt), nullptr);
  // A declaration that is no URL binds its prefix to no namespace.
  EXPECT_EQ(d.named("v")->namespaceURI(), std::nullopt);
}

TEST(KXXMLParser, PrefixedAttributeValuesReplacedOnceMore) {
  KeepingDelegate d;
  run("<e xmlns:p='urn:p' p:v='&amp;lt;' v='&amp;lt;'/>", d);
  ASSERT_EQ(d.started.size(), 1u);
  EXPECT_EQ(d.started[0]->attributeValueForName("v", std::string("urn:p")), std::optional<std::string>("<"));
  EXPECT_EQ(d.started[0]->attributes()[1].value(), "&lt;");
}

struct CollectCase {
  std::string xml, plain, literal;
  std::vector<std::string> events;
};

TEST(KXXMLParser, Collection) {
  const std::vector<CollectCase> cases = {
      {"<div><p class=\"a\">x</p><br/></div>", "", "div",
       {"begin", "start div {-}", "end div [<p class=\"a\">x</p><br />]", "finish"}},
      {"<summary>a<!-- c -->b<i>c</i></summary>", "summary", "",
       {"begin", "start summary {-}", "end summary [a bc]", "finish"}},
      {"<c><d a='&lt;&quot;'>1 &amp; 2<!--&--><![CDATA[<raw>]]></d><e/></c>", "", "c",
       {"begin", "start c {-}", "end c [<d a=\"&lt;&quot;\">1 &amp; 2<!--&amp;--><![CDATA[<raw>]]></d><e />]",
        "finish"}},
      {"<s><![CDATA[<raw>]]><t><t/></t>z</s><n/>", "s", "",
       {"begin", "start s {-}", "end s [<raw>z]", "start n {-}", "end n", "finish"}},
  };
  for (const CollectCase &c : cases) {
    RecordingDelegate d;
    d.collectPlain = c.plain;
    d.collectLiteral = c.literal;
    auto parser = run("<r>" + c.xml + "</r>", d);
    std::vector<std::string> events = {"begin", "start r {-}"};
    events.insert(events.end(), c.events.begin() + 1, c.events.end() - 1);
    events.insert(events.end(), {"end r", "finish"});
    EXPECT_EQ(d.events, events) << c.xml;
    EXPECT_EQ(parser->currentElement(), nullptr);
  }
}

// A delegate that does not take the contents with the end message reads
// them from the reader while that message runs.
TEST(KXXMLParser, CollectedContentReadableAtTheEnd) {
  struct Reader : KXXMLParserDelegate {
    std::vector<std::string> seen;
    void xmlParserDidStartElement(KXXMLParser &parser, const KXXMLElementRef &e) override {
      EXPECT_EQ(parser.accumulatedContent(), nullptr);
      if (e->name() == "s")
        parser.accumulateContents();
      else if (e->name() == "l")
        parser.accumulateLiteralContents();
    }
    void xmlParserDidEndElement(KXXMLParser &parser, const KXXMLElementRef &e) override {
      const std::string *content = parser.accumulatedContent();
      seen.push_back(e->name() + ":" + (content ? *content : "(none)"));
    }
  } d;
  auto parser = run("<r><s>a<b>c</b></s><l>x<i/></l></r>", d);
  EXPECT_EQ(d.seen, (std::vector<std::string>{"s:ac", "l:x<i />", "r:(none)"}));
  EXPECT_EQ(parser->accumulatedContent(), nullptr);
}

TEST(KXXMLParser, CollectingTwiceRaises) {
  struct Case {
    bool first, second; // true: plain, false: literal
    bool raises;
  };
  for (Case c : {Case{true, true, true}, Case{false, true, true}, Case{false, false, true}, Case{true, false, false}}) {
    KeepingDelegate d;
    d.onStart = [&](KXXMLParser &p, const KXXMLElementRef &) {
      c.first ? p.accumulateContents() : p.accumulateLiteralContents();
      c.second ? p.accumulateContents() : p.accumulateLiteralContents();
    };
    auto parser = KXXMLParser::parserForData("<r><x/></r>");
    parser->setDelegate(&d);
    if (!c.raises) {
      EXPECT_NO_THROW(parser->parse());
      continue;
    }
    try {
      parser->parse();
      ADD_FAILURE() << "no exception for " << c.first << c.second;
    } catch (const KXXMLParserException &e) {
      EXPECT_EQ(e.name(), "KXXMLParserAlreadyAccumulatingContents");
      EXPECT_EQ(e.reason(), "Already accumulating contents; can't do so twice.");
    }
  }
}

TEST(KXXMLParser, SecondParseStartsClean) {
  const std::string xml = "<a xmlns:p='urn:p'><b xml:lang='en'><c/></b></a>";
  RecordingDelegate fresh;
  run(xml, fresh);

  struct Meddler : RecordingDelegate {
    bool meddle = true;
    void xmlParserDidStartElement(KXXMLParser &parser, const KXXMLElementRef &e) override {
      RecordingDelegate::xmlParserDidStartElement(parser, e);
      if (meddle && e->name() == "b") {
        parser.setNamespaceURI(std::string("urn:other"), "xml");
        parser.setCurrentNamespaceURI(std::string("urn:default"));
        parser.accumulateLiteralContents();
        parser.abortParsing();
      }
    }
  } d;
  auto parser = run(xml, d);
  EXPECT_EQ(d.events.back(), "error " + std::to_string(XML_ERROR_ABORTED));
  EXPECT_EQ(std::count(d.events.begin(), d.events.end(), "error " + std::to_string(XML_ERROR_ABORTED)), 1);
  EXPECT_NE(parser->currentElement(), nullptr);

  d.events.clear();
  d.meddle = false;
  parser->parse();
  EXPECT_EQ(d.events, fresh.events);
  EXPECT_TRUE(parser->parserError().isEmpty());
  EXPECT_EQ(parser->currentElement(), nullptr);
  EXPECT_EQ(parser->namespaceURIForPrefix("xml"), std::optional<std::string>(kKXXMLNamespaceURI));
  EXPECT_EQ(parser->accumulatedContent(), nullptr);
}

// The reader driven by a scripted event source: the content-event table in
// each collection mode, ignorable white space included (expat reports none).
TEST(KXXMLParser, ContentEventsByMode) {
  struct Case {
    std::string mode; // "", "plain", "literal"
    std::function<void(KXXMLEventSink &)> event;
    std::vector<std::string> events;
  };
  Error failure(kKXXMLParserErrorDomain, 4);
  const std::vector<Case> cases = {
      {"", [](KXXMLEventSink &s) { s.underlyingCharacters("a<b"); }, {"chars a<b", "end e"}},
      {"plain", [](KXXMLEventSink &s) { s.underlyingCharacters("a<b"); }, {"end e [a<b]"}},
      {"literal", [](KXXMLEventSink &s) { s.underlyingCharacters("a<b"); }, {"end e [a&lt;b]"}},
      {"", [](KXXMLEventSink &s) { s.underlyingCDATA("<x>"); }, {"cdata <x>", "end e"}},
      {"plain", [](KXXMLEventSink &s) { s.underlyingCDATA("<x>"); }, {"end e [<x>]"}},
      {"literal", [](KXXMLEventSink &s) { s.underlyingCDATA("<x>"); }, {"end e [<![CDATA[<x>]]>]"}},
      {"", [](KXXMLEventSink &s) { s.underlyingComment("a&b"); }, {"comment a&b", "end e"}},
      {"plain", [](KXXMLEventSink &s) { s.underlyingComment("a&b"); }, {"end e [ ]"}},
      {"literal", [](KXXMLEventSink &s) { s.underlyingComment("a&b"); }, {"end e [<!--a&amp;b-->]"}},
      {"", [](KXXMLEventSink &s) { s.underlyingIgnorableWhitespace(" \n"); }, {"ws  \n", "end e"}},
      {"plain", [](KXXMLEventSink &s) { s.underlyingIgnorableWhitespace(" \n"); }, {"ws  \n", "end e []"}},
      {"literal", [](KXXMLEventSink &s) { s.underlyingIgnorableWhitespace(" \n"); }, {"end e [ \n]"}},
      {"", [&](KXXMLEventSink &s) { s.underlyingParseError(failure); }, {"error 4", "end e"}},
      {"plain", [&](KXXMLEventSink &s) { s.underlyingParseError(failure); }, {"error 4", "end e []"}},
      {"literal", [&](KXXMLEventSink &s) { s.underlyingParseError(failure); }, {"error 4", "end e []"}},
  };
  for (const Case &c : cases) {
    RecordingDelegate d;
    (c.mode == "plain" ? d.collectPlain : d.collectLiteral) = c.mode.empty() ? "-" : "e";
    KXXMLParser parser(std::string{});
    parser.setDelegate(&d);
    parser.underlyingStartElement("e", {});
    d.events.clear();
    c.event(parser);
    parser.underlyingEndElement("e");
    EXPECT_EQ(d.events, c.events) << c.mode << " " << (c.events.empty() ? "" : c.events[0]);
  }
}

struct RefusalCase {
  std::string name, xml;
  long code;
};

TEST(KXXMLParser, UntrustedInputRefused) {
  testsupport::TempDir dir;
  const std::string secret = dir.file("secret.txt");
  writeFile(secret, "SECRET-TEXT");
  std::string deep;
  for (int i = 0; i < 1001; ++i)
    deep += "<d>";
  for (int i = 0; i < 1001; ++i)
    deep += "</d>";
  std::string large = "<r>" + std::string(kKXXMLMaximumSize - 7 + 1, 'x') + "</r>";
  const std::vector<RefusalCase> cases = {
      {"billion laughs", xmltest::kBillionLaughs, kKXXMLParserEntityDeclared},
      {"internal entity", xmltest::kInternalEntity, kKXXMLParserEntityDeclared},
      {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r>&e;</r>",
       kKXXMLParserEntityDeclared},
      {"external entity after a public id", "<!DOCTYPE r PUBLIC \"-//x\" \"x.dtd\" [<!ENTITY e SYSTEM \"" + secret +
       "\">]><r>&e;</r>", kKXXMLParserEntityDeclared},
      {"parameter entity", xmltest::kParameterEntity, kKXXMLParserEntityDeclared},
      {"undeclared entity", xmltest::kUndeclaredEntity, XML_ERROR_UNDEFINED_ENTITY},
      {"undeclared entity after an external DTD", "<!DOCTYPE r SYSTEM \"r.dtd\"><r>&foo;</r>",
       XML_ERROR_UNDEFINED_ENTITY},
      {"depth 1001", deep, kKXXMLParserTooDeep},
      {"8 MiB and one byte", large, kKXXMLParserTooLarge},
      {"malformed", "<r><s></r>", XML_ERROR_TAG_MISMATCH},
  };
  for (const RefusalCase &c : cases) {
    RecordingDelegate d;
    auto parser = run(c.xml, d);
    ASSERT_EQ(d.errors.size(), 1u) << c.name;
    EXPECT_EQ(d.errors[0].domain(), kKXXMLParserErrorDomain) << c.name;
    EXPECT_EQ(d.errors[0].code(), c.code) << c.name << ": " << d.errors[0].localizedDescription();
    EXPECT_EQ(parser->parserError().code(), c.code) << c.name;
    EXPECT_EQ(std::count(d.events.begin(), d.events.end(), "finish"), 0) << c.name;
    for (const std::string &e : d.events)
      EXPECT_EQ(e.find("SECRET"), std::string::npos) << c.name << ": " << e;
  }
  // Expat's own errors carry their text with the place.
  RecordingDelegate d;
  run("<r>\n<s></r>", d);
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0].localizedDescription(), "mismatched tag at line 2, column 5");
}

TEST(KXXMLParser, LimitsThemselvesAccepted) {
  std::string deep;
  for (int i = 0; i < 1000; ++i)
    deep += "<d>";
  for (int i = 0; i < 1000; ++i)
    deep += "</d>";
  for (const std::string &xml : {deep, "<r>" + std::string(kKXXMLMaximumSize - 7, 'x') + "</r>"}) {
    KXXMLParserDelegate none;
    auto parser = run(xml, none);
    EXPECT_TRUE(parser->parserError().isEmpty()) << parser->parserError().localizedDescription();
  }
}

TEST(KXXMLParser, ExternalIdentifiersNeverFetched) {
  RecordingDelegate d;
  auto parser = run(xmltest::kPublicDoctype, d);
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(parser->publicID(), std::optional<std::string>("-//W3C//DTD XHTML 1.0 Strict//EN"));
  EXPECT_EQ(parser->systemID(), std::optional<std::string>("http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd"));
  EXPECT_EQ(d.events.back(), "finish");
}

TEST(KXXMLParser, FileURLsOnly) {
  testsupport::TempDir dir;
  const std::string path = dir.file("feed one.xml");
  writeFile(path, "<r>x</r>");
  struct Case {
    std::string url;
    bool reads;
  };
  for (const Case &c : {Case{"file://" + path, true}, Case{"file://" + dir.path() + "/feed%20one.xml", true},
                        Case{"http://127.0.0.1/feed.xml", false}, Case{"file://" + dir.file("missing"), false},
                        Case{"feed.xml", false}}) {
    RecordingDelegate d;
    auto parser = KXXMLParser::parserForContentsOfURL(c.url);
    parser->setDelegate(&d);
    parser->parse();
    if (c.reads) {
      EXPECT_EQ(d.events, (std::vector<std::string>{"begin", "start r {-}", "chars x", "end r", "finish"})) << c.url;
    } else {
      ASSERT_EQ(d.errors.size(), 1u) << c.url;
      EXPECT_EQ(d.errors[0].code(), kKXXMLParserUnreadable) << c.url;
    }
  }
}

} // namespace
