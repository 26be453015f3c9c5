// The kernel's mount table (/proc/self/mountinfo) as the disk service
// reports it: lines parsed into fields, per-mount options into MS_* flags,
// and the entries of block devices that the Disk Arbitration layer lists.
//
// Pure functions: the callers read the file and resolve device numbers and
// sources, so fixtures can stand in for the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/diskarb/diskarb.h"

namespace diskarb {

// One line of the table.  Text fields have the kernel's octal escapes
// ("\040" for a blank) undone.
struct MountInfoLine {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;        // the mounted directory inside the file system
  std::string mountPoint;
  uint32_t flags = 0;      // mountFlagsFromOptions of the per-mount options
  std::string fsType;
  std::string source;
};

// MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_NOATIME, MS_NODIRATIME,
// MS_RELATIME and MS_NOSYMFOLLOW of a comma-separated option list; other
// options (rw, propagation tags) add nothing.
uint32_t mountFlagsFromOptions(std::string_view options);

// Undoes the kernel's "\ooo" escapes of a mount-table field.
std::string unescapeMountField(std::string_view field);

// The lines of the table; malformed lines are left out.
std::vector<MountInfoLine> parseMountInfo(std::string_view text);

// The kernel name of a block device and of its whole disk, by number.
using BlockDeviceNames = std::function<std::optional<std::pair<std::string, std::string>>(uint32_t device)>;
// The block device a mount source names ("/dev/sdb1", a link to it).
using SourceDevice = std::function<std::optional<uint32_t>(const std::string &source)>;

// The table's entries of block devices, in table order.  A fuseblk file
// system counts as mounted from its source's device; lines whose device is
// no block device (proc, tmpfs, other FUSE file systems) are left out.
std::vector<MountEntry> mountEntriesFrom(const std::vector<MountInfoLine> &lines, const BlockDeviceNames &names,
                                         const SourceDevice &sourceDevice);

} // namespace diskarb
