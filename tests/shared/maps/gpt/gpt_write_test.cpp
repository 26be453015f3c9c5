// Writing: random edits judged by sgdisk, hybrid MBRs read by fdisk,
// erasing judged by wipefs and blkid, and the crash order of the writes.
#include <gtest/gtest.h>

#include <random>
#include <unistd.h>
#include <zlib.h>

#include "platform/foundation/log.h"
#include "shared/maps/pc/PCPartition.h"
#include "tests/shared/maps/gpt/gpt_test_support.h"
#include "tests/support/judges.h"

using namespace gpttest;
using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

const uint64_t MiB = 1024 * 1024;

std::shared_ptr<GPTPartitionMap> newMap(const std::string &image, uint64_t bytes, uint32_t wanted = 0) {
  testsupport::make_sparse_image(image, bytes);
  return GPTPartitionMap::make(makeDevice(512, bytes, image), wanted);
}

std::shared_ptr<GPTPartitionObj> gptAt(const PartitionMap &m, int64_t base) {
  return std::dynamic_pointer_cast<GPTPartitionObj>(m.partitionAt(base));
}

// Random creations, deletions, resizes and renames on a map, as the editor
// makes them (each on a copy, kept only when it succeeds).
void randomEdits(std::shared_ptr<GPTPartitionMap> &map, std::mt19937 &rng, int steps) {
  static const char *const types[] = {"Apple_HFS", "MS_Data_Partition", "Linux_Ext2FS", "EFI_System_Partition",
                                      "Apple_Boot"};
  static const char *const names[] = {"data", "Données", "Ωμέγα ✓", "", "123456789012345678901234567890123456789"};
  for (int s = 0; s < steps; ++s) {
    auto copy = asGPT(map->copy());
    int what = int(rng() % 4);
    bool ok = false;
    if (what == 0 || copy->realPartitionCount() == 0) {
      int64_t base;
      uint64_t size;
      if (copy->getBaseAndSizeOfLargestFreeSpace(&base, &size) && size >= 2048) {
        uint64_t len = (1 + rng() % std::min<uint64_t>(size / 2048, 8)) * 2048;
        if (len > size)
          len = size;
        ok = copy->createPartitionOfType(types[rng() % 5], base, len, std::string(names[rng() % 5]), -1, nullptr) !=
             nullptr;
      }
    } else {
      auto parts = copy->partitions();
      auto p = parts[rng() % parts.size()];
      if (what == 1)
        ok = copy->destroyPartitionWithID(p->partitionID());
      else if (what == 2)
        ok = copy->resizePartitionWithID(p->partitionID(), p->size() + 2048 * (rng() % 3)) ||
             copy->resizePartitionWithID(p->partitionID(), std::max<uint64_t>(2048, p->size() / 2));
      else
        ok = copy->renamePartition(p->partitionID(), std::string(names[rng() % 5]));
    }
    if (ok)
      map = copy;
  }
}

// Our layout, as sgdisk will show it after the write: names longer than an
// entry holds (only ASCII ones here) are cut to 36 units.
std::vector<Entry> expected(const GPTPartitionMap &m) {
  auto v = entriesOf(m);
  for (auto &e : v)
    if (e.name.size() > 36)
      e.name.resize(36);
  return v;
}

class GPTWriteRandom : public ::testing::TestWithParam<unsigned> {};

TEST_P(GPTWriteRandom, SgdiskVerifiesAndShowsOurLayout) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  auto map = newMap(image, 48 * MiB);
  ASSERT_TRUE(map);
  std::mt19937 rng(GetParam());
  FileDiskCache cache(image, 512);
  for (int round = 0; round < 3; ++round) {
    randomEdits(map, rng, 12);
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
    std::string out;
    EXPECT_TRUE(sgdiskVerifies(image, &out)) << out;
    Layout l = sgdiskLayout(image);
    EXPECT_EQ(l.entries, map->numEntries());
    EXPECT_EQ(l.firstUsable, map->usableStart());
    EXPECT_EQ(l.lastUsable, map->usableEnd());
    // Table order: slot 0 (an EFI System Partition, else the first
    // partition on the disk) first, the others by position, numbered from 1.
    auto ours = expected(*map);
    EXPECT_EQ(l.partitions, ours);
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].number, i + 1);
      if (i > 1) {
        EXPECT_LT(ours[i - 1].first, ours[i].first);
      }
    }
    // Read back: the same map.
    ReadMap r = readImage(image);
    ASSERT_TRUE(r.map);
    EXPECT_EQ(r.entries(), ours);
    map = asGPT(r.map);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, GPTWriteRandom, ::testing::Values(1u, 2u, 3u, 4u));

