// Reading tables that sgdisk made, and tables damaged byte by byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/foundation/log.h"
#include "tests/shared/maps/gpt/gpt_test_support.h"

using namespace gpttest;
using testsupport::run_tool_ok;

namespace {

const uint64_t MiB = 1024 * 1024;

struct SgdiskCase {
  const char *label;
  uint64_t bytes;
  std::vector<std::string> args;
};

void PrintTo(const SgdiskCase &c, std::ostream *os) { *os << c.label; }

class GPTReadSgdisk : public ::testing::TestWithParam<SgdiskCase> {};

TEST_P(GPTReadSgdisk, MatchesSgdiskReport) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  sgdiskImage(image, GetParam().bytes, GetParam().args);
  Layout want = sgdiskLayout(image);
  ASSERT_FALSE(want.partitions.empty());

  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map) << r.error.code();
  EXPECT_EQ(r.gpt()->status(), 3);
  EXPECT_EQ(r.gpt()->numEntries(), want.entries);
  EXPECT_EQ(r.map->usableStart(), want.firstUsable);
  EXPECT_EQ(r.map->usableEnd(), want.lastUsable);
  EXPECT_EQ(r.entries(), want.partitions);
  EXPECT_FALSE(r.gpt()->badMBR());
  EXPECT_EQ(r.map->className(), "GPTPartitionMap");
}

std::vector<std::string> manyPartitions() {
  std::vector<std::string> a{"-o"};
  for (int i = 1; i <= 24; ++i) {
    a.push_back("-n");
    a.push_back(std::to_string(i) + ":0:+1M");
    a.push_back("-c");
    a.push_back(std::to_string(i) + ":part " + std::to_string(i));
  }
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, GPTReadSgdisk,
    ::testing::Values(
        SgdiskCase{"names_types_attributes", 64 * MiB,
                   {"-o", "-n", "1:2048:+8M", "-t", "1:ef00", "-c", "1:EFI system", "-n", "2:0:+16M", "-t", "2:0700",
                    "-c", "2:Données été ✓ Ωμέγα", "-A", "2:set:60", "-A", "2:set:0", "-n", "3:0:+4M", "-t",
                    "3:8300", "-c", "3:linux", "-n", "4:0:+4M", "-t", "4:af00", "-c",
                    "4:123456789012345678901234567890123456", "-A", "4:set:2"}},
        SgdiskCase{"many_partitions", 64 * MiB, manyPartitions()},
        SgdiskCase{"gaps_in_table", 32 * MiB,
                   {"-o", "-n", "3:0:+1M", "-n", "7:0:+2M", "-t", "7:a503", "-n", "128:0:+1M", "-t", "128:8200"}},
        SgdiskCase{"entries_256", 32 * MiB, {"-o", "--resize-table=256", "-n", "1:0:+4M", "-n", "200:0:+1M"}},
        SgdiskCase{"entries_1024", 32 * MiB, {"-o", "--resize-table=1024", "-n", "1:0:+4M", "-n", "1000:0:+1M"}},
        SgdiskCase{"unknown_type_guid", 16 * MiB,
                   {"-o", "-n", "1:0:+1M", "-t", "1:01234567-89AB-CDEF-0123-456789ABCDEF"}}),
    [](const auto &info) { return std::string(info.param.label); });

// Names outside the Basic Multilingual Plane: sgdisk prints them as bytes it
// cannot show, so the raw UTF-16 of the entry (decoded by Python) is the judge.
TEST(GPTRead, NamesOutsideTheBMPFromRawEntryBytes) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("python3");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  sgdiskImage(image, 16 * MiB, {"-o", "-n", "1:0:+1M", "-c", "1:a😀b𝄞", "-n", "2:0:+1M", "-c", "2:x"});
  std::string raw = testsupport::run_tool_ok(
      {"python3", "-c",
       "import sys;d=open(sys.argv[1],'rb').read();e=d[1024:1024+128];"
       "sys.stdout.write(e[56:128].decode('utf-16-le').rstrip('\\0'))",
       image});
  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  auto e = r.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, raw);
  EXPECT_EQ(e[0].name, "a😀b𝄞");
}

