// Partitions: size bounds, names, properties, attributes.
#include <gtest/gtest.h>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "shared/model/Partition.h"
#include "tests/shared/model/model_test_support.h"

using namespace modeltest;

namespace {

struct Fixture {
  MapDeviceRef device;
  std::shared_ptr<TestPartitionMap> map;
  Fixture(uint32_t blockSize = 512, uint64_t bytes = 64 << 20) {
    device = makeDevice(blockSize, bytes);
    map = TestPartitionMap::make(device);
  }
  std::shared_ptr<PartitionObj> create(int64_t base, uint64_t size, const std::string &type = "Linux_Ext2FS") {
    return map->createPartitionOfType(type, base, size, std::nullopt, -1, nullptr);
  }
};

class Unresizable : public PartitionObj {
public:
  using PartitionObj::PartitionObj;
  bool couldResize() const override { return false; }
};

class Immovable : public PartitionObj {
public:
  using PartitionObj::PartitionObj;
  bool couldMove() const override { return false; }
};

} // namespace

TEST(PartitionObj, NewPartitionDefaults) {
  auto p = PartitionObj::partitionWithBase(0, 100, "Linux_Ext2FS", std::nullopt, 4);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->realMinimumSize(), 1u);
  EXPECT_EQ(p->realMaximumSize(), kPartitionNoMaximumSize);
  EXPECT_FALSE(p->knowsSizing());
  EXPECT_EQ(p->mbrType(), kPartitionNoMBRType);
  EXPECT_EQ(p->filesystemValidity(), 0);
  EXPECT_EQ(p->maxSize(), 100u);
  EXPECT_EQ(p->partitionMap(), nullptr);
}

TEST(PartitionObj, FirstBoundAfterResetSetsBoth) {
  auto p = PartitionObj::partitionWithBase(0, 100, "Linux_Ext2FS", std::nullopt, 4);
  p->setFilesystemValidity(1);
  p->setFilesystemValidity(2); // resets both bounds
  p->setMinimumSize(1);
  // After the reset pair the bounds are known; a new reset pair:
  p->resetFilesystemData();
  EXPECT_EQ(p->filesystemValidity(), 0);
  // Within the lifetime of the bounds, the other bound moves only on crossing.
  p->setMaximumSize(50);
  EXPECT_EQ(p->realMaximumSize(), 50u);
  p->setMinimumSize(10);
  EXPECT_EQ(p->realMinimumSize(), 10u);
  EXPECT_EQ(p->realMaximumSize(), 50u);
  p->setMinimumSize(60);
  EXPECT_EQ(p->realMaximumSize(), 60u);
  p->setMaximumSize(20);
  EXPECT_EQ(p->realMinimumSize(), 20u);
}

TEST(PartitionObj, ValidityUnknownResetsBoundsToWholeRealBlocks) {
  Fixture f(4096);
  auto p = f.create(64, 800);
  ASSERT_TRUE(p);
  p->setMinimumSize(200);
  p->setMaximumSize(400);
  p->setFilesystemValidity(2);
  EXPECT_EQ(p->realMinimumSize(), 8u); // 1 block rounded up to the 8-block scale
  EXPECT_EQ(p->realMaximumSize(), kPartitionNoMaximumSize / 8 * 8);
}

TEST(PartitionObj, MaximumSizeNeverBelowTheSize) {
  Fixture f;
  auto p = f.create(0, 1000);
  ASSERT_TRUE(p);
  p->setMaximumSize(10); // the filesystem claims a smaller maximum
  EXPECT_EQ(p->maximumSize(), 1000u);
  // The free space bounds it otherwise.
  p->setMaximumSize(kPartitionNoMaximumSize);
  EXPECT_EQ(p->maximumSize(), 1000u + f.map->freeSpace());
  f.map->setTemporarilyReservedSpace(100);
  EXPECT_EQ(p->maximumSize(), 1000u + f.map->freeSpace() - 100);
}

TEST(PartitionObj, UnresizableAnswersItsSizeForBothBounds) {
  Unresizable p(0, 77, "Linux_Ext2FS", std::nullopt, 1);
  EXPECT_EQ(p.minimumSize(), 77u);
  EXPECT_EQ(p.maximumSize(), 77u);
  EXPECT_FALSE(p.couldResizeTo(78));
}

