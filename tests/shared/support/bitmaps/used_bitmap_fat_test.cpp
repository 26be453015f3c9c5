// The FAT engine's used-cluster bitmap walked as byte ranges, judged by
// sleuthkit's list of allocated sectors (blkls -a -l) on images that
// mkfs.fat made and mtools filled and fragmented.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "libfat/fat.h"
#include "tests/libfat/fat_test_util.h"
#include "tests/shared/support/bitmaps/bitmap_test_support.h"

using namespace bitmaptest;

namespace {

// The sectors blkls lists as allocated.
std::set<uint64_t> allocatedSectors(const std::string &image) {
  std::string out = testsupport::run_tool_ok({"blkls", "-a", "-l", image});
  std::set<uint64_t> sectors;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto bar = line.find('|');
    if (bar == std::string::npos || line.substr(bar) != "|a")
      continue;
    sectors.insert(std::stoull(line.substr(0, bar)));
  }
  return sectors;
}

struct FATCase {
  const char *name;
  uint64_t size;
  std::vector<std::string> mkfsArgs;
};

void PrintTo(const FATCase &c, std::ostream *os) { *os << c.name; }

class UsedBitmapFAT : public testing::TestWithParam<FATCase> {};

TEST_P(UsedBitmapFAT, RangesAreTheAllocatedSectors) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("mcopy");
  REQUIRE_TOOL("blkls");
  const FATCase &c = GetParam();
  testsupport::TempDir dir;
  const std::string image = dir.file("fat.img");
  fattest::make_fat_image(image, c.size, c.mkfsArgs);
  // Files of odd sizes, some deleted again so that the rest is fragmented.
  for (int i = 0; i < 12; i++)
    fattest::mcopy_bytes(image, fattest::pattern_bytes(1000 + size_t(i) * 23000, uint32_t(i)),
                         "F" + std::to_string(i) + ".BIN");
  for (int i : {1, 4, 5, 9})
    fattest::mtool_ok({"mdel", "-i", image, "::F" + std::to_string(i) + ".BIN"});
  fattest::mcopy_bytes(image, fattest::pattern_bytes(150000, 99), "LATE.BIN");

  auto bitmap = KXUsedBitmap::create();
  {
    fat_volume *v = fattest::open_image(image, "r");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(0, fat_fs_get_used_bitmap(v, bitmap->usedBitmap(), nullptr));
    fat_fs_close(v);
  }
  const used_bitmap *ub = bitmap->usedBitmap();
  ASSERT_NE(ub->offset, 0u);
  ASSERT_EQ(ub->sectorSize, 512u);
  const uint64_t clusterSectors = ub->blockSize / 512;
  const uint64_t limit = ub->offset + ub->length * clusterSectors; // sectors the bitmap speaks of

  std::set<uint64_t> judged;
  for (uint64_t s : allocatedSectors(image))
    if (s < limit)
      judged.insert(s);

  // Exactly: the area before the first cluster and every used cluster.
  std::set<uint64_t> ours;
  auto ranges = drain(*bitmap->iterator());
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front().offset(), 0u);
  for (const auto &r : ranges) {
    ASSERT_EQ(r.offset() % 512, 0u);
    ASSERT_EQ(r.length() % 512, 0u);
    for (uint64_t s = r.offset() / 512; s < r.end() / 512; s++)
      ours.insert(s);
  }
  EXPECT_EQ(ours, judged);

  // Walked as the clone walks it: gaps of up to 8 KiB joined, chunks of at
  // most 8 MiB, aligned to the sector size.  Everything allocated is
  // covered; what else is covered lies in free clusters.
  std::set<uint64_t> walked;
  for (const auto &r : drain(*bitmap->iteratorCoalescingGapsOfSize(8192, 0x800000))) {
    EXPECT_LE(r.length(), 0x800000u);
    KXLargeRange a = r.rangeAlignedTo(512);
    for (uint64_t s = a.offset() / 512; s < a.end() / 512; s++)
      walked.insert(s);
  }
  for (uint64_t s : judged)
    EXPECT_TRUE(walked.count(s)) << "allocated sector " << s << " not walked";
  for (uint64_t s : walked) {
    if (judged.count(s))
      continue;
    ASSERT_GE(s, ub->offset);
    EXPECT_FALSE(used_bitmap_test(ub, (s - ub->offset) / clusterSectors)) << "sector " << s;
  }
  EXPECT_LE(walked.size(), judged.size() + ranges.size() * (8192 / 512));
}

INSTANTIATE_TEST_SUITE_P(Volumes, UsedBitmapFAT,
                         testing::Values(FATCase{"FAT12", 8 << 20, {"-F", "12", "-s", "4"}},
                                         FATCase{"FAT16", 32 << 20, {"-F", "16", "-s", "2"}},
                                         FATCase{"FAT32", 48 << 20, {"-F", "32", "-s", "1"}}),
                         [](const testing::TestParamInfo<FATCase> &info) { return std::string(info.param.name); });

} // namespace
