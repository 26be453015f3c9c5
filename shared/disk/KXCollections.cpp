#include "shared/disk/KXCollections.h"

#include <cctype>

namespace kx {

namespace {

// The Boolean value of a string: after leading white space and an optional
// sign and zeros, "Y", "y", "T", "t" or a digit 1-9 is true.
bool stringBoolValue(const std::string &s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
    i++;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    i++;
  while (i < s.size() && s[i] == '0')
    i++;
  if (i == s.size())
    return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

} // namespace

bool boolForKey(const plist::Dictionary &dictionary, const std::string &key) {
  auto it = dictionary.find(key);
  if (it == dictionary.end())
    return false;
  const plist::Value &v = it->second;
  if (const bool *b = v.boolean())
    return *b;
  if (const int64_t *i = v.integer())
    return *i != 0;
  if (const double *d = v.real())
    return *d != 0;
  if (const std::string *s = v.string())
    return stringBoolValue(*s);
  return false;
}

} // namespace kx
