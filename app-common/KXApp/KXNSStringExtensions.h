// Command lines for the helper: argument quoting that the helper's tokeniser
// (KXTokenizer.h) undoes exactly, escaping and unescaping, and short size
// texts for byte counts.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// A set of bytes.
class KXCharacterSet {
public:
  KXCharacterSet() = default;
  explicit KXCharacterSet(std::string_view members);
  bool contains(unsigned char c) const { return bits_[c]; }
  void add(unsigned char c) { bits_[c] = true; }

private:
  std::bitset<256> bits_;
};

// An argument of a command line: a text, or a collection of arguments that
// is flattened in order.
class KXArgument {
public:
  KXArgument(const char *text) : text_(text) {}
  KXArgument(std::string text) : text_(std::move(text)) {}
  KXArgument(std::string_view text) : text_(text) {}
  KXArgument(const std::vector<std::string> &texts);
  KXArgument(std::vector<KXArgument> elements) : isCollection_(true), elements_(std::move(elements)) {}

  bool isCollection() const { return isCollection_; }
  const std::string &text() const { return text_; }
  const std::vector<KXArgument> &elements() const { return elements_; }

private:
  bool isCollection_ = false;
  std::string text_;
  std::vector<KXArgument> elements_;
};

// The bytes a command-line argument must have escaped: the shell-special
// characters and every byte the helper's tokeniser treats as white space.
const KXCharacterSet &KXShellSpecialCharacters();
// CR, LF, TAB, a NUL, then their escape letters r, n, t.
extern const std::string_view KXEscapeMap;

std::string stringByEscapingShellCharacters(std::string_view text);
std::string stringByEscapingCharactersInSet(std::string_view text, const KXCharacterSet &set);
std::string stringByEscapingCharactersInSet(std::string_view text, const KXCharacterSet &set, std::string_view map);
std::string unescapedString(std::string_view text);
std::string unescapedStringWithMap(std::string_view text, std::string_view map);

// Appends one argument: a blank (when `receiver` is not empty) and the
// escaped text; an empty text becomes a blank and two double quotes (the
// blank even on an empty receiver); a collection appends each element.
void appendArgument(std::string &receiver, const KXArgument &argument);
// A copy of `receiver` with each argument appended.
std::string stringByAppendingArguments(std::string_view receiver, std::initializer_list<KXArgument> arguments);
// The first argument escaped and written directly, the others appended.
std::string stringWithArguments(std::initializer_list<KXArgument> arguments);
std::string stringWithArgumentArray(const std::vector<KXArgument> &arguments);

// "0", "999 bytes", "1.5 KB", "2 MB", ... (base 10 uses 1000, any other
// base 1024).
std::string sizeStringFromUnsignedLongLong(unsigned long long bytes, int base);
std::string sizeStringFromUnsignedLongLong(unsigned long long bytes);
