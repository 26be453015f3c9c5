// FAT resize: volumes made by mkfs.fat and filled by mtools are shrunk and
// grown back; fsck.fat, mdir, mtype and fsstat judge every result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libfat/fat_internal.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfat/fat_test_util.h"

using namespace fattest;
using testsupport::TempDir;

namespace {

// The tree as mdir lists it, without the free-space lines.
std::string listing(const std::string &img) {
  // The options make mdir recurse and include hidden entries. The free-space lines are dropped
  // because a resize changes them while the tree must stay equal.
  std::istringstream in(mtool_ok({"mdir", "-/", "-a", "-i", img, "::"}));
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("bytes free") == std::string::npos)
      out += line + "\n";
  return out;
}

// Every file's SHA-256 by path, read with mtype.
std::map<std::string, std::string> hashes(const std::string &img) {
  std::map<std::string, std::string> out;
  std::istringstream in(mtool_ok({"mdir", "-/", "-b", "-i", img, "::"}));
  std::string path;
  while (std::getline(in, path)) {
    // The bare listing ends folder names with a slash; they have no contents to hash.
    if (path.empty() || path.back() == '/')
      continue;
    out[path] = sha256_hex(mtool_ok({"mtype", "-i", img, path}));
  }
  return out;
}

// Taken before a resize and compared afterwards. The listing covers names, sizes and dates, the
// hashes cover contents.
struct Snapshot {
  std::string tree;
  std::map<std::string, std::string> files;
};
Snapshot snapshot(const std::string &img) { return {listing(img), hashes(img)}; }

// Callers write mtools paths; cutting two characters turns "::/D1/A.TXT" into "/D1/A.TXT" for
// mcopy_bytes. Different seeds give the files different contents, so mixed-up clusters show in the
// hashes.
void put(const std::string &img, size_t bytes, uint32_t seed, const std::string &dest) {
  mcopy_bytes(img, pattern_bytes(bytes, seed), dest.substr(2));
}

// Fills a fresh volume so that files cross the new end, lie wholly beyond
// it, sit in nested directories beyond it and are fragmented: a filler
// occupies the low clusters while they are written, then goes.
void fill(const std::string &img, size_t filler, size_t cluster) {
  put(img, filler, 1, "::/FILLER.BIN");
  for (int i = 0; i < 10; i++)
    put(img, cluster * 2, 100 + i, "::/S" + std::to_string(i) + ".DAT");
  // Removing S0, S2, S4, S6 and S8 leaves five holes of two clusters, ten in all, for the nine
  // clusters of FRAG.BIN.
  for (int i = 0; i < 10; i += 2)
    mtool_ok({"mdel", "-i", img, "::/S" + std::to_string(i) + ".DAT"});
  put(img, cluster * 9, 7, "::/FRAG.BIN");   // through the holes left by S0, S2, ...
  mtool_ok({"mmd", "-i", img, "::/D1"});
  mtool_ok({"mmd", "-i", img, "::/D1/D2"});
  mtool_ok({"mmd", "-i", img, "::/D1/D2/D3"});
  // 17 bytes past three clusters makes a fourth one that is only partly used, and C.TXT below is a
  // single byte, so short last clusters are covered too.
  put(img, cluster * 3 + 17, 11, "::/D1/A.TXT");
  put(img, cluster * 5, 12, "::/D1/D2/B.TXT");
  put(img, 1, 13, "::/D1/D2/D3/C.TXT");
  mtool_ok({"mcopy", "-i", img, "-o", "::/D1/A.TXT", "::/D1/D2/D3/A2.TXT"});
  for (int i = 0; i < 40; i++)   // a root that grows beyond the end (a chain on FAT32)
    put(img, 100, 300 + i, "::/R" + std::to_string(i) + ".TXT");
  // Must come last: while the filler exists it keeps the other files high, and once it is gone its
  // clusters are the free room that a shrink can move them into.
  mtool_ok({"mdel", "-i", img, "::/FILLER.BIN"});
}

// Checks the image file as it is on disk, so callers close the volume and cut the file first.
// Clusters are numbered from 2, so a volume of 4101 clusters must be reported as "2 - 4102".
void expect_judged(const std::string &img, const Snapshot &before, uint32_t clusters, const std::string &what) {
  TaskResult r = fsck_n(img, true);
  EXPECT_EQ(0, r.exitStatus) << what << "\n" << r.output << r.error;
  EXPECT_EQ(before.tree, listing(img)) << what;
  EXPECT_EQ(before.files, hashes(img)) << what;
  EXPECT_EQ("2 - " + std::to_string(clusters + 1), fsstat_fields(img)["Total Cluster Range"]) << what;
}

// Works on a parameter block taken from the open volume, changing only the total, so nothing is
// written. The division drops a partial last sector.
uint32_t clusters_for(fat_volume *v, uint64_t size) {
  fat_format_parameters p{};
  fat_fs_get_parameters(v, &p);
  p.total_sectors = static_cast<uint32_t>(size / fat_fs_get_bpb(v)->bytes_per_sector);
  EXPECT_EQ(0, fat_fs_compute_clusters(&p));
  return p.cluster_count;
}

