#include "platform/auth/authorization.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

// The first eight bytes of every external form: a tag and a version.
constexpr uint8_t kTag[8] = {'T', 'm', 'A', 'u', 't', 'h', 0, 1};

void set_status(int32_t *status, int32_t value) {
  if (status)
    *status = value;
}

} // namespace

std::shared_ptr<Authorization> Authorization::create(int32_t *status) {
  AuthorizationExternalForm form;
  std::memcpy(form.bytes.data(), kTag, sizeof kTag);
  size_t filled = sizeof kTag;
  while (filled < form.bytes.size()) {
    ssize_t got = getrandom(form.bytes.data() + filled, form.bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      set_status(status, kAuthorizationErrorInternal);
      return nullptr;
    }
    filled += static_cast<size_t>(got);
  }
  set_status(status, kAuthorizationSuccess);
  return std::shared_ptr<Authorization>(new Authorization(form));
}

std::shared_ptr<Authorization> Authorization::createFromExternalForm(const AuthorizationExternalForm &form,
                                                                     int32_t *status) {
  if (std::memcmp(form.bytes.data(), kTag, sizeof kTag) != 0) {
    set_status(status, kAuthorizationErrorInvalidRef);
    return nullptr;
  }
  set_status(status, kAuthorizationSuccess);
  return std::shared_ptr<Authorization>(new Authorization(form));
}

int32_t Authorization::makeExternalForm(AuthorizationExternalForm &form) const {
  form = form_;
  return kAuthorizationSuccess;
}
