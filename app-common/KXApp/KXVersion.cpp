#include "app-common/KXApp/KXVersion.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string scan_digits(std::string_view text, size_t &pos) {
  size_t start = pos;
  while (pos < text.size() && is_digit(text[pos]))
    ++pos;
  return std::string(text.substr(start, pos - start));
}

// Compares two digit strings by numeric value, whatever their length.
int compare_numbers(const std::string &a, const std::string &b) {
  size_t i = a.find_first_not_of('0');
  size_t j = b.find_first_not_of('0');
  std::string_view x = i == std::string::npos ? std::string_view() : std::string_view(a).substr(i);
  std::string_view y = j == std::string::npos ? std::string_view() : std::string_view(b).substr(j);
  if (x.size() != y.size())
    return x.size() < y.size() ? -1 : 1;
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// A decimal floating-point number at the start of `text` (sign, digits,
// fraction, exponent); its length, or 0.
size_t scan_double(std::string_view text, double &value) {
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
    ++pos;
  size_t digits = 0;
  while (pos < text.size() && is_digit(text[pos]))
    ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos]))
      ++pos, ++digits;
  }
  if (digits == 0)
    return 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    size_t e = pos + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-'))
      ++e;
    if (e < text.size() && is_digit(text[e])) {
      while (e < text.size() && is_digit(text[e]))
        ++e;
      pos = e;
    }
  }
  std::string_view number = text.substr(0, pos);
  if (number[0] == '+')
    number.remove_prefix(1);
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc())
    return 0;
  (void)end;
  return pos;
}

} // namespace

std::optional<KXVersion> KXVersion::versionFromString(std::string_view text) {
  KXVersion v;
  size_t pos = 0;
  v.majorVersion_ = scan_digits(text, pos);
  if (v.majorVersion_.empty())
    return std::nullopt;
  while (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::string minor = scan_digits(text, pos);
    if (minor.empty())
      return std::nullopt;
    v.minorVersions_.push_back(std::move(minor));
  }
  static const char letters[] = {'d', 'a', 'b', 'f'};
  if (pos < text.size()) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos])));
    for (int status = 0; status < 4; ++status) {
      if (c == letters[status]) {
        v.versionStatus_ = static_cast<KXVersionStatus>(status);
        ++pos;
        size_t start = pos;
        while (pos < text.size() && is_alnum(text[pos]))
          ++pos;
        if (pos > start)
          v.buildNumber_ = std::string(text.substr(start, pos - start));
        break;
      }
    }
  }
  size_t spaces = pos;
  while (spaces < text.size() && is_space(text[spaces]))
    ++spaces;
  if (spaces > pos && spaces < text.size() && text[spaces] == '(') {
    double real = 0;
    if (scan_double(text.substr(spaces + 1), real) > 0) {
      v.realVersion_ = real;
      v.gotRealVersion_ = true;
    }
  }
  return v;
}

std::optional<KXVersion> KXVersion::versionFromInfo(const plist::Dictionary &info) {
  auto shortVersion = info.find("CFBundleShortVersionString");
  if (shortVersion == info.end() || !shortVersion->second.string())
    return std::nullopt;
  auto bundleVersion = info.find("CFBundleVersion");
  if (bundleVersion != info.end() && bundleVersion->second.string())
    return versionFromString(*shortVersion->second.string() + " (" + *bundleVersion->second.string() + ")");
  return versionFromString(*shortVersion->second.string());
}

std::optional<KXVersion> KXVersion::OSXVersionFromOSRelease(std::string_view osRelease) {
  std::istringstream lines{std::string(osRelease)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0)
      continue;
    std::string value = line.substr(11);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return versionFromString(value);
  }
  return std::nullopt;
}

std::optional<KXVersion> KXVersion::OSXVersion() {
  for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file)
      continue;
    std::stringstream text;
    text << file.rdbuf();
    return OSXVersionFromOSRelease(text.str());
  }
  return std::nullopt;
}

const KXVersion &KXVersion::lionOSXVersion() {
  static const KXVersion v = *versionFromString("10.7.0");
  return v;
}
const KXVersion &KXVersion::mountainLionOSXVersion() {
  static const KXVersion v = *versionFromString("10.8.0");
  return v;
}
const KXVersion &KXVersion::leopardOSXVersion() {
  static const KXVersion v = *versionFromString("10.5.0");
  return v;
}

int KXVersion::compare(const KXVersion &other) const {
  if (gotRealVersion_ && other.gotRealVersion_) {
    if (realVersion_ < other.realVersion_)
      return -1;
    return realVersion_ > other.realVersion_ ? 1 : 0;
  }
  if (int c = compare_numbers(majorVersion_, other.majorVersion_))
    return c;
  size_t common = std::min(minorVersions_.size(), other.minorVersions_.size());
  for (size_t i = 0; i < common; ++i)
    if (int c = compare_numbers(minorVersions_[i], other.minorVersions_[i]))
      return c;
  if (minorVersions_.size() != other.minorVersions_.size())
    return minorVersions_.size() < other.minorVersions_.size() ? -1 : 1;
  if (versionStatus_ != other.versionStatus_)
    return versionStatus_ < other.versionStatus_ ? -1 : 1;
  // Builds compare as text; when either side has none the two are equal,
  // which keeps the order symmetric.
  if (!buildNumber_ || !other.buildNumber_)
    return 0;
  int c = buildNumber_->compare(*other.buildNumber_);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

size_t KXVersion::hash() const {
  std::hash<std::string> text;
  size_t h = text(majorVersion_);
  size_t minors = 0;
  for (const auto &m : minorVersions_)
    minors = minors * 31 + text(m);
  h ^= minors;
  h ^= buildNumber_ ? text(*buildNumber_) : 0;
  h ^= static_cast<size_t>(versionStatus_);
  if (gotRealVersion_ && realVersion_ > -9.0e18 && realVersion_ < 9.0e18)
    h ^= static_cast<size_t>(static_cast<long long>(realVersion_));
  return h;
}

std::string KXVersion::stringValue() const {
  std::string text = majorVersion_;
  for (const auto &m : minorVersions_)
    text += "." + m;
  if (versionStatus_ != KXVersionStatusFinal) {
    static const char letters[] = {'d', 'a', 'b', 'f'};
    text += letters[versionStatus_];
    if (buildNumber_)
      text += *buildNumber_;
  }
  if (gotRealVersion_) {
    char buf[64];
    snprintf(buf, sizeof buf, " (%g)", realVersion_);
    text += buf;
  }
  return text;
}
