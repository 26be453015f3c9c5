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
#include <unistd.h>

#include "libntfs/ntfs.h"
#include "tests/fixtures/ntfs/ntfs_fixtures.h"
#include "tests/fixtures/ntfs/ntfs_test_util.h"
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
  for (uint64_t directory : {NTFS_FILE_ROOT, uint64_t{11}, uint64_t{25}, uint64_t{26}})
    EXPECT_EQ(ntfs_verify_index(vol, directory, false), 0) << "index of record " << directory;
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

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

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
  // The root's index block follows the ten clusters kept for the mirror.
  const std::string block = testsupport::read_file_range(image, (clusters / 2 + 10) * 4096, 4096);
  EXPECT_EQ(block.substr(0, 4), "INDX");
  EXPECT_EQ(get_le(block, 6, 2), 4096 / 512 + 1);
  REQUIRE_FUSE();
  write_files_over_fuse(loop.path(), dir.path());
  expect_judges_pass(loop.path(), clusters, record_size);
}

INSTANTIATE_TEST_SUITE_P(Ntfs, FormatLoopSectors, ::testing::Values(2048u, 4096u),
                         [](const auto &info) { return "Sector" + std::to_string(info.param); });

} // namespace

namespace {

using storagefixtures::fault_cache_contents;
using storagefixtures::fault_cache_fill_pattern;
using storagefixtures::memory_cache_create;

TEST(NtfsFormatLayout, OneGiBGivesItsClusterCountMftMirrorAndLogFile) {
  TempDir dir;
  const std::string image = dir.file("v.img");
  testsupport::make_sparse_image(image, GiB);
  ASSERT_EQ(format_path(image, GiB), 0);
  const std::string boot = testsupport::read_file_range(image, 0, 512);
  EXPECT_EQ(get_le(boot, 40, 8) / 8, 262143u);
  EXPECT_EQ(get_le(boot, 48, 8), 87381u);
  EXPECT_EQ(get_le(boot, 56, 8), 131071u);
  EXPECT_EQ(static_cast<int8_t>(boot[64]), -10);
  EXPECT_EQ(boot.substr(3, 8), "NTFS    ");
  EXPECT_EQ(static_cast<uint8_t>(boot[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(boot[511]), 0xAA);
  cache *c = open_image(image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(ntfs_num_clusters(vol), 262143u);
  ntfs_stream *log = ntfs_open_stream(vol, NTFS_FILE_LOGFILE, NTFS_AT_DATA, nullptr);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(ntfs_stream_size(log), 7471104u);
  ntfs_close_stream(log);
  ntfs_close_volume(vol);
  cache_release(c);
}

TEST(NtfsFormatLayout, LogFileSizeFollowsTheVolumeSize) {
  struct Row {
    uint64_t volume;
    uint64_t log;
  } rows[] = {
      {MiB, 256 << 10},
      {2 * MiB - 1, 256 << 10},
      {2 * MiB, 512 << 10},
      {4 * MiB - 1, 512 << 10},
      {4 * MiB, 2 * MiB},
      {200 * MiB, 2 * MiB},
      {200 * MiB + 4096, (((200 * MiB + 4096) / 100 + 16383) / 16384) * 16384},
      {400 * MiB, 4194304},
      {400 * MiB + 4096, ((400 * MiB + 4096) / 200 + 16383) / 16384 * 16384 + 2 * MiB},
      {262143ull * 4096, 7471104},
      {12 * GiB - 4096, (12 * GiB - 4096) / 200 / 16384 * 16384 + 16384 + 2 * MiB},
      {12 * GiB, 64 * MiB},
      {100 * GiB, 64 * MiB},
  };
  for (const Row &r : rows)
    EXPECT_EQ(ntfs_format_log_file_size(r.volume), r.log) << r.volume;
}

TEST(NtfsFormatLayout, SectorsOf2048BytesGiveTwoSectorsPerCluster) {
  cache *c = memory_cache_create(16 * MiB, 2048);
  ASSERT_EQ(format_cache(c, 16 * MiB), 0);
  const std::string boot = fault_cache_contents(c, 0, 512);
  EXPECT_EQ(get_le(boot, 11, 2), 2048u);
  EXPECT_EQ(get_le(boot, 13, 1), 2u);
  EXPECT_EQ(get_le(boot, 40, 8), (16 * MiB - 2048) / 4096 * 2);
  cache_release(c);
}

// Refusals leave every byte as it was.
struct RefusalCase {
  const char *name;
  uint64_t size;
  uint32_t sector;
  std::string label;
  ntfs_error_code code;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class FormatRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FormatRefusals, FailWithTheirCodeAndWriteNothing) {
  const RefusalCase &r = GetParam();
  cache *c = memory_cache_create(r.size, r.sector);
  fault_cache_fill_pattern(c, 27);
  const std::string before = fault_cache_contents(c, 0, r.size);
  ntfs_error_code code = NTFS_OK;
  EXPECT_EQ(format_cache(c, r.size, r.label.c_str(), &code), -1);
  EXPECT_EQ(code, r.code);
  EXPECT_TRUE(fault_cache_contents(c, 0, r.size) == before);
  cache_release(c);
}

std::string repeated(const char *unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s += unit;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Ntfs, FormatRefusals,
    ::testing::Values(RefusalCase{"Sectors8192", 16 * MiB, 8192, kLabel, NTFS_ENOTSUP},
                      RefusalCase{"FiveMiBHasNoRoomForTheLogFile", 5 * MiB, 512, kLabel, NTFS_ENOSPC},
                      RefusalCase{"SevenHundredKiB", 700 << 10, 512, kLabel, NTFS_ENOSPC},
                      RefusalCase{"Name257Units", 16 * MiB, 512, repeated("n", 257), NTFS_EINVAL},
                      RefusalCase{"Name257UnitsOfTwoBytes", 16 * MiB, 512, repeated("\xC3\xA9", 257), NTFS_EINVAL}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NtfsFormatLayout, NameOf256UnitsIsKept) {
  cache *c = memory_cache_create(16 * MiB, 512);
  const std::string name = repeated("\xC3\xA9", 256);
  ntfs_volume *vol = ntfs_alloc_volume();
  ASSERT_EQ(ntfs_format_volume(vol, c, 0, 16 * MiB, name.c_str()), 0);
  std::vector<char> back(4096);
  ASSERT_EQ(ntfs_get_volume_name(vol, back.data(), back.size()), 0);
  EXPECT_EQ(std::string(back.data()), name);
  ntfs_close_volume(vol);
  cache_release(c);
}

// ---------------------------------------------------------------------------
// Tables

struct Images {
  TempDir dir;
  std::string ours, theirs;
  Images() : ours(dir.file("ours.img")), theirs(dir.file("mkntfs.img")) {
    testsupport::make_sparse_image(ours, 16 * MiB);
    EXPECT_EQ(format_path(ours, 16 * MiB), 0);
    FormatOptions options;
    options.size = 16 * MiB;
    EXPECT_TRUE(make_volume(theirs, options));
  }
};

std::string cat_system_file(const std::string &image, const char *name) {
  auto r = run_tool({"ntfscat", "-f", image, name});
  EXPECT_EQ(r.exitStatus, 0) << r.error;
  return r.output;
}

TEST(NtfsFormatTables, AttrDefEqualsMkntfsByteForByte) {
  Images images;
  const std::string ours = cat_system_file(images.ours, "$AttrDef");
  EXPECT_EQ(ours.size(), 2560u);
  EXPECT_TRUE(ours == cat_system_file(images.theirs, "$AttrDef"));
  std::string built(2560, '\0');
  ntfs_default_attrdef(reinterpret_cast<uint8_t *>(built.data()));
  EXPECT_TRUE(ours == built);
}

TEST(NtfsFormatTables, UpCaseEqualsMkntfsWhereUnicodeAgrees) {
  Images images;
  const std::string ours = cat_system_file(images.ours, "$UpCase");
  const std::string theirs = cat_system_file(images.theirs, "$UpCase");
  ASSERT_EQ(ours.size(), 131072u);
  ASSERT_EQ(theirs.size(), 131072u);
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0x0000, 0x023E}, {0x0370, 0x03F2}, {0x0400, 0x04FF}, {0x1E00, 0x1EFF}, {0xFF00, 0xFFEF}};
  for (auto [first, last] : ranges)
    for (uint32_t u = first; u <= last; ++u)
      EXPECT_EQ(get_le(ours, 2 * u, 2), get_le(theirs, 2 * u, 2)) << std::hex << "U+" << u;
  // Elsewhere only case pairs of later Unicode versions differ.
  size_t differ = 0;
  for (uint32_t u = 0; u < 65536; ++u)
    differ += get_le(ours, 2 * u, 2) != get_le(theirs, 2 * u, 2);
  EXPECT_LT(differ, 300u);
  const uint16_t *table = ntfs_default_upcase_table();
  for (uint32_t u = 0; u < 65536; ++u)
    ASSERT_EQ(get_le(ours, 2 * u, 2), table[u]);
  EXPECT_EQ(table['a'], 'A');
  EXPECT_EQ(table[0xE9], 0xC9);
  EXPECT_EQ(table[0xDF], 0xDF);     // sharp s has no one-unit upper case
  EXPECT_EQ(table[0x131], 0x131);   // dotless i: its upper case lowers to another letter
  EXPECT_EQ(table[0xD800], 0xD800);
}

TEST(NtfsFormatTables, SidsFromText) {
  uint8_t sid[68];
  ASSERT_EQ(ntfs_sid_from_text(sid, "S-1-5-32-544"), 16u);
  const uint8_t expected[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  EXPECT_EQ(std::memcmp(sid, expected, 16), 0);
  ASSERT_EQ(ntfs_sid_from_text(sid, "S-1-1-0"), 12u);
  EXPECT_EQ(sid[1], 1);
  EXPECT_EQ(sid[7], 1);
  EXPECT_EQ(ntfs_sid_from_text(sid, "S-1-5-18"), 12u);
  EXPECT_EQ(ntfs_sid_from_text(sid, "X-1-5"), 0u);
}

} // namespace

namespace {

// A fresh format in memory, open for writing.
struct Fresh {
  cache *c = nullptr;
  ntfs_volume *vol = nullptr;
  explicit Fresh(uint64_t size = 16 * MiB) {
    c = memory_cache_create(size, 512);
    vol = ntfs_alloc_volume();
    if (ntfs_format_volume(vol, c, 0, size, kLabel) != 0) {
      ADD_FAILURE() << "format failed with code " << ntfs_last_error(vol);
      ntfs_free_volume(vol);
      vol = nullptr;
    }
  }
  ~Fresh() {
    if (vol)
      ntfs_close_volume(vol);
    cache_release(c);
  }
  std::string clusters(uint64_t first, uint64_t count) const {
    return fault_cache_contents(c, first * 4096, count * 4096);
  }
  bool cluster_used(uint64_t cluster) const {
    uint8_t byte = 0;
    EXPECT_EQ(ntfs_read_stream(ntfs_volume_bitmap(vol), cluster / 8, &byte, 1), 1);
    return byte & (1u << (cluster % 8));
  }
};

uint8_t *attr_named(uint8_t *record, uint32_t type, const char *name) {
  return ntfs_find_attr_utf8(record, type, name, 0);
}

TEST(NtfsAddAttribute, ResidentValueFollowsItsName) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  uint8_t *record = ntfs_new_file(f.vol, NTFS_FILE_ROOT, "attrs", 0, 0x20);
  ASSERT_NE(record, nullptr);
  const uint8_t value[5] = {1, 2, 3, 4, 5};
  const uint32_t used = ntfs_record_bytes_in_use(record);
  ASSERT_EQ(ntfs_add_resident_attribute(record, NTFS_AT_DATA, "abc", sizeof value, value, 0), 0);
  ASSERT_EQ(ntfs_add_resident_attribute(record, NTFS_AT_DATA, nullptr, sizeof value, value, 0), 0);
  ASSERT_EQ(ntfs_add_resident_attribute(record, 0x40, nullptr, 0, nullptr, 0), 0);
  uint8_t *named = attr_named(record, NTFS_AT_DATA, "abc");
  uint8_t *unnamed = attr_named(record, NTFS_AT_DATA, "");
  ASSERT_NE(named, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(named[20], 32);
  EXPECT_EQ(unnamed[20], 24);
  EXPECT_EQ(ntfs_attr_length(named), 40u);
  EXPECT_EQ(ntfs_attr_length(unnamed), 32u);
  EXPECT_EQ(std::memcmp(named + 32, value, sizeof value), 0);
  EXPECT_EQ(ntfs_record_bytes_in_use(record), used + 40 + 32 + 24);
  // Sorted by type: 0x40 lands before both $DATA attributes.
  std::vector<uint32_t> types;
  for (uint8_t *a = ntfs_first_attr(record, nullptr); a; a = ntfs_next_attr(record, a, nullptr))
    types.push_back(ntfs_attr_type(a));
  EXPECT_EQ(types, (std::vector<uint32_t>{0x10, 0x30, 0x40, 0x80, 0x80}));
  // No room: code 14, the record unchanged.
  std::string big(2000, 'x');
  const std::string before(reinterpret_cast<char *>(record), 1024);
  EXPECT_EQ(ntfs_add_resident_attribute(record, NTFS_AT_DATA, "big", big.size(), big.data(), 0), -1);
  EXPECT_EQ(ntfs_last_error(f.vol), NTFS_ENOTSUP);
  EXPECT_TRUE(std::string(reinterpret_cast<char *>(record), 1024) == before);
  ntfs_release_file(record);
}

TEST(NtfsAddAttribute, NonResidentWithoutARunIsSparse) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  uint8_t *record = ntfs_new_file(f.vol, NTFS_FILE_ROOT, "sparse", 0, 0x20);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(ntfs_add_non_resident_attribute(record, NTFS_AT_DATA, nullptr, nullptr, 1, nullptr), 0);
  uint8_t *a = attr_named(record, NTFS_AT_DATA, "");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(ntfs_attr_is_non_resident(a));
  EXPECT_EQ(ntfs_attr_flags(a), 0x8000);
  EXPECT_EQ(get_le(std::string(reinterpret_cast<char *>(a), 72), 32, 2), 72u);   // mapping pairs after 72 bytes
  EXPECT_EQ(a[34], 4);
  EXPECT_EQ(ntfs_attr_start_vcn(a), 0u);
  EXPECT_EQ(ntfs_attr_end_vcn(a), 0u);
  EXPECT_EQ(get_le(std::string(reinterpret_cast<char *>(a), 72), 40, 8), 4096u);
  EXPECT_EQ(ntfs_attr_size(a), 1u);
  ntfs_run_iterator *it = ntfs_runs_of_attr(a);
  const ntfs_run *run = ntfs_next_run(it);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->offset, NTFS_SPARSE);
  EXPECT_EQ(run->count, 1u);
  EXPECT_EQ(ntfs_next_run(it), nullptr);
  ntfs_free_run_iterator(it);
  ntfs_release_file(record);
}

TEST(NtfsAddAttribute, ContentMarkersFillOrKeepTheClusters) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  uint8_t *record = ntfs_new_file(f.vol, NTFS_FILE_ROOT, "markers", 0, 0x20);
  ASSERT_NE(record, nullptr);
  const uint64_t last = ntfs_num_clusters(f.vol) - 1;
  const uint64_t fill_at = last - 20, keep_at = last - 10, bytes_at = last - 5;
  ASSERT_FALSE(f.cluster_used(fill_at));
  ASSERT_FALSE(f.cluster_used(keep_at));
  const std::string pattern(2 * 4096, '\xA5');
  storagefixtures::fault_cache_fill(f.c, keep_at * 4096, pattern);

  ntfs_run run{static_cast<int64_t>(fill_at), 0}, placed{0, 0};
  ASSERT_EQ(ntfs_add_non_resident_attribute(record, NTFS_AT_DATA, "fill", &run, 5000, NTFS_CONTENT_FILL, &placed), 0);
  EXPECT_EQ(placed.offset, static_cast<int64_t>(fill_at));
  EXPECT_EQ(placed.count, 2u);
  EXPECT_TRUE(f.clusters(fill_at, 2) == std::string(2 * 4096, '\xFF'));
  EXPECT_TRUE(f.cluster_used(fill_at) && f.cluster_used(fill_at + 1));

  run = {static_cast<int64_t>(keep_at), 0};
  ASSERT_EQ(ntfs_add_non_resident_attribute(record, NTFS_AT_DATA, "keep", &run, 8192, NTFS_CONTENT_KEEP, &placed), 0);
  EXPECT_EQ(placed.offset, static_cast<int64_t>(keep_at));
  EXPECT_TRUE(f.clusters(keep_at, 2) == pattern);
  EXPECT_TRUE(f.cluster_used(keep_at) && f.cluster_used(keep_at + 1));

  // Bytes: the rest of the last cluster is zeroed.
  storagefixtures::fault_cache_fill(f.c, bytes_at * 4096, pattern);
  run = {static_cast<int64_t>(bytes_at), 0};
  ASSERT_EQ(ntfs_add_non_resident_attribute(record, NTFS_AT_DATA, "bytes", &run, 3, "xyz", &placed), 0);
  EXPECT_TRUE(f.clusters(bytes_at, 1) == "xyz" + std::string(4093, '\0'));
  EXPECT_TRUE(f.clusters(bytes_at + 1, 1) == std::string(4096, '\xA5'));

  // A used place moves the run to the next free one.
  run = {static_cast<int64_t>(fill_at), 0};
  ASSERT_EQ(ntfs_add_non_resident_attribute(record, NTFS_AT_DATA, "moved", &run, 4096, nullptr, &placed), 0);
  EXPECT_EQ(placed.offset, static_cast<int64_t>(fill_at + 2));
  ntfs_release_file(record);
}

// ---------------------------------------------------------------------------
// New file records

TEST(NtfsNewFile, InTheRootIsListedByNtfsLsAndNtfs3g) {
  TempDir dir;
  const std::string image = dir.file("v.img");
  testsupport::make_sparse_image(image, 16 * MiB);
  {
    cache *c = open_with_sector(image, 512);
    ntfs_volume *vol = ntfs_alloc_volume();
    ASSERT_EQ(ntfs_format_volume(vol, c, 0, 16 * MiB, kLabel), 0);
    uint8_t *record = ntfs_new_file(vol, NTFS_FILE_ROOT, "made-here.txt", 0, 0x20);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ntfs_ref_index(ntfs_record_ref(record)), 27u);
    EXPECT_EQ(get_le(std::string(reinterpret_cast<char *>(record), 8), 6, 2), 3u);
    ntfs_release_file(record);
    EXPECT_EQ(ntfs_ref_index(ntfs_lookup_name(vol, NTFS_FILE_ROOT, "MADE-HERE.TXT")), 27u);
    ntfs_close_volume(vol);
    cache_flush(c);
    cache_release(c);
  }
  auto ls = run_tool({"ntfsls", "-f", "-l", image});
  EXPECT_EQ(ls.exitStatus, 0) << ls.error;
  EXPECT_NE(ls.output.find(" 0 "), std::string::npos) << ls.output;
  EXPECT_NE(ls.output.find("made-here.txt"), std::string::npos) << ls.output;
  expect_judges_pass(image, clusters_for(16 * MiB, 512), 1024);
  REQUIRE_FUSE();
  FuseMount m(image, dir.file("mnt"));
  ASSERT_TRUE(m.ok()) << m.error();
  struct stat st {};
  EXPECT_EQ(::stat((m.path() + "/made-here.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(m.unmount());
}

TEST(NtfsNewFile, FullMftBitmapGivesCode14) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  for (uint64_t i = 24; i < 64; ++i)
    ASSERT_EQ(ntfs_mark_mft_record_used(f.vol, i), 0);
  EXPECT_EQ(ntfs_new_file(f.vol, NTFS_FILE_ROOT, "none", 0, 0x20), nullptr);
  EXPECT_EQ(ntfs_last_error(f.vol), NTFS_ENOTSUP);
  EXPECT_EQ(ntfs_lookup_name(f.vol, NTFS_FILE_ROOT, "none"), NTFS_NO_REFERENCE);
}

bool mft_bit(ntfs_volume *vol, uint64_t index) {
  ntfs_stream *s = ntfs_open_stream(vol, NTFS_FILE_MFT, NTFS_AT_BITMAP, nullptr);
  uint8_t byte = 0;
  EXPECT_EQ(ntfs_read_stream(s, index / 8, &byte, 1), 1);
  ntfs_close_stream(s);
  return byte & (1u << (index % 8));
}

TEST(NtfsNewFile, FailedEntryLeavesNeitherBitNorRecordInUse) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  uint8_t *first = ntfs_new_file(f.vol, NTFS_FILE_ROOT, "twice", 0, 0x20);
  ASSERT_NE(first, nullptr);
  ntfs_release_file(first);
  EXPECT_TRUE(mft_bit(f.vol, 27));
  // The same name again: the entry is refused (code 9).
  EXPECT_EQ(ntfs_new_file(f.vol, NTFS_FILE_ROOT, "twice", 0, 0x20), nullptr);
  EXPECT_EQ(ntfs_last_error(f.vol), NTFS_EINVAL);
  EXPECT_FALSE(mft_bit(f.vol, 28));
  uint8_t *second = ntfs_get_file(f.vol, 28);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ntfs_record_flags(second) & 0x1, 0);
  ntfs_release_file(second);
  EXPECT_EQ(ntfs_check_volume(f.vol, 0), 0);
}

