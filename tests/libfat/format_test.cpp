// The FAT format: the layout table of the program's own sizes, allowed
// cluster sizes, volumes formatted on sparse files and judged by fsck.fat,
// fsstat, file -s and mtools (filled until full), reopened by our own open,
// a 4096-byte-sector loop device, failed writes, and the boot program run
// in qemu.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "libfat/fat.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfat/fat_test_util.h"

using namespace fattest;
using testsupport::TempDir;

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// Expected results for one volume size, shared by the layout table test and the tool tests. A
// refused row keeps its other columns at 0, because the loop moves on before reading them.
struct SizeCase {
  const char *name;
  uint64_t size;
  int type;                 // 0: refused
  uint32_t cluster_bytes;
  uint32_t clusters;        // 0: not checked
};

void PrintTo(const SizeCase &k, std::ostream *os) { *os << k.name; }

// The rows are also picked by index for FatFormatSizeTest at the end of that test, so inserting or
// reordering rows here changes which sizes get formatted. The counts can be checked by hand: 33
// MiB is 67584 sectors, and 32 reserved sectors plus two FATs of 520 sectors leave 66512
// one-sector clusters.
const SizeCase kSizes[] = {
    {"2MiB", 2 * MiB, 0, 0, 0},
    {"8MiB", 8 * MiB, FAT16, 1024, 8143},
    {"16MiB", 16 * MiB, FAT16, 2048, 8167},
    {"33MiB", 33 * MiB, FAT32, 512, 66512},
    {"300MiB", 300 * MiB, FAT32, 4096, 0},
    {"1GiB", GiB, FAT32, 4096, 0},
    {"20GiB", 20 * GiB, FAT32, 16384, 0},
    {"40GiB", 40 * GiB, FAT32, 32768, 0},
};

// A folder under /dev/shm with `room` bytes free, removed at the end.
class ShmDir {
public:
  // Any failure, or a room of 0, leaves path_ empty, so ok() turns false and the caller falls back
  // to its TempDir.
  explicit ShmDir(uint64_t room) {
    struct statvfs st;
    if (!room || statvfs("/dev/shm", &st) != 0 || uint64_t(st.f_bavail) * st.f_frsize < room)
      return;
    char name[] = "/dev/shm/tamsel-fat-XXXXXX";
    // mkdtemp replaces the X characters in name itself, so name holds the real path afterwards.
    if (mkdtemp(name))
      path_ = name;
  }
  // Removes the folder with everything in it. The check keeps rm from being run with an empty
  // path.
  ~ShmDir() {
    if (!path_.empty())
      testsupport::run_tool({"rm", "-rf", path_});
  }
  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// Parameters with only the label set, padded with spaces to the 11 bytes of a directory name:
// "TAMSELVOL" gets two. All other fields are zero, which leaves the cluster size to the library; a
// test that needs a fixed sector size sets bytes_per_sector itself.
fat_format_parameters params(const char *label = "TAMSELVOL") {
  fat_format_parameters p{};
  snprintf(p.label, sizeof p.label, "%-11s", label);
  return p;
}


} // namespace

