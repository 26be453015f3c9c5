// Disk regions and property records.
#include <gtest/gtest.h>

#include "platform/foundation/assertion.h"
#include "shared/model/DiskRegion.h"
#include "shared/model/Partition.h"
#include "shared/model/TMProperty.h"
#include "tests/shared/model/model_test_support.h"

using namespace modeltest;

TEST(DiskRegion, SizeZeroRegionEndsAtItsBase) {
  DiskRegion r(100, 0, nullptr);
  EXPECT_EQ(r.maxSize(), 0u);
  EXPECT_EQ(r.end(), 100);
}

TEST(DiskRegion, MaxSizeOnlyGrows) {
  DiskRegion r(0, 10, nullptr);
  r.setSize(4);
  EXPECT_EQ(r.size(), 4u);
  EXPECT_EQ(r.maxSize(), 10u);
  r.setSize(20);
  EXPECT_EQ(r.maxSize(), 20u);
  r.setEnd(8);
  EXPECT_EQ(r.size(), 8u);
  EXPECT_EQ(r.maxSize(), 20u);
}

TEST(DiskRegion, SetBaseFixingEndKeepsTheEnd) {
  DiskRegion r(100, 50, nullptr);
  r.setBaseFixingEnd(80);
  EXPECT_EQ(r.base(), 80);
  EXPECT_EQ(r.size(), 70u);
  EXPECT_EQ(r.end(), 150);
  r.setBaseFixingEnd(120);
  EXPECT_EQ(r.size(), 30u);
  EXPECT_EQ(r.end(), 150);
}

TEST(DiskRegion, AddRegionMovesBaseOnlyForAStretchEndingAtTheBase) {
  struct Case {
    int64_t at;
    uint64_t length;
    int64_t base;
    uint64_t size;
  } cases[] = {
      {90, 10, 90, 60},   // ends at base: base moves down
      {150, 10, 100, 60}, // follows the region
      {10, 5, 100, 55},   // elsewhere: only the size grows
  };
  for (const auto &c : cases) {
    DiskRegion r(100, 50, nullptr);
    r.addRegionAt(c.at, c.length);
    EXPECT_EQ(r.base(), c.base) << c.at;
    EXPECT_EQ(r.size(), c.size) << c.at;
  }
}

TEST(DiskRegion, RemoveAtStartAndEnd) {
  DiskRegion r(100, 50, nullptr);
  r.removeRegionAtStartOfLength(10);
  EXPECT_EQ(r.base(), 110);
  EXPECT_EQ(r.size(), 40u);
  r.removeRegionAtEndOfLength(15);
  EXPECT_EQ(r.base(), 110);
  EXPECT_EQ(r.size(), 25u);
}

TEST(DiskRegion, EqualityIgnoresMapAndMaxSizeAndDependsOnTheReceiverClass) {
  auto device = makeDevice(512, 1 << 20);
  auto map = TestPartitionMap::make(device);
  DiskRegion a(10, 20, map.get());
  DiskRegion b(10, 30, nullptr);
  b.setSize(20);
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  PartitionObj p(10, 20, "Linux_Ext2FS", std::nullopt, 1);
  EXPECT_TRUE(a.isEqual(p));  // the bare region accepts a partition
  EXPECT_FALSE(p.isEqual(a)); // the partition does not accept a bare region
  EXPECT_EQ(a.description(), "DiskRegion (10, 20)");
}

TEST(DiskRegion, UnitsNeedAMap) {
  auto device = makeDevice(4096, 1 << 20);
  auto map = TestPartitionMap::make(device);
  DiskRegion r(8, 16, map.get());
  EXPECT_EQ(r.blockSize(), 512u);
  EXPECT_EQ(r.realBlockSize(), 4096u);
  EXPECT_EQ(r.sizeInBytes(), 16u * 512);
  EXPECT_EQ(r.roundSizeInBytes(10000), 8192u);
  auto copy = r.copyRegion();
  EXPECT_EQ(copy->partitionMap(), nullptr);
  EXPECT_TRUE(copy->isEqual(r));
  try {
    copy->blockSize();
    FAIL() << "blockSize without a map did not fail";
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("No map for partition"), std::string::npos) << e.what();
  }
  EXPECT_THROW(copy->roundSizeInBytes(512), AssertionFailure);
}

TEST(DiskRegion, ZoneOrder) {
  DiskRegion free(10, 5, nullptr);
  PartitionObj p1(10, 5, "Linux_Ext2FS", std::nullopt, 1);
  PartitionObj p2(10, 5, "Linux_Ext2FS", std::nullopt, 2);
  DiskRegion later(11, 1, nullptr), longer(10, 6, nullptr);
  EXPECT_EQ(zone_compare(free, p1), -1);
  EXPECT_EQ(zone_compare(p1, free), 1);
  EXPECT_EQ(zone_compare(p1, p2), -1);
  EXPECT_EQ(zone_compare(p2, p2), 0);
  EXPECT_EQ(zone_compare(free, DiskRegion(10, 5, nullptr)), 0);
  EXPECT_EQ(zone_compare(longer, later), -1);
  EXPECT_EQ(zone_compare(free, longer), -1);
}

TEST(TMProperty, FlagsKeepValueAndChildren) {
  auto kids = std::make_shared<TMPropertyList>(TMPropertyList{
      TMProperty::boolPropertyWithKey("a", "A", true), TMProperty::boolPropertyWithKey("b", "B", false)});
  auto f = TMProperty::flagsPropertyWithKey("flags", "Flags", 0x80000001u, kids);
  EXPECT_EQ(f->type(), "Flags");
  EXPECT_EQ(f->value().uint64Value(), 2147483649u);
  ASSERT_EQ(f->children()->size(), 2u);
  EXPECT_EQ((*f->children())[0]->key(), "a");
  EXPECT_EQ((*f->children())[1]->key(), "b");
  EXPECT_EQ(TMProperty::sizePropertyWithKey("s", "S", 4096)->type(), "Size (Bytes)");
}

TEST(TMProperty, SetValueAndCopy) {
  auto kids = std::make_shared<TMPropertyList>(TMPropertyList{TMProperty::boolPropertyWithKey("a", "A", true)});
  auto p = TMProperty::propertyWithKey("k", "K", kTMPropertyTypeNumber, TMValue(5), kids);
  p->setValue(TMValue());
  EXPECT_TRUE(p->value().isNil());
  p->setValue(TMValue(7));
  auto c = p->copy();
  EXPECT_EQ(c->children().get(), p->children().get());
  c->setValue(TMValue(9));
  EXPECT_EQ(p->value().int64Value(), 7);
  EXPECT_EQ(c->value().int64Value(), 9);
  EXPECT_NE(p->description().find("TMProperty 0x"), std::string::npos);
}

TEST(TMProperty, FindIsDepthFirstAndStopsAtTheFirstMatch) {
  auto inner = TMProperty::propertyWithKey("x", "first", kTMPropertyTypeString, TMValue("child"));
  auto group = TMProperty::propertyWithKey("g", "G", kTMPropertyTypeNil, TMValue(),
                                           std::make_shared<TMPropertyList>(TMPropertyList{inner}));
  auto later = TMProperty::propertyWithKey("x", "second", kTMPropertyTypeString, TMValue("sibling"));
  TMPropertyList list{group, later};
  auto found = TMProperty::find(&list, "x");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name(), "first");
  EXPECT_FALSE(TMProperty::find(&list, "missing"));
}