// Hybrid MBRs made by sgdisk -h: the partitions it shows become visible in
// Windows with its type codes; the slots follow the disk order.
TEST(GPTRead, HybridMBRFromSgdisk) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  sgdiskImage(image, 64 * MiB,
              {"-o", "-n", "1:0:+8M", "-t", "1:ef00", "-n", "2:0:+8M", "-t", "2:0700", "-n", "3:0:+8M", "-t", "3:0700",
               "-n", "4:0:+8M", "-t", "4:8300"});
  run_tool_ok({"sgdisk", "-h", "2:3", image});
  // sgdisk gives hybrid entries code 07 for basic data; mark one active.
  std::string sector = testsupport::read_file_range(image, 0, 512);
  ASSERT_EQ(uint8_t(sector[446 + 4]), 0xEE);
  ReadMap r = readImage(image);
  ASSERT_TRUE(r.map);
  auto slots = r.gpt()->origMbrPartitions();
  std::vector<std::shared_ptr<GPTPartitionObj>> visible;
  for (const auto &p : r.map->partitions()) {
    // The main window asks through KXWindowsPartition.
    auto *w = dynamic_cast<const KXWindowsPartition *>(p.get());
    ASSERT_NE(w, nullptr);
    if (w->visibleInWindows())
      visible.push_back(std::dynamic_pointer_cast<GPTPartitionObj>(p));
  }
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0]->mbrType(), 0x07u);
  EXPECT_EQ(slots[0], -1);
  EXPECT_EQ(slots[1], visible[0]->partitionID());
  EXPECT_EQ(slots[2], visible[1]->partitionID());
  auto now = r.gpt()->getMbrPartitions();
  // Slot 0 names the EFI System Partition, slots 1-2 the visible ones.
  auto esp = r.map->partitionAt(int64_t(2048));
  ASSERT_TRUE(esp);
  EXPECT_EQ(now[0], esp->partitionID());
  EXPECT_EQ(now[1], visible[0]->partitionID());
  EXPECT_EQ(now[2], visible[1]->partitionID());
  EXPECT_EQ(now[3], -1);
  EXPECT_FALSE(r.gpt()->badMBR());
}

// ---------------------------------------------------------------- damage

uint32_t crcOf(const std::string &s) {
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(s.data()), uInt(s.size())));
}

void putLE32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + i] = char(v >> (8 * i));
}

void putLE64(std::string &s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    s[at + i] = char(v >> (8 * i));
}

uint32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | uint8_t(s[at + i]);
  return v;
}

uint64_t le64(const std::string &s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = v << 8 | uint8_t(s[at + i]);
  return v;
}

// Edits of one image, as an sgdisk-made disk of 16 MiB with 512-byte blocks.
struct Disk {
  std::string path;
  uint64_t blocks = 0;
  void flip(uint64_t offset) {
    std::string b = testsupport::read_file_range(path, offset, 1);
    b[0] = char(b[0] ^ 0x5A);
    testsupport::write_file_range(path, offset, b);
  }
  uint64_t altLBA() const { return blocks - 1; }
  uint64_t headerOffset(bool primary) const { return (primary ? 1 : altLBA()) * 512; }
  uint64_t arrayOffset(bool primary) const {
    return le64(testsupport::read_file_range(path, headerOffset(primary), 92), 72) * 512;
  }
  // Recomputes a header's array CRC (from its array) and header CRC.
  void reseal(bool primary) {
    std::string h = testsupport::read_file_range(path, headerOffset(primary), 92);
    uint32_t count = le32(h, 80), size = le32(h, 84);
    std::string a = testsupport::read_file_range(path, arrayOffset(primary), size_t(count) * size);
    putLE32(h, 88, crcOf(a));
    putLE32(h, 16, 0);
    putLE32(h, 16, crcOf(h.substr(0, le32(h, 12))));
    testsupport::write_file_range(path, headerOffset(primary), h);
  }
  void mark(bool primary, uint64_t counter) {
    testsupport::write_file_range(path, headerOffset(primary), "TamselGM");
    if (primary) {
      std::string c(8, '\0');
      putLE64(c, 0, counter);
      testsupport::write_file_range(path, headerOffset(true) + 24, c);
    }
  }
};

