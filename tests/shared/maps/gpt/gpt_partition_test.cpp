// GPT partitions and the scheme: entries, names, types, GUIDs, properties,
// type mapping, new tables and expansion.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "shared/maps/pc/PCPartition.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "tests/shared/maps/gpt/gpt_test_support.h"

using namespace gpttest;

namespace {

const uint64_t MiB = 1024 * 1024;

guid_partition_entry entryWith(uint64_t first, uint64_t last, const char *type, const std::u16string &name) {
  guid_partition_entry e{};
  auto t = KXUUID::uuidFromString(type)->littleEndianBytes();
  std::memcpy(e.typeGUID, t.data(), 16);
  auto u = KXUUID::uuid().littleEndianBytes();
  std::memcpy(e.uniqueGUID, u.data(), 16);
  store_le64(e.firstLBA, first);
  store_le64(e.lastLBA, last);
  for (size_t i = 0; i < name.size() && i < 36; ++i) {
    e.name[2 * i] = uint8_t(name[i]);
    e.name[2 * i + 1] = uint8_t(name[i] >> 8);
  }
  return e;
}

TEST(GPTPartition, EntryToPartitionAndBack) {
  // First and last LBA 34 on a 4096-byte-block disk: 512-byte blocks 272 + 8.
  auto map = GPTPartitionMap::make(makeDevice(4096, 64 * MiB));
  guid_partition_entry e = entryWith(34, 34, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", u"abcdefghijklmnopqrstuvwxyz0123456789");
  e.attributes[0] = 1;
  e.attributes[7] = 0x10;
  auto p = GPTPartitionObj::partitionWithEntry(e, 8, 42, 5);
  EXPECT_EQ(p->base(), 272);
  EXPECT_EQ(p->size(), 8u);
  EXPECT_EQ(p->type(), "Linux_Ext2FS");
  EXPECT_EQ(p->storedPartitionName().value_or(""), "abcdefghijklmnopqrstuvwxyz0123456789"); // all 36 units
  EXPECT_TRUE(p->hasMapIndex());
  EXPECT_EQ(p->mapIndex(), 5u);
  EXPECT_EQ(p->mbrType(), kPartitionNoMBRType);
  EXPECT_EQ(p->uuid(), KXUUID::uuidFromLittleEndianBytesPtr(e.uniqueGUID).stringValue());

  p->setPartitionMap(map.get());
  guid_partition_entry back{};
  std::memcpy(back.uniqueGUID, e.uniqueGUID, 16);
  p->writeToEntry(back);
  EXPECT_EQ(std::memcmp(&back, &e, sizeof e), 0); // name without terminator, attributes, type, LBAs

  // A longer UTF-8 name is cut to 36 units; a character above U+FFFF that
  // would straddle the end is not split.
  p->setPartitionName(std::string(35, 'x') + "😀");
  p->writeToEntry(back);
  EXPECT_EQ(back.name[70], '?');
  EXPECT_EQ(back.name[71], 0);
}

TEST(GPTPartition, NullAndChangedGUIDs) {
  guid_partition_entry e = entryWith(100, 199, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", u"w");
  std::memset(e.uniqueGUID, 0, 16);
  LogCapture log;
  auto p = GPTPartitionObj::partitionWithEntry(e, 1, 1, kGPTNoMapIndex);
  EXPECT_TRUE(log.contains("Partition at 100-199 with NULL GUID!"));
  EXPECT_EQ(p->uuid(), "");
  EXPECT_FALSE(p->hasMapIndex());
  KXUUID a = KXUUID::uuid();
  p->setUUID(a);
  p->setUUID(a); // the same value changes nothing
  EXPECT_ANY_THROW(p->setUUID(KXUUID::uuid()));
}

TEST(GPTPartition, TypesNeedAGUID) {
  auto map = GPTPartitionMap::make(makeDevice(512, 64 * MiB));
  EXPECT_FALSE(map->createPartitionOfType("Apple_HFSX", 2048, 2048, std::nullopt, -1, nullptr));
  EXPECT_FALSE(map->createPartitionOfType("Apple_HFS", 2048, 0, std::nullopt, -1, nullptr));
  Error error;
  GPTPartitionObj probe(0, 8, "Apple_HFS", std::nullopt, 1);
  EXPECT_FALSE(probe.validateType("Apple_HFSX", &error));
  EXPECT_TRUE(error.is(kPOSIXErrorDomain, EINVAL));
  EXPECT_TRUE(probe.validateType("01234567-89AB-CDEF-0123-456789ABCDEF", nullptr));
  auto p = map->createPartitionOfType("Apple_HFS", 2048, 2048, std::nullopt, -1, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(map->changeTypeOfPartition(p->partitionID(), "Apple_HFSX"));
  EXPECT_TRUE(map->changeTypeOfPartition(p->partitionID(), "MS_Data_Partition"));
  EXPECT_EQ(p->type(), "MS_Data_Partition");
}

TEST(GPTPartition, PropertiesAndEditing) {
  auto map = GPTPartitionMap::make(makeDevice(512, 64 * MiB));
  auto esp = std::dynamic_pointer_cast<GPTPartitionObj>(
      map->createPartitionOfType("EFI_System_Partition", int64_t(map->usableStart()) + 8, 4096, std::nullopt, -1, nullptr));
  auto data = std::dynamic_pointer_cast<GPTPartitionObj>(
      map->createPartitionOfType("MS_Data_Partition", 8192, 4096, std::string("d"), -1, nullptr));
  ASSERT_TRUE(esp && data);
  data->setPartitionAttributes({1, 0, 0, 0, 0, 0, 0, 0x10});
  data->setUUID(KXUUID::uuidFromString("01234567-89AB-CDEF-0123-456789ABCDEF").value());
  auto keys = [](const GPTPartitionObj &p) {
    std::vector<std::string> k;
    auto list = p.properties();
    for (const auto &prop : *list)
      k.push_back(prop->key());
    return k;
  };
  EXPECT_EQ(keys(*data), (std::vector<std::string>{kGPTPropVisibleInWindows, kGPTPropGUID, kGPTPropAttributes}));
  EXPECT_EQ(data->getProperty(kGPTPropAttributes)->value().stringValue(), "01 00 00 00 00 00 00 10");
  EXPECT_EQ(data->getProperty(kGPTPropGUID)->value().stringValue(), "01234567-89AB-CDEF-0123-456789ABCDEF");
  // The reserve before an EFI System Partition close to the usable start.
  EXPECT_TRUE(esp->getProperty(kGPTPropReserveSpaceBefore));
  EXPECT_TRUE(esp->getProperty(kGPTPropReserveSpaceBefore)->value().isNil());

  TMProperty visible(kGPTPropVisibleInWindows, "", kTMPropertyTypeBoolean, TMValue(), nullptr);
  TMProperty active(kPCPmapPropActive, "", kTMPropertyTypeBoolean, TMValue(), nullptr);
  EXPECT_FALSE(data->couldSetProperty(active, TMValue(true)));
  bool write = false;
  ASSERT_TRUE(data->setProperty(visible, TMValue(true), &write, nullptr));
  EXPECT_TRUE(write);
  EXPECT_EQ(data->mbrType(), 7u);
  EXPECT_TRUE(data->couldSetProperty(active, TMValue(true)));
  auto code = data->getProperty(kGPTPropMBRPartitionType);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->value().stringValue().substr(0, 4), "07: ");
  data->setMBRType(kPartitionNoMBRType);
  EXPECT_EQ(data->getProperty(kGPTPropMBRPartitionType)->value().stringValue(), "Invalid MBR Type Code");

  // The reserve before the EFI System Partition becomes a reserved area.
  TMProperty before(kGPTPropReserveSpaceBefore, "", kTMPropertyTypeBoolean, TMValue(), nullptr);
  ASSERT_TRUE(esp->setProperty(before, TMValue(true), &write, nullptr));
  EXPECT_FALSE(write);
  std::shared_ptr<GPTPartitionObj> reserved;
  for (const auto &p : map->partitions())
    if (auto g = std::dynamic_pointer_cast<GPTPartitionObj>(p); g && g->isReserved())
      reserved = g;
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->base(), int64_t(map->usableStart()));
  EXPECT_EQ(reserved->size(), 8u);
  EXPECT_TRUE(reserved->isTemporary());
  EXPECT_FALSE(reserved->couldRename());
  EXPECT_FALSE(reserved->couldDestroy());
  EXPECT_FALSE(reserved->couldUserMove());
  EXPECT_FALSE(reserved->couldResize());
  EXPECT_TRUE(reserved->isSystem());
  for (const auto &k : keys(*reserved))
    EXPECT_NE(k.rfind("GPT ", 0), 0u) << k;
  EXPECT_FALSE(map->canReorderPartition(reserved->partitionID()));
  // Reserved areas never reach the disk.
  MemoryDiskCache cache(64 * MiB, 512);
  EXPECT_FALSE(map->writePartitionMapWithDiskCache(cache)); // the visible one has no MBR type
  data->setMBRType(7);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  ReadMap r;
  r.map = GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, map->device(), &r.error);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.entries().size(), 2u);
}