TEST(NtfsNewFile, FailedRecordWriteLeavesNoEntryAndNoBit) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  const uint64_t mft = ntfs_num_clusters(f.vol) / 3;
  storagefixtures::FaultRule rule;
  rule.kind = storagefixtures::FaultOpKind::Write;
  rule.offset = mft * 4096 + 27 * 1024;
  rule.length = 1024;
  storagefixtures::fault_cache_add_rule(f.c, rule);
  EXPECT_EQ(ntfs_new_file(f.vol, NTFS_FILE_ROOT, "unwritten", 0, 0x20), nullptr);
  EXPECT_FALSE(mft_bit(f.vol, 27));
  EXPECT_EQ(ntfs_lookup_name(f.vol, NTFS_FILE_ROOT, "unwritten"), NTFS_NO_REFERENCE);
}

// ---------------------------------------------------------------------------
// Resize of a format

// A format puts $Bitmap past the middle: shrinking to a quarter moves it,
// and the allocator must read and mark it there while the resize runs.
TEST(NtfsFormatResize, ShrinkToAQuarterRelocatesMftAndMirror) {
  TempDir dir;
  const std::string image = dir.file("v.img");
  const uint64_t size = 64 * MiB, new_size = size / 4;
  testsupport::make_sparse_image(image, size);
  ASSERT_EQ(format_path(image, size), 0);
  {
    cache *c = open_image(image, true);
    ntfs_volume *vol = ntfs_alloc_volume();
    ASSERT_EQ(ntfs_open_volume(vol, c, 0, size, "w"), 0);
    ASSERT_EQ(ntfs_resize(vol, new_size, nullptr, nullptr), 0) << ntfs_last_error(vol);
    ntfs_close_volume(vol);
    cache_release(c);
  }
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(new_size)), 0);
  const uint64_t clusters = clusters_for(new_size, 512);
  const std::string boot = testsupport::read_file_range(image, 0, 512);
  EXPECT_LT(get_le(boot, 48, 8), clusters);
  EXPECT_LT(get_le(boot, 56, 8), clusters);
  // The resize leaves the volume marked dirty: ntfsinfo needs -f.
  const std::string info = run_tool({"ntfsinfo", "-f", "-m", image}).output;
  auto field = [&](const std::string &key) {
    size_t at = info.find(key + ": ");
    return at == std::string::npos ? std::string() : info.substr(at + key.size() + 2, info.find('\n', at) - at - key.size() - 2);
  };
  EXPECT_EQ(field("Volume Size in Clusters"), std::to_string(clusters));
  EXPECT_EQ(field("LCN of Data Attribute for FILE_MFT"), std::to_string(get_le(boot, 48, 8)));
  EXPECT_EQ(field("LCN of Data Attribute for File_MFTMirr"), std::to_string(get_le(boot, 56, 8)));
  auto fix = run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  auto resize = run_tool({"ntfsresize", "-i", "-f", image});
  EXPECT_EQ(resize.exitStatus, 0) << resize.output << resize.error;
  auto sec = run_tool({"ntfssecaudit", "-a", image});
  EXPECT_NE(sec.output.find("No errors were found"), std::string::npos) << sec.output << sec.error;
  auto ls = run_tool({"ntfsls", "-f", "-R", "-a", "-s", image});
  EXPECT_EQ(ls.exitStatus, 0);
  std::vector<std::string> errors = sorted_lines(ls.error);
  const std::string forced = "WARNING: Dirty volume mount was forced by the 'force' mount option.";
  EXPECT_NE(std::find(errors.begin(), errors.end(), forced), errors.end());
  errors.erase(std::remove(errors.begin(), errors.end(), forced), errors.end());
  EXPECT_EQ(errors, mkntfs_ntfsls_errors());
  expect_our_check_passes(image);
  REQUIRE_FUSE();
  write_files_over_fuse(image, dir.path());
  expect_our_check_passes(image);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Index insertion

