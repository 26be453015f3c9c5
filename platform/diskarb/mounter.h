// Mounting and unmounting block devices for the disk service and for the
// root helper: one blocking implementation, no shared state, so a root test
// program, the boot-disc application and the set-user-ID helper all call the
// same code.
//
// Nothing the caller passes reaches a command line or a path unchecked:
// devices are named by kernel name and must be present in /sys/class/block;
// the option set is fixed (nosuid,nodev, uid=/gid= for file systems without
// owners, ro for read-only media); the type comes from libblkid; mount points
// are made by root below /media/USER, whose folders are checked to be
// root's and writable by nobody else, and their names are cleaned of "/",
// control characters, "." and "..".
//
// In a set-user-ID process (real user not root) the work runs in a forked
// child that first becomes root in every id, since libmount and the mount
// programs it starts (ntfs-3g) drop to the real ids otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace diskarb {

// Disk Arbitration statuses (signed; the codes of kDAReturn*).
inline constexpr int32_t kMountStatusError = static_cast<int32_t>(0xF8DA0001);
inline constexpr int32_t kMountStatusBusy = static_cast<int32_t>(0xF8DA0002);
inline constexpr int32_t kMountStatusExclusiveAccess = static_cast<int32_t>(0xF8DA0004);
inline constexpr int32_t kMountStatusNotFound = static_cast<int32_t>(0xF8DA0006);
inline constexpr int32_t kMountStatusNotMounted = static_cast<int32_t>(0xF8DA0007);
inline constexpr int32_t kMountStatusNotPermitted = static_cast<int32_t>(0xF8DA0008);
inline constexpr int32_t kMountStatusNotPrivileged = static_cast<int32_t>(0xF8DA0009);
inline constexpr int32_t kMountStatusNotWritable = static_cast<int32_t>(0xF8DA000B);
inline constexpr int32_t kMountStatusUnsupported = static_cast<int32_t>(0xF8DA000C);

// Mount options: option 1 on a whole disk mounts its own volume or else
// every mountable slice.  Unmount options: 1 every slice of a whole disk,
// 0x80000 forced (MNT_FORCE; never a lazy detach).
inline constexpr uint32_t kMountOptionWhole = 0x1;
inline constexpr uint32_t kUnmountOptionWhole = 0x1;
inline constexpr uint32_t kUnmountOptionForce = 0x80000;

// The result of a privileged step: status 0 on success, else a status and
// the reason (libmount's message or the errno text).
struct DAResult {
  int32_t status = 0;
  std::string reason;
  bool ok() const { return status == 0; }
};

// Who a mount is for: the owner of volumes without owners (ntfs, vfat) and
// the user whose folder below /media holds the mount point.
struct MountOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string userName;
};

// The one table from errno values to statuses, shared with the helper:
// EBUSY busy (a claim's hold: exclusive access, with `forClaim`),
// EPERM/EACCES not permitted, ENOENT/ENXIO not found, ENODEV unsupported
// (a mount's "unknown file system type"), EROFS not writable, others error.
int32_t statusForErrno(int error, bool forClaim = false);

// Whether a name is a plain kernel name ("sdb1"): not empty, no "/", not
// "." or "..", printable.  Presence in /sys/class/block is checked apart.
bool isPlainKernelName(std::string_view name);

// A mount point's last component: the label, else the UUID, else the
// kernel name; "/" becomes "_", control characters are dropped, and a
// result of "", "." or ".." falls to the next choice (the kernel name
// last).  Leading "-" is kept: the name never reaches a command line.
std::string mountPointName(std::string_view label, std::string_view uuid, std::string_view kernelName);

// Mounts the volume of a device (see the options above).  A name that
// /sys/class/block lacks, or that is no plain kernel name, answers
// kMountStatusNotFound and touches nothing.
DAResult mountDevice(const std::string &kernelName, uint32_t options, const MountOwner &owner);

// Unmounts every mount of a device (by device number; the last mounted
// first), with kUnmountOptionWhole those of every slice too.  Not mounted
// answers kMountStatusNotMounted.  A mount point this mounter made is
// removed afterwards.
DAResult unmountDevice(const std::string &kernelName, uint32_t options);

// Where mounts for a user go ("/media/USER"); a user name that is not
// plain becomes the uid's number.
std::string mountFolderFor(const MountOwner &owner);

} // namespace diskarb
