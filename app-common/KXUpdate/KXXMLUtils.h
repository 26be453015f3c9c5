// XML escaping and entity replacement over UTF-8 strings.
#pragma once

#include <map>
#include <string>
#include <string_view>

// `text` with each <, >, &, ' and " written as "&lt;", "&gt;", "&amp;",
// "&apos;" and "&quot;"; everything else copied.
std::string stringByEscapingEntitiesForXML(std::string_view text);

// stringByReplacingXMLEntitiesFromDictionary with the five standard
// entities (lt, gt, amp, apos, quot).
std::string stringByReplacingStandardXMLEntities(std::string_view text);

// Replaces every "&name;" of `text`: "#x..." and "#..." as 16-bit character
// references (written as UTF-8; a value in D800-DFFF, which has no UTF-8
// form, as U+FFFD), other names from `entities`.  An unknown name or a
// digit not valid for its base is logged ("Unknown or malformed entity
// "&name";") and kept as written.  A lone "&" directly before ";" or at the
// end is dropped; an unknown name that runs to the end without a ";" is kept
// as written (with the log line), not given a semicolon it never had.
std::string stringByReplacingXMLEntitiesFromDictionary(std::string_view text,
                                                       const std::map<std::string, std::string, std::less<>> &entities);
