// A delegate of the XML reader that writes down every message it gets, one
// short line each, for tests and the fuzz target.
#pragma once

#include <string>
#include <vector>

#include "app-common/KXUpdate/KXXMLParser.h"

namespace xmltest {

class RecordingDelegate : public KXXMLParserDelegate {
public:
  std::vector<std::string> events;
  std::vector<Error> errors;
  // Elements (by local name) whose content is collected when they start.
  std::string collectPlain, collectLiteral;
  // When true, every element's content is collected in turn (the fuzz
  // target's way of reaching the collection paths).
  bool collectEverything = false;

  void xmlParserDidStartDocument(KXXMLParser &) override { events.push_back("begin"); }
  void xmlParserDidEndDocument(KXXMLParser &) override { events.push_back("finish"); }
  void xmlParserDidStartElement(KXXMLParser &parser, const KXXMLElementRef &element) override {
    std::string line = "start " + element->qualifiedName() + " {" + element->namespaceURI().value_or("-") + "}";
    for (const KXXMLAttribute &a : element->attributes())
      line += " " + a.description();
    events.push_back(line);
    if (element->name() == collectPlain || (collectEverything && element->attributes().size() % 2 == 0))
      parser.accumulateContents();
    else if (element->name() == collectLiteral || collectEverything)
      parser.accumulateLiteralContents();
  }
  void xmlParserDidEndElement(KXXMLParser &, const KXXMLElementRef &element) override {
    events.push_back("end " + element->qualifiedName());
  }
  void xmlParserDidEndElementContents(KXXMLParser &, const KXXMLElementRef &element,
                                      const std::string &contents) override {
    events.push_back("end " + element->qualifiedName() + " [" + contents + "]");
  }
  void xmlParserFoundCharacters(KXXMLParser &, const std::string &s) override { events.push_back("chars " + s); }
  void xmlParserFoundCDATA(KXXMLParser &, const std::string &s) override { events.push_back("cdata " + s); }
  void xmlParserFoundComment(KXXMLParser &, const std::string &s) override { events.push_back("comment " + s); }
  void xmlParserFoundIgnorableWhitespace(KXXMLParser &, const std::string &s) override {
    events.push_back("ws " + s);
  }
  void xmlParserParseErrorOccurred(KXXMLParser &, const Error &e) override {
    events.push_back("error " + std::to_string(e.code()));
    errors.push_back(e);
  }
};

} // namespace xmltest