TEST(FatFormatParameters, TheProgramsSizeTable) {
  for (const SizeCase &k : kSizes) {
    fat_format_parameters p = params();
    p.bytes_per_sector = 512;
    int r = fat_fs_compute_format_parameters(k.size, &p);
    if (!k.type) {
      EXPECT_EQ(-1, r) << k.name;
      // A refused size has no layout to compare, so the checks below would only read leftovers.
      continue;
    }
    ASSERT_EQ(0, r) << k.name;
    EXPECT_EQ(k.type, p.type) << k.name;
    EXPECT_EQ(k.cluster_bytes, p.sectors_per_cluster * 512) << k.name;
    if (k.clusters) {
      EXPECT_EQ(k.clusters, p.cluster_count) << k.name;
    }
    EXPECT_EQ(k.size / 512, p.total_sectors) << k.name;
    EXPECT_EQ(2u, p.fat_count);
    EXPECT_STREQ("MSWIN4.1", p.oem_name);
    // On FAT32 the root directory is an ordinary cluster chain and already uses one cluster, so
    // one fewer is free. FAT16 keeps its root directory outside the clusters.
    EXPECT_EQ(p.cluster_count - (k.type == FAT32 ? 1 : 0), p.free_clusters);
    // data_offset is in bytes and lies behind the reserved sectors, both FATs and the fixed root
    // directory. For 8 MiB that is (32 * 2 + 1 + 32) * 512 = 49664.
    EXPECT_EQ((uint64_t(p.fat_size) * 2 + p.reserved_sectors + p.root_dir_sectors) * 512, p.data_offset);
    EXPECT_EQ(k.type == FAT32 ? 32u : 1u, p.reserved_sectors);
    EXPECT_EQ(k.type == FAT32 ? 0u : 32u, p.root_dir_sectors);
    // The FAT holds every cluster's entry.
    EXPECT_GE(uint64_t(p.fat_size) * 512 * 8, (uint64_t(p.cluster_count) + 2) * (k.type == FAT32 ? 32 : 16));
    // Less than or equal, because sectors that don't make up a whole cluster stay unused at the
    // end. At 8 MiB, 8143 clusters of 2 sectors plus 97 sectors of overhead make 16383 of 16384.
    EXPECT_LE(uint64_t(p.cluster_count) * p.sectors_per_cluster + p.data_offset / 512, p.total_sectors);
  }
  fat_format_parameters p = params();
  p.bytes_per_sector = 512;
  // 3 TiB is 6442450944 sectors of 512 bytes, more than the 32-bit sector count can hold, so the
  // count stops at its maximum instead of wrapping around.
  ASSERT_EQ(0, fat_fs_compute_format_parameters(3ull << 40, &p));
  EXPECT_EQ(0xFFFFFFFFu, p.total_sectors);
  EXPECT_EQ(32768u, p.sectors_per_cluster * 512);
}

TEST(FatFormatParameters, SectorSizesPresetsAndRefusals) {
  // A sectors_per_cluster of 0 lets the function choose. bps_after is checked for refused cases
  // too, as the sector size is corrected in the caller's struct whatever the result. The upper
  // limit is 32768 bytes per cluster: 8 sectors of 4096 pass, 16 sectors of 4096 or 128 of 512 do
  // not.
  struct Case {
    const char *what;
    uint64_t size;
    uint32_t bytes_per_sector, sectors_per_cluster;
    int result;
    uint32_t bps_after;
  } cases[] = {
      {"3000-byte sectors become 512", 300 * MiB, 3000, 0, 0, 512},
      {"8192-byte sectors become 4096", 300 * MiB, 8192, 0, 0, 4096},
      {"preset not a power of two", 300 * MiB, 512, 3, -1, 512},
      {"preset of 65536 bytes", 300 * MiB, 512, 128, -1, 512},
      {"preset of 32768 bytes with 4096-byte sectors", 300 * MiB, 4096, 8, 0, 4096},
      {"preset too large for 4096-byte sectors", 300 * MiB, 4096, 16, -1, 4096},
      {"too small for FAT16 with any cluster", 2 * MiB, 512, 1, -1, 512},
      {"preset 512-byte clusters on 4 GiB", 4 * GiB, 512, 1, 0, 512},
  };
  for (const Case &k : cases) {
    fat_format_parameters p = params();
    p.bytes_per_sector = k.bytes_per_sector;
    p.sectors_per_cluster = k.sectors_per_cluster;
    EXPECT_EQ(k.result, fat_fs_compute_format_parameters(k.size, &p)) << k.what;
    EXPECT_EQ(k.bps_after, p.bytes_per_sector) << k.what;
    // A preset that was accepted must come back unchanged, not be replaced by a better fitting
    // size.
    if (k.result == 0 && k.sectors_per_cluster) {
      EXPECT_EQ(k.sectors_per_cluster, p.sectors_per_cluster) << k.what;
    }
  }
  // Too many clusters with a preset: the layout is clamped and the volume
  // ends before the end of the space.
  fat_format_parameters p = params();
  p.bytes_per_sector = 512;
  p.sectors_per_cluster = 1;
  ASSERT_EQ(0, fat_fs_compute_format_parameters(200 * GiB, &p));
  EXPECT_EQ(FAT32_MAX_FORMAT_CLUSTERS, p.cluster_count);
  // With one sector per cluster the cluster count is also a sector count, so adding the two FATs
  // and the 32 reserved sectors gives the whole volume.
  EXPECT_EQ(uint64_t(p.cluster_count) + 2 * uint64_t(p.fat_size) + 32, p.total_sectors);
}

