// Fuzzing detection: random damage to the first blocks of Apple, PC and GPT
// disks, for a fixed few seconds.  Every detection answers a map or nil
// without crashing; Apple maps read keep their invariants, tile their
// usable area and write back readably.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/foundation/error.h"
#include "platform/foundation/log.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/PartitionMapDetector.h"
#include "tests/shared/maps/detect_test_support.h"

using namespace modeltest;
using testsupport::TempDir;

TEST(MapDetectionFuzz, DamagedFirstBlocks) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("parted");
  TempDir dir;
  std::vector<std::vector<uint8_t>> seeds;
  const size_t head = 40 * 512; // the blocks the readers look at first
  for (const char *name : {"apple", "pc", "gpt", "hybrid"}) {
    std::string path = dir.file(std::string(name) + ".img");
    detecttest::makeCorpusImage(name, path);
    std::string bytes = testsupport::read_file_range(path, 0, head);
    seeds.emplace_back(bytes.begin(), bytes.end());
  }
  {
    // Our own Apple map at 2048-byte blocks, with a driver descriptor block.
    MemoryDiskCache at2048(1 << 20, 2048);
    auto map = ApplePartitionMap::make(makeDevice(2048, 1 << 20));
    ASSERT_TRUE(map->createPartitionOfType("Apple_HFS", 512, 512, std::string("v"), -1, nullptr));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(at2048));
    seeds.emplace_back(at2048.data.begin(), at2048.data.begin() + long(head));
  }
  const uint64_t bytes = 1 << 20;
  auto device = makeDevice(512, bytes, "fuzz");
  PartitionMapDetector detector;
  detector.registerBuiltInSchemes();
  LogCapture quiet;
  std::mt19937_64 rng(52);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  unsigned runs = 0, apple = 0;
  MemoryDiskCache disk(bytes, 512);
  // At least a fixed number of cases, and more while the time lasts.
  while (runs < 200 || std::chrono::steady_clock::now() < until) {
    const auto &seed = seeds[rng() % seeds.size()];
    std::fill(disk.data.begin(), disk.data.end(), 0);
    std::copy(seed.begin(), seed.end(), disk.data.begin());
    int flips = 1 + int(rng() % 12);
    for (int f = 0; f < flips; ++f) {
      size_t block = rng() % 40;
      size_t at = block * 512 + (rng() % 4 == 0 ? rng() % 512 : rng() % 24);
      disk.data[at] = rng() % 3 == 0 ? uint8_t(0xFF) : uint8_t(rng());
    }
    ++runs;
    std::shared_ptr<PartitionMap> map;
    ASSERT_NO_THROW(map = detector.detectPartitionMap(disk, device));
    auto apm = std::dynamic_pointer_cast<ApplePartitionMap>(map);
    if (!apm)
      continue;
    ++apple;
    ASSERT_NO_THROW(apm->checkInvariants());
    ASSERT_EQ(tilingFault(*apm), "");
    MemoryDiskCache out(bytes, 512);
    if (!apm->writePartitionMapWithDiskCache(out))
      continue;
    Error error;
    auto back = ApplePartitionMapScheme::shared().partitionMapWithDiskCache(out, device, &error);
    if (apm->realPartitionCount() > 0 && apm->realPartitionCount() <= apm->partMapLen()) {
      ASSERT_TRUE(back) << error.code();
    }
  }
  EXPECT_GT(apple, 0u);
}
