// Kernel uevents of block devices, as they arrive on a NETLINK_KOBJECT_UEVENT
// socket bound to the kernel's group: "ACTION@DEVPATH" and then
// NUL-terminated "KEY=value" fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace diskarb {

struct BlockUevent {
  std::string action;  // "add", "remove", "change", ...
  std::string devpath; // "/devices/virtual/block/loop0"
  std::string devname; // "loop0"
  std::string devtype; // "disk" or "partition"
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t diskseq = 0;
  bool diskMediaChange = false; // DISK_MEDIA_CHANGE=1
  std::map<std::string, std::string> fields;
};

// The event of a block device in one message; nothing for a truncated or
// malformed message, a message of udev's (which starts "libudev"), and
// events of other subsystems.
std::optional<BlockUevent> parseBlockUevent(const char *data, size_t length);

} // namespace diskarb