std::vector<uint8_t> file_name_key(const std::string &name, uint64_t parent = NTFS_FILE_ROOT) {
  std::vector<uint8_t> key(66 + 2 * name.size(), 0);
  for (int i = 0; i < 8; ++i)
    key[i] = static_cast<uint8_t>(ntfs_make_ref(parent, static_cast<uint16_t>(parent)) >> (8 * i));
  key[64] = static_cast<uint8_t>(name.size());
  key[65] = 3;
  for (size_t i = 0; i < name.size(); ++i)
    key[66 + 2 * i] = static_cast<uint8_t>(name[i]);
  return key;
}

std::string stream_bytes(ntfs_volume *vol, uint64_t record, uint32_t type, const char *name) {
  ntfs_stream *s = ntfs_open_stream(vol, record, type, name);
  EXPECT_NE(s, nullptr);
  if (!s)
    return {};
  std::string bytes(ntfs_stream_size(s), '\0');
  EXPECT_EQ(ntfs_read_stream(s, 0, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  ntfs_close_stream(s);
  return bytes;
}

TEST(NtfsIndexInsert, IntoTheFirstBlockIsFoundThroughUpcaseCollation) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  auto key = file_name_key("boot.ini");
  ASSERT_EQ(ntfs_index_insert(f.vol, NTFS_FILE_ROOT, "$I30", key.data(), ntfs_make_ref(30, 1), false), 0);
  EXPECT_EQ(ntfs_lookup_name(f.vol, NTFS_FILE_ROOT, "BOOT.INI"), ntfs_make_ref(30, 1));
  auto shorter = file_name_key("boot.in");
  ASSERT_EQ(ntfs_index_insert(f.vol, NTFS_FILE_ROOT, "$I30", shorter.data(), ntfs_make_ref(31, 1), false), 0);
  EXPECT_EQ(ntfs_lookup_name(f.vol, NTFS_FILE_ROOT, "boot.in"), ntfs_make_ref(31, 1));
  EXPECT_EQ(ntfs_verify_index(f.vol, NTFS_FILE_ROOT, false), 0);
  // The same name again (whatever its case): code 9, the block unchanged.
  const std::string before = stream_bytes(f.vol, NTFS_FILE_ROOT, NTFS_AT_INDEX_ALLOCATION, "$I30");
  auto again = file_name_key("BOOT.INI");
  EXPECT_EQ(ntfs_index_insert(f.vol, NTFS_FILE_ROOT, "$I30", again.data(), ntfs_make_ref(32, 1), false), -1);
  EXPECT_EQ(ntfs_last_error(f.vol), NTFS_EINVAL);
  EXPECT_TRUE(stream_bytes(f.vol, NTFS_FILE_ROOT, NTFS_AT_INDEX_ALLOCATION, "$I30") == before);
}

TEST(NtfsIndexInsert, IntoAFullRootGrowsTheValue) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  const std::string before = stream_bytes(f.vol, 11, NTFS_AT_INDEX_ROOT, "$I30");
  auto key = file_name_key("abc", 11);
  ASSERT_EQ(ntfs_index_insert(f.vol, 11, "$I30", key.data(), ntfs_make_ref(40, 1), true), 0);
  const std::string after = stream_bytes(f.vol, 11, NTFS_AT_INDEX_ROOT, "$I30");
  const uint32_t entry = 16 + ((66 + 6 + 7) & ~7u);
  EXPECT_EQ(after.size(), before.size() + entry);
  EXPECT_EQ(get_le(after, 16 + 4, 4), get_le(before, 16 + 4, 4) + entry);   // bytes in use
  EXPECT_EQ(get_le(after, 16 + 8, 4), get_le(after, 16 + 4, 4));           // bytes allocated follow
  EXPECT_EQ(ntfs_lookup_name(f.vol, 11, "ABC"), ntfs_make_ref(40, 1));
  EXPECT_EQ(ntfs_verify_index(f.vol, 11, false), 0);
}

