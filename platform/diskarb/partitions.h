// The kernel's slices of a whole disk against the map on it: the map as
// libblkid's partition prober reads it (independent of our map model), the
// slices as sysfs lists them, and the steps that bring the kernel in line,
// as partx does: those gone or moved deleted, then shrunk, then grown, then
// the new added.  Unchanged slices are not touched (they keep their device
// numbers, mounts and holds).
//
// Numbers are the kernel parsers': GPT entry index + 1; PC map 1-4 for the
// primary entries, logical ones from 5; Apple map entries in table order
// (the map's own entry and free entries included).  Positions and lengths
// are in 512-byte units, as sysfs and libblkid give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diskarb {

struct PartitionSlot {
  int number = 0;
  uint64_t start = 0;  // 512-byte units
  uint64_t length = 0; // 512-byte units
  bool operator==(const PartitionSlot &) const = default;
};

// What the map on a whole disk says.  `failed`: it could not be read (a
// read error, or a result libblkid calls ambiguous), with `why`; otherwise
// `slots` is every entry (none when there is no map), by number.  An
// extended PC partition is cut as the kernel's parser cuts it: to 1 KiB or
// one logical sector, whichever is larger (never beyond its own length),
// and further to end where a logical partition begins (a boot record right
// before its partition leaves the extended slice one sector).
struct PartitionTable {
  bool failed = false;
  std::string why;
  std::string type; // libblkid's name of the scheme ("gpt", "dos", "mac"), "" for none
  std::vector<PartitionSlot> slots;
};
PartitionTable readPartitionTable(int fd, uint32_t logicalBlockSize);

// The slices the kernel has of the whole disk `wholeName` (below
// <sysRoot>/class/block), by number.
std::vector<PartitionSlot> kernelPartitions(const std::string &sysRoot, const std::string &wholeName);
// The kernel name of slice `number` of a whole disk: a "p" between them when
// the disk's name ends in a digit (loop0p1, nvme0n1p2, sdb3).
std::string partitionKernelName(const std::string &wholeName, int number);

// The steps, in the order they are to be made.
struct PartitionPlan {
  std::vector<int> deletions;            // gone, or their start moved
  std::vector<PartitionSlot> shrinks;    // same start, shorter
  std::vector<PartitionSlot> grows;      // same start, longer
  std::vector<PartitionSlot> additions;  // new (moved ones again, at their new place)
  bool empty() const { return deletions.empty() && shrinks.empty() && grows.empty() && additions.empty(); }
};
PartitionPlan planPartitions(const std::vector<PartitionSlot> &kernel, const std::vector<PartitionSlot> &map);

} // namespace diskarb
