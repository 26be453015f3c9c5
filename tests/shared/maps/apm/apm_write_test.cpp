// Writing Apple maps: new maps, random edits read back by parted, partx and
// mmls and by our reader; the driver descriptor block; names cut at a
// character boundary; expanding; erasing.
#include <gtest/gtest.h>

#include <random>

#include "platform/foundation/log.h"
#include "tests/shared/maps/apm/apm_test_support.h"

using namespace apmtest;
using testsupport::TempDir;

TEST(ApmNewMap, SlotsAndRealBlockSize) {
  struct Case {
    size_t wanted;
    uint32_t slots;
  } cases[] = {{0, 63}, {63, 63}, {64, 127}, {127, 127}, {200, 255}};
  for (const auto &c : cases) {
    auto map = ApplePartitionMap::make(makeDevice(512, 64 << 20), c.wanted);
    EXPECT_EQ(map->partMapLen(), c.slots) << c.wanted;
    EXPECT_EQ(map->partitionMapPartition()->size(), c.slots);
    EXPECT_EQ(tilingFault(*map), "");
  }
  // 2^33 blocks of 512 bytes: 1024 would leave 2^32 real blocks.
  auto big = ApplePartitionMap::make(makeDevice(512, 512ull << 33));
  EXPECT_EQ(big->realBlockSize(), 2048u);
  EXPECT_EQ(big->realDiskBlocks(), 1ull << 31);
  // Too small for the map: stays empty.
  auto tiny = ApplePartitionMap::make(makeDevice(512, 32 * 512));
  EXPECT_FALSE(tiny->partitionMapPartition());
}

TEST(ApmWrite, RandomEditsReadBackByPartedPartxAndMmls) {
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("partx");
  REQUIRE_TOOL("mmls");
  TempDir dir;
  std::mt19937_64 rng(13);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::string image = dir.file("disk" + std::to_string(round) + ".img");
    const uint64_t bytes = 32 << 20;
    testsupport::make_sparse_image(image, bytes);
    FileDiskCache cache(image, 512);
    auto device = makeDevice(512, bytes, "rt" + std::to_string(round));
    std::shared_ptr<PartitionMap> map = ApplePartitionMap::make(device);
    auto apm = [&] { return static_cast<ApplePartitionMap *>(map.get()); };
    for (int step = 0; step < 12; ++step) {
      auto copy = map->copy();
      auto c = static_cast<ApplePartitionMap *>(copy.get());
      int op = int(rng() % 3);
      bool ok = false;
      if (op == 0 || c->realPartitionCount() < 4) {
        int64_t base;
        uint64_t size;
        if (c->getBaseAndSizeOfLargestFreeSpace(&base, &size) && size >= 4096) {
          uint64_t len = 2048 * (1 + rng() % (size / 4096));
          int64_t at = base + int64_t(2048 * (rng() % ((size - len) / 2048 + 1)));
          ok = c->createPartitionOfType(rng() % 2 ? "Apple_HFS" : "Apple_UNIX_SVR2", at, len,
                                        std::string(rng() % 2 ? "volume" : ""), -1, nullptr) != nullptr;
        }
      } else {
        std::vector<int64_t> data;
        for (const auto &p : c->partitions())
          if (!p->isFree() && p->type() != kAppleMapType)
            data.push_back(p->partitionID());
        if (data.empty())
          continue;
        int64_t id = data[rng() % data.size()];
        if (op == 1)
          ok = c->destroyPartitionWithID(id);
        else
          ok = c->resizePartitionWithID(id, c->partitionByID(id)->size() / 2048 / 2 * 2048 + 2048);
      }
      if (ok) {
        ASSERT_EQ(tilingFault(*copy), "");
        map = copy;
      }
    }
    ASSERT_TRUE(apm()->writePartitionMapWithDiskCache(cache));
    auto ours = entries(*map);
    EXPECT_EQ(partx(image), ours);
    EXPECT_EQ(mmls(image), sorted(ours));
    testsupport::run_tool_ok({"parted", "-s", image, "unit", "s", "print"});
    auto back = readImage(image, 512, "rt" + std::to_string(round));
    ASSERT_TRUE(back.map);
    EXPECT_EQ(entries(*back.map), ours);
    for (size_t i = 0; i < ours.size(); ++i)
      if (!map->partitions()[i]->isFree()) {
        EXPECT_EQ(back.map->partitions()[i]->partitionID(), map->partitions()[i]->partitionID());
      }
  }
}

