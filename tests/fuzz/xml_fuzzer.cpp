// libFuzzer entry point for the update feeds' XML reader: parses arbitrary
// bytes with a delegate that records every message and collects element
// contents both ways, then runs the entity replacement and the line buffer
// over the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app-common/KXUpdate/KXLineBuffer.h"
#include "app-common/KXUpdate/KXXMLParser.h"
#include "app-common/KXUpdate/KXXMLUtils.h"
#include "platform/foundation/log.h"
#include "tests/app-common/KXUpdate/recording_delegate.h"
#include "tests/app-common/KXUpdate/xml_fixtures.h"
#include "tests/fuzz/fuzz_support.h"

// Seeds: the feeds and hostile documents of the reader's tests.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzsupport::write_seeds_if_asked([] {
    std::vector<fuzzsupport::Seed> seeds;
    for (const auto &[name, xml] : xmltest::seedDocuments())
      seeds.push_back({name + ".xml", xml});
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  LogCapture quiet; // unknown entities are logged
  xmltest::RecordingDelegate delegate;
  delegate.collectEverything = true;
  auto parser = KXXMLParser::parserForData(bytes);
  parser->setDelegate(&delegate);
  parser->parse();
  if (parser->currentElement())
    (void)parser->currentElement()->description();
  (void)stringByEscapingEntitiesForXML(stringByReplacingStandardXMLEntities(bytes));

  KXLineBuffer lines;
  for (size_t at = 0; at < size; at += 7) {
    lines.appendBytes(data + at, static_cast<uint32_t>(size - at < 7 ? size - at : 7));
    while (lines.nextLine()) {
    }
  }
  return 0;
}
