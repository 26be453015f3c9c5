// Apple partitions: entry-field defaults, conversion, the inspector's
// property tree and its validated setters.
#include <gtest/gtest.h>

#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartition.h"

namespace {

TMPropertyRef prop(const std::string &key) {
  return TMProperty::propertyWithKey(key, key, kTMPropertyTypeNumber, TMValue());
}

} // namespace

TEST(ApmPartition, DefaultsAndConversion) {
  ApplePartitionObj data(0, 1000, "Apple_HFS", std::nullopt, 1);
  EXPECT_EQ(data.partStatus(), 0x40000031u);
  EXPECT_EQ(data.dataCnt(), 1000u);
  EXPECT_FALSE(data.isSystem());
  ApplePartitionObj free(0, 1000, "Apple_Free", std::nullopt, 2);
  EXPECT_EQ(free.partStatus(), 0u);
  EXPECT_EQ(free.dataCnt(), 0u);
  EXPECT_TRUE(free.isSystem());
  EXPECT_TRUE(free.isFree());
  EXPECT_FALSE(free.couldRename());
  EXPECT_FALSE(free.couldChangeType());

  PCPartitionObj pc(64, 2048, "Windows_FAT_32", std::nullopt, 3);
  auto fromPC = ApplePartitionObj::fromPartition(pc);
  EXPECT_EQ(fromPC->partStatus(), 0x40000031u);
  EXPECT_EQ(fromPC->dataCnt(), 2048u);

  data.setBootCksum(0xABCD);
  data.setProcessor("PowerPC");
  data.setLgBootStart(8);
  data.setIsSystem(true);
  auto copy = ApplePartitionObj::fromPartition(data);
  EXPECT_EQ(copy->bootCksum(), 0xABCDu);
  EXPECT_EQ(copy->processor(), "PowerPC");
  EXPECT_EQ(copy->lgBootStart(), 8u);
  EXPECT_TRUE(copy->isSystem());
  EXPECT_FALSE(copy->couldDestroy());
  EXPECT_FALSE(copy->couldMove());
}