// Calls the cluster step alone with hand-filled fields, to reach both of its failure codes: -2
// when there are too few clusters for the type and -1 when there are too many.
TEST(FatFormatParameters, ClusterComputationLimits) {
  fat_format_parameters p{};
  p.type = FAT16;
  p.bytes_per_sector = 512;
  p.sectors_per_cluster = 1;
  p.fat_count = 2;
  p.reserved_sectors = 1;
  p.root_dir_sectors = 32;
  // Of 4000 sectors, 33 go to the reserved sector and the root directory and more to the FATs,
  // which leaves fewer than 4000 clusters, too few for FAT16.
  p.total_sectors = 4000;
  EXPECT_EQ(-2, fat_fs_compute_clusters(&p));
  p.total_sectors = 200000;
  EXPECT_EQ(-1, fat_fs_compute_clusters(&p));
  // Even with the -1 result the struct holds a usable clamped layout, which is what the 200 GiB
  // case above relies on for FAT32.
  EXPECT_EQ(FAT16_MAX_FORMAT_CLUSTERS, p.cluster_count);
  // 65508 clusters and the two reserved entries take 131020 bytes at 2 bytes each. That is 255
  // full sectors and 460 bytes over, so 256 sectors.
  EXPECT_EQ((65508u + 2) * 2 / 512 + 1, p.fat_size);
  p.type = 1;
  // The statement runs in a child process, so the abort does not end the test program. The text is
  // matched against the child's stderr.
  EXPECT_DEATH(fat_fs_compute_clusters(&p), "FAT assertion failure: 0 in");
}

TEST(FatFormatParameters, AllowedClusterSizes) {
  uint32_t sizes[7];
  // count goes in as the room in the array and comes out as the number of sizes written. With room
  // for 3 the list is cut after the three smallest.
  uint32_t count = 3;
  fat_fs_allowed_cluster_sizes(300 * MiB, 512, sizes, &count);
  EXPECT_EQ(3u, count);
  EXPECT_EQ((std::vector<uint32_t>{512, 1024, 2048}), std::vector<uint32_t>(sizes, sizes + count));
  count = 7;
  fat_fs_allowed_cluster_sizes(300 * MiB, 4096, sizes, &count);
  EXPECT_EQ((std::vector<uint32_t>{4096, 8192, 16384, 32768}), std::vector<uint32_t>(sizes, sizes + count));
  count = 7;
  fat_fs_allowed_cluster_sizes(2 * MiB, 512, sizes, &count);
  EXPECT_EQ(0u, count);
  count = 7;
  fat_fs_allowed_cluster_sizes(64 * MiB, 512, sizes, &count);
  ASSERT_GT(count, 0u);
  // The list and the formatter must agree: each size offered has to produce a volume when it is
  // used as a preset.
  for (uint32_t i = 0; i < count; i++) {
    if (i) {
      EXPECT_LT(sizes[i - 1], sizes[i]);
    }
    cache *c = storagefixtures::memory_cache_create(64 * MiB);
    fat_format_parameters p = params();
    p.bytes_per_sector = 512;
    p.sectors_per_cluster = sizes[i] / 512;
    fat_volume *v = fat_fs_create(c, 0, 64 * MiB, &p);
    EXPECT_NE(nullptr, v) << sizes[i];
    fat_fs_close(v);
    cache_release(c);
  }
}

class FatFormatSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FatFormatSizeTest, FormattedVolumeIsAcceptedByTheTools) {
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("fsstat");
  const SizeCase &k = GetParam();
  TempDir dir;
  // The volumes that get filled live in memory when there is room: the
  // fill writes the whole volume.
  ShmDir shm(k.size <= GiB ? 3 * GiB : 0);
  // The image, the chunk file and the copies read back share one folder, so a volume of 1 GiB
  // needs more than twice its size. The 3 GiB asked for above cover that.
  std::string img = (shm.ok() ? shm.path() : dir.path()) + "/v.img";
  testsupport::make_sparse_image(img, k.size);
  cache *c = open_image_cache(img);
  ASSERT_NE(nullptr, c);
  fat_format_parameters p = params();
  p.bytes_per_sector = 512;
  fat_volume *v = fat_fs_create(c, 0, k.size, &p);
  // Drops only the test's own reference. The volume is still used below, so it has to hold one
  // itself.
  cache_release(c);
  ASSERT_NE(nullptr, v);
  // Read before the close, since the BPB belongs to the open volume; it is compared with the
  // output of file further down.
  uint32_t serial = fat_fs_get_bpb(v)->serial_number;
  EXPECT_EQ(k.type, fat_fs_type(v));
  fat_fs_close(v);

  TaskResult r = fsck_n(img, true);
  EXPECT_EQ(0, r.exitStatus) << r.output << r.error;
  auto st = fsstat_fields(img);
  std::string range = st["Total Cluster Range"];
  // Clusters are numbered from 2, so the last one is cluster_count + 1: 8143 clusters show as "2 -
  // 8144". The + 3 steps over the " - ".
  EXPECT_EQ(std::to_string(p.cluster_count + 1), range.substr(range.find(" - ") + 3));
  std::string fat0 = st["* FAT 0"];
  // stoull stops at the first character that is no digit, so it reads the start of the range from
  // the whole string. Both ends are inclusive, hence the + 1 below.
  uint64_t a = std::stoull(fat0), b = std::stoull(fat0.substr(fat0.find(" - ") + 3));
  EXPECT_EQ(p.fat_size, b - a + 1);
  std::string file = testsupport::run_tool_ok({"file", "-s", img});
  EXPECT_NE(std::string::npos, file.find("OEM-ID \"MSWIN4.1\"")) << file;
  EXPECT_NE(std::string::npos, file.find("TAMSELVOL")) << file;
  char hex[16];
  snprintf(hex, sizeof hex, "0x%x", serial);
  EXPECT_NE(std::string::npos, file.find(hex)) << file;
  EXPECT_NE(std::string::npos, mtool_ok({"mdir", "-i", img, "::/"}).find("Volume in drive : is TAMSELVOL")) << k.name;

