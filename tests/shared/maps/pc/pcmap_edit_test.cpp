// Editing PC maps: boot record rebuilds, the scheme's rules, PC partitions'
// questions, properties and type mapping.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/foundation/log.h"
#include "shared/model/PartitionGroupMove.h"
#include "tests/shared/maps/pc/pcmap_test_support.h"

using namespace pctest;

namespace {
std::shared_ptr<PartitionObj> create(PartitionMap &map, int64_t base, uint64_t size,
                                     const char *type = "Linux_Ext2FS") {
  return map.createPartitionOfType(type, base, size, std::nullopt, -1, nullptr);
}
} // namespace

TEST(PCMapEdit, NewMap) {
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->isNew());
  ASSERT_EQ(map->partitions().size(), 1u);
  auto mbr = std::static_pointer_cast<PCPartitionObj>(map->partitions()[0]);
  EXPECT_TRUE(mbr->isBootRecord());
  EXPECT_EQ(mbr->name(), "Master Boot Record");
  EXPECT_FALSE(mbr->ignoreForMoving());
  EXPECT_FALSE(mbr->couldMove());
  EXPECT_FALSE(mbr->couldDestroy());
  EXPECT_FALSE(mbr->couldResize());
  EXPECT_EQ(map->freeSpace(), (64u << 20) / 512 - 1);
  EXPECT_EQ(PCPartitionMapScheme::shared().userVisibleName(), "PC (MBR)");
  EXPECT_EQ(PCPartitionMapScheme::shared().order(), 250u);
  EXPECT_FALSE(map->supportsNames());
  EXPECT_EQ(map->defaultPartitionType(), std::optional<std::string>("Windows_FAT_32"));
}

TEST(PCMapEdit, FivePartitionsUseAnExtendedChainAndFourDoNot) {
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    auto p = create(*map, 2048 + i * 10240, 8192);
    ASSERT_TRUE(p) << i;
    ids.push_back(p->partitionID());
  }
  auto slots = map->getMbrPartitions();
  EXPECT_EQ(slots[0], ids[0]);
  EXPECT_EQ(slots[2], ids[2]);
  auto ebr1 = std::dynamic_pointer_cast<PCPartitionObj>(map->partitionByID(slots[3]));
  ASSERT_TRUE(ebr1 && ebr1->isBootRecord());
  EXPECT_EQ(ebr1->base(), 2048 + 3 * 10240 - 1);
  EXPECT_TRUE(ebr1->ignoreForMoving());
  EXPECT_EQ(ebr1->type(), "Windows_Extended");
  EXPECT_EQ(ebr1->bootRecordPartitionIDs()[0], ids[3]);
  auto ebr2 = std::dynamic_pointer_cast<PCPartitionObj>(map->partitionByID(ebr1->bootRecordPartitionIDs()[1]));
  ASSERT_TRUE(ebr2);
  EXPECT_EQ(ebr2->base(), 2048 + 4 * 10240 - 1);
  EXPECT_EQ(ebr2->bootRecordPartitionIDs()[0], ids[4]);
  EXPECT_EQ(ebr2->bootRecordPartitionIDs()[1], -1);
  EXPECT_EQ(tilingFault(*map), "");
  // Writing: the first record's link is relative to the first record.
  MemoryDiskCache cache(64 << 20, 512);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  const uint8_t *link = cache.data.data() + ebr1->base() * 512 + 446 + 16;
  uint32_t rel;
  std::memcpy(&rel, link + 8, 4);
  EXPECT_EQ(rel, uint32_t(ebr2->base() - ebr1->base()));
  // Deleting the fifth turns the map back into four primaries.
  ASSERT_TRUE(map->destroyPartitionWithID(ids[4]));
  slots = map->getMbrPartitions();
  EXPECT_EQ(slots[3], ids[3]);
  EXPECT_EQ(map->partitions().size(), 5u);
  EXPECT_EQ(tilingFault(*map), "");
}

