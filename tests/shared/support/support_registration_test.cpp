// The support classes' registrations: after registerFilesystemSupportClasses
// every type name of the support table answers its class in every scheme
// that knows it, whichever of the map detector and the type table is asked
// for first; types without a row answer none; the Apple map class's display
// name reaches the type table.  Each case runs in a fresh process.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <utility>
#include <vector>

#include "shared/maps/PartitionMapDetector.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/support/ApplePartitionMapSupportClass.h"
#include "shared/support/FATPartitionSupportClass.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/MSDataPartitionSupportClass.h"
#include "shared/support/NTFSPartitionSupportClass.h"

namespace {

// The type names and the class each is bound to.
std::vector<std::pair<std::string, const PartitionSupportClass *>> expectedRows() {
  std::vector<std::pair<std::string, const PartitionSupportClass *>> rows{
      {"Apple_partition_map", &ApplePartitionMapSupportClass::shared()},
      {"Apple_HFS", &HFSPartitionSupportClass::shared()},
      {"Apple_HFSX", &HFSPartitionSupportClass::shared()},
      {"Apple_Boot", &HFSPartitionSupportClass::shared()},
      {"MS_Data_Partition", &MSDataPartitionSupportClass::shared()},
  };
  for (const char *fat : {"DOS_FAT_12", "DOS_FAT_12_Hidden", "DOS_FAT_16", "DOS_FAT_16_Hidden", "DOS_FAT_16_S",
                          "DOS_FAT_16_S_FreeDOS", "DOS_FAT_16_S_Hidden", "DOS_FAT_32", "DOS_FAT_32_FreeDOS",
                          "DOS_FAT_32_Hidden", "NEC_FAT_16_Big_Sectors", "Olivetti_Service_Partition",
                          "Windows_FAT_16", "Windows_FAT_16_Hidden", "Windows_FAT_32", "Windows_FAT_32_FreeDOS",
                          "Windows_FAT_32_Hidden", "ATT_FAT_16_Big_Sectors", "EFI_System_Partition"})
    rows.push_back({fat, &FATPartitionSupportClass::shared()});
  rows.push_back({"Windows_NTFS", &NTFSPartitionSupportClass::shared()});
  rows.push_back({"Windows_NTFS_Hidden", &NTFSPartitionSupportClass::shared()});
  return rows;
}

std::string nameOf(const PartitionSupportClass *cls) { return cls ? cls->className() : "none"; }

// 0 when every row and every type without one answer as they should; the
// faults go to standard error.
int registrationFaults() {
  PartitionTypeMap &table = PartitionTypeMap::sharedPartitionTypeMap();
  int faults = 0;
  auto fault = [&](const std::string &text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    faults++;
  };
  const auto rows = expectedRows();
  if (rows.size() != 26)
    fault("the table has " + std::to_string(rows.size()) + " rows");
  auto check = [&](const std::string &type, const PartitionSupportClass *expected) {
    int schemes = 0;
    for (const auto &[scheme, types] : table.schemeTypes()) {
      (void)types;
      if (!table.isKnownType(type, scheme))
        continue;
      schemes++;
      const PartitionSupportClass *found = table.supportClassForPartitionType(type, scheme);
      if (found != expected)
        fault(type + " in " + scheme + ": " + nameOf(found) + ", not " + nameOf(expected));
    }
    // A type no scheme knows (the table gives "Olivetti_Service_Partition"
    // no MBR code) has no scheme to answer in.
    if (schemes == 0 && !expected)
      fault(type + " is known to no scheme");
  };
  for (const auto &[type, cls] : rows)
    check(type, cls);
  for (const char *type : {"Apple_Free", "Windows_NTFS_FT", "Apple_CoreStorage"})
    check(type, nullptr);

  const std::optional<std::string> display = table.genericDisplayNameForPartitionType("Apple_partition_map");
  if (display != ApplePartitionMapSupportClass::shared().displayName() || display != "Apple Partition Map")
    fault("the Apple map's display name is " + display.value_or("none"));
  const std::string shown = ApplePartitionMapScheme::shared().displayNameForPartitionType("Apple_partition_map", false);
  if (shown != "Apple Partition Map")
    fault("the Apple scheme shows the map entry as " + shown);
  return faults == 0 ? 0 : 1;
}

class SupportRegistrations : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SupportRegistrations, EveryRowAnswersItsClassWhenTheTypeTableIsAskedFirst) {
  EXPECT_EXIT(
      {
        registerFilesystemSupportClasses();
        if (partitionTypeMapExists())
          _exit(2);
        PartitionTypeMap::sharedPartitionTypeMap();
        _exit(registrationFaults());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SupportRegistrations, EveryRowAnswersItsClassWhenTheDetectorIsAskedFirst) {
  EXPECT_EXIT(
      {
        registerFilesystemSupportClasses();
        if (partitionTypeMapExists())
          _exit(2);
        PartitionMapDetector::sharedPartitionMapDetector();
        _exit(registrationFaults());
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
