#include "shared/disk/KXDiskArbitrationErrors.h"

#include <cstdio>

#include "platform/foundation/localized.h"

std::string KXDiskArbitrationErrors::stringForErrorCode(int32_t status) {
  // Linux has no Mach error texts to ask first: every status comes from
  // the table.
  static const char *const kTexts[] = {
      "general error",          "device busy",        "bad argument",
      "locked for exclusive access", "out of resources", "device not found",
      "device not mounted",     "operation not permitted", "privileged operation",
      "device not ready",       "device write protected",  "unsupported operation",
  };
  if (status == kDAReturnSuccess)
    return KXLocalizedString("success");
  if (status >= kDAReturnError && status <= kDAReturnUnsupported)
    return KXLocalizedString(kTexts[status - kDAReturnError]);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<uint32_t>(status));
  std::string text = KXLocalizedString("unknown error (0x%08x)");
  if (auto at = text.find("%08x"); at != std::string::npos)
    text.replace(at, 4, hex);
  return text;
}

Error KXDiskArbitrationErrors::diskArbitrationErrorWithCode(int32_t status, const std::optional<std::string> &reason) {
  Error::UserInfo info;
  info[kErrorLocalizedDescriptionKey] = stringForErrorCode(status);
  if (reason)
    info[kErrorLocalizedFailureReasonKey] = *reason;
  return Error(KXDiskArbitrationErrorDomain, static_cast<long>(status), std::move(info));
}
