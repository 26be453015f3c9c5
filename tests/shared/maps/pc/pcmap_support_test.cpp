// The PC map with filesystem support classes registered: size rounding,
// type changes that change the support class, renaming, and the hooks the
// writer runs before it writes the table.
#include <gtest/gtest.h>

#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/shared/maps/pc/pcmap_test_support.h"

using namespace pctest;

namespace {

int willWriteCalls = 0;
std::vector<int64_t> fixedUp;
std::array<int64_t, 4> fixupSlots;

class FakeFATObject : public PartitionSupportObject {
public:
  explicit FakeFATObject(PartitionObj &p) : partition_(p) {}
  void updateFileSystemData() override {
    partition_.setFilesystemName(std::string("FATVOL"));
    partition_.setFilesystemValidity(1);
  }
  bool implementsWillWritePartitionTable() const override { return true; }
  void willWritePartitionTableWithDiskCache(MapDiskCache &cache) override {
    // The cache is the partition's own range.
    EXPECT_EQ(cache.maxOffset(), partition_.sizeInBytes());
    ++willWriteCalls;
  }
  bool mightHaveWindows() override { return true; }
  bool supportsRenaming() const override { return true; }

private:
  PartitionObj &partition_;
};

// Rounds sizes down to whole MiB.
class FakeFATClass : public PartitionSupportClass {
public:
  std::string className() const override { return "FATPartitionSupportClass"; }
  bool implementsRoundSizeInBytes() const override { return true; }
  uint64_t roundSizeInBytes(uint64_t bytes, const PartitionObj *) const override { return bytes / (1 << 20) * (1 << 20); }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &p) const override {
    return std::make_unique<FakeFATObject>(p);
  }
};

const FakeFATClass fatClass;

void fixup(PartitionObj &p, MapDiskCache &, MapDiskCache &, const std::array<int64_t, 4> &old) {
  fixedUp.push_back(p.partitionID());
  fixupSlots = old;
}

struct Registered {
  Registered() {
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Windows_FAT_32", &fatClass);
    setWindowsFixupHandler(fixup);
  }
  ~Registered() { setWindowsFixupHandler(nullptr); }
};

} // namespace

TEST(PCMapSupport, SizeRounding) {
  Registered reg;
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  int64_t base = 2048;
  uint64_t size = 5000; // 2.44 MiB
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Windows_FAT_32");
  EXPECT_EQ(size, 4096u);
  auto p = map->createPartitionOfType("Windows_FAT_32", 2048, 8192, std::nullopt, -1, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->supportClass(), &fatClass);
  EXPECT_EQ(p->roundSizeInBytes(3 << 20 | 77), uint64_t(3 << 20));
  // The maximum is the free space rounded down to whole MiB.
  EXPECT_EQ(p->maximumSize() % 2048, 0u);
  EXPECT_GE(p->maximumSize(), p->size());
}

TEST(PCMapSupport, ChangingTypeToAnotherSupportClassResetsFilesystemData) {
  Registered reg;
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  auto p = map->createPartitionOfType("Windows_FAT_32", 2048, 8192, std::nullopt, -1, nullptr);
  ASSERT_TRUE(p);
  p->updateFileSystemData();
  EXPECT_EQ(p->filesystemValidity(), 1);
  EXPECT_EQ(p->name(), "FATVOL");
  ASSERT_TRUE(map->renamePartition(p->partitionID(), std::string("NEWNAME")));
  EXPECT_EQ(p->name(), "NEWNAME");
  ASSERT_TRUE(map->changeTypeOfPartition(p->partitionID(), "Windows_NTFS"));
  EXPECT_EQ(p->filesystemValidity(), 2);
  EXPECT_FALSE(p->filesystemName());
  EXPECT_FALSE(map->renamePartition(p->partitionID(), std::string("X"))); // no support object now
}

TEST(PCMapSupport, WriterRunsTheHooksForDataPartitionsOnly) {
  Registered reg;
  willWriteCalls = 0;
  fixedUp.clear();
  MemoryDiskCache cache(64 << 20, 512);
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20, "hooks"));
  std::vector<int64_t> fat;
  for (int i = 0; i < 5; ++i) {
    auto p = map->createPartitionOfType(i % 2 ? "Linux_Ext2FS" : "Windows_FAT_32", 2048 + i * 4096, 2048,
                                        std::nullopt, -1, nullptr);
    ASSERT_TRUE(p);
    if (i % 2 == 0)
      fat.push_back(p->partitionID());
  }
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  EXPECT_EQ(willWriteCalls, 3);
  EXPECT_EQ(fixedUp, fat);
  EXPECT_EQ(fixupSlots, map->oldMBRPartitions());
  // The IDs written are recorded: a re-read gives them back.
  auto back = PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, makeDevice(512, 64 << 20, "hooks"), nullptr);
  ASSERT_TRUE(back);
  for (int64_t id : fat)
    EXPECT_TRUE(back->partitionByID(id)) << id;
}