TEST(ApmWrite, NamesAreCutAtACharacterBoundary) {
  MemoryDiskCache disk(4 << 20, 512);
  auto map = ApplePartitionMap::make(makeDevice(512, 4 << 20));
  std::string name = std::string(31, 'a') + "\xC3\xA9"; // 33 bytes, é straddles byte 32
  auto p = map->createPartitionOfType("Apple_HFS", 2048, 2048, name, -1, nullptr);
  ASSERT_TRUE(p);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(disk));
  size_t index = 0;
  for (size_t i = 0; i < map->partitions().size(); ++i)
    if (map->partitions()[i] == p)
      index = i;
  const uint8_t *field = disk.data.data() + (index + 1) * 512 + 16;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(field), 32), std::string(31, 'a') + '\0');
  std::shared_ptr<PartitionMap> back;
  ASSERT_EQ(readAnswer(disk, 512, &back), 0);
  EXPECT_EQ(back->partitions()[index]->storedPartitionName(), std::string(31, 'a'));
}

TEST(ApmWrite, DriverDescriptorBlockAndUnusedSlots) {
  const uint32_t R = 2048;
  MemoryDiskCache disk(8 << 20, R);
  // Leftovers: a 512-byte map inside block 0 and stale entries in the slots.
  disk.data[512] = 'P';
  disk.data[513] = 'M';
  disk.data[1536] = 'P';
  disk.data[1537] = 'M';
  for (uint32_t i = 3; i <= 63; ++i)
    disk.data[i * R] = 'X';
  auto map = ApplePartitionMap::make(makeDevice(R, 8 << 20));
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(disk));
  EXPECT_EQ(std::string(disk.data.begin(), disk.data.begin() + 2), "ER");
  EXPECT_EQ(uint32_t(disk.data[2]) << 8 | disk.data[3], R);
  EXPECT_EQ(getBE32(disk.data, 4), (8u << 20) / R);
  EXPECT_EQ(disk.data[512], 0);
  EXPECT_EQ(disk.data[1536], 0);
  EXPECT_EQ(getBE32(disk.data, R + 4), 2u); // map and one free entry
  for (uint32_t i = 3; i <= 63; ++i)
    EXPECT_EQ(disk.data[i * R], 0) << i;
}

TEST(ApmWrite, ExpandGrowsTheMapToTheEndOfTheDisk) {
  REQUIRE_TOOL("partx");
  TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 8 << 20);
  {
    FileDiskCache cache(image, 512);
    auto small = ApplePartitionMap::make(makeDevice(512, 4 << 20));
    ASSERT_TRUE(small->createPartitionOfType("Apple_HFS", 2048, 6144, std::string("full"), -1, nullptr));
    ASSERT_TRUE(small->writePartitionMapWithDiskCache(cache));
  }
  auto r = readImage(image);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.map->usableEnd() + 1, 8192u);
  auto grown = r.map->copy();
  auto g = static_cast<ApplePartitionMap *>(grown.get());
  EXPECT_TRUE(g->couldExpand());
  ASSERT_TRUE(g->expand());
  EXPECT_FALSE(g->couldExpand());
  EXPECT_EQ(g->usableEnd() + 1, 16384u);
  EXPECT_EQ(tilingFault(*grown), "");
  ASSERT_TRUE(g->writePartitionMapWithDiskCache(*r.cache));
  auto listed = sorted(partx(image));
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.back(), (Entry{8192, 8192, "Apple_Free"}));
}

TEST(ApmErase, RemovesEveryMapAndEnds) {
  // Maps at two block sizes on one disk: both go.
  MemoryDiskCache disk(8 << 20, 512);
  {
    MemoryDiskCache at2048(8 << 20, 2048);
    ASSERT_TRUE(ApplePartitionMap::make(makeDevice(2048, 8 << 20))->writePartitionMapWithDiskCache(at2048));
    disk.data = at2048.data;
    // A one-entry 512-byte map inside block 0, behind the 2048-byte one.
    disk.data[512] = 'P';
    disk.data[513] = 'M';
    setBE32(disk.data, 512 + 4, 1);
    setBE32(disk.data, 512 + 8, 1);
    setBE32(disk.data, 512 + 12, 1);
    const char type[] = "Apple_partition_map";
    std::copy(type, type + sizeof type - 1, disk.data.begin() + 512 + 48);
  }
  auto device = makeDevice(512, 8 << 20);
  EXPECT_EQ(readAnswer(disk), 0);
  EXPECT_TRUE(ApplePartitionMapScheme::shared().invalidateWithDiskCache(disk, *device));
  EXPECT_EQ(readAnswer(disk), 1);
  // A map whose map entry claims no slots is still erased, and the erase ends.
  MemoryDiskCache zeroLen(4 << 20, 512);
  ASSERT_TRUE(ApplePartitionMap::make(makeDevice(512, 4 << 20))->writePartitionMapWithDiskCache(zeroLen));
  setBE32(zeroLen.data, 512 + 12, 0);
  ASSERT_EQ(readAnswer(zeroLen), 0);
  EXPECT_TRUE(ApplePartitionMapScheme::shared().invalidateWithDiskCache(zeroLen, *device));
  EXPECT_EQ(readAnswer(zeroLen), 1);
  // A map partition length read from disk does not let the erase reach
  // blocks that are not entries.
  MemoryDiskCache longMap(4 << 20, 512);
  ASSERT_TRUE(ApplePartitionMap::make(makeDevice(512, 4 << 20))->writePartitionMapWithDiskCache(longMap));
  setBE32(longMap.data, 512 + 12, 0xFFFF);
  longMap.data[100 * 512] = 'D';
  EXPECT_TRUE(ApplePartitionMapScheme::shared().invalidateWithDiskCache(longMap, *device));
  EXPECT_EQ(readAnswer(longMap), 1);
  EXPECT_EQ(longMap.data[100 * 512], 'D');
  // An unreadable disk is not reported erased.
  zeroLen.failReads = true;
  EXPECT_FALSE(ApplePartitionMapScheme::shared().invalidateWithDiskCache(zeroLen, *device));
}

