// Reading Apple maps that others wrote (parted, judged by partx and mmls),
// maps of larger real block sizes, the block-size probe, and damaged maps.
#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "tests/shared/maps/apm/apm_test_support.h"

using namespace apmtest;
using testsupport::TempDir;

namespace {

struct PartedCase {
  const char *name;
  std::vector<std::string> mkparts; // parted arguments after mklabel mac
};

class ApmPartedRead : public ::testing::TestWithParam<PartedCase> {};

TEST_P(ApmPartedRead, MatchesPartxAndMmls) {
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("partx");
  REQUIRE_TOOL("mmls");
  TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 16 << 20);
  std::vector<std::string> argv{"parted", "-s", image, "mklabel", "mac"};
  for (const auto &a : GetParam().mkparts)
    argv.push_back(a);
  testsupport::run_tool_ok(argv);

  auto r = readImage(image);
  ASSERT_TRUE(r.map) << r.error.code();
  // Entry order and every entry, free ones included, as partx lists them.
  EXPECT_EQ(entries(*r.map), partx(image));
  EXPECT_EQ(sorted(entries(*r.map)), mmls(image));
  EXPECT_EQ(r.apm()->realBlockSize(), 512u);
  auto pmap = r.apm()->partitionMapPartition();
  ASSERT_TRUE(pmap);
  EXPECT_EQ(r.apm()->partMapLen(), pmap->size());
  EXPECT_TRUE(pmap->isSystem());
  EXPECT_EQ(tilingFault(*r.map), "");
  for (const auto &p : r.map->partitions()) {
    if (p->isFree()) {
      EXPECT_TRUE(p->isSystem());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ApmPartedRead,
    ::testing::Values(PartedCase{"empty", {}},
                      PartedCase{"two", {"mkpart", "p1", "hfs+", "1MiB", "3MiB", "mkpart", "p2", "ext2", "3MiB", "5MiB"}},
                      PartedCase{"gaps",
                                 {"mkpart", "a", "hfs+", "2MiB", "4MiB", "mkpart", "b", "ext2", "8MiB", "9MiB", "mkpart",
                                  "c", "hfs+", "12MiB", "100%"}},
                      PartedCase{"removed",
                                 {"mkpart", "a", "hfs+", "1MiB", "4MiB", "mkpart", "b", "hfs+", "4MiB", "6MiB", "rm", "2"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A map written by us at a real block size on a device of that block size.
MemoryDiskCache writeMapAt(uint32_t R, uint64_t bytes, bool keepDDM = true) {
  auto device = makeDevice(R, bytes, "big");
  MemoryDiskCache disk(bytes, R);
  auto map = ApplePartitionMap::make(device);
  EXPECT_TRUE(map->createPartitionOfType("Apple_HFS", 64 * (R / 512) + 2048, 4096, std::string("data"), -1, nullptr));
  EXPECT_TRUE(map->writePartitionMapWithDiskCache(disk));
  if (!keepDDM)
    std::fill(disk.data.begin(), disk.data.begin() + 512, 0);
  return disk;
}

} // namespace

TEST(ApmBlockSize, LargerRealBlocksReadOnSmallSectors) {
  struct Case {
    uint32_t R;
    bool ddm;
  } cases[] = {{2048, true}, {2048, false}, {4096, true}, {4096, false}, {1024, false}, {8192, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE("R " + std::to_string(c.R) + (c.ddm ? " with" : " without") + " driver descriptor");
    MemoryDiskCache disk = writeMapAt(c.R, 8 << 20, c.ddm);
    std::shared_ptr<PartitionMap> map;
    ASSERT_EQ(readAnswer(disk, 512, &map), 0);
    auto apm = static_cast<ApplePartitionMap *>(map.get());
    EXPECT_EQ(apm->realBlockSize(), c.R);
    EXPECT_EQ(apm->partMapLen(), 63u);
    auto data = apm->partitionAt(64 * (c.R / 512) + 2048);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->type(), "Apple_HFS");
    EXPECT_EQ(data->size(), 4096u);
    EXPECT_EQ(tilingFault(*map), "");
  }
}

TEST(ApmBlockSize, MmlsAgreesOnA2048ByteMap) {
  REQUIRE_TOOL("mmls");
  TempDir dir;
  std::string image = dir.file("disk.img");
  MemoryDiskCache disk = writeMapAt(2048, 8 << 20);
  testsupport::make_sparse_image(image, 8 << 20);
  testsupport::write_file_range(image, 0, std::string(disk.data.begin(), disk.data.end()));
  auto r = readImage(image);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(sorted(entries(*r.map)), mmls(image, 2048));
}

// Block 0's block size is only trusted when it can place entries; 8192 (what
// new maps use on disks of 16 TiB and more) is kept.
TEST(ApmBlockSize, UnusableDriverDescriptorBlockSizesAreSkipped) {
  for (uint16_t bad : {uint16_t(0), uint16_t(7), uint16_t(1000), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(bad);
    MemoryDiskCache disk = writeMapAt(2048, 8 << 20);
    disk.data[2] = uint8_t(bad >> 8);
    disk.data[3] = uint8_t(bad);
    std::shared_ptr<PartitionMap> map;
    ASSERT_EQ(readAnswer(disk, 512, &map), 0);
    EXPECT_EQ(static_cast<ApplePartitionMap *>(map.get())->realBlockSize(), 2048u);
  }
}

TEST(ApmRead, StructuralDefectsDeclineAndUnreadableBlocksFail) {
  auto fresh = [] { return writeMapAt(512, 4 << 20); };
  {
    MemoryDiskCache disk = fresh();
    setBE32(disk.data, 2 * 512 + 4, 5); // entry 2 disagrees on the count
    EXPECT_EQ(readAnswer(disk), 1);
  }
  {
    MemoryDiskCache disk = fresh();
    for (uint64_t i = 1; i <= 3; ++i)
      setBE32(disk.data, i * 512 + 4, 0xFFFFFFFF); // more entries than the disk holds
    EXPECT_EQ(readAnswer(disk), 1);
  }
  {
    MemoryDiskCache disk = fresh();
    for (uint64_t i = 1; i <= 3; ++i)
      setBE32(disk.data, i * 512 + 4, 0);
    EXPECT_EQ(readAnswer(disk), 1);
  }
  {
    MemoryDiskCache disk(4 << 20, 512); // blank
    EXPECT_EQ(readAnswer(disk), 1);
  }
  {
    MemoryDiskCache disk = fresh();
    disk.failReads = true;
    EXPECT_EQ(readAnswer(disk), 2);
  }
  {
    MemoryDiskCache tiny(1024, 512); // block 1 at the larger sizes lies beyond the disk
    EXPECT_EQ(readAnswer(tiny), 1);
  }
}

// The map partition's length sizes the buffer of the map's writes: a
// length the disk or the map cannot hold (up to 2^32 slots) refuses the
// map, with its reason in the log, before anything is sized by it.
TEST(ApmRead, MapLengthsBeyondTheDiskOrTheSchemeAreRefused) {
  struct Case {
    const char *name;
    uint64_t bytes;
    uint32_t slots;
    long answer;
  };
  const Case cases[] = {
      {"2^32 - 1 slots", 4 << 20, 0xFFFFFFFFu, 1},
      {"2^31 slots", 4 << 20, 0x80000000u, 1},
      {"one slot past the disk", 4 << 20, 8192, 1},
      {"up to the disk's end", 4 << 20, 8191, 0},
      {"past the scheme's 32 MiB", 64 << 20, 65536, 1},
      {"the scheme's largest", 64 << 20, 65535, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDiskCache disk = writeMapAt(512, c.bytes);
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(&disk.data[512 + 48])), "Apple_partition_map");
    setBE32(disk.data, 512 + 12, c.slots);
    LogCapture capture;
    std::shared_ptr<PartitionMap> read;
    EXPECT_EQ(readAnswer(disk, 512, &read), c.answer);
    bool logged = false;
    for (const std::string &line : capture.lines())
      logged = logged || line.find("Apple partition map: the map claims " + std::to_string(c.slots) + " slots") !=
                             std::string::npos;
    EXPECT_EQ(logged, c.answer != 0);
    if (read) {
      EXPECT_EQ(static_cast<ApplePartitionMap &>(*read).actualSize(), c.slots);
    }
  }
}

// A map made for a larger disk read on a smaller one.
TEST(ApmRead, EntriesBeyondAShrunkenDisk) {
  const uint64_t big = 8 << 20, small = 4 << 20;
  auto device = makeDevice(512, big, "shrink");
  MemoryDiskCache disk(big, 512);
  auto map = ApplePartitionMap::make(device);
  ASSERT_TRUE(map->createPartitionOfType("Apple_HFS", 2048, 2048, std::string("in"), -1, nullptr));
  ASSERT_TRUE(map->createPartitionOfType("Apple_HFS", 6144, 4096, std::string("across"), -1, nullptr));
  ASSERT_TRUE(map->createPartitionOfType("Apple_HFS", 12288, 2048, std::string("beyond"), -1, nullptr));
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(disk));
  disk.data.resize(small);
  std::shared_ptr<PartitionMap> read;
  ASSERT_EQ(readAnswer(disk, 512, &read), 0);
  std::vector<Entry> data;
  for (const auto &p : read->partitions())
    if (!p->isFree())
      data.push_back({uint64_t(p->base()), p->size(), p->type()});
  EXPECT_EQ(data, (std::vector<Entry>{{1, 63, "Apple_partition_map"}, {2048, 2048, "Apple_HFS"}}));
  // The map ends with its last entry inside the disk; expanding frees the
  // dropped partition's space up to the disk's end.
  EXPECT_EQ(read->usableEnd() + 1, 6144u);
  EXPECT_EQ(tilingFault(*read), "");
  auto grown = read->copy();
  ASSERT_TRUE(static_cast<ApplePartitionMap *>(grown.get())->expand());
  EXPECT_EQ(grown->usableEnd() + 1, small / 512);
  EXPECT_EQ(tilingFault(*grown), "");
  EXPECT_EQ(grown->freeSpace(), small / 512 - 64 - 2048);
}

// A map whose every entry, its own included, lies past the disk's end
// describes nothing on this disk: the disk past block 0 reads as free space
// of the map, tiled, instead of a map with no zones at all.
TEST(ApmRead, EveryEntryBeyondTheDisk) {
  const uint64_t bytes = 4 << 20;
  auto device = makeDevice(512, bytes, "beyond");
  MemoryDiskCache disk(bytes, 512);
  auto map = ApplePartitionMap::make(device);
  ASSERT_TRUE(map->createPartitionOfType("Apple_HFS", 2048, 2048, std::string("hfs"), -1, nullptr));
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(disk));
  const uint32_t entries = getBE32(disk.data, 512 + 4);
  ASSERT_GE(entries, 2u);
  for (uint32_t i = 1; i <= entries; ++i)
    setBE32(disk.data, 512 * i + 8, uint32_t(bytes / 512) + 100 * i);
  std::shared_ptr<PartitionMap> read;
  ASSERT_EQ(readAnswer(disk, 512, &read), 0);
  for (const auto &p : read->partitions())
    EXPECT_TRUE(p->isFree()) << p->type() << " at " << p->base();
  EXPECT_EQ(read->usableStart(), 1u);
  EXPECT_EQ(read->usableEnd() + 1, bytes / 512);
  EXPECT_EQ(read->freeSpace(), bytes / 512 - 1);
  EXPECT_EQ(tilingFault(*read), "");
}

// Overlapping entries are trimmed: a free one starts where the one before
// ends (or goes when it lies inside it), any other makes the one before end
// where it starts (and a free one it covers from its start goes).
TEST(ApmRead, OverlapsAreTrimmedWithoutWrapping) {
  struct Case {
    const char *name;
    std::vector<Entry> written;  // after the map entry
    std::vector<Entry> expected; // every zone after the map entry, in disk order
  } cases[] = {
      {"free after data", {{100, 100, "Apple_HFS"}, {150, 100, "Apple_Free"}},
       {{64, 36, "Apple_Free"}, {100, 100, "Apple_HFS"}, {200, 50, "Apple_Free"}}},
      {"data after data", {{100, 100, "Apple_HFS"}, {150, 100, "Apple_UFS"}},
       {{64, 36, "Apple_Free"}, {100, 50, "Apple_HFS"}, {150, 100, "Apple_UFS"}}},
      {"free inside data", {{100, 100, "Apple_HFS"}, {120, 20, "Apple_Free"}},
       {{64, 36, "Apple_Free"}, {100, 100, "Apple_HFS"}}},
      // The free entry moves to start at 110, past the start of the entry
      // after it, which then covers it and cuts the first entry.
      {"data starting under a moved free entry",
       {{100, 10, "Apple_HFS"}, {100, 100, "Apple_Free"}, {105, 45, "Apple_UFS"}},
       {{64, 36, "Apple_Free"}, {100, 5, "Apple_HFS"}, {105, 45, "Apple_UFS"}}},
      // A free entry dropped under an entry at its start, after a gap: the
      // gap before them is filled once.
      {"free entry under data after a gap", {{100, 10, "Apple_HFS"}, {100, 10, "Apple_Free"}},
       {{64, 36, "Apple_Free"}, {100, 10, "Apple_HFS"}}},
      // An entry of no blocks describes nothing and is not read.
      {"entries of no blocks", {{100, 100, "Apple_HFS"}, {150, 0, "Apple_UFS"}, {0, 0, "Apple_UFS"}},
       {{64, 36, "Apple_Free"}, {100, 100, "Apple_HFS"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDiskCache disk(256 * 512, 512);
    uint32_t n = uint32_t(c.written.size() + 1);
    auto put = [&](uint32_t i, const Entry &e) {
      size_t at = i * 512;
      disk.data[at] = 'P';
      disk.data[at + 1] = 'M';
      setBE32(disk.data, at + 4, n);
      setBE32(disk.data, at + 8, uint32_t(e.start));
      setBE32(disk.data, at + 12, uint32_t(e.size));
      std::copy(e.type.begin(), e.type.end(), disk.data.begin() + long(at + 48));
    };
    put(1, {1, 63, "Apple_partition_map"});
    for (uint32_t i = 0; i < c.written.size(); ++i)
      put(i + 2, c.written[i]);
    LogCapture log;
    std::shared_ptr<PartitionMap> map;
    ASSERT_EQ(readAnswer(disk, 512, &map), 0);
    std::vector<Entry> zones;
    for (const auto &z : map->orderedZones())
      if (z->base() >= 64) {
        auto p = std::dynamic_pointer_cast<PartitionObj>(z);
        zones.push_back({uint64_t(z->base()), z->size(), p ? p->type() : "bare"});
      }
    EXPECT_EQ(zones, c.expected);
    EXPECT_EQ(tilingFault(*map), "");
    EXPECT_FALSE(log.lines().empty());
  }
}

TEST(ApmRead, TypeNamesReadInTheirCanonicalForm) {
  MemoryDiskCache disk = writeMapAt(512, 4 << 20);
  const char lower[] = "apple_hfs";
  std::fill(disk.data.begin() + 2 * 512 + 48, disk.data.begin() + 2 * 512 + 80, 0);
  std::copy(lower, lower + 9, disk.data.begin() + 2 * 512 + 48);
  std::shared_ptr<PartitionMap> map;
  ASSERT_EQ(readAnswer(disk, 512, &map), 0);
  EXPECT_EQ(map->partitions()[1]->type(), "Apple_HFS");
  MemoryDiskCache out = disk;
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(out));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data.data() + 2 * 512 + 48)), "Apple_HFS");
}

// An interrupted group move leaves "tM" entries: the map entry's start
// field is the step counter, every other entry's count field its target.
TEST(ApmRead, JournalOfAnInterruptedMoveBecomesRepairData) {
  for (uint32_t counter : {7u, 1u}) {
    SCOPED_TRACE(counter);
    const uint32_t R = 2048;
    MemoryDiskCache disk = writeMapAt(R, 8 << 20);
    // Entries: 1 map, 2 free, 3 data (written after the free one splits), ...
    std::shared_ptr<PartitionMap> before;
    ASSERT_EQ(readAnswer(disk, 512, &before), 0);
    size_t dataIndex = 0;
    for (size_t i = 0; i < before->partitions().size(); ++i)
      if (before->partitions()[i]->type() == "Apple_HFS")
        dataIndex = i;
    uint32_t n = getBE32(disk.data, R + 4);
    for (uint32_t i = 1; i <= n; ++i) {
      disk.data[i * R] = 't';
      if (i == 1)
        setBE32(disk.data, R + 8, counter);
      else if (i == dataIndex + 1)
        setBE32(disk.data, i * R + 4, 81920 / (R / 512));
      else
        setBE32(disk.data, i * R + 4, getBE32(disk.data, i * R + 8));
    }
    LogCapture log;
    std::shared_ptr<PartitionMap> map;
    ASSERT_EQ(readAnswer(disk, 512, &map), 0);
    auto apm = static_cast<ApplePartitionMap *>(map.get());
    EXPECT_EQ(apm->repairState(), 1);
    ASSERT_TRUE(apm->repairMoves());
    EXPECT_TRUE(log.contains("Disk needs repairing, failed during move: "));
    if (counter > 1) {
      EXPECT_EQ(apm->repairCounter(), counter);
      int64_t id = map->partitions()[dataIndex]->partitionID();
      EXPECT_EQ(*apm->repairMoves(), (std::map<int64_t, int64_t>{{id, 81920}}));
    } else {
      EXPECT_EQ(apm->repairCounter(), 0u);
      EXPECT_TRUE(apm->repairMoves()->empty());
    }
  }
}

// The final map's write cut short: block 1 still carries the journal, a
// later entry is already the final "PM" one.  After a counter above 1 that
// is the finished layout, read for the repair to write (no moves, counter
// 0); beside a counter of 1 (a new move's journal being written) it is the
// map before.
TEST(ApmRead, FinalEntriesInAJournalAreTheFinishedLayoutOnlyAfterTheSteps) {
  for (uint32_t counter : {7u, 1u}) {
    SCOPED_TRACE(counter);
    const uint32_t R = 2048, scale = R / 512;
    MemoryDiskCache disk = writeMapAt(R, 8 << 20);
    std::shared_ptr<PartitionMap> before;
    ASSERT_EQ(readAnswer(disk, 512, &before), 0);
    size_t dataIndex = 0;
    for (size_t i = 0; i < before->partitions().size(); ++i)
      if (before->partitions()[i]->type() == "Apple_HFS")
        dataIndex = i;
    const int64_t base = before->partitions()[dataIndex]->base();
    const uint32_t n = getBE32(disk.data, R + 4);
    for (uint32_t i = 1; i <= n; ++i) {
      disk.data[i * R] = 't';
      if (i == 1)
        setBE32(disk.data, R + 8, counter);
      else
        setBE32(disk.data, i * R + 4, getBE32(disk.data, i * R + 8));
    }
    // The data entry as the final map writes it ("PM", the entry count,
    // the start moved by 1 MiB), or as the plain map before has it.
    const size_t at = (dataIndex + 1) * R;
    disk.data[at] = 'P';
    setBE32(disk.data, at + 4, n);
    if (counter > 1)
      setBE32(disk.data, at + 8, uint32_t((base + 2048) / scale));
    std::shared_ptr<PartitionMap> map;
    ASSERT_EQ(readAnswer(disk, 512, &map), 0);
    auto apm = static_cast<ApplePartitionMap *>(map.get());
    EXPECT_EQ(apm->repairState(), 1);
    EXPECT_EQ(apm->repairCounter(), 0u);
    ASSERT_TRUE(apm->repairMoves());
    EXPECT_TRUE(apm->repairMoves()->empty());
    auto p = map->partitionAt(counter > 1 ? base + 2048 : base);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type(), "Apple_HFS");
    EXPECT_EQ(p->base(), counter > 1 ? base + 2048 : base);
  }
}

// parted on a loop device with large logical sectors writes the map at that
// block size; the image read on 512-byte sectors finds it.
TEST(ApmBlockSize, PartedMapsOnLargeSectorLoopDevices) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("partx");
  REQUIRE_TOOL("mmls");
  for (unsigned sector : {2048u, 4096u}) {
    SCOPED_TRACE(sector);
    TempDir dir;
    std::string image = dir.file("disk.img");
    testsupport::make_sparse_image(image, 16 << 20);
    {
      testsupport::LoopDevice loop(image, sector);
      ASSERT_TRUE(loop.attached()) << loop.error();
      testsupport::run_tool_ok({"parted", "-s", loop.path(), "mklabel", "mac", "mkpart", "a", "hfs+", "1MiB", "5MiB",
                                "mkpart", "b", "hfs+", "8MiB", "12MiB"});
    }
    auto r = readImage(image);
    ASSERT_TRUE(r.map) << r.error.code();
    EXPECT_EQ(r.apm()->realBlockSize(), sector);
    EXPECT_EQ(entries(*r.map), partx(image));
    EXPECT_EQ(sorted(entries(*r.map)), mmls(image, sector));
    EXPECT_EQ(tilingFault(*r.map), "");
    // Written back by us at the same block size, parted's layout stays.
    ASSERT_TRUE(r.apm()->writePartitionMapWithDiskCache(*r.cache));
    EXPECT_EQ(entries(*r.map), partx(image));
  }
}