struct DamageCase {
  const char *label;
  void (*damage)(Disk &);
  int32_t result;         // reader answer
  int32_t status;         // status bits when read
  const char *logLine;    // a line that must be logged, or ""
  int32_t repairState;
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.label; }

class GPTReadDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(GPTReadDamage, FollowsTheDecisionTable) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  Disk d{dir.file("disk.img"), 16 * MiB / 512};
  sgdiskImage(d.path, 16 * MiB, {"-o", "-n", "1:0:+2M", "-c", "1:one", "-n", "2:0:+3M", "-t", "2:0700", "-c", "2:two"});
  std::vector<Entry> before = readImage(d.path).entries();
  ASSERT_EQ(before.size(), 2u);

  GetParam().damage(d);
  LogCapture log;
  ReadMap r = readImage(d.path);
  if (GetParam().result != 0) {
    EXPECT_FALSE(r.map);
    EXPECT_EQ(r.error.code(), GetParam().result);
    EXPECT_EQ(r.error.domain(), kTMReadResultErrorDomain);
  } else {
    ASSERT_TRUE(r.map) << r.error.code();
    EXPECT_EQ(r.gpt()->status(), GetParam().status);
    EXPECT_EQ(r.map->repairState(), GetParam().repairState);
    EXPECT_EQ(r.entries(), before);
    EXPECT_EQ(r.gpt()->primaryHeaderArrayStart(), 2u);
  }
  if (*GetParam().logLine) {
    EXPECT_TRUE(log.contains(GetParam().logLine)) << GetParam().logLine;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GPTReadDamage,
    ::testing::Values(
        DamageCase{"intact", [](Disk &) {}, 0, 3, "", 0},
        DamageCase{"primary_header_byte", [](Disk &d) { d.flip(d.headerOffset(true) + 60); }, 0, 2,
                   "Invalid primary GUID partition header", 0},
        DamageCase{"primary_signature", [](Disk &d) { d.flip(d.headerOffset(true)); }, 0, 2,
                   "Invalid primary GUID partition header", 0},
        DamageCase{"primary_array_byte", [](Disk &d) { d.flip(d.arrayOffset(true) + 20); }, 0, 2,
                   "GUID Partition Header: array CRC mismatch", 0},
        DamageCase{"alternate_header_byte", [](Disk &d) { d.flip(d.headerOffset(false) + 60); }, 0, 1,
                   "Invalid alternate GUID partition header", 0},
        DamageCase{"alternate_array_byte", [](Disk &d) { d.flip(d.arrayOffset(false) + 130); }, 0, 1,
                   "GUID Partition Header: array CRC mismatch", 0},
        DamageCase{"arrays_differ_both_sealed",
                   [](Disk &d) {
                     d.flip(d.arrayOffset(false) + 128 + 60); // a name byte of entry 2
                     d.reseal(false);
                   },
                   0, 1, "The alternate GUID partition table is stale", 1},
        // A group move's last map write (or its marking) cut short: the
        // primary written, the alternate still marked; or sector 0 still
        // marked on a disk whose tables are not.  Both need the repair.
        DamageCase{"alternate_marked_primary_valid", [](Disk &d) { d.mark(false, 0); }, 0, 3,
                   "The alternate GUID partition table is marked by a group move", 1},
        DamageCase{"sector0_marked_tables_valid",
                   [](Disk &d) { testsupport::write_file_range(d.path, 510, "tM"); }, 0, 3,
                   "Sector 0 carries a group-move mark on a disk that is not marked", 1},
        DamageCase{"header_size_field",
                   [](Disk &d) {
                     std::string s(4, '\0');
                     putLE32(s, 0, 513);
                     testsupport::write_file_range(d.path, d.headerOffset(true) + 12, s);
                   },
                   0, 2, "GUID Partition Header: size too big (513)", 0},
        DamageCase{"both_headers", [](Disk &d) {
                     d.flip(d.headerOffset(true) + 60);
                     d.flip(d.headerOffset(false) + 60);
                   }, 1, 0, "", 0},
        DamageCase{"primary_header_alternate_array", [](Disk &d) {
                     d.flip(d.headerOffset(true) + 60);
                     d.flip(d.arrayOffset(false) + 20);
                   }, 1, 0, "", 0},
        DamageCase{"primary_marked_alternate_valid", [](Disk &d) { d.mark(true, 7); }, 0, 3,
                   "Invalid primary GUID partition header", 0},
        DamageCase{"primary_marked_alternate_broken",
                   [](Disk &d) {
                     d.mark(true, 7);
                     d.flip(d.headerOffset(false) + 60);
                   },
                   3, 0, "", 0},
        DamageCase{"both_marked_counter_zero",
                   [](Disk &d) {
                     d.mark(true, 0);
                     d.mark(false, 0);
                   },
                   0, 3, "Disk needs repairing, failed during move", 1},
        DamageCase{"wrong_my_lba",
                   [](Disk &d) {
                     std::string s(8, '\0');
                     putLE64(s, 0, 2);
                     testsupport::write_file_range(d.path, d.headerOffset(true) + 24, s);
                     d.reseal(true);
                   },
                   0, 2, "GUID Partition Header: MyLBA field incorrect (2, 1)", 0}),
    [](const auto &info) { return std::string(info.param.label); });

