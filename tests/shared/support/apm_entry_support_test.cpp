// The Apple map's own entry ("Apple_partition_map") on parted-made Apple
// maps: its size bounds from the number of entries, a resize refused below
// the minimum, and resizes committed through the queue that change the entry
// alone (judged by parted and mmls, every partition's bytes hashed).
#include <gtest/gtest.h>

#include "shared/operations/PartResizeOperation.h"
#include "shared/support/ApplePartitionMapSupportClass.h"
#include "tests/shared/support/ntfs_support_test_support.h"
#include "tests/support/judges.h"

using namespace ntfssupporttest;

namespace {

enum class Layout {
  // The map entry (blocks 1 to 63), free space, seven partitions of 2048
  // blocks from block 2048 and free space to the end: ten entries.
  FreeAfterTheMap,
  // The map entry and eight partitions of 2048 blocks from block 64, then
  // free space: ten entries, none free right after the map.
  PartitionAfterTheMap,
  // As PartitionAfterTheMap, with the map entry cut to its ten entries
  // (blocks 1 to 10) and the first partition starting at block 11.
  TightMap,
};

struct AppleDisk {
  KXDiskRef disk;
  std::string raw;
  // The data partitions: start and size in blocks.
  std::vector<testsupport::JudgedPartition> partitions;
};

uint32_t getBE32(const std::string &bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
         uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}
void putBE32(std::string &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++)
    bytes[at + i] = char(value >> (24 - 8 * i));
}

class AppleMapEntrySupport : public NTFSSupportTest {
protected:
  AppleDisk appleDisk(const std::string &name, Layout layout) {
    AppleDisk d;
    const std::string vmdk = controllertest::flatImage(dir, name, 64 * kMiB, &d.raw);
    std::vector<std::string> argv{"parted", "-s", "-a", "none", d.raw, "mklabel", "mac"};
    const bool freeAfter = layout == Layout::FreeAfterTheMap;
    uint64_t start = freeAfter ? 2048 : 64;
    for (int i = 0; i < (freeAfter ? 7 : 8); i++) {
      argv.insert(argv.end(), {"mkpart", "p" + std::to_string(i), "ext2", std::to_string(start) + "s",
                               std::to_string(start + 2047) + "s"});
      d.partitions.push_back({start, 2048});
      start += 2048;
    }
    testsupport::run_tool_ok(argv);
    if (layout == Layout::TightMap) {
      // Entry 1 is the map's, entry 2 the first partition's (block size,
      // physical start, block count and data count as parted wrote them).
      std::string entries = testsupport::read_file_range(d.raw, 512, 1024);
      EXPECT_EQ(getBE32(entries, 12), 63u);
      EXPECT_EQ(getBE32(entries, 512 + 8), 64u);
      putBE32(entries, 12, 10);
      putBE32(entries, 84, 10);
      putBE32(entries, 512 + 8, 11);
      putBE32(entries, 512 + 12, 2048 + 53);
      putBE32(entries, 512 + 84, 2048 + 53);
      testsupport::write_file_range(d.raw, 512, entries);
      d.partitions.front() = {11, 2048 + 53};
    }
    uint32_t seed = 1;
    for (const auto &p : d.partitions)
      testsupport::fillPattern(d.raw, p.start * 512, p.size * 512, seed++);
    d.disk = VMDKDisk::diskWithPath(vmdk);
    return d;
  }

  static std::shared_ptr<PartitionObj> mapEntry(const PartitionMap &map) {
    for (const auto &p : map.partitions())
      if (p->type() == "Apple_partition_map")
        return p;
    return nullptr;
  }

  // What parted and mmls list: the map entry first, then the partitions.
  void expectJudgedLayout(const AppleDisk &d, uint64_t entrySize) {
    std::vector<testsupport::JudgedPartition> expected{{1, entrySize}};
    expected.insert(expected.end(), d.partitions.begin(), d.partitions.end());
    auto parted = testsupport::partedJudge(d.raw);
    EXPECT_TRUE(parted) << parted.why << "\n" << parted.output;
    EXPECT_EQ(parted.layout, expected) << testsupport::layoutText(parted.layout);
    auto mmls = testsupport::mmlsJudge(d.raw, "mac");
    EXPECT_TRUE(mmls) << mmls.why << "\n" << mmls.output;
    for (const auto &p : expected)
      EXPECT_NE(std::find(mmls.layout.begin(), mmls.layout.end(), p), mmls.layout.end())
          << p.start << "+" << p.size << " not in " << testsupport::layoutText(mmls.layout);
  }
};

// ---------------------------------------------------------------- bounds