  // The 20 and 40 GiB images stay sparse; filling them would write their full size.
  if (k.size > GiB)
    return;
  // Fill the volume until the disk is full (one mcopy of many names of one
  // source file), then copy everything back out and compare.
  uint64_t chunk_size = k.size >= 300 * MiB ? 64 * MiB : 1 * MiB;
  std::string chunk = pattern_bytes(chunk_size, 7);
  std::string src = (shm.ok() ? shm.path() : dir.path()) + "/src";
  ASSERT_EQ(0, mkdir(src.c_str(), 0700));
  {
    FILE *f = fopen((src + "/CHUNK").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(chunk.size(), fwrite(chunk.data(), 1, chunk.size(), f));
    fclose(f);
  }
  std::vector<std::string> argv{"mcopy", "-i", img};
  // Two more files than the bare volume size could hold, so the copy is bound to run out of space:
  // 8 MiB gets 10 names of 1 MiB. The symlinks give each file its own name without storing the
  // chunk again.
  for (uint64_t i = 0; i < k.size / chunk_size + 2; i++) {
    std::string link = src + "/F" + std::to_string(i) + ".BIN";
    ASSERT_EQ(0, symlink((src + "/CHUNK").c_str(), link.c_str()));
    argv.push_back(link);
  }
  argv.push_back("::/");
  EXPECT_FALSE(mtool(argv).succeeded());   // the disk fills up
  // Running full in the middle of a copy must still leave a consistent volume.
  r = fsck_n(img);
  EXPECT_EQ(0, r.exitStatus) << r.output << r.error;
  // Everything is copied back out and compared.
  std::string out = (shm.ok() ? shm.path() : dir.path()) + "/out";
  ASSERT_EQ(0, mkdir(out.c_str(), 0700));
  mtool_ok({"mcopy", "-i", img, "::/*.BIN", out + "/"});
  std::string want = sha256_hex(chunk);
  int complete = 0;
  for (uint64_t i = 0; i < k.size / chunk_size + 2; i++) {
    std::string copy = out + "/F" + std::to_string(i) + ".BIN";
    // Names that did not fit are missing here and are skipped, but a file that is present has to
    // be complete.
    if (access(copy.c_str(), F_OK) != 0)
      continue;
    uint64_t got = 0;
    EXPECT_EQ(want, sha256_file(copy, &got)) << copy;
    EXPECT_EQ(chunk.size(), got) << copy;
    complete++;
    unlink(copy.c_str());
  }
  // Allows one file less than the plain division. At 8 MiB the data area holds 7 whole chunks, so
  // at least 6 must have come back.
  EXPECT_GE(uint64_t(complete) + 1, (k.size - p.data_offset) / chunk_size) << "files that fit";
}

// Row 0 is left out because a refused size gives no volume to test. The row name becomes part of
// the test name, so it has to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(FatSizes, FatFormatSizeTest,
                         ::testing::Values(kSizes[1], kSizes[2], kSizes[3], kSizes[4], kSizes[5], kSizes[6],
                                           kSizes[7]),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FatFormat, ReopenedVolumesShowWhatTheFormatWrote) {
  for (uint64_t size : {16 * MiB, 64 * MiB}) {
    TempDir dir;
    std::string img = dir.file("v.img");
    testsupport::make_sparse_image(img, size);
    cache *c = open_image_cache(img);
    fat_format_parameters p = params("MY VOLUME");
    p.bytes_per_sector = 512;
    fat_volume *v = fat_fs_create(c, 0, size, &p);
    ASSERT_NE(nullptr, v);
    uint32_t serial = fat_fs_get_bpb(v)->serial_number;
    int type = fat_fs_type(v);
    fat_fs_close(v);
    // The first volume is closed by now, so everything checked below is read back from the cache
    // and not from the state left by the format. The cache reference is kept until this second
    // open has used it.
    v = fat_fs_open(c, 0, size, "r");
    cache_release(c);
    ASSERT_NE(nullptr, v);
    const fat_bpb *b = fat_fs_get_bpb(v);
    EXPECT_EQ(type, fat_fs_type(v));
    EXPECT_STREQ("MY VOLUME  ", b->label);
    EXPECT_EQ(serial, b->serial_number);
    EXPECT_STREQ(type == FAT32 ? "FAT32   " : "FAT     ", b->fs_type);
    EXPECT_STREQ("MSWIN4.1", b->oem_name);
    fat_dir *root = fat_opendir(v, "/", nullptr);
    fat_dirent e;
    // The label is stored twice, in the BPB and as the first entry of the root directory; both
    // must agree.
    ASSERT_EQ(0, fat_readdir(root, 0, &e));
    EXPECT_STREQ("MY VOLUME  ", e.raw_name);
    EXPECT_EQ(FAT_ATTR_VOLUME_ID, e.attributes);
    fat_closedir(root);
    if (type == FAT32) {
      EXPECT_EQ(fat_fs_cluster_count(v) - 1, b->free_count);
      EXPECT_EQ(6u, b->backup_boot_sector);
      // The backup boot sector is sector 6, byte 3072, and must be an exact copy of sector 0.
      EXPECT_EQ(testsupport::read_file_range(img, 0, 512), testsupport::read_file_range(img, 6 * 512, 512));
    }
    fat_format_parameters back{};
    // Parameters worked out from the volume on disk must equal those the format handed back in p.
    fat_fs_get_parameters(v, &back);
    EXPECT_EQ(p.cluster_count, back.cluster_count);
    EXPECT_EQ(p.fat_size, back.fat_size);
    EXPECT_EQ(p.data_offset, back.data_offset);
    EXPECT_EQ(p.total_sectors, back.total_sectors);
    fat_fs_close(v);
  }
}