// Resizes the image file's volume to `size` (the file grows first or is cut
// after) and answers the cluster count it was computed for.
uint32_t resize_image(const std::string &img, uint64_t size) {
  fat_volume *v = open_image(img, "w");
  EXPECT_NE(nullptr, v);
  if (!v)
    return 0;
  // The first open serves only to learn the present size. The file is extended while the volume is
  // closed, and the second open then finds the new length.
  bool grow = size > v->size;
  fat_fs_close(v);
  if (grow)
    testsupport::run_tool_ok({"truncate", "-s", std::to_string(size), img});
  v = open_image(img, "w");
  // Computed from the volume's parameters before the resize, so the result is judged against a
  // separately derived count.
  uint32_t clusters = clusters_for(v, size);
  // Success hands back the pointer that was passed in and failure gives null with the reason in
  // fat_last_error.
  fat_volume *same = fat_fs_resize(v, size, nullptr, nullptr);
  EXPECT_EQ(v, same) << "error " << fat_last_error();
  if (same)
    fat_fs_close(same);
  // When shrinking, the tail still holds live data until the resize has moved it, so the file can
  // only be cut afterwards.
  if (!grow)
    testsupport::run_tool_ok({"truncate", "-s", std::to_string(size), img});
  return clusters;
}

// `cluster` is in bytes and has to agree with the mkfs options: "-s 4" with 512-byte sectors is
// 2048. `filler` must reach past the minimum size, or the files written after it would not lie
// beyond the new end.
struct Layout {
  const char *name;
  uint64_t size;
  std::vector<std::string> mkfs;
  size_t cluster;
  size_t filler;
};

// With the smallest cluster counts that MinimumSizes checks, FAT16 at 2048 bytes needs 4101 * 2048
// = 8398848 bytes of data, well under the 14 MiB filler. FAT32 at 512 bytes needs 65541 * 512 =
// 33556992, under its 36 MiB filler.
const Layout kLayouts[] = {
    {"fat16-2fats", 32 << 20, {"-F", "16", "-s", "4"}, 2048, 14 << 20},
    {"fat16-1fat", 32 << 20, {"-F", "16", "-s", "4", "-f", "1"}, 2048, 14 << 20},
    {"fat16-4k-sectors", 64 << 20, {"-F", "16", "-S", "4096", "-s", "1"}, 4096, 24 << 20},
    {"fat32-2fats", 48 << 20, {"-F", "32", "-s", "1"}, 512, 36 << 20},
    {"fat32-1fat", 48 << 20, {"-F", "32", "-s", "1", "-f", "1"}, 512, 36 << 20},
    {"fat32-4k-sectors", 300 << 20, {"-F", "32", "-S", "4096", "-s", "1"}, 4096, 280 << 20},
};

} // namespace

class FatResizeLayouts : public ::testing::TestWithParam<Layout> {};

// One snapshot serves both directions: the tree and hashes taken before the shrink must still hold
// after it and again after growing to the first size. Growing starts from the shrunk image, so an
// error left by the shrink also shows there.
TEST_P(FatResizeLayouts, ShrinksToItsMinimumAndGrowsBack) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mdir");
  REQUIRE_TOOL("fsstat");
  const Layout &k = GetParam();
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, k.size, k.mkfs);
  fill(img, k.filler, k.cluster);
  Snapshot before = snapshot(img);

  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
  fat_fs_close(v);
  // Zero is the answer when no minimum could be determined. The second check makes sure that the
  // resize below really shrinks.
  ASSERT_GT(minimum, 0u);
  ASSERT_LT(minimum, k.size);
  uint32_t clusters = resize_image(img, minimum);
  expect_judged(img, before, clusters, std::string(k.name) + " shrunk to its minimum");
  clusters = resize_image(img, k.size);
  expect_judged(img, before, clusters, std::string(k.name) + " grown back");
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatResizeLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                           // googletest accepts only letters, digits and underscores in a
                           // parameter name, so "fat16-2fats" becomes "fat16_2fats".
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (c == '-')
                               c = '_';
                           return n;
                         });

namespace {

std::string image_hash(const std::string &img) {
  uint64_t size = 0;
  return sha256_file(img, &size);
}

// Opens, resizes and expects a refusal with `code`; the image stays as it was.
void expect_refused(const std::string &img, uint64_t size, int code, const std::string &what) {
  // Hashed before the open, so a write made by opening for writing would be noticed as well as one
  // made by the refused resize.
  std::string before = image_hash(img);
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v) << what;
  EXPECT_EQ(nullptr, fat_fs_resize(v, size, nullptr, nullptr)) << what;
  EXPECT_EQ(code, fat_last_error()) << what;
  EXPECT_EQ(before, image_hash(img)) << what << ": the image changed";
}

