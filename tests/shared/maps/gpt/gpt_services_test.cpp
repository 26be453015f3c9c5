// What the GUID map asks of its neighbours, with recording doubles: the
// set-property operations that settle undecided reserves, the BOOT.INI
// reader behind the Windows XP slot, and the filesystem calls of a write.
// A program of its own, since it registers support classes process-wide.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "shared/model/PartitionSupport.h"
#include "tests/shared/maps/gpt/gpt_test_support.h"

using namespace gpttest;

namespace {

const uint64_t MiB = 1024 * 1024;
const uint64_t GiB = 1024 * MiB;

struct Calls {
  std::vector<int64_t> willWrite;
  std::vector<std::pair<int64_t, uint64_t>> fixups; // partition, cache size
  std::array<int64_t, 4> fixupSlots{};
  std::vector<bool> bootIniReadOnly;
};
Calls calls;

class RecordingObject : public PartitionSupportObject {
public:
  RecordingObject(PartitionObj &p, bool windows) : p_(p), windows_(windows) {}
  bool implementsWillWritePartitionTable() const override { return true; }
  void willWritePartitionTableWithDiskCache(MapDiskCache &) override { calls.willWrite.push_back(p_.partitionID()); }
  bool mightHaveWindows() override { return windows_; }

private:
  PartitionObj &p_;
  bool windows_;
};

class HFSClass : public PartitionSupportClass {
public:
  std::string className() const override { return "HFSPartitionSupportClass"; }
  bool needs128MBAfterForInstaller() const override { return true; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &p) const override {
    return std::make_unique<RecordingObject>(p, false);
  }
};

class WindowsClass : public PartitionSupportClass {
public:
  std::string className() const override { return "MSDataPartitionSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &p) const override {
    return std::make_unique<RecordingObject>(p, true);
  }
};

struct RecordedOperation {
  int64_t partitionID;
  std::string key;
  TMValue value;
};

class RecordingFactory : public GPTSetPropertyOperationFactory {
public:
  // The map only holds and hands back the operations it is given, so the
  // recording stands behind the operation pointer (aliasing constructor)
  // without an operation class being needed here.
  std::shared_ptr<PartOperation> setPropertyOperationForDevice(const MapDeviceRef &, int64_t id,
                                                               const TMPropertyRef &property,
                                                               const TMValue &value) override {
    auto record = std::make_shared<RecordedOperation>(RecordedOperation{id, property->key(), value});
    return std::shared_ptr<PartOperation>(record, reinterpret_cast<PartOperation *>(record.get()));
  }
};

class GPTServices : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static HFSClass hfs;
    static WindowsClass windows;
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Apple_HFS", &hfs);
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("MS_Data_Partition", &windows);
    GPTSetPropertyOperationFactory::setShared(std::make_shared<RecordingFactory>());
  }
  void SetUp() override { calls = Calls(); }
};

std::vector<RecordedOperation> recorded(const std::vector<std::shared_ptr<PartOperation>> &ops) {
  std::vector<RecordedOperation> v;
  for (const auto &o : ops)
    v.push_back(*reinterpret_cast<const RecordedOperation *>(o.get()));
  return v;
}

TEST_F(GPTServices, TieDownUnknownsSettlesReserves) {
  auto map = GPTPartitionMap::make(makeDevice(512, 16 * GiB));
  auto big = std::dynamic_pointer_cast<GPTPartitionObj>(
      map->createPartitionOfType("Apple_HFS", 2048, 0xC00000, std::string("big"), -1, nullptr));
  auto small = std::dynamic_pointer_cast<GPTPartitionObj>(
      map->createPartitionOfType("Apple_HFS", 0x1000000, 0x200000, std::string("small"), -1, nullptr));
  TMPropertyList no{TMProperty::boolPropertyWithKey(kGPTPropBootable, "", false)};
  auto refused = std::dynamic_pointer_cast<GPTPartitionObj>(
      map->createPartitionOfType("Apple_HFS", 0x1400000, 0xA00000, std::string("no"), -1, &no));
  auto esp = std::dynamic_pointer_cast<GPTPartitionObj>(map->createPartitionOfType(
      "EFI_System_Partition", int64_t(map->usableStart()) + 8, 1024, std::string("EFI"), -1, nullptr));
  ASSERT_TRUE(big && small && refused && esp);
  EXPECT_EQ(big->bootState(), 0);
  EXPECT_EQ(small->bootState(), -1);
  EXPECT_EQ(refused->bootState(), -1);
  EXPECT_TRUE(big->bootableProperty()->value().isNil());
  EXPECT_FALSE(big->isEditableProperty(kGPTPropBootable));

  // During a repair nothing is settled.
  map->setRepairStateTo(1);
  EXPECT_TRUE(map->tieDownUnknowns().empty());
  EXPECT_EQ(big->bootState(), 0);
  map->setRepairStateTo(0);

  auto ops = recorded(map->tieDownUnknowns());
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].partitionID, big->partitionID());
  EXPECT_EQ(ops[0].key, kGPTPropBootable);
  EXPECT_EQ(ops[0].value, TMValue(true));
  EXPECT_EQ(ops[1].partitionID, esp->partitionID());
  EXPECT_EQ(ops[1].key, kGPTPropReserveSpaceBefore);
  EXPECT_EQ(ops[1].value, TMValue(true));
  EXPECT_EQ(big->bootState(), 1);
  EXPECT_EQ(esp->reserveSpaceBefore(), 1);
  EXPECT_TRUE(map->tieDownUnknowns().empty()); // nothing left undecided

  // The reserves become reserved areas: 128 MB after the big one, the gap
  // before the EFI System Partition.
  ASSERT_TRUE(map->recomputeSystemPartitions());
  std::vector<std::pair<int64_t, uint64_t>> reserves;
  for (const auto &p : map->partitions())
    if (p->isReserved())
      reserves.emplace_back(p->base(), p->size());
  std::sort(reserves.begin(), reserves.end());
  ASSERT_EQ(reserves.size(), 2u);
  EXPECT_EQ(reserves[0], std::make_pair(int64_t(map->usableStart()), uint64_t(8)));
  EXPECT_EQ(reserves[1], std::make_pair(big->end(), uint64_t(0x40000)));
  // Growing the big one keeps its reserve right after it.
  ASSERT_TRUE(map->resizePartitionWithID(big->partitionID(), big->size() + 2048));
  auto after = map->partitionAt(big->end());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->isReserved());
  EXPECT_EQ(after->size(), 0x40000u);
}

