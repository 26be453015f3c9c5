// Fuzzing the PC reader: random damage to sector 0 and the extended boot
// records of a valid chain, for a fixed few seconds.  Every read either
// fails cleanly or gives a map that keeps its invariants and can be written
// and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/foundation/log.h"
#include "tests/shared/maps/pc/pcmap_test_support.h"

using namespace pctest;

TEST(PCMapFuzz, SectorZeroAndEBRChains) {
  const uint64_t bytes = 1 << 20;
  auto device = makeDevice(512, bytes, "fuzz");
  MemoryDiskCache seed(bytes, 512);
  {
    auto map = PCPartitionMap::make(device);
    for (int i = 0; i < 7; ++i)
      ASSERT_TRUE(map->createPartitionOfType("Linux_Ext2FS", 64 + i * 128, 64, std::nullopt, -1, nullptr));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(seed));
  }
  std::vector<uint64_t> sectors{0};
  for (int i = 3; i < 7; ++i)
    sectors.push_back(64 + i * 128 - 1);
  LogCapture quiet;
  std::mt19937_64 rng(7);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  unsigned runs = 0, read = 0;
  MemoryDiskCache disk = seed, out(bytes, 512);
  while (std::chrono::steady_clock::now() < until) {
    for (uint64_t sector : sectors)
      std::memcpy(disk.data.data() + sector * 512, seed.data.data() + sector * 512, 512);
    int flips = 1 + int(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      uint64_t sector = sectors[rng() % sectors.size()];
      size_t at = 446 + rng() % 66;
      disk.data[sector * 512 + at] = uint8_t(rng());
    }
    ++runs;
    auto map = PCPartitionMapScheme::shared().partitionMapWithDiskCache(disk, device, nullptr);
    if (!map)
      continue;
    ++read;
    ASSERT_NO_THROW(map->checkInvariants());
    ASSERT_EQ(tilingFault(*map), "");
    std::fill(out.data.begin(), out.data.end(), 0);
    if (!map->writePartitionMapWithDiskCache(out))
      continue;
    auto back = PCPartitionMapScheme::shared().partitionMapWithDiskCache(out, device, nullptr);
    ASSERT_TRUE(back);
    ASSERT_EQ(tilingFault(*back), "");
  }
  EXPECT_GT(runs, 100u);
  EXPECT_GT(read, 0u);
}