TEST_F(AppleMapEntrySupport, TheMinimumCountsTheEntriesAndAFreeEntryToCome) {
  for (const char *tool : {"parted", "mmls"})
    REQUIRE_TOOL(tool);
  struct Case {
    const char *what;
    Layout layout;
    uint64_t entrySize, minimum;
  } cases[] = {
      {"free space right after the map", Layout::FreeAfterTheMap, 63, 10},
      {"a partition right after the map", Layout::PartitionAfterTheMap, 63, 11},
      {"a full map: the minimum is cut to the entry's size", Layout::TightMap, 10, 10},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AppleDisk d = appleDisk("bounds" + std::to_string(n++), c.layout);
    expectJudgedLayout(d, c.entrySize);
    FrozenPartitionMapRef map = controller->partitionMapForDevice(d.disk);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->className(), "ApplePartitionMap");
    EXPECT_EQ(map->realPartitionCount(), 10u);
    std::shared_ptr<PartitionObj> entry = mapEntry(*map);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size(), c.entrySize);
    EXPECT_EQ(entry->supportClass(), &ApplePartitionMapSupportClass::shared());
    EXPECT_EQ(entry->realMinimumSize(), c.minimum);
    EXPECT_EQ(entry->realMaximumSize(), 512u * 1024);
    EXPECT_EQ(entry->filesystemValidity(), kFilesystemValidityValid);
    EXPECT_FALSE(entry->filesystemProperties());
    EXPECT_TRUE(entry->couldResize());
  }
}

// ---------------------------------------------------------------- resizing

TEST_F(AppleMapEntrySupport, AResizeBelowTheMinimumFailsWithCodeFourAndChangesNothing) {
  REQUIRE_TOOL("parted");
  AppleDisk d = appleDisk("below", Layout::PartitionAfterTheMap);
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(d.disk);
  ASSERT_TRUE(onDisk);
  PartitionMapRef copy = onDisk->copy();
  std::shared_ptr<PartitionObj> entry = mapEntry(*copy);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->minimumSize(), 11u);
  auto previewing = context(d.disk, false);
  ApplePartitionMapSupportObject object(*entry);

  Error error(PartitionSupportErrorDomain, 99, {{kErrorLocalizedDescriptionKey, "stale"}});
  EXPECT_FALSE(object.resizeVolumeToSize(10, *previewing, nullptr, 0, &error));
  EXPECT_TRUE(error.is(PartitionSupportErrorDomain, kPartitionSupportErrorOther)) << error.domain() << " " << error.code();
  EXPECT_TRUE(error.userInfo().empty());
  EXPECT_FALSE(object.resizeVolumeToSize(1, *previewing, nullptr, 0, nullptr));
  EXPECT_EQ(entry->size(), 63u);
  EXPECT_TRUE(copy->isEqual(*onDisk)) << copy->description();

  // At the minimum the entry alone changes: a free entry takes the rest.
  EXPECT_TRUE(object.resizeVolumeToSize(11, *previewing, nullptr, 0, &error));
  EXPECT_EQ(entry->size(), 11u);
  EXPECT_EQ(copy->realPartitionCount(), 11u);
  for (const auto &p : d.partitions) {
    std::shared_ptr<PartitionObj> q = copy->partitionAt(int64_t(p.start));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->base(), int64_t(p.start));
    EXPECT_EQ(q->size(), p.size);
  }
}

TEST_F(AppleMapEntrySupport, ResizesCommittedChangeTheEntryAlone) {
  for (const char *tool : {"parted", "mmls"})
    REQUIRE_TOOL(tool);
  struct Case {
    const char *what;
    Layout layout;
    uint64_t newSize;
  } cases[] = {
      {"shrunk to the minimum, free space after", Layout::FreeAfterTheMap, 10},
      {"grown into the free space after", Layout::FreeAfterTheMap, 100},
      {"shrunk to the minimum, a partition after", Layout::PartitionAfterTheMap, 11},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AppleDisk d = appleDisk("commit" + std::to_string(n++), c.layout);
    std::vector<std::string> hashes;
    for (const auto &p : d.partitions)
      hashes.push_back(testsupport::sha256OfRange(d.raw, p.start * 512, p.size * 512));
    FrozenPartitionMapRef map = controller->partitionMapForDevice(d.disk);
    ASSERT_TRUE(map);
    std::shared_ptr<PartitionObj> entry = mapEntry(*map);
    ASSERT_TRUE(entry);
    auto ops = KXOperationController::create(controller);
    ASSERT_TRUE(
        ops->addOperation(PartResizeOperation::resizeOperationForDevice(d.disk, entry->partitionID(), c.newSize, false)))
        << errorText(controller->failureError().value_or(Error()));
    ASSERT_TRUE(commit(ops)) << errorText(controller->failureError().value_or(Error()));

    expectJudgedLayout(d, c.newSize);
    for (size_t i = 0; i < d.partitions.size(); i++)
      EXPECT_EQ(testsupport::sha256OfRange(d.raw, d.partitions[i].start * 512, d.partitions[i].size * 512),
                hashes[i])
          << "partition " << i;
    controller->flushPartitionMapsForDevice(d.disk);
    FrozenPartitionMapRef reread = controller->partitionMapForDevice(d.disk);
    ASSERT_TRUE(reread);
    std::shared_ptr<PartitionObj> after = mapEntry(*reread);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), c.newSize);
  }
}

} // namespace
