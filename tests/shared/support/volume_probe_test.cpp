// Whole-disk FAT and NTFS volumes made by mkfs.fat and mkntfs are found by
// the probe, and the PC map reader then leaves such disks to the map without
// a scheme; disks with a table, blank disks and other volumes are not.
#include <gtest/gtest.h>

#include "platform/foundation/error.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/support/WholeDiskVolumeProbe.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"

using namespace testsupport;

namespace {

struct ProbeCase {
  const char *name;
  std::vector<std::string> tool; // run with the image path appended; empty: blank disk
  const char *needs;
  uint64_t size;
  bool volume;
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class WholeDiskVolumeProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(WholeDiskVolumeProbeTest, FindsExactlyTheVolumesAtTheStart) {
  const ProbeCase &c = GetParam();
  if (c.needs)
    REQUIRE_TOOL(c.needs);
  TempDir dir;
  std::string image = dir.file("disk.img");
  make_sparse_image(image, c.size);
  if (!c.tool.empty()) {
    std::vector<std::string> argv = c.tool;
    argv.push_back(image);
    run_tool_ok(argv);
  }
  modeltest::FileDiskCache disk(image, 512);
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(wholeDiskVolumeProbe(disk), c.volume);

  installWholeDiskVolumeProbe();
  Error error;
  auto map = PCPartitionMapScheme::shared().partitionMapWithDiskCache(disk, modeltest::makeDevice(512, c.size),
                                                                       &error);
  setPCWholeDiskVolumeProbe(nullptr);
  if (c.volume) {
    EXPECT_FALSE(map);
    EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 1)) << error.domain() << " " << error.code();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, WholeDiskVolumeProbeTest,
    ::testing::Values(ProbeCase{"fat16", {"mkfs.fat", "-F", "16", "--invariant"}, "mkfs.fat", 64u << 20, true},
                      ProbeCase{"fat32", {"mkfs.fat", "-F", "32", "--invariant"}, "mkfs.fat", 128u << 20, true},
                      ProbeCase{"ntfs", {"mkntfs", "-F", "-f", "-q"}, "mkntfs", 64u << 20, true},
                      ProbeCase{"blank", {}, nullptr, 8u << 20, false},
                      ProbeCase{"sfdisk_table", {"sh", "-c", "echo 'start=2048, type=83' | sfdisk -q \"$0\""},
                                "sfdisk", 32u << 20, false},
                      ProbeCase{"ext2", {"mke2fs", "-q", "-F", "-t", "ext2"}, "mke2fs", 16u << 20, false}),
    [](const ::testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.name); });

} // namespace