TEST(GPTWrite, NewTableLayout) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  struct Case {
    uint32_t wanted;
    uint32_t entries;
  } cases[] = {{0, 128}, {129, 192}, {1024, 1024}, {5000, 1024}, {0xFFFFFFF0u, 1024}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wanted);
    std::string image = dir.file("disk" + std::to_string(c.wanted) + ".img");
    auto map = newMap(image, 8 * MiB, c.wanted);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->numEntries(), c.entries);
    uint64_t arrayBlocks = c.entries * 128 / 512;
    EXPECT_EQ(map->usableStart(), 2 + arrayBlocks);
    EXPECT_EQ(map->usableEnd(), 8 * MiB / 512 - 2 - arrayBlocks);
    FileDiskCache cache(image, 512);
    ASSERT_TRUE(map->createPartitionOfType("Linux_Ext2FS", 2048, 2048, std::string("x"), -1, nullptr));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
    EXPECT_EQ(map->status(), 3);
    std::string out;
    EXPECT_TRUE(sgdiskVerifies(image, &out)) << out;
    EXPECT_EQ(sgdiskLayout(image).entries, c.entries);
    // Our own reader takes what we wrote.
    ReadMap r = readImage(image);
    ASSERT_TRUE(r.map);
    EXPECT_EQ(r.gpt()->numEntries(), c.entries);
    // Protective MBR: one 0xEE entry over the whole disk.
    std::string fd = run_tool_ok({"fdisk", "-t", "dos", "-l", image});
    EXPECT_NE(fd.find(" ee GPT"), std::string::npos) << fd;
  }
}

TEST(GPTWrite, FourKBlockImageWithoutLoopDevice) {
  // 4096-byte blocks on an image file (sgdisk itself judges such disks only
  // on a loop device: see the read tests).
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 32 * MiB);
  auto map = GPTPartitionMap::make(makeDevice(4096, 32 * MiB, image));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->usableStart(), 6u * 8);
  EXPECT_EQ(map->usableEnd(), (32 * MiB / 4096 - 5) * 8 - 1);
  ASSERT_TRUE(map->createPartitionOfType("MS_Data_Partition", 2048, 8 * 1024, std::string("w"), -1, nullptr));
  FileDiskCache cache(image, 4096);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  ReadMap r = readImage(image, 4096);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.gpt()->status(), 3);
  EXPECT_EQ(r.entries(), expected(*map));
  EXPECT_EQ(r.entries()[0].first, 256u);
}

TEST(GPTWrite, NewTableHeadersHaveTheirRealSizeOnEveryBlockSize) {
  // A new header is 92 bytes whatever the block: sgdisk cautions about a
  // header size above 512 (it checks the CRC over at most 512 bytes).
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("blockdev");
  for (unsigned B : {512u, 4096u}) {
    SCOPED_TRACE(B);
    if (B != 512) {
      REQUIRE_LOOP_DEVICES();
    }
    testsupport::TempDir dir;
    const uint64_t bytes = 32 * MiB;
    std::string image = dir.file("disk.img");
    testsupport::make_sparse_image(image, bytes);
    std::unique_ptr<testsupport::LoopDevice> loop;
    std::string target = image;
    if (B != 512) {
      loop = std::make_unique<testsupport::LoopDevice>(image, B);
      ASSERT_TRUE(loop->attached()) << loop->error();
      target = loop->path();
    }
    auto map = GPTPartitionMap::make(makeDevice(B, bytes, target));
    ASSERT_TRUE(map);
    ASSERT_TRUE(map->createPartitionOfType("Linux_Ext2FS", 2048, 8192, std::string("one"), -1, nullptr));
    {
      FileDiskCache cache(target, B);
      ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
    }
    if (loop)
      run_tool_ok({"blockdev", "--flushbufs", target});
    auto judged = testsupport::sgdiskJudge(target);
    EXPECT_TRUE(judged) << judged.why << "\n" << judged.output;
    const uint64_t scale = B / 512;
    EXPECT_EQ(judged.layout, (std::vector<testsupport::JudgedPartition>{{2048 / scale, 8192 / scale}}))
        << testsupport::layoutText(judged.layout);
    // Both headers say 92; the rest of their blocks is zero.
    for (uint64_t lba : {uint64_t(1), bytes / B - 1}) {
      std::string block = testsupport::read_file_range(target, lba * B, B);
      uint32_t size;
      std::memcpy(&size, block.data() + 12, 4);
      EXPECT_EQ(size, 92u) << "header at LBA " << lba;
      EXPECT_EQ(block.find_first_not_of('\0', 92), std::string::npos) << "header at LBA " << lba;
    }
    ReadMap r = readImage(target, B);
    ASSERT_TRUE(r.map);
    EXPECT_EQ(r.gpt()->headerData().size(), 92u);
    EXPECT_EQ(r.entries(), expected(*map));
  }
}

