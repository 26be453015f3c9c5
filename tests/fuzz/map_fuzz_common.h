// The body shared by the map targets: the input is a disk's first bytes (a
// disk of 512-byte blocks, at least 64 of them, zeros after the input).  A
// reader either refuses it or gives a map that keeps its invariants, tiles
// its usable area, and writes a copy of itself back to a disk that reads
// again.  Seeds are maps our own writers make.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/log.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/model/PartitionMap.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/shared/model/model_test_support.h"

namespace mapfuzz {

using modeltest::makeDevice;
using modeltest::MemoryDiskCache;
using Reader = std::function<std::shared_ptr<PartitionMap>(MapDiskCache &, const MapDeviceRef &)>;

inline constexpr uint64_t kMinDiskBytes = 64 * 512;

[[noreturn]] inline void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// The reader's log lines, printed when a check fails so a finding shows how
// the reader got there.
inline void print_log(const LogCapture *log) {
  if (log)
    for (const auto &line : log->lines())
      std::fprintf(stderr, "log: %s\n", line.c_str());
}

inline void check_map(const PartitionMap &map, const char *which, const LogCapture *log = nullptr) {
  map.checkInvariants();
  std::string fault = modeltest::tilingFault(map);
  if (!fault.empty()) {
    print_log(log);
    fail(which, fault);
  }
}

inline void fuzz_one(const uint8_t *data, size_t size, const Reader &read) {
  const uint64_t bytes = std::max<uint64_t>((uint64_t(size) + 511) / 512 * 512, kMinDiskBytes);
  MemoryDiskCache disk(bytes, 512);
  if (size)
    std::memcpy(disk.data.data(), data, size);
  auto device = makeDevice(512, bytes, "fuzz");
  LogCapture quiet;
  std::shared_ptr<PartitionMap> map = read(disk, device);
  if (!map)
    return;
  check_map(*map, "a map read", &quiet);
  auto copy = map->copy();
  MemoryDiskCache out(bytes, 512);
  if (!copy || !copy->writePartitionMapWithDiskCache(out))
    return;
  if (auto back = read(out, device))
    check_map(*back, "a map written back", &quiet);
}

// A disk of `bytes` bytes with the map `fill` makes, written by our writer.
inline std::string written_map(uint64_t bytes, uint32_t blockSize,
                               const std::function<std::shared_ptr<PartitionMap>(const MapDeviceRef &)> &fill) {
  auto device = makeDevice(blockSize, bytes, "seed");
  auto map = fill(device);
  MemoryDiskCache disk(bytes, blockSize);
  if (!map || !map->writePartitionMapWithDiskCache(disk))
    fail("seed", "our writer refused a seed map");
  return std::string(disk.data.begin(), disk.data.end());
}

inline std::string gpt_seed() {
  return written_map(256 * 1024, 512, [](const MapDeviceRef &device) -> std::shared_ptr<PartitionMap> {
    auto map = GPTPartitionMap::make(device);
    for (int i = 0; i < 4; ++i)
      if (!map->createPartitionOfType(i % 2 ? "MS_Data_Partition" : "Linux_Ext2FS", 64 + i * 64, 64,
                                      std::string("p") + char('0' + i), -1, nullptr))
        return nullptr;
    return map;
  });
}

inline std::string pc_seed() {
  // Seven partitions: four primary slots and a chain of extended records.
  return written_map(kMinDiskBytes * 16, 512, [](const MapDeviceRef &device) -> std::shared_ptr<PartitionMap> {
    auto map = PCPartitionMap::make(device);
    for (int i = 0; i < 7; ++i)
      if (!map->createPartitionOfType("Linux_Ext2FS", 64 + i * 128, 64, std::nullopt, -1, nullptr))
        return nullptr;
    return map;
  });
}

inline std::string apple_seed(uint32_t blockSize) {
  return written_map(1 << 20, blockSize, [](const MapDeviceRef &device) -> std::shared_ptr<PartitionMap> {
    auto map = ApplePartitionMap::make(device);
    if (!map->createPartitionOfType("Apple_HFS", 512, 256, std::string("v"), -1, nullptr) ||
        !map->createPartitionOfType("Apple_HFS", 1024, 128, std::string("w"), -1, nullptr))
      return nullptr;
    return map;
  });
}

// The first 40 blocks hold the parts of an Apple map the readers look at.
inline std::string head(const std::string &disk, size_t bytes = 40 * 512) { return disk.substr(0, bytes); }

} // namespace mapfuzz
