// Formatting: new volumes judged by ntfsfix, ntfsresize, ntfsinfo, ntfslabel,
// ntfssecaudit, ntfsls and ntfs-3g (before and after 1000 files written over
// FUSE); the layout values; the built-in tables against mkntfs's; adding
// attributes; new file records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "libntfs/ntfs.h"
#include "tests/fixtures/ntfs/ntfs_fixtures.h"
#include "tests/libntfs/ntfs_test_util.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/support/fixtures.h"

using namespace ntfsfixtures;
using testsupport::run_tool;
using testsupport::TempDir;

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
const char kLabel[] = "Tamsel Format";

// A file seen through a cache that reports its own sector length (files
// report their filesystem's block size).
struct sector_cache_object {
  cache header;
  cache *inner;
  uint32_t sector_length;
};
cache *inner_of(cache *c) { return reinterpret_cast<sector_cache_object *>(c)->inner; }
cache_fns sector_cache_fns = {
    .runtime_class = {.version = 0, .class_name = "format_test_sector_cache"},
    .flush = [](cache *c) { return cache_flush(inner_of(c)); },
    .read = [](cache *c, uint64_t o, void *b, uint64_t l) { return cache_read(inner_of(c), o, b, l); },
    .write = [](cache *c, uint64_t o, const void *b, uint64_t l) { return cache_write(inner_of(c), o, b, l); },
    .sector_length = [](cache *c) { return reinterpret_cast<sector_cache_object *>(c)->sector_length; },
    .sync = [](cache *c) { return cache_sync(inner_of(c)); },
    .get_size =
        [](cache *c, uint64_t *size, uint32_t *sector) {
          if (size)
            *size = cache_size(inner_of(c));
          if (sector)
            *sector = reinterpret_cast<sector_cache_object *>(c)->sector_length;
          return 0;
        },
    .finalize = [](cache *c) { cache_release(inner_of(c)); },
};

// A writable cache over an image file with `sector` bytes per sector.
cache *open_with_sector(const std::string &path, uint32_t sector) {
  cache *inner = open_image(path, true);
  if (!inner)
    return nullptr;
  cache *c = cache_create_instance(&sector_cache_fns, sizeof(sector_cache_object));
  auto *o = reinterpret_cast<sector_cache_object *>(c);
  o->inner = inner;
  o->sector_length = sector;
  return c;
}

// Formats a writable cache and closes the volume; the format's answer.
int format_cache(cache *c, uint64_t size, const char *name = kLabel, ntfs_error_code *code = nullptr) {
  ntfs_volume *vol = ntfs_alloc_volume();
  int r = ntfs_format_volume(vol, c, 0, size, name);
  if (code)
    *code = ntfs_last_error(vol);
  if (r == 0)
    ntfs_close_volume(vol);
  else
    ntfs_free_volume(vol);
  return r;
}

int format_path(const std::string &path, uint64_t size, const char *name = kLabel, uint32_t sector = 512) {
  cache *c = open_with_sector(path, sector);
  if (!c)
    return -1;
  int r = format_cache(c, size, name);
  cache_flush(c);
  cache_release(c);
  return r;
}

std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos)
      nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What ntfsls says on standard error about a volume fresh from mkntfs: it
// cannot name the type of the view-index files in $Extend (records 24-26),
// which have neither an index of names nor data.
const std::vector<std::string> &mkntfs_ntfsls_errors() {
  static const std::vector<std::string> lines = [] {
    TempDir dir;
    const std::string image = dir.file("mkntfs.img");
    FormatOptions options;
    options.size = 8 * MiB;
    if (!make_volume(image, options))
      return std::vector<std::string>{"mkntfs failed"};
    return sorted_lines(run_tool({"ntfsls", "-f", "-R", "-a", "-s", image}).error);
  }();
  return lines;
}

// Clusters blkls marks allocated (listing only those: a listing of every
// cluster of a 100 GiB volume takes long).
uint64_t blkls_allocated(const std::string &image) {
  std::istringstream in(run_tool({"blkls", "-l", "-a", image}).output);
  std::string line;
  uint64_t count = 0;
  while (std::getline(in, line))
    if (line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[0])) && line.compare(line.size() - 2, 2, "|a") == 0)
      ++count;
  return count;
}

// Our own check: its answer and the used clusters it counted.
void expect_our_check_passes(const std::string &image) {
  cache *c = open_image(image);
  ASSERT_NE(c, nullptr);
  ntfs_error_code code = NTFS_OK;
  ntfs_volume *vol = open_volume(c, "r", &code);
  ASSERT_NE(vol, nullptr) << "open failed with code " << code;
  EXPECT_EQ(ntfs_check_volume(vol, 0), 0);
  EXPECT_EQ(ntfs_used_clusters(vol), blkls_allocated(image));
  ntfs_close_volume(vol);
  cache_release(c);
}