// A group move interrupted after some steps: the moves come from the marked
// primary entries, the partitions from the unmarked alternate array.
TEST(GPTRead, InterruptedGroupMoveRecordsMoves) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  Disk d{dir.file("disk.img"), 16 * MiB / 512};
  sgdiskImage(d.path, 16 * MiB, {"-o", "-n", "1:2048:+2M", "-n", "2:0:+3M"});
  std::string first(8, '\0');
  putLE64(first, 0, 8192);
  testsupport::write_file_range(d.path, d.arrayOffset(true) + 32, first);
  d.mark(true, 5);
  d.mark(false, 0);
  testsupport::write_file_range(d.path, 510, "tM");
  ReadMap r = readImage(d.path);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.map->repairState(), 1);
  EXPECT_EQ(r.gpt()->repairCounter(), 5u);
  ASSERT_TRUE(r.gpt()->repairMoves());
  auto p = r.map->partitionAt(2048);
  ASSERT_TRUE(p);
  ASSERT_EQ(r.gpt()->repairMoves()->size(), 1u);
  EXPECT_EQ(r.gpt()->repairMoves()->at(p->partitionID()), 8192u);
  EXPECT_TRUE(r.gpt()->tieDownUnknowns().empty());
  EXPECT_FALSE(r.gpt()->badMBR()); // "tM" counts as a valid MBR signature
}

// The final map's write cut short after the primary array: the headers
// still say "TamselGM", the primary array holds the final entries (in the
// final order).  The map read is the finished layout, to be written again
// by the repair: no moves, counter 0.
TEST(GPTRead, AFinalArrayUnderMarkedHeadersReadsAsTheFinishedLayout) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  Disk d{dir.file("disk.img"), 16 * MiB / 512};
  sgdiskImage(d.path, 16 * MiB, {"-o", "-n", "1:2048:+2M", "-n", "2:0:+3M"});
  // The final array: partition 2 (unmoved) in index 0, partition 1 moved
  // to 16384 in index 1.
  std::string array = testsupport::read_file_range(d.path, d.arrayOffset(true), 256);
  std::string one = array.substr(0, 128), two = array.substr(128, 128);
  putLE64(one, 32, 16384);
  putLE64(one, 40, 16384 + 4095);
  testsupport::write_file_range(d.path, d.arrayOffset(true), two + one);
  d.mark(true, 9);
  d.mark(false, 0);
  testsupport::write_file_range(d.path, 510, "tM");
  ReadMap r = readImage(d.path);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.map->repairState(), 1);
  EXPECT_EQ(r.gpt()->repairCounter(), 0u);
  ASSERT_TRUE(r.gpt()->repairMoves());
  EXPECT_TRUE(r.gpt()->repairMoves()->empty());
  auto moved = r.map->partitionAt(16384);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->base(), 16384);
  EXPECT_EQ(moved->size(), 4096u);
  EXPECT_TRUE(r.map->partitionAt(6144));
  auto old = r.map->partitionAt(2048);
  EXPECT_TRUE(!old || old->isFree());
}

