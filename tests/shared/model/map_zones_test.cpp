// Partition maps: construction, copying, zone bookkeeping and queries.
#include <gtest/gtest.h>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionMap.h"
#include "tests/shared/model/model_test_support.h"

using namespace modeltest;

namespace {

std::shared_ptr<TestPartitionMap> mapOf(uint32_t blockSize, uint64_t blocks512) {
  return TestPartitionMap::make(makeDevice(blockSize, blocks512 * 512));
}

std::shared_ptr<PartitionObj> place(PartitionMap &map, int64_t base, uint64_t size) {
  return map.createPartitionOfType("Linux_Ext2FS", base, size, std::nullopt, -1, nullptr);
}

} // namespace

TEST(PartitionMapZones, FreshMapOn4KDevice) {
  auto map = TestPartitionMap::make(makeDevice(4096, 1000ull * 4096));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->blockScaleFactor(), 8u);
  ASSERT_EQ(map->freeZones().size(), 1u);
  EXPECT_EQ(map->freeZones()[0]->size(), 8000u);
  EXPECT_EQ(map->usableStart(), 0u);
  EXPECT_EQ(map->usableEnd(), 7999u);
  EXPECT_EQ(map->diskBlocks(), 8000u);
  EXPECT_EQ(map->realDiskBlocks(), 1000u);
  EXPECT_EQ(map->usableSizeInBytes(), 8000u * 512);
  EXPECT_EQ(map->originalPartitionMap().get(), map.get());
  map->checkInvariants();
}

TEST(PartitionMapZones, OddBlockSizeIsRefused) {
  LogCapture log;
  EXPECT_FALSE(TestPartitionMap::make(makeDevice(520, 520 * 100)));
  EXPECT_TRUE(log.contains("Need a device with a block size that is a multiple of 512 ("));
  EXPECT_TRUE(log.contains(", 520)"));
  EXPECT_FALSE(PartitionMap::partitionMapWithDevice(nullptr));
}

TEST(PartitionMapZones, AddingFreeSpaceMergesAndRefusesOverlap) {
  auto map = mapOf(512, 1000);
  auto p = place(*map, 0, 1000);
  ASSERT_TRUE(p);
  ASSERT_TRUE(map->resizePartitionWithID(p->partitionID(), 500));
  EXPECT_EQ(map->freeSpace(), 500u);
  map->removeFreeZoneAt(600, 100); // free: 500..600, 700..1000
  EXPECT_EQ(map->freeZones().size(), 2u);
  map->addFreeZoneAt(600, 100);
  ASSERT_EQ(map->freeZones().size(), 1u);
  EXPECT_EQ(map->freeZones()[0]->base(), 500);
  EXPECT_EQ(map->freeZones()[0]->size(), 500u);
  try {
    map->addFreeZoneAt(400, 200);
    FAIL() << "overlap not refused";
  } catch (const TMException &e) {
    EXPECT_EQ(e.name(), "TMZoneAlreadyFreeInPartitionMap");
    EXPECT_NE(e.reason().find("zonebase 400, zonesize 200"), std::string::npos) << e.reason();
  }
  map->checkInvariants();
}

TEST(PartitionMapZones, RemovingFreeSpace) {
  auto map = mapOf(512, 1000);
  map->removeFreeZoneAt(100, 50);
  ASSERT_EQ(map->freeZones().size(), 2u);
  EXPECT_EQ(map->freeSpaceBefore(100), 100u);
  EXPECT_EQ(map->freeSpaceAfter(150), 850u);
  try {
    map->removeFreeZoneAt(90, 20); // crosses the end of the first zone
    FAIL() << "not refused";
  } catch (const TMException &e) {
    EXPECT_EQ(e.name(), "TMZoneNotFreeInPartitionMap");
  }
  map->removeFreeZoneAt(0, 10);   // at the start
  map->removeFreeZoneAt(990, 10); // at the end
  map->removeFreeZoneAt(150, 850 - 10);
  EXPECT_EQ(map->freeSpace(), 90u);
  EXPECT_EQ(map->freeZones().size(), 1u);
}

TEST(PartitionMapZones, BadFreeZoneLengthIsAnAssertion) {
  auto map = mapOf(4096, 8000);
  place(*map, 0, 8000);
  EXPECT_THROW(map->addFreeZoneAt(0, 3), AssertionFailure);
}

TEST(PartitionMapZones, BestAndExtremeFreeZones) {
  auto map = mapOf(512, 100);
  // Free zones of 10, 4 and 6 blocks separated by partitions.
  place(*map, 10, 10);
  place(*map, 24, 10);
  place(*map, 40, 60);
  ASSERT_EQ(map->freeZones().size(), 3u);
  EXPECT_EQ(map->bestFreeZoneForSize(5)->size(), 6u);
  EXPECT_EQ(map->bestFreeZoneForSize(4)->size(), 4u);
  EXPECT_FALSE(map->bestFreeZoneForSize(11));
  EXPECT_EQ(map->firstFreeZone()->base(), 0);
  EXPECT_EQ(map->lastFreeZone()->base(), 34);
  EXPECT_EQ(map->largestFreeZone()->size(), 10u);
  int64_t b;
  uint64_t s;
  ASSERT_TRUE(map->getBaseAndSizeOfSpaceAt(&b, &s, 22));
  EXPECT_EQ(b, 20);
  EXPECT_EQ(s, 4u);
  EXPECT_FALSE(map->getBaseAndSizeOfSpaceAt(&b, &s, 12));
  EXPECT_TRUE(map->getBaseOfBestFreeSpaceForSize(&b, 6));
  EXPECT_EQ(b, 34);
}

