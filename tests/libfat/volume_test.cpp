// FAT volumes: every mkfs.fat fixture opens with the parameters fsstat and
// file -s report; the type follows the cluster count; patched boot sectors
// are refused; close writes back what it should, judged by file -s, blkid
// and fsck.fat.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "libfat/fat.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfat/boot_builder.h"
#include "tests/libfat/fat_test_util.h"

using namespace fattest;
using testsupport::TempDir;

namespace {

// One mkfs.fat call and whether libfat should open the result. The two that must be refused have
// 65536-byte clusters, as 128 * 512 or 16 * 4096.
struct Fixture {
  const char *name;
  uint64_t size;
  std::vector<std::string> args;
  bool opens;
};

// Found by googletest through the argument type, so a failing case is shown by its name and not as
// raw bytes.
void PrintTo(const Fixture &f, std::ostream *os) { *os << f.name; }

const std::vector<Fixture> &fixtures() {
  static const std::vector<Fixture> list = {
      {"fat12_s1", 2 << 20, {"-F", "12", "-s", "1"}, true},
      {"fat12_s2_8200", 8200 * 512, {"-F", "12", "-s", "2"}, true},   // 12-sector FAT past the array
      {"fat12_f1_r64", 1 << 20, {"-F", "12", "-f", "1", "-r", "64"}, true},
      {"fat16_s1_65945", 65945ull * 512, {"-F", "16", "-s", "1"}, true},   // 256-sector FAT past the array
      {"fat16_4096_r512", 16 << 20, {"-F", "16", "-S", "4096", "-s", "1", "-r", "512"}, true},
      {"fat16_h_f1", 16 << 20, {"-F", "16", "-s", "4", "-f", "1", "-h", "2048"}, true},
      {"fat16_s64", 300 << 20, {"-F", "16", "-s", "64"}, true},
      {"fat16_s128", 300 << 20, {"-F", "16", "-s", "128"}, false},   // 65536-byte clusters
      {"fat32_s1", 40 << 20, {"-F", "32", "-s", "1", "-h", "63"}, true},
      {"fat32_4096", 300 << 20, {"-F", "32", "-S", "4096", "-s", "1"}, true},
      {"fat32_s8_f1", 600ull << 20, {"-F", "32", "-s", "8", "-f", "1"}, true},
      {"fat32_4096_s16", 600ull << 20, {"-F", "32", "-S", "4096", "-s", "16"}, false},
  };
  return list;
}

// Base 0 lets the text pick its own base, so a decimal sector size and a volume ID with an 0x
// prefix both parse. Anything after the digits is ignored.
uint64_t number(const std::string &text) { return std::stoull(text, nullptr, 0); }

// "a - b" -> {a, b}
std::pair<uint64_t, uint64_t> range(const std::string &text) {
  // The bounds are inclusive, as in "0 - 8191", so callers add one to the second to get a size.
  size_t dash = text.find(" - ");
  return {std::stoull(text.substr(0, dash)), std::stoull(text.substr(dash + 3))};
}

} // namespace

class FatFixtureTest : public ::testing::TestWithParam<Fixture> {};