TEST(PCMapEdit, LogicalPartitionNeedsAFreeBlockBeforeIt) {
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  // With five partitions the fourth and fifth become logical: both need the
  // block before them for their records.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(create(*map, 2048 + i * 4097, 4096));
  EXPECT_FALSE(map->copy()->createPartitionOfType("Linux_Ext2FS", 2048 + 3 * 4097 + 4096, 4096, std::nullopt, -1,
                                                  nullptr));
  EXPECT_TRUE(create(*map, 2048 + 3 * 4097 + 4097, 4096));
  auto tight = PCPartitionMap::make(makeDevice(512, 64 << 20));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(create(*tight, 2048 + i * 4096, 4096));
  EXPECT_FALSE(create(*tight, 2048 + 4 * 4096 + 1, 4096)); // the fourth has no free block before it
}

TEST(PCMapEdit, LogicalPartitionsOn4KDisks) {
  // A record takes one device block (8 model blocks): each logical
  // partition's record sits in the device block right before it.
  auto map = PCPartitionMap::make(makeDevice(4096, 64 << 20));
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    auto p = create(*map, 2048 + i * 4104, 4096);
    ASSERT_TRUE(p) << i;
    ids.push_back(p->partitionID());
  }
  EXPECT_EQ(tilingFault(*map), "");
  auto slots = map->getMbrPartitions();
  auto ebr = std::dynamic_pointer_cast<PCPartitionObj>(map->partitionByID(slots[3]));
  for (int i = 3; i < 6; ++i) {
    ASSERT_TRUE(ebr && ebr->isBootRecord()) << i;
    EXPECT_EQ(ebr->base(), 2048 + i * 4104 - 8) << i;
    EXPECT_EQ(ebr->size(), 8u) << i;
    EXPECT_EQ(ebr->bootRecordPartitionIDs()[0], ids[size_t(i)]) << i;
    int64_t next = ebr->bootRecordPartitionIDs()[1];
    ebr = next < 0 ? nullptr : std::dynamic_pointer_cast<PCPartitionObj>(map->partitionByID(next));
  }
  EXPECT_FALSE(ebr);
  // A partition with less than a device block free before it cannot be
  // logical.
  auto tight = PCPartitionMap::make(makeDevice(4096, 64 << 20));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(create(*tight, 2048 + i * 4096, 4096));
  EXPECT_FALSE(create(*tight, 2048 + 4 * 4096 + 8, 4096)); // the fourth has no free device block before it
}

TEST(PCMapEdit, SizeRulesWithFourOrMorePartitions) {
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  int64_t base = 0;
  uint64_t size = 1000;
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Linux_Ext2FS");
  EXPECT_EQ(size, 1000u);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(create(*map, 2048 + i * 4097, 4096));
  size = 1000;
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Linux_Ext2FS");
  EXPECT_EQ(size, 998u);
  EXPECT_TRUE(map->canCreatePartitionOfSize(map->freeSpace() - 2));
  EXPECT_FALSE(map->canCreatePartitionOfSize(map->freeSpace() - 1));
  ASSERT_TRUE(create(*map, 2048 + 4 * 4097, 4096));
  size = 1000;
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Linux_Ext2FS");
  EXPECT_EQ(size, 999u);
}

TEST(PCMapEdit, SizeRulesCountRecordsInDeviceBlocks) {
  // On 4096-byte blocks each record needs 8 model blocks.
  auto map = PCPartitionMap::make(makeDevice(4096, 64 << 20));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(create(*map, 2048 + i * 4104, 4096));
  int64_t base = 0;
  uint64_t size = 1000;
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Linux_Ext2FS");
  EXPECT_EQ(size, 984u);
  EXPECT_TRUE(map->canCreatePartitionOfSize(map->freeSpace() - 16));
  EXPECT_FALSE(map->canCreatePartitionOfSize(map->freeSpace() - 15));
  ASSERT_TRUE(create(*map, 2048 + 4 * 4104, 4096));
  size = 1000;
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Linux_Ext2FS");
  EXPECT_EQ(size, 992u);
  EXPECT_TRUE(map->canCreatePartitionOfSize(map->freeSpace() - 8));
  EXPECT_FALSE(map->canCreatePartitionOfSize(map->freeSpace() - 7));
}