TEST(GPTScheme, ClassAnswersAndTypeMapping) {
  const auto &s = GPTPartitionMapScheme::shared();
  EXPECT_EQ(s.userVisibleName(), "GUID");
  EXPECT_EQ(s.order(), 500u);
  EXPECT_TRUE(s.canCreatePartitionWithProperty(kGPTPropBootable));
  EXPECT_FALSE(s.canCreatePartitionWithProperty(kGPTPropVisibleInWindows));
  EXPECT_TRUE(s.isSupportedPartitionType("EFI_System_Partition"));
  EXPECT_FALSE(s.isSupportedPartitionType("Apple_HFSX"));
  const auto &pc = PCPartitionMapScheme::shared();
  struct Case {
    const char *type;
    const PartitionMapScheme *source;
    std::optional<std::string> want;
  } cases[] = {
      {"Apple_HFSX", &s, "Apple_HFSX"},
      {"Windows_NTFS", &pc, "MS_Data_Partition"},
      {"DOS_FAT_32", &pc, "MS_Data_Partition"},
      {"Linux_Ext2FS", &pc, "MS_Data_Partition"},
      {"EFI_System_Partition", &pc, "EFI_System_Partition"},
      {"Apple_HFS", &pc, "Apple_HFS"},
      {"No_Such_Type", &pc, std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(s.mapPartitionTypeForPartition(nullptr, c.type, *c.source), c.want) << c.type;
}

TEST(GPTMap, NewPartitionSizesAndLimits) {
  auto map = GPTPartitionMap::make(makeDevice(512, 64 * MiB));
  int64_t base = 2048;
  uint64_t size = 0xA00001;
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Apple_HFS");
  EXPECT_EQ(size, 0xA00001u - 0x40000u);
  size = 0xA00000;
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Apple_HFS");
  EXPECT_EQ(size, 0xA00000u);
  EXPECT_EQ(map->defaultPartitionType(), "Apple_HFS");
  EXPECT_EQ(map->blocksToReserveAtEnd(), 0x40000u);
  EXPECT_EQ(map->actualSize(), 128u);
  EXPECT_FALSE(map->couldExpand());
  // A full table refuses more partitions.
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(map->createPartitionOfType("Linux_Ext2FS", 2048 + i * 8, 8, std::nullopt, -1, nullptr)) << i;
  EXPECT_TRUE(map->isFull());
  EXPECT_FALSE(map->canCreatePartitionOfSize(8));
  EXPECT_FALSE(map->createPartitionOfType("Linux_Ext2FS", 8192, 8, std::nullopt, -1, nullptr));
  MemoryDiskCache cache(64 * MiB, 512);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  Error error;
  auto back = asGPT(GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, map->device(), &error));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->realPartitionCount(), 128u);
  // Copies keep the table, not the MBR verdict.
  auto copy = asGPT(back->copy());
  EXPECT_EQ(copy->numEntries(), 128u);
  EXPECT_EQ(copy->partitionData(), back->partitionData());
  EXPECT_EQ(copy->headerData(), back->headerData());
  EXPECT_EQ(copy->status(), 3);
}

} // namespace
