// Error values handed out through `Error *error` out-parameters.
//
// An error has a domain (a string), an integer code and user info: a map of
// string entries (the localised description among them) and an optional
// underlying error.  Functions that fail answer false or null and, when the
// caller passed a non-null `Error *`, store the error there.
#pragma once

#include <map>
#include <memory>
#include <string>

// Domain of errno-based errors.
inline constexpr const char *kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Well-known user-info keys.
inline constexpr const char *kErrorLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char *kErrorLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char *kErrorLocalizedRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";
inline constexpr const char *kErrorFilePathKey = "NSFilePath";

class Error {
public:
  using UserInfo = std::map<std::string, std::string>;

  Error() = default;
  Error(std::string domain, long code, UserInfo userInfo = {},
        std::shared_ptr<const Error> underlying = nullptr);

  // An error of kPOSIXErrorDomain for an errno value, described by strerror.
  static Error posix(int errnum, const std::string &description = {});

  const std::string &domain() const { return domain_; }
  long code() const { return code_; }
  const UserInfo &userInfo() const { return userInfo_; }
  const std::shared_ptr<const Error> &underlyingError() const { return underlying_; }

  // A user-info entry, or an empty string.
  std::string userInfoValue(const std::string &key) const;
  void setUserInfoValue(const std::string &key, const std::string &value) { userInfo_[key] = value; }
  void setUnderlyingError(std::shared_ptr<const Error> e) { underlying_ = std::move(e); }

  // The localised description; when the user info has none, a generic text
  // naming the domain and code (and strerror for POSIX errors).
  std::string localizedDescription() const;
  std::string localizedFailureReason() const { return userInfoValue(kErrorLocalizedFailureReasonKey); }

  bool isEmpty() const { return domain_.empty(); }
  bool is(const std::string &domain, long code) const { return domain_ == domain && code_ == code; }

private:
  std::string domain_;
  long code_ = 0;
  UserInfo userInfo_;
  std::shared_ptr<const Error> underlying_;
};

// Stores `e` through `out` when the caller asked for errors.  Returns false
// so that `return setError(error, ...);` reads naturally in failing paths.
inline bool setError(Error *out, Error e) {
  if (out)
    *out = std::move(e);
  return false;
}