TEST(GPTRead, UnreadablePrimaryHeaderIsAReadError) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  sgdiskImage(image, 16 * MiB, {"-o", "-n", "1:0:+1M"});
  auto cache = std::make_shared<FileDiskCache>(image, 512);
  cache->failReads = true;
  Error error;
  auto map = GPTPartitionMapScheme::shared().partitionMapWithDiskCache(*cache, makeDevice(512, 16 * MiB), &error);
  EXPECT_FALSE(map);
  EXPECT_EQ(error.code(), kTMReadError);
}

// ---------------------------------------------------------------- header limits

// A table of our own making (independent of the writer): primary header at
// LBA 1, array at 2, alternate array and header at the end.
struct Synthetic {
  uint32_t count = 128;
  uint32_t entrySize = 128;
  uint32_t headerSize = 92;
  uint32_t B = 512;
  uint64_t blocks = 8192;
  std::vector<uint8_t> image() const {
    std::vector<uint8_t> d(blocks * B, 0);
    uint64_t arrayBytes = uint64_t(count) * entrySize;
    uint64_t arrayBlocks = (arrayBytes + B - 1) / B;
    // One partition in entry 0.
    std::string entry(128, '\0');
    auto type = KXUUID::uuidFromString("0FC63DAF-8483-4772-8E79-3D69D8477DE4")->littleEndianBytes();
    std::memcpy(entry.data(), type.data(), 16);
    auto uid = KXUUID::uuid().littleEndianBytes();
    std::memcpy(entry.data() + 16, uid.data(), 16);
    putLE64(entry, 32, 2 + arrayBlocks + 10);
    putLE64(entry, 40, 2 + arrayBlocks + 20);
    std::string array(arrayBytes, '\0');
    if (arrayBytes >= 128)
      array.replace(0, 128, entry);
    for (bool primary : {true, false}) {
      uint64_t lba = primary ? 1 : blocks - 1;
      uint64_t arrayLBA = primary ? 2 : blocks - 1 - arrayBlocks;
      std::string h(B, '\0');
      h.replace(0, 8, "EFI PART");
      putLE32(h, 8, 0x10000);
      putLE32(h, 12, headerSize);
      putLE64(h, 24, lba);
      putLE64(h, 32, primary ? blocks - 1 : 1);
      putLE64(h, 40, 2 + arrayBlocks);
      putLE64(h, 48, blocks - 2 - arrayBlocks);
      putLE64(h, 72, arrayLBA);
      putLE32(h, 80, count);
      putLE32(h, 84, entrySize);
      putLE32(h, 88, crcOf(array));
      putLE32(h, 16, crcOf(h.substr(0, std::min<uint32_t>(headerSize, B))));
      std::memcpy(d.data() + lba * B, h.data(), B);
      std::memcpy(d.data() + arrayLBA * B, array.data(), array.size());
    }
    d[510] = 0x55;
    d[511] = 0xAA;
    d[446 + 4] = 0xEE;
    d[446 + 8] = 1;
    return d;
  }
};

struct LimitCase {
  const char *label;
  Synthetic table;
  bool accepted;
  const char *logLine;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.label; }

class GPTHeaderLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(GPTHeaderLimits, AcceptsOnlyWhatTheHeaderMayAnnounce) {
  const Synthetic &t = GetParam().table;
  MemoryDiskCache cache(t.blocks * t.B, t.B);
  cache.data = t.image();
  LogCapture log;
  Error error;
  auto map = GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, makeDevice(t.B, t.blocks * t.B), &error);
  if (GetParam().accepted) {
    ASSERT_TRUE(map) << error.code();
    auto g = asGPT(map);
    EXPECT_EQ(g->status(), 3);
    EXPECT_EQ(g->numEntries(), t.count);
    EXPECT_EQ(g->entrySize(), t.entrySize);
    EXPECT_EQ(map->realPartitionCount(), t.count ? 1u : 0u);
  } else {
    EXPECT_FALSE(map);
    EXPECT_EQ(error.code(), kTMReadNotThisScheme);
  }
  if (*GetParam().logLine) {
    EXPECT_TRUE(log.contains(GetParam().logLine)) << GetParam().logLine;
  }
}

Synthetic table(uint32_t count, uint32_t entrySize, uint32_t headerSize = 92, uint32_t B = 512) {
  Synthetic t;
  t.count = count;
  t.entrySize = entrySize;
  t.headerSize = headerSize;
  t.B = B;
  t.blocks = 8192 * 512 / B;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, GPTHeaderLimits,
    ::testing::Values(LimitCase{"header_size_20", table(128, 128, 20), true, ""},
                      LimitCase{"header_size_B", table(128, 128, 512), true, ""},
                      LimitCase{"header_size_B_4096", table(128, 128, 4096, 4096), true, ""},
                      LimitCase{"header_size_19", table(128, 128, 19), false, "GUID Partition Header: size too small (19)"},
                      LimitCase{"header_size_B_plus_1", table(128, 128, 513), false,
                                "GUID Partition Header: size too big (513)"},
                      LimitCase{"entries_1024", table(1024, 128), true, ""},
                      LimitCase{"entries_1025", table(1025, 128), false, "GUID Partition Header: too many entries (1025)"},
                      LimitCase{"array_exactly_1MiB", table(1024, 1024), true, ""},
                      LimitCase{"array_1MiB_plus_1", table(1, 0x100001), false,
                                "GUID Partition Header: entry array too big: 1048577"},
                      LimitCase{"entry_size_below_128", table(128, 64), false,
                                "GUID Partition Header: entry size too small (64)"},
                      LimitCase{"no_entries", table(0, 128), true, ""}),
    [](const auto &info) { return std::string(info.param.label); });

// Headers that agree on the array bytes but not on its shape: the entries
// are walked with the stride of the header whose count is used.
TEST(GPTRead, MismatchedHeaderShapesUseTheChosenStride) {
  Synthetic t = table(128, 128);
  auto image = t.image();
  // The alternate announces the same 16 KiB as 64 entries of 256 bytes.
  std::string h(reinterpret_cast<char *>(image.data() + (t.blocks - 1) * 512), 512);
  putLE32(h, 80, 64);
  putLE32(h, 84, 256);
  putLE32(h, 16, 0);
  putLE32(h, 16, crcOf(h.substr(0, 92)));
  std::memcpy(image.data() + (t.blocks - 1) * 512, h.data(), 512);
  MemoryDiskCache cache(image.size(), 512);
  cache.data = image;
  Error error;
  auto map = asGPT(GPTPartitionMapScheme::shared().partitionMapWithDiskCache(cache, makeDevice(512, image.size()), &error));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->numEntries(), 128u);
  EXPECT_EQ(map->entrySize(), 128u);
  EXPECT_EQ(map->realPartitionCount(), 1u);
}