// ---------------------------------------------------------------- hybrid MBR

struct FdiskRow {
  uint64_t start, end;
  unsigned type;
  bool boot;
  bool operator==(const FdiskRow &) const = default;
};

std::ostream &operator<<(std::ostream &os, const FdiskRow &r) {
  return os << "{" << r.start << "-" << r.end << " " << std::hex << r.type << std::dec << (r.boot ? " *" : "") << "}";
}

std::vector<FdiskRow> fdiskRows(const std::string &image) {
  std::string out = run_tool_ok({"fdisk", "-t", "dos", "-l", image});
  std::vector<FdiskRow> v;
  std::regex row(R"(^\S+img\d\s+(\*)?\s*(\d+)\s+(\d+)\s+\d+\s+\S+\s+([0-9a-f]+)\s)");
  std::stringstream ss(out);
  std::string l;
  while (std::getline(ss, l)) {
    std::smatch m;
    if (std::regex_search(l, m, row))
      v.push_back({std::stoull(m[2]), std::stoull(m[3]), unsigned(std::stoul(m[4], nullptr, 16)), m[1].matched});
  }
  return v;
}

TEST(GPTWrite, HybridMBRAsFdiskReadsIt) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("fdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  auto map = newMap(image, 64 * MiB);
  auto esp = map->createPartitionOfType("EFI_System_Partition", 2048, 8192, std::string("EFI"), -1, nullptr);
  auto hfs = map->createPartitionOfType("Apple_HFS", 10240, 8192, std::string("Mac"), -1, nullptr);
  auto win = map->createPartitionOfType("MS_Data_Partition", 18432, 8192, std::string("Win"), -1, nullptr);
  auto lin = map->createPartitionOfType("MS_Data_Partition", 26624, 4096, std::string("Lin"), -1, nullptr);
  ASSERT_TRUE(esp && hfs && win && lin);
  TMProperty visible(kGPTPropVisibleInWindows, "", kTMPropertyTypeBoolean, TMValue(), nullptr);
  TMProperty active(kPCPmapPropActive, "", kTMPropertyTypeBoolean, TMValue(), nullptr);
  bool requiresWrite = false;
  auto gwin = std::dynamic_pointer_cast<GPTPartitionObj>(win);
  auto glin = std::dynamic_pointer_cast<GPTPartitionObj>(lin);
  ASSERT_TRUE(gwin->setProperty(visible, TMValue(true), &requiresWrite, nullptr));
  EXPECT_TRUE(requiresWrite);
  EXPECT_TRUE(gwin->setProperty(visible, TMValue(true), &requiresWrite, nullptr));
  EXPECT_FALSE(requiresWrite);
  ASSERT_TRUE(glin->setProperty(visible, TMValue(true), &requiresWrite, nullptr));
  ASSERT_TRUE(glin->setProperty(active, TMValue(true), &requiresWrite, nullptr));
  // Basic data without a code of its own gets 07.
  EXPECT_EQ(gwin->mbrType(), 0x07u);
  EXPECT_EQ(glin->mbrType(), 0x07u);

  FileDiskCache cache(image, 512);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  // Entry 0 is the 0xEE entry from block 1 to just before the first visible
  // partition, then the visible ones in disk order.
  std::vector<FdiskRow> want{{1, 18431, 0xee, false}, {18432, 26623, 0x07, false}, {26624, 30719, 0x07, true}};
  EXPECT_EQ(fdiskRows(image), want);
  std::string out;
  EXPECT_TRUE(sgdiskVerifies(image, &out)) << out;
  // Table order: slot 0 (the EFI System Partition), then the hybrid ones.
  Layout l = sgdiskLayout(image);
  ASSERT_EQ(l.partitions.size(), 4u);
  EXPECT_EQ(l.partitions[0].first, 2048u);
  EXPECT_EQ(l.partitions[1].first, 18432u);
  EXPECT_EQ(l.partitions[2].first, 26624u);
  EXPECT_EQ(l.partitions[3].first, 10240u);

  // Read back: the same visibility, type codes and active flag.
  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  auto w = gptAt(*r.map, 18432), x = gptAt(*r.map, 26624);
  ASSERT_TRUE(w && x);
  EXPECT_TRUE(w->visibleInWindows());
  EXPECT_TRUE(x->visibleInWindows());
  EXPECT_TRUE(x->isActive());
  EXPECT_FALSE(w->isActive());
  EXPECT_EQ(x->mbrType(), 0x07u);
  auto orig = r.gpt()->origMbrPartitions();
  EXPECT_EQ(orig[1], w->partitionID());
  EXPECT_EQ(orig[2], x->partitionID());

  // A fourth visible partition is refused with the GPT error.
  auto copy = asGPT(r.map->copy());
  ASSERT_TRUE(copy->createPartitionOfType("MS_Data_Partition", 32768, 2048, std::string("a"), -1, nullptr));
  ASSERT_TRUE(copy->createPartitionOfType("MS_Data_Partition", 34816, 2048, std::string("b"), -1, nullptr));
  EXPECT_TRUE(gptAt(*copy, 32768)->setProperty(visible, TMValue(true), &requiresWrite, nullptr));
  Error error;
  EXPECT_FALSE(gptAt(*copy, 34816)->setProperty(visible, TMValue(true), &requiresWrite, &error));
  EXPECT_TRUE(error.is(kGPTErrorDomain, 1));
  EXPECT_NE(error.localizedDescription().find("up to three partitions visible to Windows"), std::string::npos);
}

