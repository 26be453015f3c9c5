// Partition IDs (allocator, reuse sets, the cache keyed by device, base and
// size) and partition references.
#include <gtest/gtest.h>

#include "platform/foundation/assertion.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionRef.h"
#include "tests/shared/model/model_test_support.h"

using namespace modeltest;

// Each test runs in its own process (test-by-test discovery), so the
// allocator starts at 0 here.
TEST(PartitionIDs, ReuseSetThenCounter) {
  int64_t first = PartitionMap::getAndIncrementNextPartitionID();
  int64_t counter = PartitionMap::nextPartitionID();
  EXPECT_EQ(counter, first + 1);
  PartitionMap::usePartitionIDs({counter + 5, counter + 9});
  EXPECT_EQ(PartitionMap::getAndIncrementNextPartitionID(), counter + 5);
  EXPECT_EQ(PartitionMap::getAndIncrementNextPartitionID(), counter + 9);
  int64_t third = PartitionMap::getAndIncrementNextPartitionID();
  EXPECT_EQ(third, counter);
  auto drawn = PartitionMap::stopUsingPartitionIDs();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(*drawn, (PartitionIDSet{counter, counter + 5, counter + 9}));
}

TEST(PartitionIDs, StopWithoutDrawsAnswersTheInstalledSet) {
  EXPECT_FALSE(PartitionMap::stopUsingPartitionIDs());
  PartitionMap::usePartitionIDs({3});
  auto s = PartitionMap::stopUsingPartitionIDs();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, PartitionIDSet{3});
}

TEST(PartitionIDs, FirstIDOfARunIsZero) {
  EXPECT_EQ(PartitionMap::getAndIncrementNextPartitionID(), 0);
}

TEST(PartitionIDs, CacheKeepsOneKeyPerID) {
  auto device = makeDevice(512, 1 << 20, "idcache");
  auto map = TestPartitionMap::make(device);
  auto a = map->keyFromBase(10, 20), b = map->keyFromBase(30, 40);
  PartitionMap::cachePartitionID(7, a);
  PartitionMap::cachePartitionID(7, b);
  EXPECT_EQ(PartitionMap::partitionIDForKey(b), 7);
  int64_t fresh = PartitionMap::partitionIDForKey(a);
  EXPECT_NE(fresh, 7);
  EXPECT_EQ(PartitionMap::partitionIDForKey(a), fresh);
  // The same base and size on another device is another key.
  auto other = TestPartitionMap::make(makeDevice(512, 1 << 20, "idcache-other"));
  EXPECT_NE(PartitionMap::partitionIDForKey(other->keyFromBase(30, 40)), 7);
  // An equal device object (same disk) finds the same entry.
  auto same = TestPartitionMap::make(makeDevice(512, 1 << 20, "idcache"));
  EXPECT_EQ(PartitionMap::partitionIDForKey(same->keyFromBase(30, 40)), 7);
}

TEST(PartitionIDs, RecordingAKeyAgainDropsItsOldReverseEntry) {
  auto map = TestPartitionMap::make(makeDevice(512, 1 << 20, "rev"));
  auto a = map->keyFromBase(1, 2), c = map->keyFromBase(5, 6);
  PartitionMap::cachePartitionID(5, a);
  PartitionMap::cachePartitionID(8, a); // a moves on to 8
  PartitionMap::cachePartitionID(5, c); // must not disturb a -> 8
  EXPECT_EQ(PartitionMap::partitionIDForKey(a), 8);
  EXPECT_EQ(PartitionMap::partitionIDForKey(c), 5);
}

TEST(PartitionIDs, CopiesKeepIDs) {
  auto map = TestPartitionMap::make(makeDevice(512, 1 << 20));
  auto p = map->createPartitionOfType("Linux_Ext2FS", 0, 100, std::nullopt, -1, nullptr);
  auto copy = map->copy();
  EXPECT_EQ(copy->partitions()[0]->partitionID(), p->partitionID());
  EXPECT_EQ(copy->partitionByID(p->partitionID())->base(), 0);
}