TEST(PartitionMapZones, QueriesByPosition) {
  auto map = mapOf(512, 100);
  auto p = place(*map, 10, 10);
  EXPECT_EQ(map->zoneStartingAt(10).get(), p.get());
  EXPECT_EQ(map->zoneEndingAt(20).get(), p.get());
  EXPECT_FALSE(map->freeZoneStartingAt(10));
  EXPECT_TRUE(map->freeZoneStartingAt(20));
  EXPECT_TRUE(map->freeZoneEndingAt(10));
  EXPECT_EQ(map->zoneAtOrAfter(15).get(), p.get());
  EXPECT_EQ(map->zoneAtOrAfter(20)->base(), 20);
  EXPECT_EQ(map->orderedIndexOfZoneNearest(10), 1u);
  EXPECT_EQ(map->partitionAt(19).get(), p.get());
  EXPECT_FALSE(map->partitionAt(20));
  EXPECT_FALSE(map->isVoid(DiskRegion(5, 10, nullptr)));
  EXPECT_TRUE(map->isVoid(DiskRegion(20, 0, nullptr)));
}

TEST(PartitionMapZones, FreeSpaceAfterStepsOverIgnoredZones) {
  auto map = mapOf(512, 100);
  auto p = place(*map, 0, 10);
  auto ph = std::make_shared<PlaceholderPartition>(10, 1, -1);
  ASSERT_TRUE(map->reserveSpaceForPartition(ph));
  EXPECT_EQ(map->freeSpaceAfter(10), 89u);
  EXPECT_EQ(map->freeSpaceAfter(p->end()), 89u);
  EXPECT_EQ(map->freeSpaceAfter(5), 0u);
  EXPECT_EQ(map->freeRegionAfter(*p)->base(), 11);
}

TEST(PartitionMapZones, CopyOfFrozenMapIsMutableAndEqual) {
  auto map = mapOf(512, 1000);
  place(*map, 0, 100);
  place(*map, 200, 100);
  auto frozen = PartitionMap::freeze(map);
  auto copy = frozen->copy();
  EXPECT_FALSE(copy->immutable());
  EXPECT_TRUE(copy->isEqual(*frozen));
  EXPECT_EQ(copy->hash(), frozen->hash());
  EXPECT_EQ(copy->originalPartitionMap().get(), frozen.get());
  EXPECT_EQ(copy->partitions()[0]->partitionMap(), copy.get());
  EXPECT_EQ(copy->partitions()[0]->partitionID(), frozen->partitions()[0]->partitionID());
  for (const auto &z : copy->freeZones())
    EXPECT_EQ(z->partitionMap(), copy.get());
  ASSERT_TRUE(copy->destroyPartitionWithID(copy->partitions()[0]->partitionID()));
  EXPECT_FALSE(copy->isEqual(*frozen));
  EXPECT_EQ(frozen->partitions().size(), 2u);
}

TEST(PartitionMapZones, FrozenMapRefusesEditsAndAssertsOnDirectChanges) {
  auto map = mapOf(512, 1000);
  auto p = place(*map, 0, 100);
  auto frozen = PartitionMap::freeze(map);
  int64_t id = p->partitionID();
  EXPECT_FALSE(map->destroyPartitionWithID(id));
  EXPECT_FALSE(map->resizePartitionWithID(id, 50));
  EXPECT_FALSE(map->movePartitionWithID(id, 200));
  EXPECT_FALSE(map->createPartitionOfType("Linux_Ext2FS", 500, 10, std::nullopt, -1, nullptr));
  EXPECT_FALSE(map->reorderPartition(0, 0));
  EXPECT_FALSE(map->renamePartition(id, std::string("x")));
  EXPECT_FALSE(map->movePartitions({}));
  EXPECT_THROW(map->removeZone(p.get()), AssertionFailure);
  EXPECT_THROW(map->addPartition(PartitionObj::partitionWithBase(500, 8, "x", std::nullopt, 99)), AssertionFailure);
  EXPECT_EQ(frozen->partitions().size(), 1u);
}

TEST(PartitionMapZones, DestructionClearsBackPointers) {
  std::shared_ptr<PartitionObj> kept;
  DiskRegionRef keptZone;
  {
    auto map = mapOf(512, 1000);
    kept = place(*map, 0, 100);
    keptZone = map->freeZones()[0];
  }
  EXPECT_EQ(kept->partitionMap(), nullptr);
  EXPECT_EQ(keptZone->partitionMap(), nullptr);
}

TEST(PartitionMapZones, StripPartitionsIgnoredWhenMoving) {
  auto map = mapOf(512, 100);
  place(*map, 0, 10);
  ASSERT_TRUE(map->reserveSpaceForPartition(std::make_shared<PlaceholderPartition>(10, 1, -1)));
  map->stripPartitionsIgnoredWhenMoving();
  EXPECT_EQ(map->partitions().size(), 1u);
  EXPECT_EQ(map->freeSpace(), 90u);
  EXPECT_EQ(tilingFault(*map), "");
}

TEST(PartitionMapZones, InvariantViolationsAreReported) {
  auto map = mapOf(512, 100);
  place(*map, 0, 10);
  map->buildOrderedZones();
  // A zone known to orderedZones but missing from freeZones.
  auto stray = DiskRegion::regionWithBase(50, 10, map.get());
  const_cast<std::vector<DiskRegionRef> &>(map->orderedZones()).push_back(stray);
  try {
    map->checkInvariants();
    FAIL();
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("FreeZones doesn't contain object"), std::string::npos);
  }
}