TEST(FatFormat, FourKibibyteSectorsPresetAndFromALoopDevice) {
  REQUIRE_TOOL("fsck.fat");
  {
    TempDir dir;
    std::string img = dir.file("v.img");
    testsupport::make_sparse_image(img, 300 * MiB);
    cache *c = open_image_cache(img);
    fat_format_parameters p = params();
    p.bytes_per_sector = 4096;
    fat_volume *v = fat_fs_create(c, 0, 300 * MiB, &p);
    cache_release(c);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(4096u, fat_fs_get_bpb(v)->bytes_per_sector);
    fat_fs_close(v);
    TaskResult r = fsck_n(img, true);
    EXPECT_EQ(0, r.exitStatus) << r.output << r.error;
  }
  REQUIRE_LOOP_DEVICES();
  TempDir dir;
  std::string img = dir.file("v.img");
  testsupport::make_sparse_image(img, 64 * MiB);
  {
    // The inner scope destroys the loop device before fsck.fat and fsstat read the image file
    // behind it.
    testsupport::LoopDevice loop(img, 4096);
    ASSERT_TRUE(loop.attached()) << loop.error();
    cache *c = open_image_cache(loop.path());
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(4096u, cache_sector_length(c));
    fat_format_parameters p = params();
    // bytes_per_sector is left at 0 here, so the format has to take the 4096 from the cache and
    // report it back in p.
    fat_volume *v = fat_fs_create(c, 0, cache_size(c), &p);
    cache_release(c);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(4096u, p.bytes_per_sector);
    fat_fs_close(v);
  }
  TaskResult r = fsck_n(img, true);
  EXPECT_EQ(0, r.exitStatus) << r.output << r.error;
  EXPECT_NE(std::string::npos, testsupport::run_tool_ok({"fsstat", img}).find("Sector Size: 4096"));
}

TEST(FatFormat, FailedWritesAndMissingArguments) {
  LogCapture log;
  fat_format_parameters p = params();
  EXPECT_EQ(nullptr, fat_fs_create(nullptr, 0, 64 * MiB, &p));
  EXPECT_EQ(FAT_ERR_INVALID, fat_last_error());
  EXPECT_TRUE(log.contains("FAT error: null arguments to fat_fs_create"));
  cache *c = storagefixtures::fault_cache_create(64 * MiB);
  EXPECT_EQ(nullptr, fat_fs_create(c, 0, 64 * MiB, nullptr));
  // Used only to find where the parts of a 64 MiB layout lie. The offsets match the real format as
  // long as that also uses 512-byte sectors.
  fat_format_parameters probe = params();
  probe.bytes_per_sector = 512;
  ASSERT_EQ(0, fat_fs_compute_format_parameters(64 * MiB, &probe));
  // One spot in each area the format writes: the start of the first FAT, 4096 bytes into the
  // second, and the start of the data area.
  uint64_t copies[] = {probe.reserved_sectors * 512ull, (probe.reserved_sectors + probe.fat_size) * 512ull + 4096,
                       probe.data_offset};
  for (uint64_t at : copies) {
    storagefixtures::fault_cache_clear_rules(c);
    storagefixtures::fault_cache_fail_writes_at(c, at, 1);
    p = params();
    // Clears the error of the previous round, so that FAT_ERR_IO can only come from this call.
    fat_set_error(0, nullptr);
    EXPECT_EQ(nullptr, fat_fs_create(c, 0, 64 * MiB, &p)) << at;
    EXPECT_EQ(FAT_ERR_IO, fat_last_error()) << at;
  }
  storagefixtures::fault_cache_clear_rules(c);
  p = params();
  // The same cache formats normally once the rules are gone, so the failed attempts left nothing
  // behind that blocks a new one.
  fat_volume *v = fat_fs_create(c, 0, 64 * MiB, &p);
  EXPECT_NE(nullptr, v);
  fat_fs_close(v);
  cache_release(c);
}

