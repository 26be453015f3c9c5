// Writing PC maps: sfdisk must accept every map we write and list exactly
// our layout; boot code, disk signature and CHS bytes as sfdisk writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "platform/foundation/log.h"
#include "tests/shared/maps/pc/pcmap_test_support.h"
#include "tests/support/judges.h"

using namespace pctest;
using testsupport::TempDir;

namespace {

// A disk whose geometry is 255 heads and 63 sectors, as sfdisk assumes for
// image files.
MapDeviceRef deviceWith255x63(const std::string &name, uint64_t bytes, uint32_t blockSize = 512) {
  auto d = std::make_shared<TestDevice>(blockSize, bytes, name);
  d->setATAGeometry({uint32_t(bytes / blockSize / (255 * 63)), 255, 63, true});
  return d;
}

std::vector<Entry> ourLayout(const PartitionMap &map) {
  ReadMap r;
  r.map = std::const_pointer_cast<PartitionMap>(map.shared_from_this());
  return r.data();
}

void expectVerified(const std::string &image) {
  auto res = testsupport::run_tool({"sfdisk", "--verify", image});
  EXPECT_EQ(res.exitStatus, 0) << res.output << res.error;
  EXPECT_NE(res.output.find("No errors detected"), std::string::npos) << res.output << res.error;
  EXPECT_EQ(res.output.find("verlap"), std::string::npos) << res.output << res.error;
}

std::shared_ptr<PartitionObj> create(PartitionMap &map, int64_t base, uint64_t size, const char *type = "Linux_Ext2FS") {
  return map.createPartitionOfType(type, base, size, std::nullopt, -1, nullptr);
}

} // namespace

TEST(PCMapWrite, NewMapWithLogicalPartitionsPassesSfdisk) {
  REQUIRE_TOOL("sfdisk");
  TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 64 << 20);
  FileDiskCache cache(image, 512);
  auto map = PCPartitionMap::make(deviceWith255x63(image, 64 << 20));
  ASSERT_TRUE(map);
  int64_t base = 2048;
  const char *types[] = {"Windows_FAT_32", "Linux_Ext2FS", "Windows_NTFS", "Linux_Ext2FS", "DOS_FAT_16", "Windows_NTFS"};
  for (const char *t : types) {
    ASSERT_TRUE(create(*map, base, 8192, t)) << t;
    base += 8192 + 2048;
  }
  auto first = std::static_pointer_cast<PCPartitionObj>(map->partitionAt(2048));
  first->setActive(true);
  EXPECT_EQ(map->dataPartitionCount(), 6u);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  expectVerified(image);
  EXPECT_EQ(withoutExtended(sfdiskDump(image)), ourLayout(*map));
  // A new map carries the loader and the signature.
  std::string sector = testsupport::read_file_range(image, 0, 512);
  EXPECT_EQ(std::memcmp(sector.data(), PCPartitionMap::mbrResource().data(), 440), 0);
  FileDiskCache again(image, 512);
  EXPECT_TRUE(PCPartitionMap::hasBootCode(again));
  // The rebuilt chain: extended boot records right before each logical partition.
  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.data(), ourLayout(*map));
  EXPECT_EQ(r.ebrs(), (std::vector<uint64_t>{3 * 10240 + 2048 - 1, 4 * 10240 + 2048 - 1, 5 * 10240 + 2048 - 1}));
  EXPECT_TRUE(r.pc()->hasMBRBootCode());
}

