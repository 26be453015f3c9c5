// Small feeds the reader's tests parse, which also seed its fuzz target.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace xmltest {

// The signature attribute reads "a&lt;b" after one round of unescaping; a second round would
// wrongly give "a<b". The div changes the default namespace for itself and its children, and the
// comment splits the summary's text.
inline const char *const kAtomEntry =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:upd=\"urn:example:update\">"
    "<title>Updates</title>"
    "<entry><title>Version 2</title>"
    "<link rel=\"enclosure\" href=\"http://127.0.0.1/a.dmg\" upd:version=\"2.0\" upd:dsaSignature=\"a&amp;lt;b\"/>"
    "<summary>a<!-- note -->b<i>c</i></summary>"
    "<content type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\"><p class=\"a\">x</p><br/></div></content>"
    "</entry></feed>";

// The markup inside the CDATA section is text, not elements.
inline const char *const kRSSItem =
    "<rss version=\"2.0\" xmlns:upd=\"urn:example:update\">"
    "<channel><item><title>T</title><description><![CDATA[<b>bold</b>]]></description>"
    "<upd:link upd:os=\"linux\" length=\"10\">x</upd:link></item></channel></rss>";

// Each level repeats the one before ten times, so &lol4; stands for 1000 copies, 3000 characters.
inline const char *const kBillionLaughs =
    "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
    "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>"
    "<lolz>&lol4;</lolz>";

inline const char *const kInternalEntity = "<!DOCTYPE r [<!ENTITY e \"inside\">]><r>&e;</r>";
// The declaration of e exists only once %p; has been expanded.
inline const char *const kParameterEntity = "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]><r>&e;</r>";
// There is no DOCTYPE, so nothing declares foo.
inline const char *const kUndeclaredEntity = "<r>a &foo; b</r>";
// The DTD is named by an outside address, which a reader that loads external subsets would try to
// fetch.
inline const char *const kPublicDoctype =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\"><html><p>x</p></html>";

// The fixtures above that are well-formed feeds, with names for seed files.
inline std::vector<std::pair<std::string, std::string>> seedDocuments() {
  // The list is kept by hand: a new fixture becomes a seed only when added here, under a name not
  // yet used.
  return {{"atom-entry", kAtomEntry},         {"rss-item", kRSSItem},
          {"billion-laughs", kBillionLaughs}, {"internal-entity", kInternalEntity},
          {"parameter-entity", kParameterEntity}, {"undeclared-entity", kUndeclaredEntity},
          {"public-doctype", kPublicDoctype}};
}

} // namespace xmltest