TEST(PartitionIDs, CounterLimitIsAnAssertion) {
  int64_t mark = PartitionMap::nextPartitionID();
  PartitionMap::usePartitionIDs({});
  auto map = TestPartitionMap::make(makeDevice(512, 1 << 20));
  // Placing a partition with the highest ID moves the counter to the limit.
  auto p = PartitionObj::partitionWithBase(0, 8, "Linux_Ext2FS", std::nullopt, 0x7FFFFFFE);
  ASSERT_TRUE(map->reserveSpaceForPartition(p));
  EXPECT_EQ(PartitionMap::nextPartitionID(), 0x7FFFFFFF);
  try {
    PartitionMap::getAndIncrementNextPartitionID();
    FAIL();
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("nextPartID OOR"), std::string::npos);
  }
  auto drawn = PartitionMap::stopUsingPartitionIDs();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->count(), uint64_t(0x7FFFFFFF - mark)); // every ID the jump passed over, kept as one range
}

TEST(PartitionIDSet, Ranges) {
  PartitionIDSet s{1, 2, 3, 10};
  s.insertRange(5, 8);
  s.insertRange(3, 6);
  EXPECT_EQ(s.count(), 8u); // 1..7 and 10
  EXPECT_TRUE(s.contains(7));
  EXPECT_FALSE(s.contains(8));
  EXPECT_EQ(*s.after(7), 10);
  EXPECT_FALSE(s.after(10));
  EXPECT_EQ(*s.first(), 1);
}

namespace {
class UUIDPartition : public PartitionObj {
public:
  UUIDPartition(int64_t base, uint64_t size, int64_t id, std::string uuid)
      : PartitionObj(base, size, "Linux_Ext2FS", std::string("vol"), id), uuid_(std::move(uuid)) {}
  std::string uuid() const override { return uuid_; }
  std::string uuid_;
};
} // namespace

TEST(PartitionRef, InterningAndEquality) {
  auto device = makeDevice(512, 1 << 20, "refdisk");
  auto map = TestPartitionMap::make(device);
  auto p = map->createPartitionOfType("Linux_Ext2FS", 0, 100, std::string("first"), -1, nullptr);
  auto copy = map->copy();
  auto r1 = PartitionRef::partitionRefWithPartition(*p);
  auto r2 = PartitionRef::partitionRefWithPartition(*copy->partitions()[0]);
  EXPECT_EQ(r1.get(), r2.get());
  EXPECT_EQ(r1->partitionName(), "first");
  EXPECT_TRUE(r1->isEqualToPartition(*copy->partitions()[0]));
  auto otherMap = TestPartitionMap::make(makeDevice(512, 1 << 20, "refdisk-2"));
  auto q = PartitionObj::partitionWithBase(0, 100, "Linux_Ext2FS", std::nullopt, p->partitionID());
  ASSERT_TRUE(otherMap->reserveSpaceForPartition(q));
  EXPECT_FALSE(r1->isEqualToPartition(*q));
  auto plain = PartitionRef::partitionRefWithDisk(device, p->partitionID());
  EXPECT_NE(plain.get(), r1.get());
  EXPECT_TRUE(plain->isEqual(*r1));
  EXPECT_EQ(plain->hash(), r1->hash());
  EXPECT_THROW(PartitionRef::partitionRefWithDisk(nullptr, 1), AssertionFailure);
}

TEST(PartitionRef, ADroppedReferenceIsMadeAfresh) {
  auto map = TestPartitionMap::make(makeDevice(512, 1 << 20, "refdisk3"));
  auto p = map->createPartitionOfType("Linux_Ext2FS", 0, 100, std::string("a"), -1, nullptr);
  auto r1 = PartitionRef::partitionRefWithPartition(*p);
  std::weak_ptr<PartitionRef> w = r1;
  r1.reset();
  EXPECT_TRUE(w.expired());
  p->setName(std::string("b"));
  auto r2 = PartitionRef::partitionRefWithPartition(*p);
  EXPECT_EQ(r2->partitionName(), "b");
}

TEST(PartitionRef, UUIDRegistry) {
  auto map = TestPartitionMap::make(makeDevice(512, 1 << 20, "uuiddisk"));
  auto p = std::make_shared<UUIDPartition>(0, 100, -1, "6E0B8C44-0A8F-4D8C-9D4C-8C1D1E7E5A11");
  ASSERT_TRUE(map->reserveSpaceForPartition(p));
  EXPECT_FALSE(PartitionRef::partitionRefFromUUID(p->uuid()));
  PartitionRef::registerPartition(*p);
  auto r = PartitionRef::partitionRefFromUUID(p->uuid());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->partitionID(), p->partitionID());
  EXPECT_EQ(r->uuid(), p->uuid());
  EXPECT_FALSE(PartitionRef::partitionRefFromUUID(""));
  PartitionRef::registerPartition(*p, ""); // nothing
}