TEST(PCMapWrite, LogicalPartitionsOn4KSectorDiskPassTheTools) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  REQUIRE_TOOL("blockdev");
  TempDir dir;
  const uint64_t bytes = 64 << 20;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, bytes);
  testsupport::LoopDevice loop(image, 4096);
  ASSERT_TRUE(loop.attached()) << loop.error();
  // Three primaries and three logical partitions, 4 MiB each with 1 MiB
  // between them (model blocks of 512 bytes).
  auto map = PCPartitionMap::make(deviceWith255x63(loop.path(), bytes, 4096));
  ASSERT_TRUE(map);
  std::vector<testsupport::JudgedPartition> want; // device blocks, extended entry included
  for (int i = 0; i < 6; ++i) {
    int64_t base = 2048 + i * (8192 + 2048);
    ASSERT_TRUE(create(*map, base, 8192, i % 2 ? "Windows_NTFS" : "Linux_Ext2FS")) << i;
    want.push_back({uint64_t(base) / 8, 8192 / 8});
  }
  // The extended entry: from the first record (one device block before the
  // fourth partition) to the end of the last.
  const uint64_t firstRecord = want[3].start - 1;
  want.insert(want.begin() + 3, {firstRecord, want[5].start + want[5].size - firstRecord});
  {
    FileDiskCache cache(loop.path(), 4096);
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  }
  testsupport::run_tool_ok({"blockdev", "--flushbufs", loop.path()});
  auto sfdisk = testsupport::sfdiskJudge(loop.path());
  EXPECT_TRUE(sfdisk) << sfdisk.why << "\n" << sfdisk.output;
  EXPECT_EQ(sfdisk.layout, want) << testsupport::layoutText(sfdisk.layout);
  auto parted = testsupport::partedJudge(loop.path());
  EXPECT_TRUE(parted) << parted.why << "\n" << parted.output;
  EXPECT_EQ(parted.layout, want) << testsupport::layoutText(parted.layout);
  // mmls, told the block size, sees the same partitions and a table in the
  // device block before each logical partition.
  MmlsLayout m = mmls(loop.path(), 4096);
  EXPECT_EQ(m.partitions, withoutExtended(sfdiskDump(loop.path())));
  EXPECT_EQ(m.tables, (std::vector<uint64_t>{want[4].start - 1, want[5].start - 1, want[6].start - 1}));
  // Our reader reads back the same partitions and records.
  ReadMap r = readImage(loop.path(), 4096);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.data(), ourLayout(*map));
  EXPECT_EQ(r.ebrs(), m.tables);
}

TEST(PCMapWrite, ReadMapKeepsBootCodeSignatureAndReservedBytes) {
  REQUIRE_TOOL("sfdisk");
  TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 32 << 20);
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", image},
                           "label: dos\nlabel-id: 0x12345678\nstart=2048, size=4096, type=83\n");
  std::string code(440, '\0');
  for (size_t i = 0; i < code.size(); ++i)
    code[i] = char(i * 7 + 1);
  testsupport::write_file_range(image, 0, code);
  testsupport::write_file_range(image, 444, std::string("\x5A\xA5", 2));
  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.pc()->diskSignature(), 0x12345678u);
  EXPECT_FALSE(r.pc()->hasMBRBootCode());
  ASSERT_TRUE(create(*r.map, 8192, 4096, "Windows_NTFS"));
  ASSERT_TRUE(r.map->writePartitionMapWithDiskCache(*r.cache));
  EXPECT_EQ(testsupport::read_file_range(image, 0, 440), code);
  EXPECT_EQ(testsupport::read_file_range(image, 440, 6), std::string("\x78\x56\x34\x12\x5A\xA5", 6));
  expectVerified(image);
  EXPECT_EQ(withoutExtended(sfdiskDump(image)), ourLayout(*r.map));
}

TEST(PCMapWrite, CHSBytesMatchSfdisk) {
  REQUIRE_TOOL("sfdisk");
  TempDir dir;
  const uint64_t bytes = 200 << 20;
  std::string theirs = dir.file("theirs.img"), ours = dir.file("ours.img");
  testsupport::make_sparse_image(theirs, bytes);
  testsupport::make_sparse_image(ours, bytes);
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", theirs},
                           "label: dos\nstart=63, size=20000, type=6\nstart=20480, size=100000, type=83\n"
                           "start=131072, size=50000, type=7\nstart=190000, size=200000, type=c\n");
  FileDiskCache cache(ours, 512);
  auto map = PCPartitionMap::make(deviceWith255x63(ours, bytes));
  ASSERT_TRUE(create(*map, 63, 20000, "DOS_FAT_16"));
  ASSERT_TRUE(create(*map, 20480, 100000));
  ASSERT_TRUE(create(*map, 131072, 50000, "Windows_NTFS"));
  ASSERT_TRUE(create(*map, 190000, 200000, "Windows_FAT_32"));
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  EXPECT_EQ(testsupport::read_file_range(ours, 446, 64), testsupport::read_file_range(theirs, 446, 64));
}

