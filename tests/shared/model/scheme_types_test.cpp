// The scheme contract and read factory, and the partition type table,
// checked against sfdisk's own type lists.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/foundation/error.h"
#include "platform/foundation/log.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

using namespace modeltest;

namespace {

class UnsupportedDeviceScheme : public TestScheme {
public:
  bool isDeviceSupported(const MapDevice &) const override { return false; }
};

struct Row {
  std::string type, display, mbr, gpt, apple, chs, dosName, gptName;
};

std::vector<Row> tableRows() {
  std::string path = std::string(getenv("TAMSEL_SOURCE_DIR")) + "/resources/partition-types.tsv";
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t'))
      c.push_back(cell);
    if (c.size() == 8)
      rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]});
  }
  return rows;
}

// sfdisk -T output: "Id  Name" lines, the id then two spaces and the name.
std::map<std::string, std::string> sfdiskTypes(const char *label) {
  std::string out = testsupport::run_tool_ok({"sfdisk", "--label", label, "-T"});
  std::map<std::string, std::string> m;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    size_t a = line.find_first_not_of(' ');
    if (a == std::string::npos)
      continue;
    size_t sp = line.find("  ", a);
    if (sp == std::string::npos)
      continue;
    std::string id = line.substr(a, sp - a);
    std::string name = line.substr(line.find_first_not_of(' ', sp));
    for (auto &ch : id)
      ch = char(toupper((unsigned char)ch));
    m[id] = name;
  }
  return m;
}

std::string upperHex(const std::string &code) {
  std::string s = code;
  while (s.size() > 1 && s[0] == '0')
    s.erase(0, 1);
  for (auto &ch : s)
    ch = char(toupper((unsigned char)ch));
  return s;
}

} // namespace

TEST(PartitionMapScheme, ReadFactoryTurnsAnswersIntoErrors) {
  auto device = makeDevice(512, 1 << 20);
  MemoryDiskCache blank(1 << 20, 512);
  Error error;
  EXPECT_FALSE(TestScheme::shared().partitionMapWithDiskCache(blank, device, &error));
  EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 1));
  blank.failReads = true;
  EXPECT_FALSE(TestScheme::shared().partitionMapWithDiskCache(blank, device, &error));
  EXPECT_TRUE(error.is("TMReadResultErrorDomain", 2));
  blank.failReads = false;
  std::memcpy(blank.data.data(), "TESTBAD3", 8);
  EXPECT_FALSE(TestScheme::shared().partitionMapWithDiskCache(blank, device, &error));
  EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 3));
  std::memcpy(blank.data.data(), "TESTMAP\0", 8);
  auto map = TestScheme::shared().partitionMapWithDiskCache(blank, device, &error);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->className(), "TestPartitionMap");
  UnsupportedDeviceScheme unsupported;
  EXPECT_FALSE(unsupported.partitionMapWithDiskCache(blank, device, &error));
  EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 1));
  EXPECT_FALSE(TestScheme::shared().partitionMapWithDiskCache(blank, makeDevice(520, 5200), &error));
  EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 1));
}

TEST(PartitionMapScheme, BaseAnswersOfAnIncompleteScheme) {
  const PartitionMapScheme &base = PartitionMapScheme::base();
  LogCapture log;
  EXPECT_EQ(base.order(), 0xFFFFFFFFu);
  EXPECT_TRUE(log.contains("Class PartitionMap needs an implementation of -order."));
  try {
    base.userVisibleName();
    FAIL();
  } catch (const TMException &e) {
    EXPECT_EQ(e.name(), "UnimplementedMethod");
    EXPECT_EQ(e.reason(), "Class PartitionMap needs an implementation of +userVisibleName");
  }
  EXPECT_THROW(base.makePartition(0, 8, "x", std::nullopt, 1), TMException);
  MemoryDiskCache cache(4096, 512);
  EXPECT_THROW(base.invalidateWithDiskCache(cache, *makeDevice(512, 4096)), TMException);
  auto map = PartitionMap::partitionMapWithDevice(makeDevice(512, 1 << 20));
  EXPECT_EQ(map->readPartitionMapWithDiskCache(cache), 1);
  EXPECT_FALSE(map->writePartitionMapWithDiskCache(cache));
  EXPECT_TRUE(map->isFull());
  EXPECT_FALSE(map->defaultPartitionType());
  EXPECT_TRUE(log.contains("Class PartitionMap needs an implementation of -readPartitionMapWithDiskCache:."));
  EXPECT_TRUE(log.contains("Class PartitionMap needs an implementation of -isFull."));
  EXPECT_TRUE(map->isRecognised());
  EXPECT_TRUE(map->recomputeSystemPartitions());
}