TEST(GPTWrite, EFIOnlyGivesAProtectiveMBR) {
  REQUIRE_TOOL("fdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  auto map = newMap(image, 16 * MiB);
  ASSERT_TRUE(map->createPartitionOfType("EFI_System_Partition", 2048, 4096, std::string("EFI"), -1, nullptr));
  FileDiskCache cache(image, 512);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  std::vector<FdiskRow> want{{1, 16 * MiB / 512 - 1, 0xee, false}};
  EXPECT_EQ(fdiskRows(image), want);
}

// A hybrid partition without a usable MBR type is refused before anything
// is written, not after the GUID tables.
TEST(GPTWrite, InvalidMBRTypeIsRefusedBeforeAnyWrite) {
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  auto map = newMap(image, 16 * MiB);
  auto p = std::dynamic_pointer_cast<GPTPartitionObj>(
      map->createPartitionOfType("MS_Data_Partition", 2048, 4096, std::string("w"), -1, nullptr));
  ASSERT_TRUE(p);
  p->setVisibleInWindows(true);
  p->setMBRType(kPartitionNoMBRType);
  StoppingDiskCache cache(image, 512, -1);
  LogCapture log;
  EXPECT_FALSE(map->writePartitionMapWithDiskCache(cache));
  EXPECT_EQ(cache.writes, 0);
  EXPECT_FALSE(GPTPartitionMap::isWritingOnThisThread());
}

TEST(GPTWrite, WriteFailuresStopAtTheFirstFailedStep) {
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  auto map = newMap(image, 16 * MiB);
  ASSERT_TRUE(map->createPartitionOfType("Linux_Ext2FS", 2048, 4096, std::string("x"), -1, nullptr));
  struct Step {
    int allowed;
    const char *message;
    int32_t status;
  } steps[] = {{0, "Error 5 when trying to write partition array", 0},
               {1, "failed to write primary GPT", 0},
               {2, "Error 5 writing array for alternative partition table", 1},
               {3, "write failed whilst trying to write alternate GPT", 1},
               {4, "failed to write PMBR", 3}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.message);
    auto copy = asGPT(map->copy());
    StoppingDiskCache cache(image, 512, s.allowed);
    LogCapture log;
    EXPECT_FALSE(copy->writePartitionMapWithDiskCache(cache));
    EXPECT_TRUE(log.contains(s.message));
    EXPECT_EQ(copy->status() & 3, s.status);
    EXPECT_FALSE(GPTPartitionMap::isWritingOnThisThread());
  }
}