TEST(NtfsIndexInsert, NodeKeepsNameOrderAndRefusesWhatDoesNotFit) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  // A node header and an end entry in a buffer with room for two entries
  // of one-letter names (88 bytes each).
  std::vector<uint8_t> buffer(220, 0);
  buffer[0] = 16;    // first entry
  buffer[4] = 32;    // bytes in use
  buffer[8] = 204;   // bytes allocated
  buffer[16 + 8] = 16;
  buffer[16 + 12] = 0x2;
  uint8_t *node = buffer.data();
  const uint8_t *end = buffer.data() + buffer.size();
  for (const char *name : {"b", "a"}) {
    auto key = file_name_key(name);
    ASSERT_EQ(ntfs_index_node_insert(f.vol, node, end, ntfs_make_ref(name[0], 1), key.data()), 0) << name;
  }
  EXPECT_EQ(get_le(std::string(buffer.begin(), buffer.end()), 4, 4), 32u + 2 * 88);
  // The entries, in order: "a", "b", then the end entry.
  EXPECT_EQ(buffer[16], 'a');
  EXPECT_EQ(buffer[16 + 16 + 66], 'a');
  EXPECT_EQ(buffer[16 + 88], 'b');
  EXPECT_EQ(buffer[16 + 176 + 12], 0x2);   // the end entry moved behind them
  const std::vector<uint8_t> full = buffer;
  auto key = file_name_key("c");
  EXPECT_EQ(ntfs_index_node_insert(f.vol, node, end, ntfs_make_ref(99, 1), key.data()), -1);
  EXPECT_EQ(ntfs_last_error(f.vol), NTFS_EINVAL);
  EXPECT_TRUE(buffer == full);
}

