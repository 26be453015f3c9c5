// Block devices as sysfs shows them (/sys/class/block), read without opening
// any device: the facts the Linux disk service builds its disks from, the
// rule that says which devices are present, and the description of a device
// from those facts plus what a probe of its contents found.
//
// The sysfs root is a parameter, so tests read trees of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/plist.h"

namespace diskarb {

struct SysfsBlockDevice {
  std::string name;      // kernel name ("sdb1")
  std::string wholeName; // its whole disk's name ("sdb"; its own for a whole disk)
  bool whole = true;     // DEVTYPE disk
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t diskseq = 0;  // the whole disk's sequence number (0 when the kernel has none)
  uint64_t sectors = 0;  // size in 512-byte units
  uint32_t logicalBlockSize = 512; // the whole disk's queue/logical_block_size
  bool hidden = false;
  bool readOnly = false;
  bool removable = false; // the whole disk's
  uint32_t partitionNumber = 0; // slices only
  uint64_t startSector = 0;     // slices only, 512-byte units
  std::string devicePath; // the device's sysfs path below the root ("/devices/.../block/sdb/sdb1")
  std::string busPath;    // sysfs path of the hardware device it sits on ("" for virtual devices)
  std::string bus;        // "usb", "ata", "scsi", "nvme", "virtio", "mmc", "virtual" or "other"
  std::string model;      // of the nearest ancestor with one (trimmed)
  std::string vendor;
  std::string revision;
  std::vector<std::string> productNames; // from the device upwards, blank ones left out
  bool loop = false;
  bool optical = false;   // sr devices
  std::optional<std::string> loopBackingFile; // as the kernel shows it
};

// One device of <sysRoot>/class/block; nothing when it is not there or not
// readable as a block device.
std::optional<SysfsBlockDevice> readSysfsBlockDevice(const std::string &sysRoot, const std::string &name);
// Whether the medium `device` was read from is still there: the whole
// disk's sequence number unchanged (a loop device's backing file may name
// itself otherwise after a lazy unmount without any change of medium).
bool sameMedium(const std::string &sysRoot, const SysfsBlockDevice &device);
// Every device of <sysRoot>/class/block, whole disks before their slices,
// in name order otherwise.
std::vector<SysfsBlockDevice> scanSysfs(const std::string &sysRoot);

// Present: a non-zero size and not hidden; a slice also needs its whole
// disk present (the kernel keeps slices of a detached loop device).
// `whole` is the slice's whole disk (null when it is not known).
bool isPresent(const SysfsBlockDevice &device, const SysfsBlockDevice *whole);

// What a probe of the device's contents found (libblkid's names: TYPE,
// LABEL, UUID, USAGE, PTTYPE, PART_ENTRY_SCHEME, PART_ENTRY_UUID,
// PART_ENTRY_TYPE, PART_ENTRY_NAME, PART_ENTRY_NUMBER).
using ProbeValues = std::map<std::string, std::string>;

// The probe values in udev's database of a device (the properties udevd's
// blkid step stored: ID_FS_TYPE, ID_FS_LABEL, ID_FS_UUID, ID_FS_USAGE,
// ID_PART_TABLE_TYPE, ID_PART_ENTRY_SCHEME, ID_PART_ENTRY_UUID,
// ID_PART_ENTRY_TYPE, ID_PART_ENTRY_NAME, ID_PART_ENTRY_NUMBER), under
// libblkid's names.
ProbeValues probeValuesFromUdevProperties(const std::map<std::string, std::string> &properties);

// The description of a present device.  `leaf`: a slice, or a whole disk
// without present slices.  `volumePath`: where the device's own file
// system is mounted, if anywhere.
plist::Dictionary describeDevice(const SysfsBlockDevice &device, const ProbeValues &probe, bool leaf,
                                 const std::optional<std::string> &volumePath);

// The volume kind the layer names for a probed TYPE ("hfs" for hfs and
// hfsplus, "msdos" for vfat, the type itself otherwise).
std::string volumeKindForType(const std::string &type);
// Whether a text is a UUID (8-4-4-4-12 hexadecimal digits).
bool isUUIDText(const std::string &text);

} // namespace diskarb