// ---------------------------------------------------------------- crash order

// A disk with two valid tables, rewritten with a stop after each device
// write: every intermediate disk reads as the old table or the new one.
TEST(GPTWrite, EveryCrashPointLeavesAReadableTable) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  sgdiskImage(image, 32 * MiB,
              {"-o", "-n", "1:0:+4M", "-c", "1:old one", "-n", "2:0:+4M", "-t", "2:0700", "-n", "3:0:+4M"});
  std::string original = testsupport::read_file(image);
  ReadMap before = readImage(image);
  ASSERT_TRUE(before.map);
  std::vector<Entry> oldLayout = before.entries();

  auto edited = asGPT(before.map->copy());
  ASSERT_TRUE(edited->destroyPartitionWithID(edited->partitionAt(int64_t(oldLayout[0].first))->partitionID()));
  ASSERT_TRUE(edited->renamePartition(edited->partitionAt(int64_t(oldLayout[1].first))->partitionID(),
                                      std::string("renamed")));
  ASSERT_TRUE(edited->createPartitionOfType("Apple_HFS", int64_t(oldLayout[2].last + 1), 8192, std::string("new"),
                                            -1, nullptr));
  // How many device writes a full write makes.
  int total;
  {
    auto copy = asGPT(edited->copy());
    StoppingDiskCache counting(image, 512, -1);
    ASSERT_TRUE(copy->writePartitionMapWithDiskCache(counting));
    total = counting.writes;
  }
  auto withoutNewGUID = [&](std::vector<Entry> v) {
    for (auto &e : v)
      if (e.first == oldLayout[2].last + 1)
        e.uniqueGUID.clear();
    return v;
  };
  std::vector<Entry> newLayout = withoutNewGUID(readImage(image).entries());
  ASSERT_GE(total, 5);
  ASSERT_NE(newLayout, oldLayout);

  for (int k = 0; k <= total; ++k) {
    SCOPED_TRACE("stopped after write " + std::to_string(k));
    testsupport::write_file_range(image, 0, original);
    auto copy = asGPT(edited->copy());
    StoppingDiskCache cache(image, 512, k);
    EXPECT_EQ(copy->writePartitionMapWithDiskCache(cache), k == total);
    ReadMap r = readImage(image);
    ASSERT_TRUE(r.map) << r.error.code();
    // The new partition's GUID is drawn at each write: compare without it.
    auto got = withoutNewGUID(r.entries());
    EXPECT_TRUE(got == oldLayout || got == newLayout) << ::testing::PrintToString(got);
  }
}

// ---------------------------------------------------------------- erasing

TEST(GPTWrite, InvalidateLeavesNoTableForWipefsOrBlkid) {
  REQUIRE_TOOL("wipefs");
  REQUIRE_TOOL("blkid");
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  for (bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "our table" : "sgdisk's table");
    std::string image = dir.file(ours ? "ours.img" : "sgdisk.img");
    if (ours) {
      auto map = newMap(image, 16 * MiB);
      ASSERT_TRUE(map->createPartitionOfType("Linux_Ext2FS", 2048, 4096, std::string("x"), -1, nullptr));
      FileDiskCache cache(image, 512);
      ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
    } else {
      sgdiskImage(image, 16 * MiB, {"-o", "-n", "1:0:+1M"});
    }
    ASSERT_NE(run_tool({"wipefs", "-n", image}).output.find("gpt"), std::string::npos);
    FileDiskCache cache(image, 512);
    auto device = makeDevice(512, 16 * MiB, image);
    ASSERT_TRUE(GPTPartitionMapScheme::shared().invalidateWithDiskCache(cache, *device));
    EXPECT_EQ(run_tool({"wipefs", "-n", image}).output, "");
    TaskResult b = run_tool({"blkid", "-p", image});
    EXPECT_EQ(b.output.find("PTTYPE"), std::string::npos) << b.output;
    Error error;
    EXPECT_FALSE(GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
    EXPECT_EQ(error.code(), kTMReadNotThisScheme);
  }
}