TEST(NtfsIndexInsert, AttributePlaceRefusesAWalkEndingOnAnInvalidAttribute) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  uint8_t *record = ntfs_new_file(f.vol, NTFS_FILE_ROOT, "place", 0, 0x20);
  ASSERT_NE(record, nullptr);
  uint8_t *first = ntfs_first_attr(record, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ntfs_attr_insert_point(record, NTFS_AT_DATA), record + ntfs_record_bytes_in_use(record) - 8);
  EXPECT_EQ(ntfs_attr_insert_point(record, NTFS_AT_ATTRIBUTE_LIST), first + ntfs_attr_length(first));
  // After the attributes of its own type.
  EXPECT_EQ(ntfs_attr_insert_point(record, NTFS_AT_FILE_NAME), record + ntfs_record_bytes_in_use(record) - 8);
  // A length that runs past the used bytes.
  const uint8_t saved = first[5];
  first[5] = 0x10;
  EXPECT_EQ(ntfs_attr_insert_point(record, NTFS_AT_DATA), nullptr);
  EXPECT_EQ(ntfs_add_resident_attribute(record, NTFS_AT_DATA, nullptr, 0, nullptr, 0), -1);
  first[5] = saved;
  ntfs_release_file(record);
}

} // namespace

namespace {

TEST(NtfsFormatLayout, OpenVolumeTakesHiddenSectorsGeometryAndSerialBeforeClose) {
  TempDir dir;
  const std::string image = dir.file("v.img");
  const uint64_t size = 16 * MiB;
  testsupport::make_sparse_image(image, size);
  cache *c = open_with_sector(image, 512);
  ntfs_volume *vol = ntfs_alloc_volume();
  ASSERT_EQ(ntfs_format_volume(vol, c, 0, size, kLabel), 0);
  const uint64_t serial = ntfs_serial_number(vol);
  ASSERT_EQ(ntfs_set_hidden_sectors(vol, 2048), 0);
  ntfs_set_geometry(vol, 255, 63);
  ASSERT_EQ(ntfs_new_serial_number(vol), 0);
  const uint64_t renewed = ntfs_serial_number(vol);
  EXPECT_NE(renewed, serial);
  ntfs_close_volume(vol);
  cache_flush(c);
  cache_release(c);
  const std::string boot = testsupport::read_file_range(image, 0, 512);
  EXPECT_EQ(get_le(boot, 28, 4), 2048u);
  EXPECT_EQ(get_le(boot, 26, 2), 255u);
  EXPECT_EQ(get_le(boot, 24, 2), 63u);
  EXPECT_EQ(get_le(boot, 72, 8), renewed);
  EXPECT_TRUE(testsupport::read_file_range(image, size - 512, 512) == boot);
  auto fix = run_tool({"ntfsfix", "-n", image});
  EXPECT_EQ(fix.exitStatus, 0) << fix.output << fix.error;
  EXPECT_NE(fix.output.find("Checking the alternate boot sector... OK"), std::string::npos) << fix.output;
}

} // namespace