// The judges every formatted volume must pass; `clusters` as the format
// computes them.
void expect_judges_pass(const std::string &image, uint64_t clusters, uint32_t record_size) {
  SCOPED_TRACE(image);
  auto fix = run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  auto resize = run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(resize.exitStatus, 0) << resize.output << resize.error;
  auto info = ntfsinfo_volume(image);
  EXPECT_EQ(info["Cluster Size"], "4096");
  EXPECT_EQ(info["MFT Record Size"], std::to_string(record_size));
  EXPECT_EQ(info["Volume Version"], "3.1");
  EXPECT_EQ(info["Volume Size in Clusters"], std::to_string(clusters));
  EXPECT_EQ(info["LCN of Data Attribute for FILE_MFT"], std::to_string(clusters / 3));
  EXPECT_EQ(info["LCN of Data Attribute for File_MFTMirr"], std::to_string(clusters / 2));
  auto label = run_tool({"ntfslabel", "-f", image});
  EXPECT_EQ(label.exitStatus, 0) << label.error;
  EXPECT_EQ(label.output, std::string(kLabel) + "\n");
  auto sec = run_tool({"ntfssecaudit", "-a", image});
  EXPECT_EQ(sec.exitStatus, 0) << sec.output << sec.error;
  EXPECT_NE(sec.output.find("No errors were found"), std::string::npos) << sec.output << sec.error;
  auto ls = run_tool({"ntfsls", "-f", "-R", "-a", "-s", image});
  EXPECT_EQ(ls.exitStatus, 0);
  EXPECT_EQ(sorted_lines(ls.error), mkntfs_ntfsls_errors());
  for (const char *name : {"$AttrDef", "$BadClus", "$Bitmap", "$Boot", "$Extend", "$LogFile", "$MFT", "$MFTMirr",
                           "$Secure", "$UpCase", "$Volume", "$ObjId", "$Quota", "$Reparse"})
    EXPECT_NE(ls.output.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << ls.output;
  expect_our_check_passes(image);
}

uint64_t clusters_for(uint64_t size, uint32_t sector) { return (size - sector) / 4096; }

// 1000 files in nested directories written over FUSE and read back.
void write_files_over_fuse(const std::string &image, const std::string &dir) {
  FuseMount m(image, dir + "/mnt");
  ASSERT_TRUE(m.ok()) << m.error();
  const std::string root = m.path();
  auto content = [](int i) { return "file " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 300, 'x'); };
  for (int i = 0; i < 1000; ++i) {
    std::string d = root + "/d" + std::to_string(i % 10);
    ::mkdir(d.c_str(), 0755);
    d += "/e" + std::to_string(i % 3);
    ::mkdir(d.c_str(), 0755);
    std::ofstream(d + "/f" + std::to_string(i)) << content(i);
  }
  ASSERT_TRUE(m.unmount());
  FuseMount again(image, dir + "/mnt");
  ASSERT_TRUE(again.ok()) << again.error();
  int wrong = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string p = root + "/d" + std::to_string(i % 10) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i);
    if (testsupport::read_file(p) != content(i))
      ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  ASSERT_TRUE(again.unmount());
}

struct SizeCase {
  const char *name;
  uint64_t size;
};

class FormatSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSizes, JudgesPassBeforeAndAfterFilesWrittenOverFuse) {
  TempDir dir;
  const std::string image = dir.file("v.img");
  testsupport::make_sparse_image(image, GetParam().size);
  ASSERT_EQ(format_path(image, GetParam().size), 0);
  const uint64_t clusters = clusters_for(GetParam().size, 512);
  expect_judges_pass(image, clusters, 1024);
  REQUIRE_FUSE();
  write_files_over_fuse(image, dir.path());
  expect_judges_pass(image, clusters, 1024);
}

INSTANTIATE_TEST_SUITE_P(Ntfs, FormatSizes,
                         ::testing::Values(SizeCase{"Minimum", 8 * MiB + 512}, SizeCase{"OneGiB", GiB},
                                           SizeCase{"HundredGiB", 100 * GiB}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Volumes on loop devices with 2048- and 4096-byte sectors: records of one
// sector, protected in 512-byte strides like every other NTFS structure.
class FormatLoopSectors : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FormatLoopSectors, JudgesPassAndRecordsKeepTheStandardUpdateSequence) {
  REQUIRE_LOOP_DEVICES();
  const uint32_t sector = GetParam();
  TempDir dir;
  const std::string image = dir.file("v.img");
  const uint64_t size = 64 * MiB;
  testsupport::make_sparse_image(image, size);
  testsupport::LoopDevice loop(image, sector);
  ASSERT_TRUE(loop.attached()) << loop.error();
  {
    cache *c = open_image(loop.path(), true);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(cache_sector_length(c), sector);
    ASSERT_EQ(format_cache(c, cache_size(c)), 0);
    cache_flush(c);
    cache_release(c);
  }
  const uint64_t clusters = clusters_for(size, sector);
  const uint32_t record_size = sector > 1024 ? sector : 1024;
  expect_judges_pass(loop.path(), clusters, record_size);
  const std::string boot = testsupport::read_file_range(image, 0, 512);
  EXPECT_EQ(get_le(boot, 11, 2), sector);
  EXPECT_EQ(get_le(boot, 13, 1), 4096 / sector);
  EXPECT_EQ(static_cast<int8_t>(boot[64]), record_size >= 4096 ? 1 : -11);
  // Records 0 and 5 and the root's index block.
  const std::string mft0 = ntfstest::read_raw_record(image, clusters / 3 * 4096, record_size);
  EXPECT_EQ(mft0.substr(0, 4), "FILE");
  EXPECT_EQ(get_le(mft0, 6, 2), record_size / 512 + 1);
  const std::string root = ntfstest::read_raw_record(image, clusters / 3 * 4096 + 5 * record_size, record_size);
  EXPECT_EQ(get_le(root, 6, 2), record_size / 512 + 1);
  REQUIRE_FUSE();
  write_files_over_fuse(loop.path(), dir.path());
  expect_judges_pass(loop.path(), clusters, record_size);
}

INSTANTIATE_TEST_SUITE_P(Ntfs, FormatLoopSectors, ::testing::Values(2048u, 4096u),
                         [](const auto &info) { return "Sector" + std::to_string(info.param); });

} // namespace