// ---------------------------------------------------------------- table order

TEST(GPTWrite, TableOrderByPositionUnlessSetByHand) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  auto map = newMap(image, 32 * MiB);
  // Made back to front: the table still lists them by position.
  for (int64_t base : {20480, 12288, 4096})
    ASSERT_TRUE(map->createPartitionOfType("Linux_Ext2FS", base, 2048, std::to_string(base), -1, nullptr));
  FileDiskCache cache(image, 512);
  ASSERT_TRUE(map->writePartitionMapWithDiskCache(cache));
  auto l = sgdiskLayout(image).partitions;
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].first, 4096u);
  EXPECT_EQ(l[1].first, 12288u);
  EXPECT_EQ(l[2].first, 20480u);
  auto guids = std::vector<std::string>{l[0].uniqueGUID, l[1].uniqueGUID, l[2].uniqueGUID};

  // By hand: the last one goes first; GUIDs travel with their partitions.
  // The write still puts the hybrid slot 0 (here the first partition on the
  // disk) first and then only closes the gaps in the order set by hand.
  ReadMap r = readImage(image);
  auto m = asGPT(r.map->copy());
  ASSERT_TRUE(m->canReorderPartition(gptAt(*m, 20480)->partitionID()));
  ASSERT_TRUE(m->reorderPartition(m->indexFromID(gptAt(*m, 20480)->partitionID()), 0));
  EXPECT_TRUE(m->disableAutomaticReorder());
  ASSERT_TRUE(m->createPartitionOfType("Linux_Ext2FS", 26624, 2048, std::string("late"), -1, nullptr));
  ASSERT_TRUE(m->writePartitionMapWithDiskCache(*r.cache));
  std::string out;
  EXPECT_TRUE(sgdiskVerifies(image, &out)) << out;
  l = sgdiskLayout(image).partitions;
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].first, 4096u);
  EXPECT_EQ(l[0].uniqueGUID, guids[0]);
  EXPECT_EQ(l[1].first, 20480u);
  EXPECT_EQ(l[1].uniqueGUID, guids[2]);
  EXPECT_EQ(l[2].first, 12288u);
  EXPECT_EQ(l[2].uniqueGUID, guids[1]);
  EXPECT_EQ(l[3].first, 26624u);
  EXPECT_EQ(l[3].number, 4u);
}

TEST(GPTWrite, RepairsAPrimaryTableFromTheAlternate) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  sgdiskImage(image, 16 * MiB, {"-o", "-n", "1:0:+1M", "-c", "1:a", "-n", "2:0:+2M"});
  std::string junk(512, 'x');
  testsupport::write_file_range(image, 512, junk);  // primary header
  testsupport::write_file_range(image, 1024, junk); // primary array start
  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.gpt()->status(), 2);
  auto before = r.entries();
  ASSERT_TRUE(r.map->writePartitionMapWithDiskCache(*r.cache));
  std::string out;
  EXPECT_TRUE(sgdiskVerifies(image, &out)) << out;
  ReadMap again = readImage(image);
  EXPECT_EQ(again.gpt()->status(), 3);
  EXPECT_EQ(again.entries(), before);
}

// An entry-less unknown type and the bytes past 128 of larger entries travel
// through a write unchanged.
TEST(GPTWrite, KeepsWhatItDoesNotModel) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  sgdiskImage(image, 16 * MiB,
              {"-o", "-n", "1:0:+1M", "-t", "1:01234567-89AB-CDEF-0123-456789ABCDEF", "-A", "1:set:48", "-n",
               "2:0:+1M", "-c", "2:123456789012345678901234567890123456"});
  Layout before = sgdiskLayout(image);
  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(gptAt(*r.map, int64_t(before.partitions[0].first))->type(), "01234567-89AB-CDEF-0123-456789ABCDEF");
  ASSERT_TRUE(r.map->writePartitionMapWithDiskCache(*r.cache));
  Layout after = sgdiskLayout(image);
  EXPECT_EQ(after.partitions, before.partitions);
  EXPECT_EQ(after.diskGUID, before.diskGUID);
}

} // namespace

