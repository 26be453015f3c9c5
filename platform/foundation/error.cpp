#include "platform/foundation/error.h"

#include <cstring>

Error::Error(std::string domain, long code, UserInfo userInfo, std::shared_ptr<const Error> underlying)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)), underlying_(std::move(underlying)) {}

Error Error::posix(int errnum, const std::string &description) {
  UserInfo info;
  info[kErrorLocalizedDescriptionKey] = description.empty() ? std::string(strerror(errnum)) : description;
  return Error(kPOSIXErrorDomain, errnum, std::move(info));
}

std::string Error::userInfoValue(const std::string &key) const {
  auto it = userInfo_.find(key);
  return it == userInfo_.end() ? std::string() : it->second;
}

std::string Error::localizedDescription() const {
  std::string d = userInfoValue(kErrorLocalizedDescriptionKey);
  if (!d.empty())
    return d;
  if (domain_ == kPOSIXErrorDomain)
    return strerror(static_cast<int>(code_));
  return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}