// Overwrites four bytes at an absolute image offset, little-endian as FAT stores its numbers.
// Callers use it while no volume is open on the image, so the next open reads the new value.
void patch32(const std::string &img, uint64_t offset, uint32_t value) {
  cache *c = open_image_cache(img);
  ASSERT_NE(nullptr, c);
  uint8_t b[4];
  store_le32(b, value);
  ASSERT_EQ(0, cache_write(c, offset, b, 4));
  cache_release(c);
}

} // namespace

TEST(FatResize, RefusalsLeaveTheImageAsItWas) {
  REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  std::string f16 = dir.file("f16.img"), f32 = dir.file("f32.img");
  make_fat_image(f16, 32 << 20, {"-F", "16", "-s", "4"});
  put(f16, 20 << 20, 5, "::/BIG.BIN");
  // 12 MiB is about 6000 clusters of 2048 bytes, a valid FAT16 count, so it is the 20 MiB file
  // that makes this size impossible.
  expect_refused(f16, 12 << 20, FAT_ERR_TOO_SMALL, "below the used space");
  // The low 32 bits of 0x200000000 are all zero; a sector count narrowed to 32 bits before the
  // check would come out as 0 and hide how large the request is.
  expect_refused(f16, 0x200000000ull * 512, FAT_ERR_TOO_MANY_CLUSTERS, "more than 0xFFFFFFFF sectors");
  // 4 MiB gives at most 2048 clusters, fewer than the 4085 FAT16 needs. The size is below the used
  // space too, so this also fixes which of the two errors is reported.
  expect_refused(f16, 4 << 20, FAT_ERR_TOO_MANY_CLUSTERS, "below the type's cluster range");
  make_fat_image(f32, 48 << 20, {"-F", "32", "-s", "1"});
  put(f32, 1 << 20, 6, "::/ONE.BIN");
  fat_volume *v = open_image(f32, "r");
  ASSERT_NE(nullptr, v);
  uint32_t free_count = fat_fs_get_bpb(v)->free_count;
  uint64_t fsinfo = static_cast<uint64_t>(fat_fs_get_bpb(v)->fsinfo_sector) * 512;
  fat_fs_close(v);
  // 488 is the place of the free count within the FSInfo sector. Raising it by 5 makes it disagree
  // with the FAT, while the 40 MiB asked for would otherwise hold the 1 MiB file easily.
  patch32(f32, fsinfo + 488, free_count + 5);
  expect_refused(f32, 40 << 20, FAT_ERR_INCONSISTENT, "FSInfo free count disagreeing with the FAT");
}

TEST(FatResize, SameClusterCountRewritesOnlyTheTotal) {
  REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 32 << 20, {"-F", "16", "-s", "4"});
  put(img, 3 << 20, 9, "::/A.BIN");
  Snapshot before = snapshot(img);
  // Two sector counts with one cluster count, the larger first (our own
  // layout for it), then the smaller.
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  uint64_t larger = 0, smaller = 0;
  // With four sectors to a cluster, neighbouring totals often give the same count. The search goes
  // down from 65536 sectors and stops at the first such pair, since setting `smaller` ends the
  // loop.
  for (uint64_t sectors = 65536; sectors > 65536 - 32 && !smaller; sectors--)
    if (clusters_for(v, sectors * 512) == clusters_for(v, (sectors - 1) * 512)) {
      larger = sectors * 512;
      smaller = larger - 512;
    }
  fat_fs_close(v);
  ASSERT_NE(0u, smaller);
  uint32_t count = resize_image(img, larger);
  // Both reads cover the larger size. The file is not cut after the second resize, so the two
  // strings have equal length and can be compared byte by byte.
  std::string old_bytes = testsupport::read_file_range(img, 0, larger);
  v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  ASSERT_EQ(count, fat_fs_cluster_count(v));
  ASSERT_NE(0u, smaller);
  ASSERT_EQ(v, fat_fs_resize(v, smaller, nullptr, nullptr));
  fat_fs_close(v);
  std::string new_bytes = testsupport::read_file_range(img, 0, larger);
  for (size_t i = 0; i < old_bytes.size(); i++)
    if (old_bytes[i] != new_bytes[i]) {
      // Bytes 19 and 20 hold the 16-bit sector total and bytes 32 to 35 the 32-bit one. Both may
      // change: 65536 does not fit in 16 bits, but 65535 does.
      EXPECT_TRUE((i >= 19 && i < 21) || (i >= 32 && i < 36)) << "byte " << i << " changed";
    }
  v = open_image(img, "r");
  // Read through a fresh open, so the total comes from the image and not from the volume object
  // that was resized.
  EXPECT_EQ(smaller / 512, fat_fs_get_bpb(v)->total_sectors);
  fat_fs_close(v);
  expect_judged(img, before, count, "same cluster count");
}

