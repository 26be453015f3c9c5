// Bundles: a folder NAME.app (or any folder) holding Contents/Info.plist,
// the programs in Contents/MacOS and the resources in Contents/Resources.
// The main bundle is the one whose Contents/MacOS folder holds the running
// program; a program outside a bundle has none.
//
// The Info dictionary is read once, as an XML or binary property list; a
// file over 1 MiB, one that does not read, or one that is not a dictionary
// reads as empty and logs a line naming it.  Settings that decide what the
// program trusts (hosts, keys, tool paths) are read from here, never from
// the user defaults.  Bundles may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/plist/plist.h"

class KXBundle {
public:
  // Info dictionaries larger than this read as empty.
  static constexpr size_t kMaximumInfoSize = 1u << 20;

  // The bundle of the running program (decided once), or null.
  static std::shared_ptr<const KXBundle> mainBundle();
  // The bundle whose Contents/MacOS folder holds the program `executable`
  // (an absolute path), or null when that folder is not there.
  static std::shared_ptr<const KXBundle> bundleForExecutable(const std::string &executable);
  // The bundle at `path` (a folder), or null when it is not a folder.
  static std::shared_ptr<const KXBundle> bundleWithPath(const std::string &path);

  // The bundle folder, without a trailing slash.
  const std::string &bundlePath() const { return path_; }
  // The running program for the main bundle; else Contents/MacOS/ and the
  // Info value CFBundleExecutable (a plain file name), or "" without one.
  std::string executablePath() const;
  // Contents/Resources.
  std::string resourcePath() const;

  const plist::Dictionary &infoDictionary() const;
  // The Info value under `key`, or null.
  const plist::Value *objectForInfoDictionaryKey(const std::string &key) const;

  // Contents/Resources/NAME.TYPE (NAME for an empty type) when it exists.
  // None for an empty name, a name or type holding "/" or "..", or a
  // missing resource.
  std::optional<std::string> pathForResource(const std::string &name, const std::string &type) const;

  KXBundle(std::string path, std::string executable);
  KXBundle(const KXBundle &) = delete;
  KXBundle &operator=(const KXBundle &) = delete;

private:
  std::string path_;
  std::string executable_; // the running program, for the main bundle
  mutable std::once_flag infoOnce_;
  mutable plist::Dictionary info_;
};

// The path of the program's resource file `name` (which may name a
// sub-folder, "icons/Internal.svg"): in $TAMSEL_RESOURCES_DIR when that is
// set (the launcher and tests set it), else in the Resources folder the
// build made.
std::string programResourceFile(const std::string &name);