TEST(PartitionObj, ImmovablePartitionIsBoundByNeighbouringSpace) {
  Fixture f(512, 1 << 20); // 2048 blocks
  auto before = f.create(0, 100);
  auto p = std::make_shared<Immovable>(200, 100, "Linux_Ext2FS", std::nullopt, -1);
  ASSERT_TRUE(f.map->reserveSpaceForPartition(p));
  auto after = f.create(500, 100);
  ASSERT_TRUE(before && after);
  // Free 100..200 and 300..500; before and after can move, so their space counts.
  EXPECT_EQ(f.map->movableOrFreeSpaceBefore(200), 200u);
  EXPECT_EQ(f.map->movableOrFreeSpaceAfter(300), 2048u - 300);
  EXPECT_EQ(p->maximumSize(), std::min<uint64_t>(100 + f.map->freeSpace(), 100 + 200 + (2048 - 300)));
}

TEST(PartitionObj, NamesAndDisplayNames) {
  auto p = PartitionObj::partitionWithBase(0, 8, "Linux_Ext2FS", std::nullopt, 1);
  EXPECT_EQ(p->partitionName(), "Unknown");
  EXPECT_EQ(p->name(), "Unknown");
  p->setPartitionName(std::string(""));
  EXPECT_EQ(p->displayName(), "Untitled");
  p->setFilesystemName(std::string("Data"));
  EXPECT_EQ(p->name(), "Data");
  EXPECT_EQ(p->displayName(), "Data");
}

TEST(PartitionObj, FilesystemNameUpdatesTheVolumeNameProperty) {
  auto p = PartitionObj::partitionWithBase(0, 8, "Linux_Ext2FS", std::nullopt, 1);
  auto vol = TMProperty::propertyWithKey("kPropVolumeName", "Name", kTMPropertyTypeString, TMValue("old"));
  p->setFilesystemProperties(std::make_shared<TMPropertyList>(TMPropertyList{vol}));
  p->setFilesystemName(std::string("new"));
  EXPECT_EQ(p->getFilesystemProperty("kPropVolumeName").stringValue(), "new");
  vol->setValue(TMValue("changed elsewhere"));
  p->setFilesystemName(std::string("new")); // same name: nothing changes
  EXPECT_EQ(vol->value().stringValue(), "changed elsewhere");
}

TEST(PartitionObj, BaseSetPropertyRefusesAndLogs) {
  LogCapture log;
  auto p = PartitionObj::partitionWithBase(0, 8, "Linux_Ext2FS", std::nullopt, 1);
  auto prop = TMProperty::boolPropertyWithKey("k", "K", true);
  bool rw = false;
  EXPECT_FALSE(p->setProperty(*prop, TMValue(true), &rw, nullptr));
  EXPECT_TRUE(log.contains("tried to set the"));
  EXPECT_TRUE(log.contains("property to 1 on a PartitionObj."));
  EXPECT_FALSE(p->setFilesystemProperty(*prop, TMValue(true)));
  EXPECT_TRUE(log.contains("FS property to 1 on a PartitionObj."));
  EXPECT_FALSE(p->isEditableFilesystemProperty("k")); // no support class
}

TEST(PartitionObj, EqualityCopyAndDescription) {
  auto p = PartitionObj::partitionWithBase(8, 16, "Linux_Ext2FS", std::string("n"), 3);
  p->setAttributeValue(TMValue(5), "a");
  p->setTemporary(true);
  auto c = p->copyPartition();
  EXPECT_TRUE(p->isEqual(*c));
  EXPECT_EQ(c->attributeValueForKey("a").int64Value(), 5);
  EXPECT_TRUE(c->isTemporary());
  c->setAttributeValue(TMValue(), "a");
  EXPECT_TRUE(c->attributeValueForKey("a").isNil());
  EXPECT_EQ(p->attributeValueForKey("a").int64Value(), 5);
  auto unnamed = PartitionObj::partitionWithBase(8, 16, "Linux_Ext2FS", std::nullopt, 3);
  EXPECT_FALSE(p->isEqual(*unnamed));
  EXPECT_FALSE(unnamed->isEqual(*p));
  auto other = PartitionObj::partitionWithBase(8, 16, "Linux_Ext2FS", std::string("n"), 4);
  EXPECT_FALSE(p->isEqual(*other));
  EXPECT_EQ(p->description(), "PartitionObj 3 { base 8, size 16, type \"Linux_Ext2FS\", name \"n\" }");
}