TEST(FatResize, MinimumSizes) {
  REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  std::string f16 = dir.file("f16.img"), f32 = dir.file("f32.img");
  make_fat_image(f16, 32 << 20, {"-F", "16", "-s", "4"});
  // 100 clusters are far fewer than 4101, so the lower limit of the type decides the minimum and
  // not the used space.
  put(f16, 100 * 2048, 3, "::/HUNDRED.BIN");
  fat_volume *v = open_image(f16, "w");
  ASSERT_NE(nullptr, v);
  const fat_bpb *b = fat_fs_get_bpb(v);
  // Each FAT needs two bytes for each of 4101 + 2 entries, as entries 0 and 1 stand for no
  // cluster: 8206 bytes, rounded up to 17 sectors. The data takes 4101 * 4 = 16404 sectors.
  uint64_t expected = 512ull * (b->fat_count * ((2 * (4101 + 2) + 511) / 512) + fat_fs_root_dir_sectors(v) +
                                b->reserved_sectors + 4101ull * b->sectors_per_cluster);
  EXPECT_EQ(expected, fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr));
  EXPECT_EQ(fat_fs_cluster_count(v) - 100, fat_fs_get_bpb(v)->free_count);
  fat_fs_close(v);

  make_fat_image(f32, 48 << 20, {"-F", "32", "-s", "1"});
  v = open_image(f32, "r");
  uint64_t fsinfo = static_cast<uint64_t>(fat_fs_get_bpb(v)->fsinfo_sector) * 512;
  fat_fs_close(v);
  // Marks the stored free count as unknown, so the minimum can be found only by counting through
  // the FAT.
  patch32(f32, fsinfo + 488, FAT_NOT_COUNTED);
  v = open_image(f32, "w");
  ASSERT_NE(nullptr, v);
  // `quick` works in both directions. Set to 1 it asks for an answer without counting; the call
  // returns 0 and clears it to say that a count is needed.
  uint8_t quick = 1;
  EXPECT_EQ(0u, fat_fs_compute_minimum_size(v, &quick, nullptr, nullptr));
  EXPECT_EQ(0, quick);
  // A callback that returns 0 stops the count, and the result is 0 as for any minimum that was not
  // determined.
  EXPECT_EQ(0u, fat_fs_compute_minimum_size(v, nullptr, [](uint64_t, uint64_t, void *) { return 0; }, nullptr))
      << "a cancelled count";
  // `quick` is 0 since the first call, so this one is allowed to count.
  uint64_t counted = fat_fs_compute_minimum_size(v, &quick, nullptr, nullptr);
  b = fat_fs_get_bpb(v);
  // FAT32 entries take four bytes: 4 * 65543 = 262172, rounded up to 513 sectors for each FAT.
  // There is no root term because the root lives in the data clusters, here one sector each.
  EXPECT_EQ(512ull * (b->fat_count * ((4 * (65541 + 2) + 511) / 512) + b->reserved_sectors + 65541ull), counted);
  EXPECT_GT(fat_fs_compute_maximum_size(v), 48ull << 20);
  fat_fs_close(v);
}

TEST(FatResize, ProgressStartsEachPhaseAtZeroAndNeverGoesBack) {
  REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 32 << 20, {"-F", "16", "-s", "4"});
  fill(img, 14 << 20, 2048);
  // Static, so that the lambda can use it without a capture and still convert to a plain function
  // pointer. It is cleared for each size.
  static std::vector<std::pair<unsigned, unsigned>> seen;
  auto record = [](unsigned phase, unsigned value, void *) { seen.emplace_back(phase, value); };
  for (uint64_t size : {uint64_t(10) << 20, uint64_t(32) << 20}) {
    seen.clear();
    // Keeps the file at its full length for both passes; the volume shrunk by the first pass then
    // has room to grow in the second.
    testsupport::run_tool_ok({"truncate", "-s", "32M", img});
    fat_volume *v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(v, fat_fs_resize(v, size, record, nullptr)) << fat_last_error();
    fat_fs_close(v);
    ASSERT_FALSE(seen.empty());
    std::set<unsigned> phases;
    for (size_t i = 0; i < seen.size(); i++) {
      // A phase starts at the first report and wherever the number differs from the one before.
      // The set insertion fails if a phase comes back after another one has run, which the value
      // checks alone would not notice.
      bool starts = i == 0 || seen[i - 1].first != seen[i].first;
      if (starts) {
        EXPECT_EQ(0u, seen[i].second) << "phase " << seen[i].first << " starts at 0";
        EXPECT_TRUE(phases.insert(seen[i].first).second) << "phase " << seen[i].first << " announced twice";
      } else {
        EXPECT_LE(seen[i - 1].second, seen[i].second);
      }
      // Progress is reported on a scale that ends at 10000.
      EXPECT_LE(seen[i].second, 10000u);
    }
    // Phase 0, the relocation of clusters beyond the new end, is expected only when shrinking;
    // growing has phase 3 instead.
    std::set<unsigned> expected = size < (32u << 20) ? std::set<unsigned>{0, 1, 2} : std::set<unsigned>{1, 2, 3};
    EXPECT_EQ(expected, phases);
  }
  TaskResult r = fsck_n(img);
  EXPECT_EQ(0, r.exitStatus) << r.output;
}