TEST(PartitionMapScheme, DisplayNamesAndTypeMapping) {
  const TestScheme &s = TestScheme::shared();
  // The test scheme knows no types of the table, so every name is unrecognised.
  EXPECT_EQ(s.displayNameForPartitionType("Linux_Ext2FS", true), "Unrecognized (Linux_Ext2FS)");
  EXPECT_EQ(s.mapPartitionTypeForPartition(nullptr, "Anything", s), std::optional<std::string>("Anything"));
  EXPECT_FALSE(s.mapPartitionTypeForPartition(nullptr, "Unsupported", s));
  EXPECT_FALSE(s.mapPartitionTypeForPartition(nullptr, "Linux_Ext2FS", PartitionMapScheme::base()));
}

TEST(PartitionTypeMap, EdgeCases) {
  PartitionTypeMap &t = PartitionTypeMap::sharedPartitionTypeMap();
  ASSERT_TRUE(t.loaded()) << PartitionTypeMap::resourcePath();
  EXPECT_EQ(t.partitionTypeFromPCTypeCode(0x9f), std::optional<std::string>("PC_9f"));
  EXPECT_FALSE(t.partitionTypeFromPCTypeCode(256));
  EXPECT_EQ(t.pcTypeCodeFromPartitionType("  PC_af  "), 0xAFu);
  EXPECT_EQ(t.pcTypeCodeFromPartitionType("300"), 0xFFFFFFFFu);
  EXPECT_EQ(t.pcTypeCodeFromPartitionType("10"), 10u);
  EXPECT_EQ(t.pcTypeCodeFromPartitionType("0a"), 10u);
  EXPECT_EQ(t.pcTypeCodeFromPartitionType("0x0a"), 10u);
  EXPECT_EQ(t.pcTypeCodeFromPartitionType("PC_0a"), 10u);
  EXPECT_EQ(t.pcTypeCodeFromPartitionType("Windows_FAT_32"), 0x0Cu);
  EXPECT_TRUE(t.isKnownType("PC_master_boot_record", "PCPartitionMap"));
  EXPECT_FALSE(t.isKnownType("PC_master_boot_record", "GPTPartitionMap"));
  EXPECT_EQ(t.tagForPartitionType("Apple_Driver", "GPTPartitionMap"), -1);
  EXPECT_GT(t.tagForPartitionType("Apple_Driver", "ApplePartitionMap"), 0);
  int32_t tag = t.tagForPartitionType("Windows_NTFS", "PCPartitionMap");
  EXPECT_EQ(t.partitionTypeForTag(tag), std::optional<std::string>("Windows_NTFS"));
  EXPECT_EQ(t.guidFromPartitionType("12345678-9abc-def0-1234-56789abcdef0"),
            std::optional<std::string>("12345678-9ABC-DEF0-1234-56789ABCDEF0"));
  EXPECT_FALSE(t.guidFromPartitionType("Windows_NTFS"));
  EXPECT_EQ(t.partitionTypeFromGUID("00000000-0000-0000-0000-000000000000"), std::optional<std::string>("Empty"));
  EXPECT_FALSE(t.supportClassForPartitionType("Apple_HFS", "GPTPartitionMap")); // nothing registered
  EXPECT_TRUE(t.pcTypeCodeIsCHS(0x06));
  EXPECT_FALSE(t.partitionTypeUsesCHS("Windows_FAT_32"));
  EXPECT_TRUE(t.partitionTypeUsesCHS("DOS_FAT_32"));
  EXPECT_EQ(t.genericDisplayNameForPartitionType("Apple_HFS"), std::optional<std::string>("Mac OS Extended"));
  EXPECT_FALSE(t.genericDisplayNameForPartitionType("No_Such_Type"));
  auto extra = t.knownDisplayTypesWithExtraInfo();
  EXPECT_EQ(extra.size(), t.knownPartitionTypes().size());
  std::set<int64_t> tags;
  for (const auto &e : extra)
    tags.insert(e.tag);
  EXPECT_EQ(tags.size(), extra.size()) << "tags are not distinct";
}