namespace {

TEST(NtfsFormatLayout, RootIndexHoldsTheSystemFilesInOneBlock) {
  TempDir dir;
  const std::string image = dir.file("v.img");
  testsupport::make_sparse_image(image, 16 * MiB);
  ASSERT_EQ(format_path(image, 16 * MiB), 0);
  auto ls = run_tool({"ntfsls", "-f", "-a", "-s", image});
  EXPECT_EQ(ls.exitStatus, 0) << ls.error;
  // In index order (ntfsls puts "." and ".." first).
  EXPECT_EQ(ls.output, ".\n..\n$AttrDef\n$BadClus\n$Bitmap\n$Boot\n$Extend\n$LogFile\n$MFT\n$MFTMirr\n$Secure\n"
                       "$UpCase\n$Volume\n");
  cache *c = open_image(image);
  ntfs_volume *vol = open_volume(c);
  ASSERT_NE(vol, nullptr);
  // The root node holds only its end entry, pointing at block 0.
  ntfs_stream *root = ntfs_open_stream(vol, NTFS_FILE_ROOT, NTFS_AT_INDEX_ROOT, "$I30");
  ASSERT_NE(root, nullptr);
  std::string value(ntfs_stream_size(root), '\0');
  ASSERT_EQ(ntfs_read_stream(root, 0, value.data(), value.size()), static_cast<int64_t>(value.size()));
  ntfs_close_stream(root);
  ASSERT_EQ(value.size(), 56u);
  EXPECT_EQ(get_le(value, 32 + 12, 2), 3u);
  EXPECT_EQ(get_le(value, 32 + 16, 8), 0u);
  ntfs_stream *blocks = ntfs_open_stream(vol, NTFS_FILE_ROOT, NTFS_AT_INDEX_ALLOCATION, "$I30");
  ASSERT_NE(blocks, nullptr);
  EXPECT_EQ(ntfs_stream_size(blocks), 4096u);
  ntfs_close_stream(blocks);
  for (const char *name : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".", "$Bitmap", "$Boot", "$BadClus",
                           "$Secure", "$UpCase", "$Extend"})
    EXPECT_NE(ntfs_lookup_name(vol, NTFS_FILE_ROOT, name), NTFS_NO_REFERENCE) << name;
  for (const char *name : {"$Quota", "$ObjId", "$Reparse"})
    EXPECT_NE(ntfs_lookup_name(vol, 11, name), NTFS_NO_REFERENCE) << name;
  ntfs_close_volume(vol);
  cache_release(c);
}

} // namespace