TEST(ApmPartition, ProcessorTextKeepsSixteenBytes) {
  ApplePartitionObj p(0, 8, "Apple_HFS", std::nullopt, 1);
  p.setProcessor("ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(p.processor(), "ABCDEFGHIJKLMNOP");
  p.setProcessor(std::string(15, 'x') + "\xC3\xA9");
  EXPECT_EQ(p.processor(), std::string(15, 'x'));
}

TEST(ApmPartition, SettersValidateAndApply) {
  ApplePartitionObj p(0, 1000, "Apple_HFS", std::nullopt, 1);
  bool requiresWrite = false;
  ASSERT_TRUE(p.setProperty(*prop("Valid"), TMValue(false), &requiresWrite, nullptr));
  EXPECT_TRUE(requiresWrite);
  EXPECT_EQ(p.partStatus(), 0x40000030u);
  EXPECT_FALSE(p.couldSetProperty(*prop("Valid"), TMValue("yes")));
  EXPECT_TRUE(p.setProperty(*prop("Driver Signature"), TMValue(0x12345678u), nullptr, nullptr));
  EXPECT_EQ(std::vector<uint8_t>(p.pad().begin(), p.pad().begin() + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(TMProperty::find(p.properties().get(), "Driver Signature")->value().uint64Value(), 0x12345678u);
  EXPECT_FALSE(p.couldSetProperty(*prop("Boot Code Checksum"), TMValue(1)));
  EXPECT_FALSE(p.couldSetProperty(*prop("Microprocessor Type"), TMValue(5)));
  EXPECT_TRUE(p.setProperty(*prop("Microprocessor Type"), TMValue("68040"), nullptr, nullptr));
  EXPECT_EQ(p.processor(), "68040");
  EXPECT_TRUE(p.setProperty(*prop("First Data Block"), TMValue(77), nullptr, nullptr));
  EXPECT_EQ(p.lgDataStart(), 77u);
  EXPECT_TRUE(p.setProperty(*prop("Flags"), TMValue(0x80000001u), nullptr, nullptr));
  EXPECT_EQ(p.partStatus(), 0x80000001u);
  // Checks alone change nothing.
  EXPECT_TRUE(p.couldSetProperty(*prop("Boot Code Length"), TMValue(99)));
  EXPECT_EQ(p.bootSize(), 0u);
  EXPECT_FALSE(p.isEditableProperty("Boot Settings (Group)"));
  EXPECT_TRUE(p.isEditableProperty("Startup"));
}

TEST(ApmPartition, PropertyTreeOrder) {
  ApplePartitionObj p(0, 1000, "Apple_HFS", std::nullopt, 1);
  auto list = p.properties();
  std::vector<std::string> keys;
  for (const auto &q : *list)
    keys.push_back(q->key());
  EXPECT_EQ(keys, (std::vector<std::string>{"First Data Block", "Data Length", "Flags", "Boot Settings (Group)",
                                            "Driver Signature"}));
  auto flags = TMProperty::find(list.get(), "Flags");
  ASSERT_TRUE(flags->children());
  std::vector<std::string> bits;
  for (const auto &q : *flags->children())
    bits.push_back(q->key());
  EXPECT_EQ(bits, (std::vector<std::string>{"Valid", "Allocated", "In Use", "Boot Valid", "Readable", "Writeable",
                                            "PIC Boot Code", "Automount", "Startup", "Chain Compatible",
                                            "Real Device Driver", "Can Chain"}));
  EXPECT_TRUE(TMProperty::find(list.get(), "Automount")->value().boolValue());
  EXPECT_FALSE(TMProperty::find(list.get(), "Startup")->value().boolValue());
  EXPECT_EQ(TMProperty::find(list.get(), "Boot Settings (Group)")->children()->size(), 8u);
}

TEST(ApmScheme, TypesAndTypeMapping) {
  const auto &apple = ApplePartitionMapScheme::shared();
  EXPECT_EQ(apple.order(), 1000u);
  EXPECT_EQ(apple.userVisibleName(), "Apple");
  EXPECT_TRUE(apple.isSupportedPartitionType("Apple_HFS"));
  EXPECT_FALSE(apple.isSupportedPartitionType(""));
  EXPECT_FALSE(apple.isSupportedPartitionType("apple_free"));
  EXPECT_FALSE(apple.isSupportedPartitionType("Apple_partition_map"));

  const auto &gpt = GPTPartitionMapScheme::shared();
  ApplePartitionObj hfs(0, 8, "Apple_HFS", std::nullopt, 1);
  EXPECT_EQ(apple.mapPartitionTypeForPartition(&hfs, "Apple_UFS", apple), std::string("Apple_UFS"));
  EXPECT_EQ(apple.mapPartitionTypeForPartition(&hfs, "Apple_HFS", gpt), std::string("Apple_HFS"));
  auto fs = std::make_shared<TMPropertyList>();
  fs->push_back(TMProperty::propertyWithKey("FS Version", "FS Version", kTMPropertyTypeNumber, TMValue(5)));
  hfs.setFilesystemProperties(fs);
  EXPECT_EQ(apple.mapPartitionTypeForPartition(&hfs, "Apple_HFS", gpt), std::string("Apple_HFSX"));
  PCPartitionObj data(0, 8, "MS_Data_Partition", std::nullopt, 2);
  EXPECT_EQ(apple.mapPartitionTypeForPartition(&data, "MS_Data_Partition", gpt), std::string("Windows_FAT_32"));
  auto fat16 = std::make_shared<TMPropertyList>();
  fat16->push_back(TMProperty::propertyWithKey("kPropFSType", "Type", kTMPropertyTypeString, TMValue("FAT16")));
  data.setFilesystemProperties(fat16);
  EXPECT_EQ(apple.mapPartitionTypeForPartition(&data, "MS_Data_Partition", gpt), std::string("Windows_FAT_16"));
  EXPECT_EQ(apple.mapPartitionTypeForPartition(&data, "No_Such_Type_Anywhere", gpt), std::nullopt);
}