TEST(PartitionTypeMap, CodesOf256OrMoreAreRejectedWhenLoading) {
  LogCapture log;
  PartitionTypeMap::Contents c;
  c.pcTypes = {{"100", "Too_Big"}, {"zz", "Bad"}, {"7", "Windows_NTFS"}};
  c.pcCHSTypes = {"q"};
  PartitionTypeMap t(c);
  EXPECT_EQ(t.pcTypeCodeFromPartitionType("Too_Big"), 0xFFFFFFFFu);
  EXPECT_EQ(t.partitionTypeFromPCTypeCode(7), std::optional<std::string>("Windows_NTFS"));
  EXPECT_TRUE(log.contains("Bad hex in pcTypes: zz"));
  EXPECT_TRUE(log.contains("Bad hex in pcCHSTypes: q"));
  EXPECT_TRUE(log.contains("out of range in pcTypes: 100"));
}

TEST(PartitionTypeMap, MissingResourceLeavesGenericPCNames) {
  PartitionTypeMap t("/nonexistent/partitionTypeInfo.plist");
  EXPECT_FALSE(t.loaded());
  EXPECT_EQ(t.partitionTypeFromPCTypeCode(7), std::optional<std::string>("PC_07"));
  EXPECT_FALSE(t.genericDisplayNameForPartitionType("Windows_NTFS"));
}

TEST(PartitionTypeMap, TableAgreesWithSfdisk) {
  REQUIRE_TOOL("sfdisk");
  auto dos = sfdiskTypes("dos");
  auto gpt = sfdiskTypes("gpt");
  ASSERT_GT(dos.size(), 50u);
  ASSERT_GT(gpt.size(), 50u);
  PartitionTypeMap &t = PartitionTypeMap::sharedPartitionTypeMap();
  auto rows = tableRows();
  ASSERT_GT(rows.size(), 40u);
  for (const auto &r : rows) {
    EXPECT_TRUE(t.genericDisplayNameForPartitionType(r.type)) << r.type;
    if (r.mbr != "-") {
      uint32_t code = uint32_t(std::stoul(r.mbr, nullptr, 16));
      EXPECT_EQ(t.pcTypeCodeFromPartitionType(r.type), code) << r.type;
      EXPECT_EQ(t.partitionTypeFromPCTypeCode(code), std::optional<std::string>(r.type));
      EXPECT_TRUE(t.isKnownType(r.type, "PCPartitionMap")) << r.type;
      auto it = dos.find(upperHex(r.mbr));
      if (r.dosName == "-")
        EXPECT_TRUE(it == dos.end()) << r.type << ": sfdisk names code " << r.mbr << " " << it->second;
      else
        EXPECT_TRUE(it != dos.end() && it->second == r.dosName)
            << r.type << ": sfdisk names code " << r.mbr << " " << (it == dos.end() ? "nothing" : it->second);
    }
    if (r.gpt != "-") {
      EXPECT_EQ(t.guidFromPartitionType(r.type), std::optional<std::string>(r.gpt)) << r.type;
      EXPECT_EQ(t.partitionTypeFromGUID(r.gpt), std::optional<std::string>(r.type));
      EXPECT_TRUE(t.isKnownType(r.type, "GPTPartitionMap")) << r.type;
      auto it = gpt.find(r.gpt);
      if (r.gptName == "-")
        EXPECT_TRUE(it == gpt.end()) << r.type;
      else
        EXPECT_TRUE(it != gpt.end() && it->second == r.gptName)
            << r.type << ": sfdisk names " << r.gpt << " " << (it == gpt.end() ? "nothing" : it->second);
    } else {
      EXPECT_FALSE(t.isKnownType(r.type, "GPTPartitionMap")) << r.type;
    }
    EXPECT_EQ(t.isKnownType(r.type, "ApplePartitionMap"), r.apple == "yes") << r.type;
  }
}

