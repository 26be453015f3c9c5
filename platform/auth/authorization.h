// The shared authorisation of the application and its root helper.
//
// It is no credential: the helper authorises the process at the other end of
// its socket (its peer credentials), never these bytes.  The client makes one
// on first use and writes its 32-byte external form to the helper before the
// first request; internalising the external form checks only its tag and
// version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

// Authorisation statuses (0 is success).
enum : int32_t {
  kAuthorizationSuccess = 0,
  kAuthorizationErrorInvalidRef = -60002,
  kAuthorizationErrorInternal = -60008,
};

constexpr size_t kAuthorizationExternalFormLength = 32;

struct AuthorizationExternalForm {
  std::array<uint8_t, kAuthorizationExternalFormLength> bytes{};
};

class Authorization {
public:
  // A new authorisation: a fixed tag and version, the rest random.  Null
  // with `*status` set when no random bytes could be had.
  static std::shared_ptr<Authorization> create(int32_t *status = nullptr);
  // The authorisation whose external form `form` is; null with `*status`
  // kAuthorizationErrorInvalidRef when the tag or version is not ours.
  static std::shared_ptr<Authorization> createFromExternalForm(const AuthorizationExternalForm &form,
                                                               int32_t *status = nullptr);

  // Writes the external form; answers a status.
  int32_t makeExternalForm(AuthorizationExternalForm &form) const;

private:
  explicit Authorization(const AuthorizationExternalForm &form) : form_(form) {}
  AuthorizationExternalForm form_;
};