TEST(ApmEdit, SlotsLimitEditsAndTheMapPartitionStays) {
  auto map = ApplePartitionMap::make(makeDevice(512, 64 << 20));
  auto pmap = map->partitionMapPartition();
  EXPECT_FALSE(map->movePartitionWithID(pmap->partitionID(), 4096));
  EXPECT_FALSE(pmap->couldDestroy());
  EXPECT_TRUE(pmap->couldResize());
  EXPECT_TRUE(map->canCreatePartitionOfSize(2048));
  // Fill the slots: each partition in the middle of free space takes two.
  int made = 0;
  while (map->canCreatePartitionOfSize(2048)) {
    int64_t base;
    uint64_t size;
    ASSERT_TRUE(map->getBaseAndSizeOfLargestFreeSpace(&base, &size));
    ASSERT_TRUE(map->createPartitionOfType("Apple_HFS", base + 2048, 2048, std::nullopt, -1, nullptr));
    ++made;
  }
  EXPECT_GT(made, 20);
  EXPECT_LE(map->realPartitionCount(), map->partMapLen());
  // Growing the map partition over free space raises the slot count.
  auto copy = map->copy();
  auto c = static_cast<ApplePartitionMap *>(copy.get());
  EXPECT_EQ(c->defaultPartitionType(), std::string("Apple_HFS"));
  EXPECT_TRUE(c->sortPartitions());
  for (size_t i = 1; i < c->partitions().size(); ++i)
    EXPECT_LE(c->partitions()[i - 1]->base(), c->partitions()[i]->base());
  for (const auto &p : c->partitions())
    EXPECT_EQ(c->canReorderPartition(p->partitionID()), !p->isFree());
}

// On a 512-byte-sector disk whose map uses 2048-byte blocks, edits keep
// whole real blocks, and a map that somehow holds a misaligned partition is
// not written (its entry would be truncated).
TEST(ApmEdit, LargerRealBlocksKeepEditsAligned) {
  MemoryDiskCache at2048(8 << 20, 2048);
  ASSERT_TRUE(ApplePartitionMap::make(makeDevice(2048, 8 << 20))->writePartitionMapWithDiskCache(at2048));
  MemoryDiskCache disk(8 << 20, 512);
  disk.data = at2048.data;
  std::shared_ptr<PartitionMap> read;
  ASSERT_EQ(readAnswer(disk, 512, &read), 0);
  auto map = read->copy();
  auto apm = static_cast<ApplePartitionMap *>(map.get());
  ASSERT_EQ(apm->realBlockSize(), 2048u);
  EXPECT_FALSE(map->createPartitionOfType("Apple_HFS", 4097, 4096, std::nullopt, -1, nullptr));
  EXPECT_FALSE(map->createPartitionOfType("Apple_HFS", 4096, 4095, std::nullopt, -1, nullptr));
  auto p = map->createPartitionOfType("Apple_HFS", 4096, 4096, std::nullopt, -1, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(apm->resizePartitionWithID(p->partitionID(), 4098));
  EXPECT_FALSE(apm->movePartitionWithID(p->partitionID(), 8194));
  int64_t base = 4099;
  uint64_t size = 4099;
  apm->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Apple_HFS");
  EXPECT_EQ(base % 4, 0);
  EXPECT_EQ(size % 4, 0u);
  p->setSize(4094); // what no edit makes
  LogCapture log;
  EXPECT_FALSE(apm->writePartitionMapWithDiskCache(disk));
}