TEST(FatResizeDeathTest, Fat12EndsTheProcess) {
  REQUIRE_TOOL("mkfs.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 2 << 20, {"-F", "12"});
  // EXPECT_DEATH runs the block in a child process and matches its error output, so the volume is
  // opened inside the block and the test itself survives. Both entry points stop on FAT12 with an
  // assertion instead of returning an error.
  EXPECT_DEATH(
      {
        fat_volume *v = open_image(img, "w");
        fat_fs_resize(v, 1 << 20, nullptr, nullptr);
      },
      "FAT assertion failure");
  EXPECT_DEATH(
      {
        fat_volume *v = open_image(img, "w");
        fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
      },
      "FAT assertion failure");
}

namespace {
std::string g_last_message;
// Has the signature of a log hook and keeps only the latest message, so a test can compare it
// after the call. vsnprintf cuts longer texts to 511 characters and still terminates them.
void keep_message(int, const char *format, va_list arguments) {
  char text[512];
  vsnprintf(text, sizeof text, format, arguments);
  g_last_message = text;
}
} // namespace

// A walk that fails part-way ("Path too long" on a deep tree beyond the new
// end, after files beyond the end in directories below it were relocated)
// leaves the volume whole at its old size.
TEST(FatResize, FailedWalkLeavesTheVolumeWhole) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  struct Case {
    const char *name;
    uint64_t size;
    std::vector<std::string> mkfs;
    size_t filler;
  } cases[] = {{"fat16", 32 << 20, {"-F", "16", "-s", "4"}, 14 << 20},
               {"fat32", 48 << 20, {"-F", "32", "-s", "1"}, 36 << 20}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::string img = dir.file("v.img");
    make_fat_image(img, k.size, k.mkfs);
    // LOW is made before the filler, so its own cluster lies low while F2.BIN, written into it
    // later, lies beyond the new end.
    mtool_ok({"mmd", "-i", img, "::/LOW"});
    put(img, k.filler, 1, "::/FILLER.BIN");
    put(img, 5000, 2, "::/F1.BIN");
    put(img, 7000, 3, "::/LOW/F2.BIN");
    std::string deep = "::";
    // Every level adds a slash and eight characters, so 15 levels make a path of 135 characters
    // after the "::". The last letter runs from A to O and keeps the names distinct.
    for (int i = 0; i < 15; i++) {
      deep += "/DDDDDDD" + std::string(1, static_cast<char>('A' + i));
      mtool_ok({"mmd", "-i", img, deep});
    }
    put(img, 3000, 4, deep + "/LAST.BIN");
    mtool_ok({"mdel", "-i", img, "::/FILLER.BIN"});
    Snapshot before = snapshot(img);

    fat_volume *v = open_image(img, "w");
    ASSERT_NE(nullptr, v);
    // Read before the attempt, because the failed resize must leave exactly this count behind.
    uint32_t clusters = fat_fs_cluster_count(v);
    uint64_t minimum = fat_fs_compute_minimum_size(v, nullptr, nullptr, nullptr);
    // The hook is in place only around the resize, and the former one is put back before the
    // checks so that it does not stay on for later tests.
    fat_log_hook_fn old = fat_set_log_hook(keep_message);
    EXPECT_EQ(nullptr, fat_fs_resize(v, minimum, nullptr, nullptr));
    fat_set_log_hook(old);
    EXPECT_EQ(FAT_ERR_INCONSISTENT, fat_last_error());
    EXPECT_EQ("Path too long", g_last_message);
    expect_judged(img, before, clusters, std::string(k.name) + " after the failed walk");
  }
}

TEST(FatResize, ShrinkWithNothingBeyondTheEndStillMovesTheFatsAndData) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 32 << 20, {"-F", "16", "-s", "4"});
  // 300000 bytes are 147 clusters of 2048 bytes at the start of the data area, far below the end
  // of a 12 MiB volume.
  put(img, 300000, 21, "::/LOW.BIN");
  mtool_ok({"mmd", "-i", img, "::/SUB"});
  put(img, 5000, 22, "::/SUB/IN.TXT");
  Snapshot before = snapshot(img);
  // Static for the lambda without captures, and cleared because a static keeps its contents if the
  // test is run again in the same process.
  static std::set<unsigned> phases;
  phases.clear();
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  uint32_t old_first_data = fat_fs_first_data_sector(v);
  uint32_t clusters = clusters_for(v, 12 << 20);
  ASSERT_EQ(v, fat_fs_resize(v, 12 << 20, [](unsigned phase, unsigned, void *) { phases.insert(phase); }, nullptr));
  // Fewer clusters need shorter FATs: roughly 64 sectors each at 32 MiB against 24 at 12 MiB. The
  // data area therefore starts earlier, and even files below the new end have to move on the disk
  // while keeping their cluster numbers.
  EXPECT_LT(fat_fs_first_data_sector(v), old_first_data);
  fat_fs_close(v);
  EXPECT_EQ((std::set<unsigned>{1, 2}), phases) << "no relocation phase";
  testsupport::run_tool_ok({"truncate", "-s", std::to_string(12 << 20), img});
  expect_judged(img, before, clusters, "nothing beyond the end");
}