namespace {

TEST(NtfsFormatLayout, PartitionAtAnOffsetKeepsEveryByteOutsideIt) {
  const uint64_t disk = 32 * MiB, base = MiB + 4096, size = 16 * MiB + 512;
  cache *c = memory_cache_create(disk, 512);
  fault_cache_fill_pattern(c, 5);
  const std::string before = fault_cache_contents(c, 0, disk);
  ntfs_volume *vol = ntfs_alloc_volume();
  ASSERT_EQ(ntfs_format_volume(vol, c, base, size, kLabel), 0);
  ntfs_close_volume(vol);
  const std::string after = fault_cache_contents(c, 0, disk);
  EXPECT_TRUE(after.compare(0, base, before, 0, base) == 0);
  EXPECT_TRUE(after.compare(base + size, disk - base - size, before, base + size, disk - base - size) == 0);
  EXPECT_EQ(after.substr(base + 3, 8), "NTFS    ");
  EXPECT_TRUE(after.substr(base + size - 512, 512) == after.substr(base, 512));
  vol = ntfs_alloc_volume();
  ASSERT_EQ(ntfs_open_volume(vol, c, base, size, "r"), 0);
  EXPECT_EQ(ntfs_check_volume(vol, 0), 0);
  char name[64];
  ASSERT_EQ(ntfs_get_volume_name(vol, name, sizeof name), 0);
  EXPECT_STREQ(name, kLabel);
  ntfs_close_volume(vol);
  cache_release(c);
}

} // namespace