TEST_P(FatFixtureTest, OpensWithTheParametersTheToolsReport) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsstat");
  const Fixture &f = GetParam();
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, f.size, f.args);
  fat_volume *v = open_image(img, "r");
  // mkfs.fat succeeded here; it is the open that must return null, and no parameters are left to
  // compare.
  if (!f.opens) {
    EXPECT_EQ(nullptr, v);
    return;
  }
  ASSERT_NE(nullptr, v);
  const fat_bpb *b = fat_fs_get_bpb(v);
  auto st = fsstat_fields(img);
  std::string type = st["File System Type"];
  EXPECT_EQ(type, std::string("FAT") + (fat_fs_type(v) == FAT12 ? "12" : fat_fs_type(v) == FAT16 ? "16" : "32"));
  EXPECT_EQ(number(st["Sector Size"]), b->bytes_per_sector);
  EXPECT_EQ(number(st["Cluster Size"]), uint64_t(b->bytes_per_sector) * b->sectors_per_cluster);
  // Clusters are numbered from 2, so the last one is the count plus one.
  EXPECT_EQ(range(st["Total Cluster Range"]).second, fat_fs_cluster_count(v) + 1);
  EXPECT_EQ(range(st["Total Range"]).second + 1, b->total_sectors);
  EXPECT_EQ(range(st["* Reserved"]).second + 1, b->reserved_sectors);
  auto fat0 = range(st["* FAT 0"]);
  EXPECT_EQ(fat0.first, b->reserved_sectors);
  EXPECT_EQ(fat0.second - fat0.first + 1, b->fat_size);
  EXPECT_EQ(number(st["Sectors before file system"]), b->hidden_sectors);
  EXPECT_EQ(number(st["Volume ID"]), b->serial_number);
  EXPECT_EQ(std::string(b->oem_name), st["OEM Name"]);
  EXPECT_EQ(range(st["** Cluster Area"]).first, fat_fs_first_data_sector(v));
  // On FAT12 and FAT16 the fixed root directory lies between the last FAT and cluster 2. fsstat
  // counts it as part of the data area, so that area starts root_dir_sectors before the first
  // cluster.
  EXPECT_EQ(range(st["* Data Area"]).first, fat_fs_first_data_sector(v) - fat_fs_root_dir_sectors(v));
  EXPECT_EQ(fat_fs_data_offset(v), fat_fs_first_data_sector(v) * b->bytes_per_sector);
  if (fat_fs_type(v) == FAT32) {
    EXPECT_EQ(b->fsinfo_sector, 1u);
    EXPECT_EQ(b->root_cluster, number(st["Root Directory"]));
  }
  std::string file = testsupport::run_tool_ok({"file", "-s", img});
  EXPECT_NE(std::string::npos, file.find("sectors/FAT " + std::to_string(b->fat_size))) << file;
  if (b->hidden_sectors) {
    EXPECT_NE(std::string::npos, file.find("hidden sectors " + std::to_string(b->hidden_sectors))) << file;
  }
  fat_fs_close(v);
}

