// The vocabulary shared by disk objects and the Disk Arbitration layer: the
// error domain of the disk layer, Disk Arbitration status texts, errors built
// from a status, and the callback interfaces that receive the results of
// mount, unmount, eject, rename and claim requests.
//
// Statuses are signed 32-bit values: the kDAReturn codes 0xF8DA0001 to
// 0xF8DA000C are negative.  An error's code is the status sign-extended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

inline constexpr const char *KXDiskArbitrationErrorDomain = "KXDiskArbitrationErrorDomain";

// The name of the notification posted after a disk disappeared; its object
// is the disk (posted as KXDisk).
inline constexpr const char *KXDiskDisappeared = "KXDiskDisappeared";

inline constexpr int32_t kDAReturnSuccess = 0;
inline constexpr int32_t kDAReturnError = static_cast<int32_t>(0xF8DA0001);
inline constexpr int32_t kDAReturnBusy = static_cast<int32_t>(0xF8DA0002);
inline constexpr int32_t kDAReturnBadArgument = static_cast<int32_t>(0xF8DA0003);
inline constexpr int32_t kDAReturnExclusiveAccess = static_cast<int32_t>(0xF8DA0004);
inline constexpr int32_t kDAReturnNoResources = static_cast<int32_t>(0xF8DA0005);
inline constexpr int32_t kDAReturnNotFound = static_cast<int32_t>(0xF8DA0006);
inline constexpr int32_t kDAReturnNotMounted = static_cast<int32_t>(0xF8DA0007);
inline constexpr int32_t kDAReturnNotPermitted = static_cast<int32_t>(0xF8DA0008);
inline constexpr int32_t kDAReturnNotPrivileged = static_cast<int32_t>(0xF8DA0009);
inline constexpr int32_t kDAReturnNotReady = static_cast<int32_t>(0xF8DA000A);
inline constexpr int32_t kDAReturnNotWritable = static_cast<int32_t>(0xF8DA000B);
inline constexpr int32_t kDAReturnUnsupported = static_cast<int32_t>(0xF8DA000C);

// The class-level operations of the Disk Arbitration object that need no
// session.  KXDiskArbitration derives from this, so that
// KXDiskArbitration::stringForErrorCode names the same function.
struct KXDiskArbitrationErrors {
  // The localised text of a status; "unknown error (0x%08x)" for statuses
  // outside the table.
  static std::string stringForErrorCode(int32_t status);
  // An error in KXDiskArbitrationErrorDomain whose code is the status, whose
  // localised description is stringForErrorCode(status) and whose failure
  // reason is `reason` when there is one.
  static Error diskArbitrationErrorWithCode(int32_t status, const std::optional<std::string> &reason);
};

class KXDisk;
using KXDiskRef = std::shared_ptr<KXDisk>;

// Callback objects.  The status is a Disk Arbitration status, the reason
// its text or nothing.
class KXDiskMountCallback {
public:
  virtual ~KXDiskMountCallback() = default;
  virtual void mountSucceededForDisk(const KXDiskRef &disk) = 0;
  virtual void mountFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                  const std::optional<std::string> &reason) = 0;
};

class KXDiskUnmountCallback {
public:
  virtual ~KXDiskUnmountCallback() = default;
  virtual void unmountSucceededForDisk(const KXDiskRef &disk) = 0;
  virtual void unmountFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                    const std::optional<std::string> &reason) = 0;
};

class KXDiskClaimCallback {
public:
  virtual ~KXDiskClaimCallback() = default;
  virtual void claimSucceededForDisk(const KXDiskRef &disk) = 0;
  virtual void claimFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                  const std::optional<std::string> &reason) = 0;
};

class KXDiskClaimReleaseCallback {
public:
  virtual ~KXDiskClaimReleaseCallback() = default;
  // True lets another process's request take the claim away; false refuses
  // it with the reason stored through `reason`.
  virtual bool shouldReleaseDisk(const KXDiskRef &disk, std::string *reason) = 0;
};

// Eject and rename results.
class KXDiskEjectCallback {
public:
  virtual ~KXDiskEjectCallback() = default;
  virtual void ejectSucceededForDisk(const KXDiskRef &disk) = 0;
  virtual void ejectFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                  const std::optional<std::string> &reason) = 0;
};

class KXDiskRenameCallback {
public:
  virtual ~KXDiskRenameCallback() = default;
  virtual void renameSucceededForDisk(const KXDiskRef &disk) = 0;
  virtual void renameFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                   const std::optional<std::string> &reason) = 0;
};