namespace {

TEST(NtfsAddAttribute, BadClusKeepsThePlainHeaderWithoutARun) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  uint8_t *record = ntfs_get_file(f.vol, 8);
  ASSERT_NE(record, nullptr);
  uint8_t *bad = attr_named(record, NTFS_AT_DATA, "$Bad");
  ASSERT_NE(bad, nullptr);
  const std::string a(reinterpret_cast<char *>(bad), ntfs_attr_length(bad));
  EXPECT_EQ(ntfs_attr_flags(bad), 0);
  EXPECT_EQ(get_le(a, 10, 2), 64u);                 // the name right after the plain header
  EXPECT_EQ(get_le(a, 32, 2), 64u + 8);             // then the mapping pairs
  EXPECT_EQ(ntfs_attr_size(bad), ntfs_num_clusters(f.vol) * 4096);
  EXPECT_EQ(ntfs_attr_end_vcn(bad), ntfs_num_clusters(f.vol) - 1);
  ntfs_run_iterator *it = ntfs_runs_of_attr(bad);
  const ntfs_run *run = ntfs_next_run(it);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->offset, NTFS_SPARSE);
  EXPECT_EQ(run->count, ntfs_num_clusters(f.vol));
  ntfs_free_run_iterator(it);
  ntfs_release_file(record);
}

} // namespace

namespace {

// Damaged nodes are refused with code 9 and left as they were.
struct DamagedNode {
  const char *name;
  size_t at;        // byte of the 64-byte node buffer to change
  uint8_t value;
};

void PrintTo(const DamagedNode &d, std::ostream *os) { *os << d.name; }

class IndexNodeDamage : public ::testing::TestWithParam<DamagedNode> {};

TEST_P(IndexNodeDamage, IsRefusedWithCode9AndLeftAlone) {
  Fresh f;
  ASSERT_NE(f.vol, nullptr);
  std::vector<uint8_t> buffer(64 + 200, 0);
  buffer[0] = 16;
  buffer[4] = 32;
  buffer[8] = 32;
  buffer[16 + 8] = 16;
  buffer[16 + 12] = 0x2;
  buffer[GetParam().at] = GetParam().value;
  const std::vector<uint8_t> before = buffer;
  auto key = file_name_key("x");
  EXPECT_EQ(ntfs_index_node_insert(f.vol, buffer.data(), buffer.data() + buffer.size(), ntfs_make_ref(40, 1), key.data()),
            -1);
  EXPECT_EQ(ntfs_last_error(f.vol), NTFS_EINVAL);
  EXPECT_TRUE(buffer == before);
}

INSTANTIATE_TEST_SUITE_P(Ntfs, IndexNodeDamage,
                         ::testing::Values(DamagedNode{"InUseBelowFirstEntry", 4, 8},
                                           DamagedNode{"InUsePastTheBuffer", 5, 0x10},
                                           DamagedNode{"EntryLengthZero", 16 + 8, 0},
                                           DamagedNode{"EntryPastTheNode", 16 + 8, 0x40},
                                           DamagedNode{"NoEndEntry", 16 + 12, 0x0}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