TEST(PCMapWrite, LogicalPartitionCHSBytesMatchSfdisk) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mmls");
  TempDir dir;
  const uint64_t bytes = 200 << 20;
  std::string theirs = dir.file("theirs.img"), ours = dir.file("ours.img");
  testsupport::make_sparse_image(theirs, bytes);
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", theirs},
                           "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=8192, type=6\n"
                           "start=30720, size=8192, type=b\nstart=40960, type=5\n"
                           "start=43008, size=8192, type=7\nstart=53248, size=81920, type=83\n"
                           "start=137216, size=40000, type=c\n");
  testsupport::run_tool_ok({"cp", "--sparse=always", theirs, ours});
  FileDiskCache cache(ours, 512);
  auto map = PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, deviceWith255x63(ours, bytes), nullptr);
  ASSERT_TRUE(map);
  // Rebuild the chain (our records sit right before each logical partition).
  ASSERT_TRUE(map->recomputeSystemPartitions());
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  auto theirEBRs = mmls(theirs).tables;
  ReadMap back = readImage(ours);
  ASSERT_TRUE(back.map);
  auto ourEBRs = back.ebrs();
  ASSERT_EQ(theirEBRs.size(), 3u);
  ASSERT_EQ(ourEBRs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::string a = testsupport::read_file_range(theirs, theirEBRs[i] * 512 + 446, 16);
    std::string b = testsupport::read_file_range(ours, ourEBRs[i] * 512 + 446, 16);
    EXPECT_EQ(a.substr(1, 3), b.substr(1, 3)) << "start CHS of logical partition " << i;
    EXPECT_EQ(a.substr(5, 3), b.substr(5, 3)) << "end CHS of logical partition " << i;
  }
  expectVerified(ours);
  EXPECT_EQ(withoutExtended(sfdiskDump(ours)), withoutExtended(sfdiskDump(theirs)));
}

TEST(PCMapWrite, BootCodeAndSignature) {
  MemoryDiskCache cache(1 << 20, 512);
  ASSERT_TRUE(PCPartitionMap::writeBootCode(cache));
  uint32_t sig;
  std::memcpy(&sig, cache.data.data() + 440, 4);
  EXPECT_NE(sig, 0u);
  EXPECT_TRUE(PCPartitionMap::hasBootCode(cache));
  std::memcpy(cache.data.data() + 440, "\x01\x02\x03\x04", 4);
  ASSERT_TRUE(PCPartitionMap::writeBootCode(cache));
  EXPECT_EQ(std::memcmp(cache.data.data() + 440, "\x01\x02\x03\x04", 4), 0);
  cache.data[5] ^= 1;
  EXPECT_FALSE(PCPartitionMap::hasBootCode(cache));
}

TEST(PCMapWrite, Invalidate) {
  MemoryDiskCache cache(1 << 20, 512);
  auto device = makeDevice(512, 1 << 20);
  cache.data[100] = 9;
  EXPECT_TRUE(PCPartitionMapScheme::shared().invalidateWithDiskCache(cache, *device));
  EXPECT_EQ(cache.data[510], 0);
  cache.data[510] = 0x55;
  cache.data[511] = 0xAA;
  EXPECT_TRUE(PCPartitionMapScheme::shared().invalidateWithDiskCache(cache, *device));
  EXPECT_EQ(cache.data[510], 0);
  EXPECT_EQ(cache.data[511], 0);
  EXPECT_EQ(cache.data[100], 9);
}