TEST(PartitionTypeMap, CoversEveryTypeTheProgramUses) {
  const char *names[] = {
      "Apple_partition_map", "Apple_Free", "Apple_HFS", "Apple_HFSX", "Apple_Boot", "Apple_Journal",
      "Apple_CoreStorage", "Apple_Driver", "Apple_Driver_IOKit", "Apple_FWDriver", "Apple_Patches",
      "PC_master_boot_record", "DOS_Extended", "DOS_Extended_FreeDOS", "DRDOS_Extended", "Windows_Extended",
      "Windows_Extended_FreeDOS", "Linux_Extended", "THEOS_4_Extended", "Linux_Ext2FS", "EFI_System_Partition",
      "EFI_Indicator", "MS_Data_Partition", "Windows_NTFS", "Windows_NTFS_Hidden", "Windows_NTFS_FT",
      "Windows_NTFS_FT_Corrupt", "Windows_FAT_16", "Windows_FAT_16_Hidden", "Windows_FAT_16_FT",
      "Windows_FAT_16_FT_Corrupt", "Windows_FAT_32", "Windows_FAT_32_Hidden", "Windows_FAT_32_FreeDOS",
      "DOS_FAT_12", "DOS_FAT_12_Hidden", "DOS_FAT_16", "DOS_FAT_16_Hidden", "DOS_FAT_16_S",
      "DOS_FAT_16_S_FreeDOS", "DOS_FAT_16_S_Hidden", "DOS_FAT_32", "DOS_FAT_32_FreeDOS", "DOS_FAT_32_Hidden",
      "NEC_FAT_16_Big_Sectors", "Olivetti_Service_Partition", "ATT_FAT_16_Big_Sectors"};
  PartitionTypeMap &t = PartitionTypeMap::sharedPartitionTypeMap();
  for (const char *n : names)
    EXPECT_TRUE(t.genericDisplayNameForPartitionType(n)) << n;
  // The types the Apple map reads and writes are Apple type strings.
  for (const char *n : {"Apple_partition_map", "Apple_Free", "Apple_HFS", "Apple_HFSX", "Apple_Driver",
                        "Apple_Driver_IOKit", "Apple_FWDriver", "Apple_Patches", "Apple_Boot"})
    EXPECT_TRUE(t.isKnownType(n, "ApplePartitionMap")) << n;
  // The GUID map's own types have GUIDs.
  for (const char *n : {"Apple_HFS", "Apple_Boot", "EFI_System_Partition", "MS_Data_Partition"})
    EXPECT_TRUE(t.guidFromPartitionType(n)) << n;
  // The extended codes the PC reader follows all have names.
  for (uint32_t code : {0x05u, 0x0Fu, 0x3Bu, 0x85u, 0x91u, 0x9Bu, 0xC5u})
    EXPECT_NE(t.partitionTypeFromPCTypeCode(code)->substr(0, 3), "PC_") << code;
}
