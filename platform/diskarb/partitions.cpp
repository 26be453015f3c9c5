#include "platform/diskarb/partitions.h"

#include <blkid/blkid.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace diskarb {

namespace {

constexpr uint64_t kUnit = 512;
// The kernel's parser keeps 1 KiB of an extended partition (room for a boot
// loader), or one logical sector where sectors are larger.
constexpr uint64_t kExtendedKeptBytes = 1024;

std::optional<uint64_t> readNumber(const fs::path &path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (!(in >> value))
    return std::nullopt;
  return value;
}

} // namespace

PartitionTable readPartitionTable(int fd, uint32_t logicalBlockSize) {
  PartitionTable table;
  blkid_probe probe = blkid_new_probe();
  if (!probe) {
    table.failed = true;
    table.why = "no memory for a probe";
    return table;
  }
  if (blkid_probe_set_device(probe, fd, 0, 0) != 0) {
    blkid_free_probe(probe);
    table.failed = true;
    table.why = "the device cannot be probed";
    return table;
  }
  blkid_probe_enable_superblocks(probe, 0);
  blkid_probe_enable_partitions(probe, 1);
  blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
  const int found = blkid_do_safeprobe(probe);
  if (found == -2 || found < 0) {
    table.failed = true;
    table.why = found == -2 ? "the partition map is ambiguous" : "the partition map cannot be read";
    blkid_free_probe(probe);
    return table;
  }
  if (found == 1) { // no map
    blkid_free_probe(probe);
    return table;
  }
  blkid_partlist list = blkid_probe_get_partitions(probe);
  if (!list) {
    table.failed = true;
    table.why = "the partition map cannot be read";
    blkid_free_probe(probe);
    return table;
  }
  if (blkid_parttable root = blkid_partlist_get_table(list))
    if (const char *type = blkid_parttable_get_type(root))
      table.type = type;
  const uint64_t kept = std::max<uint64_t>(kExtendedKeptBytes, logicalBlockSize) / kUnit;
  const int count = blkid_partlist_numof_partitions(list);
  std::vector<bool> extended; // beside table.slots
  for (int i = 0; i < count; ++i) {
    blkid_partition partition = blkid_partlist_get_partition(list, i);
    if (!partition)
      continue;
    const int number = blkid_partition_get_partno(partition);
    const blkid_loff_t start = blkid_partition_get_start(partition);
    const blkid_loff_t length = blkid_partition_get_size(partition);
    if (number <= 0 || start < 0 || length <= 0)
      continue;
    PartitionSlot slot{number, static_cast<uint64_t>(start), static_cast<uint64_t>(length)};
    const bool isExtended = blkid_partition_is_extended(partition);
    if (isExtended)
      slot.length = std::min(slot.length, kept);
    table.slots.push_back(slot);
    extended.push_back(isExtended);
  }
  blkid_free_probe(probe);
  // Where a logical partition begins within that cut (its boot record in
  // the sector right before it), the extended slice ends there: the kernel
  // takes no slice that overlaps another.
  for (size_t e = 0; e < table.slots.size(); ++e) {
    if (!extended[e])
      continue;
    PartitionSlot &slot = table.slots[e];
    for (const PartitionSlot &other : table.slots)
      if (other.start > slot.start && other.start < slot.start + slot.length)
        slot.length = other.start - slot.start;
  }
  std::sort(table.slots.begin(), table.slots.end(),
            [](const PartitionSlot &a, const PartitionSlot &b) { return a.number < b.number; });
  // Two entries under one number would make no sense to the kernel.
  table.slots.erase(std::unique(table.slots.begin(), table.slots.end(),
                                [](const PartitionSlot &a, const PartitionSlot &b) { return a.number == b.number; }),
                    table.slots.end());
  return table;
}

std::vector<PartitionSlot> kernelPartitions(const std::string &sysRoot, const std::string &wholeName) {
  std::vector<PartitionSlot> slots;
  std::error_code ec;
  for (const fs::directory_entry &entry : fs::directory_iterator(sysRoot + "/class/block/" + wholeName, ec)) {
    std::optional<uint64_t> number = readNumber(entry.path() / "partition");
    if (!number || *number == 0)
      continue;
    std::optional<uint64_t> start = readNumber(entry.path() / "start");
    std::optional<uint64_t> size = readNumber(entry.path() / "size");
    if (!start || !size)
      continue;
    slots.push_back(PartitionSlot{static_cast<int>(*number), *start, *size});
  }
  std::sort(slots.begin(), slots.end(),
            [](const PartitionSlot &a, const PartitionSlot &b) { return a.number < b.number; });
  return slots;
}

std::string partitionKernelName(const std::string &wholeName, int number) {
  const bool digit = !wholeName.empty() && std::isdigit(static_cast<unsigned char>(wholeName.back()));
  return wholeName + (digit ? "p" : "") + std::to_string(number);
}

PartitionPlan planPartitions(const std::vector<PartitionSlot> &kernel, const std::vector<PartitionSlot> &map) {
  std::map<int, PartitionSlot> wanted;
  for (const PartitionSlot &slot : map)
    wanted.emplace(slot.number, slot);
  PartitionPlan plan;
  std::map<int, bool> kept; // numbers the kernel keeps (perhaps resized)
  for (const PartitionSlot &now : kernel) {
    auto it = wanted.find(now.number);
    if (it == wanted.end() || it->second.start != now.start) {
      plan.deletions.push_back(now.number);
      continue;
    }
    kept[now.number] = true;
    if (it->second.length < now.length)
      plan.shrinks.push_back(it->second);
    else if (it->second.length > now.length)
      plan.grows.push_back(it->second);
  }
  for (const auto &[number, slot] : wanted)
    if (!kept.count(number))
      plan.additions.push_back(slot);
  return plan;
}

} // namespace diskarb