TEST(PCMapWrite, WriteFailuresAnswerNo) {
  LogCapture log;
  MemoryDiskCache small(512, 512); // sector 0 only: the EBRs cannot be written
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(create(*map, 2048 + i * 4096, 2048));
  EXPECT_FALSE(map->writePartitionMapWithDiskCache(small));
  EXPECT_TRUE(log.contains("Failed to write PC table at"));
  auto read = PCPartitionMap::make(makeDevice(512, 64 << 20));
  MemoryDiskCache blank(64 << 20, 512);
  blank.data[510] = 0x55;
  blank.data[511] = 0xAA;
  ASSERT_EQ(read->readPartitionMapWithDiskCache(blank), 0);
  blank.failReads = true;
  EXPECT_FALSE(read->writePartitionMapWithDiskCache(blank));
  EXPECT_TRUE(log.contains("read failed when trying to write PC map"));
}

TEST(PCMapWrite, SlotNamingAMissingPartitionIsRefused) {
  LogCapture log;
  MemoryDiskCache cache(64 << 20, 512);
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  ASSERT_TRUE(create(*map, 2048, 2048));
  auto mbr = std::static_pointer_cast<PCPartitionObj>(map->partitionAt(0));
  mbr->bootRecordPartitionIDs()[2] = 0x7FFFFF00; // names nothing
  EXPECT_FALSE(map->writePartitionMapWithDiskCache(cache));
  EXPECT_TRUE(log.contains("which the map does not hold"));
}

TEST(PCMapWrite, SlotsUseTheRecordsRealIDsUnderAReuseSet) {
  // With a reuse set installed the next ID is not the counter's: the MBR's
  // extended slot must still name the record that was placed.
  PartitionMap::usePartitionIDs({900001, 900002, 900003, 900004, 900005, 900006, 900007, 900008});
  auto map = PCPartitionMap::make(makeDevice(512, 64 << 20));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(create(*map, 2048 + i * 4096, 2048));
  PartitionMap::stopUsingPartitionIDs();
  auto slots = map->getMbrPartitions();
  auto ext = std::dynamic_pointer_cast<PCPartitionObj>(map->partitionByID(slots[3]));
  ASSERT_TRUE(ext);
  EXPECT_TRUE(ext->isBootRecord());
  MemoryDiskCache cache(64 << 20, 512);
  EXPECT_TRUE(map->writePartitionMapWithDiskCache(cache));
}

// Random edits on random layouts: every map written passes sfdisk --verify,
// sfdisk lists exactly our layout, and our reader reads it back.
TEST(PCMapWrite, RandomEditsRoundTrip) {
  REQUIRE_TOOL("sfdisk");
  std::mt19937_64 rng(1216);
  TempDir dir;
  const uint64_t bytes = 48 << 20, blocks = bytes / 512;
  for (int round = 0; round < 12; ++round) {
    std::string image = dir.file("r" + std::to_string(round) + ".img");
    testsupport::make_sparse_image(image, bytes);
    FileDiskCache cache(image, 512);
    std::shared_ptr<PartitionMap> map = PCPartitionMap::make(deviceWith255x63(image, bytes));
    for (int step = 0; step < 40; ++step) {
      auto m = map->copy();
      const auto &parts = m->partitions();
      int64_t id = parts[rng() % parts.size()]->partitionID();
      int64_t b = int64_t(1 + rng() % (blocks - 1));
      uint64_t n = 1 + rng() % 6000;
      bool ok = false;
      switch (rng() % 4) {
      case 0:
      case 1:
        ok = create(*m, b, n, rng() % 2 ? "Linux_Ext2FS" : "Windows_FAT_32") != nullptr;
        break;
      case 2:
        ok = m->destroyPartitionWithID(id);
        break;
      case 3:
        ok = m->resizeAndMovePartitionWithID(id, n, b);
        break;
      }
      if (ok) {
        ASSERT_NO_THROW(m->checkInvariants());
        ASSERT_EQ(tilingFault(*m), "");
        map = m;
      }
    }
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
    SCOPED_TRACE(map->description());
    expectVerified(image);
    auto layout = ourLayout(*map);
    EXPECT_EQ(withoutExtended(sfdiskDump(image)), layout);
    ReadMap back = readImage(image);
    ASSERT_TRUE(back.map);
    EXPECT_EQ(back.data(), layout);
    ReadMap written;
    written.map = map;
    EXPECT_EQ(back.ebrs(), written.ebrs());
  }
}
