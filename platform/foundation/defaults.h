// User defaults: the user's settings, looked up through three domains.
//
//   argument domain      "-Key value" pairs of the command line (wins)
//   persistent domain    what the program stored; a property list in
//                        $XDG_CONFIG_HOME/Tamsel/<domain>.plist
//                        (XDG_CONFIG_HOME defaults to ~/.config)
//   registration domain  values registered at start-up (never stored)
//
// A value given on the command line is parsed as a property list when it is
// one ("<array><string>en</string></array>"), else it is a string; the typed
// getters read strings the way users type them ("YES", "1", "42").
// Every change of the persistent domain is written to its file at once and
// posts kUserDefaultsDidChangeNotification on the default center.
// All operations may be used from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/plist/plist.h"

inline constexpr const char *kUserDefaultsDidChangeNotification = "NSUserDefaultsDidChangeNotification";
// The domain of the application's standard defaults.
inline constexpr const char *kTamselDefaultsDomain = "com.osgrove-systems.Tamsel";

class UserDefaults {
public:
  // The standard defaults of the process (domain kTamselDefaultsDomain
  // unless setStandardDomain was called before the first use).
  static UserDefaults &standard();
  static void setStandardDomain(const std::string &domain);
  // Gives the standard defaults the argument domain of the command line.
  static void setArguments(int argc, const char *const *argv);

  // Defaults of `domain` stored at `path` (empty: the default place under
  // the XDG config folder).
  explicit UserDefaults(const std::string &domain, const std::string &path = {});
  UserDefaults(const UserDefaults &) = delete;
  UserDefaults &operator=(const UserDefaults &) = delete;

  // "$XDG_CONFIG_HOME/Tamsel/<domain>.plist".
  static std::string defaultPath(const std::string &domain);
  const std::string &path() const { return path_; }

  // Replaces the argument domain with the "-Key value" pairs of `args` (the
  // program name not included).  A "-Key" without a value is ignored.
  void setArgumentList(const std::vector<std::string> &args);
  // Adds to the registration domain (later registrations of a key win).
  void registerDefaults(const plist::Dictionary &defaults);

  std::optional<plist::Value> objectForKey(const std::string &key) const;
  // Booleans: YES for true, a non-zero number, or a string beginning with
  // Y, y, T, t or a non-zero digit.
  bool boolForKey(const std::string &key) const;
  // Integers: numbers (reals truncated), booleans as 0/1, strings by their
  // leading decimal integer; 0 otherwise.
  int64_t integerForKey(const std::string &key) const;
  double doubleForKey(const std::string &key) const;
  // Strings, and numbers in decimal; empty otherwise.
  std::string stringForKey(const std::string &key) const;
  std::optional<plist::Array> arrayForKey(const std::string &key) const;
  std::optional<plist::Dictionary> dictionaryForKey(const std::string &key) const;
  std::optional<plist::Data> dataForKey(const std::string &key) const;

  // Changes of the persistent domain.  False when the file could not be
  // written (the value is still set for this process).
  bool setObject(const std::string &key, const plist::Value &value, Error *error = nullptr);
  bool setBool(const std::string &key, bool v, Error *error = nullptr) { return setObject(key, v, error); }
  bool setInteger(const std::string &key, int64_t v, Error *error = nullptr) { return setObject(key, v, error); }
  bool setString(const std::string &key, const std::string &v, Error *error = nullptr) {
    return setObject(key, v, error);
  }
  bool removeObject(const std::string &key, Error *error = nullptr);

  // Reads the persistent domain's file again (to see other processes'
  // changes).  False when it exists but cannot be read.
  bool synchronize(Error *error = nullptr);

  plist::Dictionary persistentDomain() const;
  plist::Dictionary registrationDomain() const;
  plist::Dictionary argumentDomain() const;
  // All three merged, the argument domain winning.
  plist::Dictionary dictionaryRepresentation() const;

private:
  bool loadLocked(Error *error);
  bool saveLocked(Error *error);
  const plist::Value *lookupLocked(const std::string &key) const;
  void ensureLoadedLocked() const;

  mutable std::mutex m_;
  std::string domain_;
  std::string path_;
  mutable bool loaded_ = false;
  plist::Dictionary arguments_;
  plist::Dictionary persistent_;
  plist::Dictionary registered_;
};