TEST(FatResize, FileCrossingTheEndKeepsItsFirstPart) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 32 << 20, {"-F", "16", "-s", "4"});
  // Behind a 10 MiB filler the 4 MiB file reaches to about 14 MiB, so a new end at 13 MiB cuts
  // through it.
  put(img, 10 << 20, 1, "::/FILLER.BIN");
  put(img, 4 << 20, 2, "::/CROSS.BIN");
  mtool_ok({"mdel", "-i", img, "::/FILLER.BIN"});
  Snapshot before = snapshot(img);
  const uint64_t size = 13 << 20;
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  // The first cluster number that no longer exists after the shrink: numbers run from 2 to count +
  // 1.
  uint32_t limit = clusters_for(v, size) + 2;
  fat_dirent e{};
  fat_dir *root = fat_opendir(v, "/", nullptr);
  ASSERT_EQ(0, fat_dir_lookup(root, "CROSS.BIN", &e));
  fat_closedir(root);
  // The chain is recorded from the FAT before the resize. The two assertions below confirm that it
  // really starts under the limit and ends beyond it, so the test cannot pass on a file that lies
  // on one side.
  std::vector<uint32_t> old_chain = chain_clusters(v, e.first_cluster);
  ASSERT_LT(old_chain.front(), limit);
  ASSERT_GE(old_chain.back(), limit) << "the file must cross the new end";
  ASSERT_EQ(v, fat_fs_resize(v, size, nullptr, nullptr));
  fat_fs_close(v);
  testsupport::run_tool_ok({"truncate", "-s", std::to_string(size), img});
  v = open_image(img, "r");
  ASSERT_NE(nullptr, v);
  root = fat_opendir(v, "/", nullptr);
  fat_dirent after{};
  ASSERT_EQ(0, fat_dir_lookup(root, "CROSS.BIN", &after));
  fat_closedir(root);
  EXPECT_EQ(e.first_cluster, after.first_cluster);
  std::vector<uint32_t> new_chain = chain_clusters(v, after.first_cluster);
  fat_fs_close(v);
  ASSERT_EQ(old_chain.size(), new_chain.size());
  for (size_t i = 0; i < old_chain.size(); i++) {
    // Only the part beyond the end may get new clusters. Comparing position by position also shows
    // that the moved part is linked in at the same place in the chain.
    if (old_chain[i] < limit) {
      EXPECT_EQ(old_chain[i], new_chain[i]) << "cluster " << i << " below the end stays";
    }
    EXPECT_LT(new_chain[i], limit);
  }
  expect_judged(img, before, limit - 2, "file crossing the end");
}

TEST(FatResize, BadClustersBeyondTheEndLeaveTheFreeCountRight) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  TempDir dir;
  std::string img = dir.file("v.img");
  make_fat_image(img, 48 << 20, {"-F", "32", "-s", "1"});
  put(img, 100000, 3, "::/A.BIN");
  fat_volume *v = open_image(img, "w");
  ASSERT_NE(nullptr, v);
  // The highest cluster number is count + 1, as numbering starts at 2. It and the one five below
  // it are free here and vanish when the volume shrinks to 40 MiB.
  uint32_t last = fat_fs_cluster_count(v) + 1;
  // A copy, because the pointer refers to data of the volume, which is closed on the next line
  // while the fields are still needed.
  const fat_bpb bpb = *fat_fs_get_bpb(v);
  fat_fs_close(v);
  // Every FAT copy gets the same entries so that the copies stay equal; a FAT32 entry n lies 4 * n
  // bytes into its copy.
  for (uint32_t copy = 0; copy < bpb.fat_count; copy++)
    for (uint32_t n : {last, last - 5})
      patch32(img, (bpb.reserved_sectors + copy * bpb.fat_size) * 512ull + 4ull * n, FAT_ENTRY_BAD);
  // Two formerly free clusters are now bad, so the stored free count drops by two. Without this
  // the resize would refuse the volume as inconsistent.
  patch32(img, bpb.fsinfo_sector * 512ull + 488, bpb.free_count - 2);
  Snapshot before = snapshot(img);
  uint32_t clusters = resize_image(img, 40 << 20);
  TaskResult r = fsck_n(img, true);
  // Checked apart from the exit status so that a wrong free count is named as the cause.
  EXPECT_EQ(std::string::npos, r.output.find("Free cluster summary wrong")) << r.output;
  expect_judged(img, before, clusters, "bad clusters beyond the end");
}

