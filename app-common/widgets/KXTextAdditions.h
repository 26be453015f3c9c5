// Text helpers of the widgets without Qt: numbered placeholders in
// attributed text, and values looked up by the user's preferred language.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/attributed_text.h"
#include "platform/plist/plist.h"

class UserDefaults;

// Fills the placeholders "$1" to "$9" of `text` with elements 0 to 8 of
// `elements`, each with its own attributes.  Scanning goes from the start
// and on after each inserted element, so inserted text is never scanned
// again.  A "$" not followed by a digit 1-9, or whose digit has no element,
// stays as it is.  The text is replaced in one edit.
void replaceDollarsWith(AttributedText &text, const std::vector<AttributedText> &elements);

// The user's preferred languages, in order: the user default
// "AppleLanguages" (an array of strings, or one string, also in the form
// "(de, en)") from the argument or persistent domain; else $LANGUAGE (a
// list separated by ":"), else the first of $LC_ALL, $LC_MESSAGES, $LANG
// that is set.  Locale names read as languages: "de_DE.UTF-8" is "de-DE";
// "C" and "POSIX" name no language.
std::vector<std::string> preferredLanguages(const UserDefaults &defaults);
// The same with the standard user defaults.
std::vector<std::string> preferredLanguages();

// The entry of `dictionary` for `key` in the first preferred language that
// has one: the languages are tried in order, stopping at the first that is
// "en" or begins with "en-"; for any other language L the entry
// key + "_" + L is answered when present.  Otherwise the entry for `key`
// itself (null when there is none).
const plist::Value *localizedObjectForKey(const plist::Dictionary &dictionary, const std::string &key,
                                          const std::vector<std::string> &languages);
const plist::Value *localizedObjectForKey(const plist::Dictionary &dictionary, const std::string &key);