INSTANTIATE_TEST_SUITE_P(FatFixtures, FatFixtureTest, ::testing::ValuesIn(fixtures()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- type by cluster count -------------------------------------------------------

TEST(FatType, FollowsTheClusterCountAtTheBoundaries) {
  // The four counts are the last and first of neighbouring types: 4084 and 4085, 65524 and 65525.
  // Each is tried on a built volume and then directly on the function that maps a count to a type.
  struct Case {
    uint32_t clusters;
    bool fat32_layout;
    int type;
  } cases[] = {{4084, false, FAT12}, {4085, false, FAT16}, {65524, false, FAT16}, {65525, true, FAT32}};
  for (const Case &k : cases) {
    Geometry g;
    g.clusters = k.clusters;
    g.fat32 = k.fat32_layout;
    // The FAT32 layout has no fixed root directory and needs more reserved sectors, which also
    // hold the FSInfo sector.
    if (g.fat32) {
      g.root_entries = 0;
      g.reserved = 32;
    }
    g.fat_size = fat_size_for(k.clusters, 512, g.fat32);
    cache *c = build_volume(g);
    fat_volume *v = fat_fs_open(c, 0, g.total() * 512, "r");
    ASSERT_NE(nullptr, v) << k.clusters;
    EXPECT_EQ(k.type, fat_fs_type(v)) << k.clusters;
    EXPECT_EQ(k.clusters, fat_fs_cluster_count(v));
    fat_fs_close(v);
    cache_release(c);
  }
  EXPECT_EQ(FAT12, fat_type_for_cluster_count(4084));
  EXPECT_EQ(FAT16, fat_type_for_cluster_count(4085));
  EXPECT_EQ(FAT16, fat_type_for_cluster_count(65524));
  EXPECT_EQ(FAT32, fat_type_for_cluster_count(65525));
}

// ---- refusals -----------------------------------------------------------------

namespace {
// One change to a valid boot area and the expected outcome. apply is a plain function pointer, so
// its lambdas can't capture anything and get the geometry as an argument.
struct Patch {
  const char *what;
  bool fat32;
  void (*apply)(cache *c, const Geometry &g);
  bool opens;
  int error;   // expected last error when refused with one (-1: not checked)
};

// 5000 clusters are enough for FAT16, which starts at 4085, and few enough that the sector total
// fits the 16-bit field.
Geometry fat16_geometry() {
  Geometry g;
  g.clusters = 5000;
  g.fat_size = fat_size_for(5000, 512, false);
  g.extra_sectors = 600;   // room for a 256-sector FAT when a case grows it
  return g;
}
// 70000 clusters are above the FAT32 minimum of 65525. Other tests compare stored free counts with
// this number.
Geometry fat32_geometry() {
  Geometry g;
  g.fat32 = true;
  g.root_entries = 0;
  g.reserved = 32;
  g.clusters = 70000;
  g.fat_size = fat_size_for(70000, 512, true);
  return g;
}
} // namespace

TEST(FatOpen, RefusesPatchedBootSectors) {
  // Each row breaks one rule, apart from the valid ones, which show that the unpatched volumes
  // open and that a refusal comes from the patch. Offsets below 512 are boot sector fields; 512
  // and up is the FSInfo sector, sector 1.
  const Patch patches[] = {
      {"valid FAT16", false, [](cache *, const Geometry &) {}, true, -1},
      {"valid FAT32", true, [](cache *, const Geometry &) {}, true, -1},
      {"bytes per sector 256", false, [](cache *c, const Geometry &) { poke16(c, 11, 256); }, false, -1},
      {"bytes per sector 3000", false, [](cache *c, const Geometry &) { poke16(c, 11, 3000); }, false, -1},
      {"sectors per cluster 3", false, [](cache *c, const Geometry &) { poke8(c, 13, 3); }, false, -1},
      {"sectors per cluster 0", false, [](cache *c, const Geometry &) { poke8(c, 13, 0); }, false, -1},
      {"cluster of 65536 bytes", false, [](cache *c, const Geometry &) { poke8(c, 13, 128); }, false, -1},
      {"no reserved sectors", false, [](cache *c, const Geometry &) { poke16(c, 14, 0); }, false, -1},
      {"no FATs", false, [](cache *c, const Geometry &) { poke8(c, 16, 0); }, false, -1},
      {"16-bit total 0, 32-bit total below 0x10000", false,
       [](cache *c, const Geometry &g) {
         // A total this small belongs in the 16-bit field, so having it only in the 32-bit field
         // is refused.
         poke16(c, 19, 0);
         poke32(c, 32, static_cast<uint32_t>(g.total()));
       },
       false, -1},
      {"16-bit total 0, 32-bit total 0x10000", false,
       [](cache *c, const Geometry &) {
         // 0x10000 is the first total that no longer fits 16 bits, which makes the 32-bit field
         // legitimate. The FAT has to grow with it: 256 sectors of 256 entries give 65536, enough
         // for one entry per sector.
         poke16(c, 19, 0);
         poke32(c, 32, 0x10000);
         poke16(c, 22, 256);
       },
       true, -1},
      {"FAT size 0", false, [](cache *c, const Geometry &) { poke16(c, 22, 0); poke32(c, 36, 0); }, false, -1},
      {"100 root entries on 512-byte sectors", false, [](cache *c, const Geometry &) { poke16(c, 17, 100); },
       false, FAT_ERR_INCONSISTENT},
      {"FAT too small for the clusters", false,
       [](cache *c, const Geometry &g) { poke16(c, 22, static_cast<uint16_t>(g.fat_size - 2)); poke16(c, 19, static_cast<uint16_t>(g.total() - 4)); },
       false, -1},
      {"data area beyond the total", false, [](cache *c, const Geometry &) { poke16(c, 22, 40000); }, false, -1},
      {"FAT size product wrapping 32 bits", true,
       [](cache *c, const Geometry &) {
         // Two copies of 0x80000001 sectors make 0x100000002, which is just 2 in 32 bits. The huge
         // total keeps a simple range check on it from catching the case, so the product must be
         // formed in 64 bits.
         poke32(c, 36, 0x80000001);
         poke32(c, 32, 0xF0000000);
       },
       false, -1},
      {"FAT32 version 1", true, [](cache *c, const Geometry &) { poke16(c, 42, 1); }, false, -1},
      {"FAT32 FSInfo sector 0", true, [](cache *c, const Geometry &) { poke16(c, 48, 0); }, false, -1},
      {"FAT32 FSInfo sector past the reserved area", true, [](cache *c, const Geometry &) { poke16(c, 48, 40); },
       false, -1},
      {"FAT32 16-bit FAT size", true, [](cache *c, const Geometry &) { poke16(c, 22, 1); }, false, -1},
      {"FAT32 lead signature", true, [](cache *c, const Geometry &) { poke32(c, 512, 0x41615253); }, false, -1},
      {"FAT32 structure signature", true, [](cache *c, const Geometry &) { poke32(c, 512 + 484, 0); }, false, -1},
      {"FAT32 trail signature", true, [](cache *c, const Geometry &) { poke32(c, 512 + 508, 0xAA55); }, false, -1},
  };
  for (const Patch &p : patches) {
    // Every case gets a newly built volume, so patches never add up.
    Geometry g = p.fat32 ? fat32_geometry() : fat16_geometry();
    cache *c = build_volume(g);
    p.apply(c, g);
    // Must exist before the open to catch the message that the open logs.
    LogCapture log;
    fat_set_error(0, nullptr);
    fat_volume *v = fat_fs_open(c, 0, g.total() * 512, "r");
    EXPECT_EQ(p.opens, v != nullptr) << p.what;
    if (!v && p.error >= 0) {
      EXPECT_EQ(p.error, fat_last_error()) << p.what;
    }
    if (p.error == FAT_ERR_INCONSISTENT) {
      EXPECT_TRUE(log.contains("FAT error: BPB_RootEntCnt is invalid for FAT12/FAT16 volume")) << p.what;
    }
    // Also reached with null after a refused open.
    fat_fs_close(v);
    cache_release(c);
  }
}

// Root entries are 32 bytes and must fill whole sectors. 512 of them take 16384 bytes, four
// sectors of 4096; 100 take 3200 bytes, less than one sector, and are refused.
TEST(FatOpen, RootEntriesFillingWholeLargeSectorsOpen) {
  Geometry g = fat16_geometry();
  g.bytes_per_sector = 4096;
  g.root_entries = 512;
  g.fat_size = fat_size_for(g.clusters, 4096, false);
  cache *c = build_volume(g);
  fat_volume *v = fat_fs_open(c, 0, g.total() * 4096, "r");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(4u, fat_fs_root_dir_sectors(v));
  fat_fs_close(v);
  poke16(c, 17, 100);
  EXPECT_EQ(nullptr, fat_fs_open(c, 0, g.total() * 4096, "r"));
  cache_release(c);
}

TEST(FatOpen, MissingArgumentsAndUnreadableBootSector) {
  Geometry g = fat16_geometry();
  cache *c = build_volume(g);
  EXPECT_EQ(nullptr, fat_fs_open(nullptr, 0, 1 << 20, "r"));
  EXPECT_EQ(nullptr, fat_fs_open(c, 0, 0, "r"));
  EXPECT_EQ(nullptr, fat_fs_open(c, 0, 1 << 20, nullptr));
  // Set after the argument checks, so the first read that fails is the one made by the open below.
  storagefixtures::fault_cache_fail_nth_read(c, 1);
  EXPECT_EQ(nullptr, fat_fs_open(c, 0, 1 << 20, "r"));
  cache_release(c);
}

TEST(FatOpen, FSInfoFreeCountNotBelowTheClusterCountIsNotCounted) {
  // The volume has 70000 clusters and its root directory uses one, so 69999 is the largest count
  // that can be true. 70000 and above are taken as unknown, while the next-free hint of 17 is kept
  // in every case.
  for (uint32_t stored : {0xFFFFFFFFu, 70000u, 70001u, 69999u}) {
    Geometry g = fat32_geometry();
    cache *c = build_volume(g);
    poke32(c, 512 + 488, stored);
    poke32(c, 512 + 492, 17);
    fat_volume *v = fat_fs_open(c, 0, g.total() * 512, "r");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(stored < 70000 ? stored : FAT_NOT_COUNTED, fat_fs_get_bpb(v)->free_count) << stored;
    EXPECT_EQ(17u, fat_fs_get_bpb(v)->next_free);
    fat_fs_close(v);
    cache_release(c);
  }
}

TEST(FatOpen, VolumeAtAnOffsetInsideTheCache) {
  REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 4 << 20, {"-F", "16", "-s", "1"});
  std::string bytes = testsupport::read_file(img);
  std::string outer = dir.file("outer.img");
  // The first MiB of the outer image stays zero, so there is no boot sector at its start and the
  // volume is found only if the offset is applied to every read.
  testsupport::make_sparse_image(outer, (1 << 20) + bytes.size());
  testsupport::write_file_range(outer, 1 << 20, bytes);
  fat_volume *v = open_image(outer, "r", 1 << 20);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(FAT16, fat_fs_type(v));
  fat_fs_close(v);
}

// ---- close -------------------------------------------------------------------

TEST(FatClose, HiddenSectorsAndSerialReachTheDiskAndTheBackup) {
  REQUIRE_TOOL("blkid");
  struct Case {
    const char *name;
    uint64_t size;
    std::vector<std::string> args;
  } cases[] = {{"fat16", 16 << 20, {"-F", "16", "-s", "4"}}, {"fat32", 40 << 20, {"-F", "32", "-s", "1"}}};
  for (const Case &k : cases) {
    TempDir dir;
    std::string img = dir.file("v.img");
    make_fat_image(img, k.size, k.args);
    fat_volume *v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    bool fat32 = fat_fs_type(v) == FAT32;
    // Saved because changing the hidden sectors must leave the serial number alone; file prints it
    // in lowercase hex.
    uint32_t old_serial = fat_fs_get_bpb(v)->serial_number;
    fat_fs_set_hidden_sectors(v, 2048);
    fat_fs_close(v);
    std::string file = testsupport::run_tool_ok({"file", "-s", img});
    EXPECT_NE(std::string::npos, file.find("hidden sectors 2048")) << file;
    char serial[16];
    snprintf(serial, sizeof serial, "0x%08x", old_serial);
    EXPECT_NE(std::string::npos, file.find(serial)) << "serial kept: " << file;

    // The serial is changed in a second session, so each close is judged for one change.
    v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    fat_fs_new_serial_number(v);
    uint32_t serial_new = fat_fs_get_bpb(v)->serial_number;
    fat_fs_close(v);
    char uuid[16];
    // blkid shows the serial as two 16-bit halves, so 0x1234ABCD appears as 1234-ABCD.
    snprintf(uuid, sizeof uuid, "%04X-%04X", serial_new >> 16, serial_new & 0xFFFF);
    std::string blkid = testsupport::run_tool_ok({"blkid", "-p", img});
    EXPECT_NE(std::string::npos, blkid.find(std::string("UUID=\"") + uuid + "\"")) << blkid;
    if (fat32) {
      // FAT32 keeps a backup of the boot sector in sector 6, which has to receive the same changes
      // as sector 0.
      EXPECT_EQ(testsupport::read_file_range(img, 0, 512), testsupport::read_file_range(img, 6 * 512, 512));
    }
    TaskResult r = fsck_n(img);
    EXPECT_EQ(0, r.exitStatus) << k.name << r.output << r.error;
    EXPECT_EQ(std::string::npos, r.output.find("differ")) << r.output;
  }
}

TEST(FatClose, Fat16UnderSixtyFiveThousandSectorsKeepsItsThirtyTwoBitTotal) {
  Geometry g = fat16_geometry();
  cache *c = build_volume(g);
  // The total is in the 16-bit field, so the 32-bit one is unused and may hold anything. The value
  // put there must survive the rewrite of the boot sector.
  poke32(c, 32, 0xDEADBEEF);
  fat_volume *v = fat_fs_open(c, 0, g.total() * 512, "w");
  ASSERT_NE(nullptr, v);
  // A changed field gives the close something to write; 77 arriving at offset 28 proves that the
  // sector was rewritten.
  fat_fs_set_hidden_sectors(v, 77);
  fat_fs_close(v);
  EXPECT_EQ(0xDEADBEEFu, peek32(c, 32));
  EXPECT_EQ(g.total(), peek16(c, 19));
  EXPECT_EQ(77u, peek32(c, 28));
  cache_release(c);
}

TEST(FatClose, FSInfoFreeCountIsWrittenAfterACount) {
  REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 40 << 20, {"-F", "32", "-s", "1"});
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  // Allocating and freeing the same ten clusters changes the count and brings it back, so the
  // close has a count to write that must match the FAT.
  uint32_t first = fat_alloc_chain(fat_fs_table(v), 100, 10, 0);
  ASSERT_NE(FAT_ENTRY_EOC, first);
  ASSERT_EQ(0, fat_free_chain(fat_fs_table(v), first));
  fat_fs_close(v);
  v = open_image(img, "r");
  ASSERT_NE(nullptr, v);
  // Read before the recount, which overwrites the same field.
  uint32_t stored = fat_fs_get_bpb(v)->free_count;
  ASSERT_EQ(0, fat32_compute_free(v, nullptr, nullptr));
  EXPECT_EQ(fat_fs_get_bpb(v)->free_count, stored);
  fat_fs_close(v);
  TaskResult r = fsck_n(img);
  EXPECT_EQ(0, r.exitStatus) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("Free cluster summary wrong")) << r.output;
}