namespace {

// Every file of an image by path with its bytes, copied out at once.
std::map<std::string, std::string> extracted(const std::string &img, const std::string &folder) {
  // Files left from an earlier extraction would otherwise be counted as part of this image.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::map<std::string, std::string> out;
  // A failed copy gives an empty map, which then differs from the files the caller expects.
  if (!mtool({"mcopy", "-s", "-n", "-i", img, "::*", folder + "/"}).succeeded())
    return out;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      // Cutting off the folder leaves keys such as "/D1/A0.TXT", the form that RawFat::entry
      // takes.
      out[entry.path().string().substr(folder.size())].assign(std::istreambuf_iterator<char>(in), {});
    }
  return out;
}

// What a FAT image's entries point at, read from its bytes alone: for each
// path ("/D1/A0.TXT", short names, directories of one cluster) the bytes of
// the first cluster its entry names, or an error text.
struct RawFat {
  // Only a reference, so the vector must live as long as the reader; the crash probe builds a new
  // one for each image.
  const std::vector<uint8_t> &image;
  uint64_t bps, spc, first_data, root_position, root_bytes;
  uint32_t root_cluster;

  explicit RawFat(const std::vector<uint8_t> &img) : image(img) {
    bps = load_le16(&img[11]);
    spc = img[13];
    uint64_t reserved = load_le16(&img[14]), fats = img[16], root_entries = load_le16(&img[17]);
    // A 16-bit FAT size of 0 means FAT32, where the 32-bit field at offset 36 holds it.
    uint64_t fat_size = load_le16(&img[22]) ? load_le16(&img[22]) : load_le32(&img[36]);
    // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512 bytes. With no
    // root entries, as on FAT32, the result is 0 and the data follows the FATs directly.
    uint64_t root_sectors = (root_entries * 32 + bps - 1) / bps;
    first_data = reserved + fats * fat_size + root_sectors;
    // Zero doubles as the sign of a fixed root region; entry() uses it to choose where to start.
    root_cluster = root_entries ? 0 : load_le32(&img[44]);
    root_position = (reserved + fats * fat_size) * bps;
    root_bytes = root_entries ? root_sectors * bps : spc * bps;
  }
  // Byte offset of a cluster, with cluster 2 at the start of the data area. The 2ull keeps the
  // arithmetic in 64 bits, and a number below 2 would wrap, so first_bytes tests for that first.
  uint64_t position(uint32_t cluster) const { return (first_data + (cluster - 2ull) * spc) * bps; }

  // The entry of `path`, found from the root by the first cluster of each
  // directory; empty when it is not there.
  std::string entry(const std::string &path) const {
    uint64_t at = root_cluster ? position(root_cluster) : root_position, bytes = root_cluster ? spc * bps : root_bytes;
    std::istringstream parts(path.substr(1));
    std::string part, raw;
    while (std::getline(parts, part, '/')) {
      std::string name = part.substr(0, part.find('.')), ext = part.find('.') == std::string::npos ? "" : part.substr(part.find('.') + 1);
      // Padding gives the 11 bytes as stored on disk, without the dot: "A0.TXT" becomes "A0", six
      // blanks and "TXT".
      name.resize(8, ' ');
      ext.resize(3, ' ');
      raw.clear();
      // Stops at the end of the directory's single cluster or of the root region, and never reads
      // past the image.
      for (uint64_t off = 0; off + 32 <= bytes && at + off + 32 <= image.size(); off += 32)
        if (std::memcmp(&image[at + off], (name + ext).data(), 11) == 0) {
          raw.assign(reinterpret_cast<const char *>(&image[at + off]), 32);
          break;
        }
      if (raw.empty())
        return {};
      // The upper half of the cluster number is at offset 20 and the lower at 26. The search goes
      // on in that cluster for the next part of the path; after the last part the entry itself is
      // returned.
      uint32_t first = static_cast<uint32_t>(load_le16(reinterpret_cast<const uint8_t *>(raw.data()) + 20)) << 16 |
                       load_le16(reinterpret_cast<const uint8_t *>(raw.data()) + 26);
      at = position(first);
      bytes = spc * bps;
    }
    return raw;
  }

  // The first cluster's bytes of a file (the whole cluster, or its size).
  std::string first_bytes(const std::string &raw) const {
    auto *e = reinterpret_cast<const uint8_t *>(raw.data());
    uint32_t first = static_cast<uint32_t>(load_le16(e + 20)) << 16 | load_le16(e + 26);
    // A file shorter than a cluster is compared only up to its size, since the rest of the cluster
    // is not part of it.
    uint64_t length = std::min<uint64_t>(load_le32(e + 28), spc * bps);
    if (first < 2 || position(first) + length > image.size())
      return "(cluster out of range)";
    return std::string(reinterpret_cast<const char *>(&image[position(first)]), length);
  }
};

} // namespace