TEST(PCMapEdit, SupportedTypes) {
  const auto &s = PCPartitionMapScheme::shared();
  EXPECT_TRUE(s.isSupportedPartitionType("Windows_NTFS"));
  EXPECT_TRUE(s.isSupportedPartitionType("PC_9f"));
  EXPECT_FALSE(s.isSupportedPartitionType("Windows_Extended"));
  EXPECT_FALSE(s.isSupportedPartitionType("DOS_Extended"));
  EXPECT_FALSE(s.isSupportedPartitionType("MS_Data_Partition"));
}

TEST(PCMapEdit, PartitionQuestionsAndProperties) {
  auto p = std::make_shared<PCPartitionObj>(2048, 100, "Linux_Ext2FS", std::nullopt, 1);
  p->setStartCHS({0, 1, 1});
  p->setEndCHS({5, 0, 1});
  auto props = p->properties();
  std::vector<std::string> keys;
  for (const auto &q : *props)
    keys.push_back(q->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Maximum Size", "Minimum Size", "kPCPmapPropActive", "kPCPmapPropEndCHS"}));
  EXPECT_EQ(p->getProperty("kPCPmapPropEndCHS")->value().stringValue(), "5/0/1");
  auto active = p->getProperty("kPCPmapPropActive");
  EXPECT_TRUE(p->isEditableProperty("kPCPmapPropActive"));
  EXPECT_TRUE(p->couldSetProperty(*active, TMValue(true)));
  bool rw = false;
  EXPECT_TRUE(p->setProperty(*active, TMValue(true), &rw, nullptr));
  EXPECT_TRUE(rw);
  EXPECT_TRUE(p->isActive());
  auto other = TMProperty::boolPropertyWithKey("x", "X", true);
  EXPECT_FALSE(p->setProperty(*other, TMValue(true), &rw, nullptr));
  EXPECT_FALSE(p->couldRename()); // validity not 1
  p->setMBRType(0x07);
  EXPECT_EQ(p->type(), "Windows_NTFS");
  EXPECT_FALSE(p->isSystem());
  p->setType("Windows_Extended");
  EXPECT_TRUE(p->isSystem());
}

TEST(PCMapEdit, TwoActivePartitionsStayActive) {
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  create(*map, 2048, 2048);
  create(*map, 8192, 2048);
  auto prop = TMProperty::boolPropertyWithKey(kPCPmapPropActive, "Active", false);
  bool rw;
  ASSERT_TRUE(map->setProperty(*prop, map->indexFromID(map->partitionAt(2048)->partitionID()), TMValue(true), &rw, nullptr));
  ASSERT_TRUE(map->setProperty(*prop, map->indexFromID(map->partitionAt(8192)->partitionID()), TMValue(true), &rw, nullptr));
  EXPECT_TRUE(std::static_pointer_cast<PCPartitionObj>(map->partitionAt(2048))->isActive());
  EXPECT_TRUE(std::static_pointer_cast<PCPartitionObj>(map->partitionAt(8192))->isActive());
}

TEST(PCMapEdit, TypeMappingIntoThePCScheme) {
  const auto &pc = PCPartitionMapScheme::shared();
  // A scheme that knows every type stands in for the GUID map here.
  struct AllKnowing : TestScheme {
    bool isKnownType(const std::string &) const override { return true; }
  } gpt;
  EXPECT_EQ(pc.mapPartitionTypeForPartition(nullptr, "Linux_Ext2FS", pc), std::optional<std::string>("Linux_Ext2FS"));
  EXPECT_EQ(pc.mapPartitionTypeForPartition(nullptr, "Apple_HFSX", gpt), std::optional<std::string>("Apple_HFS"));
  PartitionObj fat(0, 8, "MS_Data_Partition", std::nullopt, 1);
  auto fsType = TMProperty::propertyWithKey("kPropFSType", "Type", kTMPropertyTypeString, TMValue("FAT16"));
  fat.setFilesystemProperties(std::make_shared<TMPropertyList>(TMPropertyList{fsType}));
  EXPECT_EQ(pc.mapPartitionTypeForPartition(&fat, "MS_Data_Partition", gpt), std::optional<std::string>("Windows_FAT_16"));
  fsType->setValue(TMValue("FAT12"));
  EXPECT_EQ(pc.mapPartitionTypeForPartition(&fat, "MS_Data_Partition", gpt), std::optional<std::string>("DOS_FAT_12"));
  PartitionObj none(0, 8, "MS_Data_Partition", std::nullopt, 2);
  EXPECT_EQ(pc.mapPartitionTypeForPartition(&none, "MS_Data_Partition", gpt), std::optional<std::string>("Windows_FAT_32"));
  EXPECT_FALSE(pc.mapPartitionTypeForPartition(nullptr, "Linux_Ext2FS", TestScheme::shared()));
  auto converted = pc.convertPartition(fat);
  auto pcp = std::dynamic_pointer_cast<PCPartitionObj>(converted);
  ASSERT_TRUE(pcp);
  EXPECT_FALSE(pcp->isActive());
  EXPECT_FALSE(pcp->isBootRecord());
  EXPECT_EQ(pcp->partitionID(), 1);
}

TEST(PCMapEdit, CopiesKeepTheMapsFieldsAndDrawNoIDs) {
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  create(*map, 2048, 2048);
  // Through the interface the main window tests maps against.
  auto *boot = dynamic_cast<PartitionMapHasMBRBootCode *>(static_cast<PartitionMap *>(map.get()));
  ASSERT_NE(boot, nullptr);
  boot->setHasMBRBootCode(true);
  int64_t next = PartitionMap::nextPartitionID();
  auto copy = std::dynamic_pointer_cast<PCPartitionMap>(map->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(PartitionMap::nextPartitionID(), next);
  EXPECT_TRUE(copy->hasMBRBootCode());
  EXPECT_TRUE(copy->isNew());
  EXPECT_TRUE(copy->isEqual(*map));
  EXPECT_EQ(tilingFault(*copy), "");
}

namespace {
struct NoMove : PartitionGroupMove {
  std::map<int64_t, int64_t> m;
  MapDiskCache *diskCache() override { return nullptr; }
  std::shared_ptr<const PartitionMap> sourceMap() const override { return nullptr; }
  std::shared_ptr<const PartitionMap> destMap() const override { return nullptr; }
  const std::map<int64_t, int64_t> &moves() const override { return m; }
  uint64_t repairCounter() const override { return 0; }
  uint64_t counter() const override { return 0; }
  void setCounter(uint64_t) override {}
  void saveUserData(std::shared_ptr<void>) override {}
  std::shared_ptr<void> userData() const override { return nullptr; }
  void setFailureReason(const std::string &) override {}
};
} // namespace

TEST(PCMapEdit, GroupMoveHooksNeedNoMarks) {
  NoMove move;
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  EXPECT_TRUE(map->willStartGroupMoveOperation(move));
  EXPECT_TRUE(map->updateCounterForGroupMoveOperation(move));
  EXPECT_TRUE(map->finishedGroupMoveOperation(move));
  LogCapture log;
  auto base = PartitionMap::partitionMapWithDevice(makeDevice(512, 1 << 20));
  EXPECT_FALSE(base->willStartGroupMoveOperation(move));
  EXPECT_TRUE(log.contains("Class PartitionMap needs an implementation of -willStartGroupMoveOperation."));
  EXPECT_FALSE(base->repairDiskWithContext(nullptr, nullptr));
}