TEST(GPTRead, DuplicateUniqueGUIDsAreReplacedInMemory) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  Disk d{dir.file("disk.img"), 16 * MiB / 512};
  sgdiskImage(d.path, 16 * MiB, {"-o", "-n", "1:0:+1M", "-n", "2:0:+1M", "-n", "3:0:+1M"});
  for (bool primary : {true, false}) {
    std::string guid = testsupport::read_file_range(d.path, d.arrayOffset(primary) + 16, 16);
    testsupport::write_file_range(d.path, d.arrayOffset(primary) + 2 * 128 + 16, guid);
    d.reseal(primary);
  }
  LogCapture log;
  ReadMap r = readImage(d.path);
  ASSERT_TRUE(r.map);
  auto e = r.entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_NE(e[0].uniqueGUID, e[2].uniqueGUID);
  EXPECT_TRUE(log.contains("Duplicate UUIDs in GPT at index 2 - fixing " + e[0].uniqueGUID + " -> " + e[2].uniqueGUID));
  // The disk changes only at the next write.
  EXPECT_EQ(sgdiskLayout(d.path).partitions[2].uniqueGUID, e[0].uniqueGUID);
  ASSERT_TRUE(r.map->writePartitionMapWithDiskCache(*r.cache));
  EXPECT_EQ(sgdiskLayout(d.path).partitions[2].uniqueGUID, e[2].uniqueGUID);
  EXPECT_TRUE(sgdiskVerifies(d.path));
}

TEST(GPTRead, EntryChecks) {
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  Disk d{dir.file("disk.img"), 16 * MiB / 512};
  sgdiskImage(d.path, 16 * MiB, {"-o", "-n", "1:0:+1M", "-n", "2:0:+1M", "-n", "3:0:+1M"});
  for (bool primary : {true, false}) {
    std::string v(8, '\0');
    putLE64(v, 0, d.blocks + 1); // entry 2 ends past the disk
    testsupport::write_file_range(d.path, d.arrayOffset(primary) + 128 + 40, v);
    putLE64(v, 0, 0); // entry 3 starts at 0
    testsupport::write_file_range(d.path, d.arrayOffset(primary) + 2 * 128 + 32, v);
    // an empty entry 5 with a stray byte
    testsupport::write_file_range(d.path, d.arrayOffset(primary) + 4 * 128 + 100, "x");
    d.reseal(primary);
  }
  LogCapture log;
  ReadMap r = readImage(d.path);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.entries().size(), 1u);
  EXPECT_TRUE(log.contains("Invalid GUID Partition at index 1"));
  EXPECT_TRUE(log.contains("Invalid GUID Partition at index 2"));
  EXPECT_TRUE(log.contains("Invalid GUID Partition at index 4"));
}

// Sector 4096 on a real block device: sgdisk only knows the size through the
// loop device.
TEST(GPTRead, FourKSectorsOnALoopDevice) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_LOOP_DEVICES();
  testsupport::TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 64 * MiB);
  testsupport::LoopDevice loop(image, 4096);
  ASSERT_TRUE(loop.attached()) << loop.error();
  run_tool_ok({"sgdisk", "-o", "-n", "1:0:+8M", "-t", "1:ef00", "-c", "1:ÉFI", "-n", "2:0:+16M", "-t", "2:0700",
               "-A", "2:set:62", "-n", "3:0:0", loop.path()});
  Layout want = sgdiskLayout(loop.path());
  ReadMap r = readImage(loop.path(), 4096);
  ASSERT_TRUE(r.map) << r.error.code();
  EXPECT_EQ(r.map->blockScaleFactor(), 8u);
  EXPECT_EQ(r.entries(), want.partitions);
  EXPECT_EQ(r.map->usableStart(), want.firstUsable * 8);
  EXPECT_EQ(r.map->usableEnd(), want.lastUsable * 8 + 7);

  // Our own write on the same device: sgdisk agrees.
  auto m = asGPT(r.map);
  ASSERT_TRUE(m->destroyPartitionWithID(m->partitionAt(int64_t(want.partitions[1].first * 8))->partitionID()));
  ASSERT_TRUE(m->createPartitionOfType("Linux_Ext2FS", int64_t(want.partitions[1].first * 8), 8 * 256 * 8,
                                       std::string("new"), -1, nullptr));
  ASSERT_TRUE(m->writePartitionMapWithDiskCache(*r.cache));
  std::string out;
  EXPECT_TRUE(sgdiskVerifies(loop.path(), &out)) << out;
  ReadMap again = readImage(loop.path(), 4096);
  ASSERT_TRUE(again.map);
  EXPECT_EQ(again.entries(), sgdiskLayout(loop.path()).partitions);
}

} // namespace