// A power loss at any point of the relocation, with metadata reaching the
// disk at once and moved data only through a sync, leaves every directory
// entry naming a first cluster that holds the file's bytes (its old place
// or its new one, never clusters the move has not filled yet); and once the
// relocation has written the FAT, fsck.fat passes with every file whole.
// (Until then the FAT on the disk lags the entries by design: the FAT is
// written once, when every chain has moved.)
TEST(FatResize, PowerLossDuringTheRelocationLeavesEveryFileWhole) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mcopy");
  struct Case {
    const char *name;
    std::vector<std::string> mkfs;
    size_t cluster;
    uint64_t filler, target;
  };
  // Both fillers end beyond the target size, 30 MiB against 24 and 40 against 36, so the files
  // written after them have to be relocated.
  for (const Case &k : {Case{"fat16", {"-F", "16", "-s", "4"}, 2048, 30 << 20, 24 << 20},
                        Case{"fat32", {"-F", "32", "-s", "1"}, 512, 40 << 20, 36 << 20}}) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const uint64_t size = 48 << 20;
    std::string img = dir.file("v.img"), crash = dir.file("crash.img");
    make_fat_image(img, size, k.mkfs);
    // Nested folders and fragmented files beyond the new end.
    put(img, k.filler, 1, "::/FILLER.BIN");
    for (int i = 0; i < 6; i++)
      put(img, k.cluster * 3, 100 + i, "::/S" + std::to_string(i) + ".DAT");
    for (int i = 0; i < 6; i += 2)
      mtool_ok({"mdel", "-i", img, "::/S" + std::to_string(i) + ".DAT"});
    put(img, k.cluster * 8, 7, "::/FRAG.BIN");
    mtool_ok({"mmd", "-i", img, "::/D1"});
    mtool_ok({"mmd", "-i", img, "::/D1/D2"});
    for (int i = 0; i < 4; i++)
      put(img, k.cluster * (i + 1) + 5, 200 + i, "::/D1/A" + std::to_string(i) + ".TXT");
    put(img, k.cluster * 5, 12, "::/D1/D2/B.TXT");
    mtool_ok({"mdel", "-i", img, "::/FILLER.BIN"});
    const auto files = extracted(img, dir.file("before"));
    // S1, S3 and S5, FRAG.BIN, A0 to A3 and B.TXT make nine; fewer would mean that the setup or
    // the extraction had failed.
    ASSERT_EQ(9u, files.size());

    std::string contents;
    {
      std::ifstream in(img, std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The volume is opened on this cache, filled with the image's bytes, so the resize does not
    // work on the image file itself.
    cache *c = storagefixtures::fault_cache_create(size);
    ASSERT_NE(nullptr, c);
    storagefixtures::fault_cache_fill(c, 0, contents);
    fat_volume *v = fat_fs_open(c, 0, size, "w");
    ASSERT_NE(nullptr, v);

    // Probed while the relocation runs (phase 0): the moves of the FAT
    // copies and of the data area that follow are not made to survive one.
    static bool relocating;
    // Static for the phase callback, which cannot capture, and set again here because the previous
    // case left it false.
    relocating = true;
    size_t points = 0;
    std::vector<std::string> faults;
    std::vector<uint8_t> last;
    // Called with the image that a power loss at this moment would leave. Faults are collected as
    // text with the number of the point, and `last` keeps the newest image for the check by
    // fsck.fat at the end.
    storagefixtures::fault_cache_set_crash_probe(c, [&](const std::vector<uint8_t> &image) {
      if (!relocating)
        return;
      ++points;
      last = image;
      RawFat raw(image);
      for (const auto &[path, bytes] : files) {
        // The entry has to be reachable through its folders and its first cluster must match the
        // file's leading bytes. The rest of the chain is not followed, because the FAT may still
        // be behind the entries.
        std::string e = raw.entry(path);
        if (e.empty())
          faults.push_back("point " + std::to_string(points) + ": no entry for " + path);
        else if (raw.first_bytes(e) != bytes.substr(0, k.cluster))
          faults.push_back("point " + std::to_string(points) + ": " + path + " names a cluster without its bytes");
      }
    });
    fat_volume *same = fat_fs_resize(v, k.target,
                                     [](unsigned phase, unsigned, void *) {
                                       if (phase != 0)
                                         relocating = false;
                                     },
                                     nullptr);
    // The probe refers to local variables and must not see the writes of closing the volume, so it
    // is removed right after the resize.
    storagefixtures::fault_cache_set_crash_probe(c, nullptr);
    ASSERT_EQ(v, same) << "error " << fat_last_error();
    fat_fs_close(v);
    cache_release(c);
    // Without enough probed moments the empty fault list would prove little.
    EXPECT_GE(points, 3u) << "the relocation wrote its metadata in fewer steps than expected";
    for (size_t i = 0; i < faults.size() && i < 5; i++)
      ADD_FAILURE() << faults[i];
    {
      // `last` is the image from the final probe before phase 0 ended, when the relocation has
      // written its FAT; from then on the tools can judge the whole volume.
      std::ofstream out(crash, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char *>(last.data()), static_cast<std::streamsize>(last.size()));
    }
    TaskResult r = fsck_n(crash);
    EXPECT_EQ(0, r.exitStatus) << "at the relocation's end:\n" << r.output << r.error;
    EXPECT_EQ(files, extracted(crash, dir.file("after"))) << "at the relocation's end";
  }
}