namespace {

// A disk that grew: its alternate header was moved to the new last block,
// its array and usable area were not.  Expanding moves the alternate table
// to the end and makes the new space usable.
TEST(GPTWrite, ExpandMovesTheAlternateTableToTheEnd) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  const uint64_t oldBlocks = 16 * MiB / 512, newBlocks = 32 * MiB / 512;
  sgdiskImage(image, 16 * MiB, {"-o", "-n", "1:0:+4M"});
  std::string alt = testsupport::read_file_range(image, (oldBlocks - 1) * 512, 512);
  testsupport::write_file_range(image, (oldBlocks - 1) * 512, std::string(512, '\0'));
  // The alternate header at the new end, still naming the old array.
  for (int i = 0; i < 8; ++i)
    alt[24 + i] = char((newBlocks - 1) >> (8 * i));
  for (int i = 16; i < 20; ++i)
    alt[i] = 0;
  uint32_t crc = uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(alt.data()), 92));
  for (int i = 0; i < 4; ++i)
    alt[16 + i] = char(crc >> (8 * i));
  ASSERT_EQ(::truncate(image.c_str(), off_t(32 * MiB)), 0);
  testsupport::write_file_range(image, (newBlocks - 1) * 512, alt);

  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.gpt()->status(), 3);
  EXPECT_EQ(r.gpt()->altHeaderArrayStart(), oldBlocks - 33);
  EXPECT_EQ(r.map->usableEnd(), oldBlocks - 34);
  auto m = asGPT(r.map->copy());
  ASSERT_TRUE(m->couldExpand());
  ASSERT_TRUE(m->expand());
  EXPECT_FALSE(m->couldExpand());
  EXPECT_EQ(m->altHeaderArrayStart(), newBlocks - 33);
  EXPECT_EQ(m->usableEnd(), newBlocks - 34);
  EXPECT_EQ(m->freeSpace(), newBlocks - 34 - 34 + 1 - 4 * MiB / 512);
  ASSERT_TRUE(m->writePartitionMapWithDiskCache(*r.cache));
  std::string out;
  EXPECT_TRUE(sgdiskVerifies(image, &out)) << out;
  EXPECT_EQ(sgdiskLayout(image).lastUsable, newBlocks - 34);
}

} // namespace

namespace {

// A partition that reaches into the alternate array's blocks leaves no room
// for an alternate table: only the primary is written, naming no alternate.
TEST(GPTWrite, NoRoomForTheAlternateWritesOnlyThePrimary) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  const uint64_t N = 16 * MiB / 512;
  sgdiskImage(image, 16 * MiB, {"-o", "-n", "1:0:+1M", "-n", "2:0:+1M"});
  // Entry 2 ends at N - 2, in both arrays; both headers resealed.
  for (uint64_t headerLBA : {uint64_t(1), N - 1}) {
    std::string h = testsupport::read_file_range(image, headerLBA * 512, 92);
    uint64_t arrayLBA = 0;
    for (int i = 7; i >= 0; --i)
      arrayLBA = arrayLBA << 8 | uint8_t(h[72 + i]);
    std::string last(8, '\0');
    for (int i = 0; i < 8; ++i)
      last[i] = char((N - 2) >> (8 * i));
    testsupport::write_file_range(image, arrayLBA * 512 + 128 + 40, last);
    std::string a = testsupport::read_file_range(image, arrayLBA * 512, 128 * 128);
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i)
        h[at + i] = char(v >> (8 * i));
    };
    put(88, uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(a.data()), uInt(a.size()))));
    put(16, 0);
    put(16, uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(h.data()), 92)));
    testsupport::write_file_range(image, headerLBA * 512, h);
  }
  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.map->usableEnd(), N - 2);
  EXPECT_GE(r.map->usableEnd(), r.gpt()->altHeaderArrayStart());
  auto m = asGPT(r.map->copy());
  StoppingDiskCache cache(image, 512, -1);
  ASSERT_TRUE(m->writePartitionMapWithDiskCache(cache));
  EXPECT_EQ(cache.writes, 3); // primary array, primary header, sector 0
  EXPECT_EQ(m->status(), 1);
  std::string primary = testsupport::read_file_range(image, 512, 92);
  EXPECT_EQ(primary.substr(32, 8), std::string(8, '\0')); // alternate LBA 0
}

} // namespace