TEST(FatErrors, LogHookReceivesCodeAndMessage) {
  // The hook is a lambda without captures, as a plain function pointer requires, so it passes its
  // results out through static variables.
  static int seen_code;
  static std::string seen_text;
  fat_log_hook_fn old = fat_set_log_hook([](int code, const char *format, va_list ap) {
    char text[256];
    vsnprintf(text, sizeof text, format, ap);
    seen_code = code;
    seen_text = text;
  });
  fat_set_error(3, "volume %s too small", "X");
  EXPECT_EQ(3, fat_last_error());
  EXPECT_EQ(3, seen_code);
  EXPECT_EQ("volume X too small", seen_text);
  // The earlier hook is put back before the capture starts, so the next error takes the usual
  // route to the log with its "FAT error: " prefix.
  fat_set_log_hook(old);
  LogCapture log;
  fat_set_error(2, "read %d", 7);
  EXPECT_EQ(std::vector<std::string>{"FAT error: read 7"}, log.lines());
  // A null format sets the code without logging, so the line count stays at one. Tests use the
  // same form to clear the last error quietly.
  fat_set_error(5, nullptr);
  EXPECT_EQ(1u, log.lines().size());
}

// The DeathTest suffix makes googletest run this suite before the others. The expected text fixes
// the order file, line, expression, function, which differs from the order of the arguments.
TEST(FatErrorsDeathTest, AssertionPrintsAndEnds) {
  EXPECT_DEATH(fat_assertion_failed("0", "fat_fs_compute_clusters", 12, "format.cpp"),
               "format.cpp:12: FAT assertion failure: 0 in fat_fs_compute_clusters");
}
