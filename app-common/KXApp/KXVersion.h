// Version strings of the form "3.5.1b2 (351)": major and minor numbers, an
// optional release status letter with a build, and an optional real number
// in parentheses.  Values are immutable once parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/plist.h"

enum KXVersionStatus : int {
  KXVersionStatusDevelopment = 0, // "d"
  KXVersionStatusAlpha = 1,       // "a"
  KXVersionStatusBeta = 2,        // "b"
  KXVersionStatusFinal = 3,       // "f", or no letter
};

class KXVersion {
public:
  // Null when the text does not start with a version.
  static std::optional<KXVersion> versionFromString(std::string_view text);
  // From a bundle's Info dictionary: "CFBundleShortVersionString", with
  // "CFBundleVersion" as the real version when present.
  static std::optional<KXVersion> versionFromInfo(const plist::Dictionary &info);

  // The running system's version (VERSION_ID of os-release), read anew on
  // every call; null when it cannot be read or parsed.
  static std::optional<KXVersion> OSXVersion();
  // The same from the text of an os-release file.
  static std::optional<KXVersion> OSXVersionFromOSRelease(std::string_view osRelease);
  static const KXVersion &lionOSXVersion();         // 10.7.0
  static const KXVersion &mountainLionOSXVersion(); // 10.8.0
  static const KXVersion &leopardOSXVersion();      // 10.5.0

  const std::string &majorVersion() const { return majorVersion_; }
  const std::vector<std::string> &minorVersions() const { return minorVersions_; }
  KXVersionStatus versionStatus() const { return versionStatus_; }
  const std::optional<std::string> &buildNumber() const { return buildNumber_; }
  double realVersion() const { return realVersion_; }
  bool gotRealVersion() const { return gotRealVersion_; }

  // -1, 0 or 1.
  int compare(const KXVersion &other) const;
  bool isEqual(const KXVersion &other) const { return compare(other) == 0; }
  size_t hash() const;
  std::string stringValue() const;
  std::string description() const { return stringValue(); }

  bool operator==(const KXVersion &other) const { return isEqual(other); }
  bool operator<(const KXVersion &other) const { return compare(other) < 0; }
  bool operator>(const KXVersion &other) const { return compare(other) > 0; }

private:
  KXVersion() = default;

  std::string majorVersion_;
  std::vector<std::string> minorVersions_;
  KXVersionStatus versionStatus_ = KXVersionStatusFinal;
  std::optional<std::string> buildNumber_;
  double realVersion_ = 0;
  bool gotRealVersion_ = false;
};