// A BOOT.INI on one Windows volume that names another: that one is the XP
// partition and takes the last hybrid slot.
std::unique_ptr<KXBootIniEnumerator> bootIniNamingThird(PartitionObj &partition, MapDiskCache &,
                                                       const std::array<int64_t, 4> &, bool readOnly) {
  calls.bootIniReadOnly.push_back(readOnly);
  struct Walk : KXBootIniEnumerator {
    int64_t target = -1;
    bool done = false;
    bool nextEntry(KXBootIniEntry &e) override {
      if (done)
        return false;
      done = true;
      e.partitionID = target;
      e.text = "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP\"";
      return true;
    }
  };
  auto w = std::make_unique<Walk>();
  if (partition.base() != 2048)
    return nullptr;
  auto third = partition.partitionMap()->partitionAt(2048 + 2 * 4096);
  w->target = third ? third->partitionID() : -1;
  return w;
}

void recordFixup(PartitionObj &p, MapDiskCache &cache, MapDiskCache &, const std::array<int64_t, 4> &slots) {
  calls.fixups.emplace_back(p.partitionID(), cache.maxOffset());
  calls.fixupSlots = slots;
}

TEST_F(GPTServices, WindowsXPSlotAndWriteCalls) {
  auto device = makeDevice(512, 64 * MiB);
  MemoryDiskCache cache(64 * MiB, 512);
  auto map = GPTPartitionMap::make(device);
  for (int i = 0; i < 3; ++i) {
    auto p = std::dynamic_pointer_cast<GPTPartitionObj>(map->createPartitionOfType(
        "MS_Data_Partition", 2048 + i * 4096, 4096, std::string("w") + char('0' + i), -1, nullptr));
    ASSERT_TRUE(p);
    p->setVisibleInWindows(true);
    p->setMBRType(7);
  }
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));

  setBootIniEnumeratorFactory(bootIniNamingThird);
  setWindowsFixupHandler(recordFixup);
  Error error;
  auto read = asGPT(GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
  setBootIniEnumeratorFactory(nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(calls.bootIniReadOnly, (std::vector<bool>{true, true, true}));
  auto a = read->partitionAt(2048), b = read->partitionAt(2048 + 4096), c = read->partitionAt(2048 + 8192);
  EXPECT_TRUE(std::dynamic_pointer_cast<GPTPartitionObj>(c)->isXpPartition());
  std::array<int64_t, 4> disk{-1, a->partitionID(), b->partitionID(), c->partitionID()};
  EXPECT_EQ(read->origMbrPartitions(), disk);

  // An XP partition that is not last moves to the last filled slot.
  std::dynamic_pointer_cast<GPTPartitionObj>(c)->setIsXpPartition(false);
  std::dynamic_pointer_cast<GPTPartitionObj>(a)->setIsXpPartition(true);
  read->recomputeSystemPartitions();
  std::array<int64_t, 4> slots{-1, b->partitionID(), c->partitionID(), a->partitionID()};
  EXPECT_EQ(read->getMbrPartitions(), slots);

  calls.willWrite.clear();
  // The write tells every filesystem first and runs the Windows fix-ups
  // with the slots the disk had.
  ASSERT_TRUE(read->writePartitionMapWithDiskCache(cache));
  EXPECT_EQ(calls.willWrite.size(), 3u);
  ASSERT_EQ(calls.fixups.size(), 3u);
  EXPECT_EQ(calls.fixups[0].second, 4096u * 512);
  EXPECT_EQ(calls.fixupSlots, disk);
  setWindowsFixupHandler(nullptr);
  std::string out;
  // The hybrid MBR now shows them in slot order.
  auto again = asGPT(GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
  ASSERT_TRUE(again);
  std::array<int64_t, 4> written{-1, b->partitionID(), c->partitionID(), a->partitionID()};
  EXPECT_EQ(again->origMbrPartitions(), written);
}

} // namespace
