// The update feeds' XML reader against a bare expat pass over the same
// bytes: a generated Atom feed just under the reader's 8 MiB limit (10,000
// entries, each with an XHTML div nested five deep, collected as literal
// markup).  And KXLineBuffer over 10 MB of short lines, arriving 4 KiB at a
// time, against one memchr pass over the same bytes.  In memory: the page
// cache is not dropped.
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app-common/KXUpdate/KXLineBuffer.h"
#include "app-common/KXUpdate/KXXMLParser.h"
#include "bench/common/bench_compare.h"

namespace {

std::string entry(int n, const std::string &filler) {
  std::string id = std::to_string(n);
  return "<entry><title>Version 1." + id + "</title><id>urn:tamsel:update:" + id +
         "</id><updated>2026-12-18T08:00:00Z</updated>"
         "<link rel=\"enclosure\" type=\"application/octet-stream\" length=\"1048576\" "
         "href=\"http://127.0.0.1/updates/Tamsel-1." + id + ".tar.xz\" upd:version=\"1." + id + "\"/>"
         "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><div class=\"l2\"><div>"
         "<div><div><p class=\"note\">Fixes &amp; changes in <b>1." + id + "</b>: " + filler +
         "</p><br/></div></div></div></div></div></content></entry>\n";
}

// A feed of `entries` entries, its filler text sized to end just under
// the reader's limit.
std::string feed(int entries) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                           "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:upd=\"urn:example:update\">"
                           "<title>Tamsel updates</title>\n";
  const std::string tail = "</feed>\n";
  size_t bare = head.size() + tail.size();
  for (int n = 0; n < entries; ++n)
    bare += entry(n, "").size();
  const size_t room = kKXXMLMaximumSize - 64 - bare;
  std::string filler;
  while (filler.size() + 10 <= room / entries)
    filler += "lorem ips ";
  std::string text = head;
  text.reserve(kKXXMLMaximumSize);
  for (int n = 0; n < entries; ++n)
    text += entry(n, filler);
  return text + tail;
}

struct CountingDelegate : KXXMLParserDelegate {
  long elements = 0, contentBytes = 0;
  bool failed = false;
  void xmlParserDidStartElement(KXXMLParser &parser, const KXXMLElementRef &e) override {
    ++elements;
    if (e->name() == "content")
      parser.accumulateLiteralContents();
  }
  void xmlParserDidEndElementContents(KXXMLParser &, const KXXMLElementRef &, const std::string &contents) override {
    contentBytes += static_cast<long>(contents.size());
  }
  void xmlParserParseErrorOccurred(KXXMLParser &, const Error &e) override {
    std::fprintf(stderr, "reader: %s\n", e.localizedDescription().c_str());
    failed = true;
  }
};

long bareElements = 0;
void XMLCALL bareStart(void *, const XML_Char *, const XML_Char **) { ++bareElements; }
void XMLCALL bareEnd(void *, const XML_Char *) {}
void XMLCALL bareText(void *, const XML_Char *, int) {}

bool bareExpat(const std::string &bytes) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetElementHandler(p, bareStart, bareEnd);
  XML_SetCharacterDataHandler(p, bareText);
  bareElements = 0;
  bool ok = XML_Parse(p, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

} // namespace

int main() {
  const int entries = 10000;
  const std::string bytes = feed(entries);
  std::printf("feed: %zu bytes (limit %zu), %d entries\n", bytes.size(), kKXXMLMaximumSize, entries);

  long ourElements = 0, ourContent = 0;
  bench::CompareOptions options;
  options.drop_cache = false;
  options.units_per_run = static_cast<double>(bytes.size()) / (1 << 20);
  options.unit = "MiB";
  bench::compare("XML feed, literal collection",
                 {{"KXXMLParser",
                   [&] {
                     CountingDelegate d;
                     auto parser = KXXMLParser::parserForData(bytes);
                     parser->setDelegate(&d);
                     parser->parse();
                     ourElements = d.elements;
                     ourContent = d.contentBytes;
                     return !d.failed;
                   }},
                  {"bare expat", [&] { return bareExpat(bytes); }}},
                 options);
  // Elements inside a collected content are not reported one by one.
  std::printf("elements: reader %ld reported (%ld bytes of collected markup), expat %ld\n", ourElements, ourContent,
              bareElements);

  std::string lines;
  for (long n = 0; lines.size() < 10'000'000; ++n)
    lines += "out " + std::to_string(n) + "\n";
  long ourLines = 0, memchrLines = 0;
  bench::CompareOptions lineOptions;
  lineOptions.drop_cache = false;
  lineOptions.units_per_run = static_cast<double>(lines.size()) / 1e6;
  lineOptions.unit = "MB";
  bench::compare("line buffer",
                 {{"KXLineBuffer",
                   [&] {
                     KXLineBuffer buffer;
                     ourLines = 0;
                     for (size_t at = 0; at < lines.size(); at += 4096) {
                       buffer.appendData(std::string_view(lines).substr(at, 4096));
                       while (buffer.nextLine())
                         ++ourLines;
                     }
                     return true;
                   }},
                  {"memchr",
                   [&] {
                     memchrLines = 0;
                     const char *p = lines.data(), *end = p + lines.size();
                     while (const void *hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
                       ++memchrLines;
                       p = static_cast<const char *>(hit) + 1;
                     }
                     return true;
                   }}},
                 lineOptions);
  std::printf("lines: line buffer %ld, memchr %ld\n", ourLines, memchrLines);
  return ourLines == memchrLines ? 0 : 1;
}