// ---- the boot program in qemu -------------------------------------------------------

namespace {

// The text screen through the qemu monitor (xp of 0xB8000), "" on failure.
std::string screen_text(int fd) {
  // Text mode has 80 x 25 = 2000 cells of 2 bytes, which the monitor prints as 16-bit hex words.
  const char command[] = "xp /2000xh 0xb8000\n";
  if (::write(fd, command, sizeof command - 1) < 0)
    return "";
  std::string reply;
  char buffer[65536];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    // Does not block, so the 5-second limit is still checked when qemu sends nothing.
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reply.append(buffer, n);
      // 2000 cells take 0xfa0 bytes, so the row at b8f90 is the last one. Seeing it ends the wait
      // early.
      if (reply.find("00000000000b8fa0") != std::string::npos || reply.find("b8f90:") != std::string::npos)
        break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string text;
  std::istringstream in(reply);
  std::string token;
  while (in >> token) {
    // A cell is "0x" and four digits; the length check drops addresses and the echoed command. The
    // low byte is the character and the high byte its colours, so 0x0741 gives "A".
    if (token.rfind("0x", 0) == 0 && token.size() == 6) {
      unsigned cell = std::stoul(token, nullptr, 16);
      char ch = static_cast<char>(cell & 0xFF);
      text += (ch >= 32 && ch < 127) ? ch : ' ';
    }
  }
  return text;
}

// Boots the image in a qemu without a display and polls its screen for up to 60 seconds. The last
// screen read is returned even if the message never came, so the test can print it.
std::string boot_and_read_screen(const std::string &img, const std::string &socket_path) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string drive = "file=" + img + ",format=raw,if=ide";
    std::string monitor = "unix:" + socket_path + ",server=on,wait=off";
    execlp("qemu-system-x86_64", "qemu-system-x86_64", "-display", "none", "-m", "32", "-nodefaults", "-vga",
           "std", "-drive", drive.c_str(), "-monitor", monitor.c_str(), "-boot", "c", (char *)nullptr);
    // Reached only if qemu could not be started. _exit keeps the child from running the test
    // program's exit handlers and flushing its buffers a second time.
    _exit(127);
  }
  std::string seen;
  int fd = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (fd < 0) {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
      // qemu needs a moment to create the socket, so a refused connection is retried with a fresh
      // socket every 200 ms. Once connected, the same fd serves all later reads.
      if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
    }
    seen = screen_text(fd);
    if (seen.find("Press any key to reboot") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (fd >= 0) {
    const char quit[] = "quit\n";
    (void)!::write(fd, quit, sizeof quit - 1);
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Ends a qemu that ignored the quit. If it has already exited, the pid stays reserved until
  // waitpid collects it, so the signal cannot hit another process.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return seen;
}

} // namespace

TEST(FatFormat, BootProgramShowsItsMessageInQemu) {
  REQUIRE_TOOL("qemu-system-x86_64");
  for (uint64_t size : {16 * MiB, 64 * MiB}) {
    TempDir dir;
    std::string img = dir.file("v.img");
    testsupport::make_sparse_image(img, size);
    cache *c = open_image_cache(img);
    fat_format_parameters p = params();
    p.bytes_per_sector = 512;
    fat_volume *v = fat_fs_create(c, 0, size, &p);
    cache_release(c);
    ASSERT_NE(nullptr, v);
    // Closed before qemu opens the same image file.
    fat_fs_close(v);
    std::string screen = boot_and_read_screen(img, dir.file("monitor.sock"));
    EXPECT_NE(std::string::npos, screen.find("Non-system disk")) << size << ": " << screen;
    EXPECT_NE(std::string::npos, screen.find("Press any key to reboot")) << size << ": " << screen;
  }
}
