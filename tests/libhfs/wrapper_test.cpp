// HFS wrappers: the geometry over a table of sizes, the search for a
// wrapper of a given embedded size, and wrappers built around volumes,
// judged by hfsutils (the wrapper), sleuthkit (the embedded volume seen
// through it) and the bytes the builder writes or leaves alone.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "libfsutils/kxreadwrite.h"
#include "libhfs/btree/btcheck.h"
#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

uint64_t embedded_bytes(const hfs_wrapper_geometry &g) { return uint64_t(g.embedded_count) * g.wrapper_block_size; }
uint64_t embedded_offset(const hfs_wrapper_geometry &g) {
  return uint64_t(g.first_alloc_sector) * 512 + uint64_t(g.embedded_start) * g.wrapper_block_size;
}
uint64_t blocks_for(uint64_t bytes, uint64_t block) { return (bytes + block - 1) / block; }
// The engine's write-back cache moves whole chunks of this size.
constexpr uint64_t kCacheChunk = 8192;

// ---- A cache that counts writes and fails chosen ones ---------------------------

struct probe_cache {
  cache header;
  cache *lower;
  uint64_t fail_start, fail_end; // writes overlapping [start, end) fail with EIO
  std::vector<std::pair<uint64_t, uint64_t>> *writes;
  // Writes overlapping [watch_start, watch_end), and those of them that
  // change a byte there.
  uint64_t watch_start, watch_end;
  std::vector<std::pair<uint64_t, uint64_t>> watched;
  int changed;
};
probe_cache *as_probe(cache *c) { return reinterpret_cast<probe_cache *>(c); }

int probe_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  return cache_read(as_probe(c)->lower, offset, buffer, length);
}
// The write-back cache above writes from its writer thread and from a
// flushing caller at once: the records are kept under one lock.
std::mutex probe_write_lock;
int probe_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  std::lock_guard<std::mutex> guard(probe_write_lock);
  probe_cache *p = as_probe(c);
  if (offset < p->fail_end && offset + length > p->fail_start) {
    errno = EIO;
    return -1;
  }
  if (p->writes)
    p->writes->push_back({offset, length});
  if (offset < p->watch_end && offset + length > p->watch_start) {
    uint64_t from = std::max(offset, p->watch_start), to = std::min(offset + length, p->watch_end);
    std::vector<uint8_t> now(to - from);
    if (cache_read(p->lower, from, now.data(), now.size()) < 0 ||
        memcmp(now.data(), static_cast<const uint8_t *>(buffer) + (from - offset), now.size()) != 0)
      p->changed++;
    p->watched.push_back({offset, length});
  }
  return cache_write(p->lower, offset, buffer, length);
}
int probe_flush(cache *c) { return cache_flush(as_probe(c)->lower); }
int probe_size(cache *c, uint64_t *size, uint32_t *sector) {
  if (size)
    *size = cache_size(as_probe(c)->lower);
  if (sector)
    *sector = 512;
  return 0;
}
uint32_t probe_sector_length(cache *) { return 512; }
void probe_finalize(cache *c) {
  cache_release(as_probe(c)->lower);
  using watch_list = std::vector<std::pair<uint64_t, uint64_t>>;
  as_probe(c)->watched.~watch_list();
}

cache_fns probe_fns = {
    .runtime_class = {.class_name = "WrapperProbeCache"},
    .flush = probe_flush,
    .read = probe_read,
    .write = probe_write,
    .sector_length = probe_sector_length,
    .get_size = probe_size,
    .finalize = probe_finalize,
};

// Takes over the reference to `lower`.
cache *probe_create(cache *lower, std::vector<std::pair<uint64_t, uint64_t>> *writes, uint64_t fail_start = 0,
                    uint64_t fail_end = 0) {
  auto *p = reinterpret_cast<probe_cache *>(cache_create_instance(&probe_fns, sizeof(probe_cache)));
  p->lower = lower;
  p->writes = writes;
  p->fail_start = fail_start;
  p->fail_end = fail_end;
  new (&p->watched) std::vector<std::pair<uint64_t, uint64_t>>();
  return &p->header;
}

cache *image_cache(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR);
  return fd < 0 ? nullptr : kx_fd_create(fd);
}

// ---- Geometry ------------------------------------------------------------------

TEST(HfsWrapperGeometry, InvariantsOverSizesAndBlockSizes) {
  const uint64_t sizes[] = {2 * MiB,  5 * MiB + 3 * 512, 31 * MiB,  33 * MiB, 100 * MiB + 7 * 512, 255 * MiB,
                            257 * MiB, 600 * MiB,        1 * GiB,   10 * GiB + 12345 * 512,           100 * GiB,
                            HFS_WRAPPER_MAX_SIZE - 512,  HFS_WRAPPER_MAX_SIZE};
  const uint32_t embedded[] = {512, 1024, 2048, 4096, 8192, 65536};
  const uint32_t partition[] = {512, 4096};
  int built = 0;
  for (uint64_t S : sizes)
    for (uint32_t E : embedded)
      for (uint32_t P : partition) {
        std::string what = std::to_string(S) + " bytes, E " + std::to_string(E) + ", P " + std::to_string(P);
        hfs_wrapper_geometry g;
        if (hfs_compute_wrapper_geometry(S, E, P, &g) < 0) {
          // Only a size too small for one embedded block after the front
          // blocks may fail.
          EXPECT_LT(S, 16 * uint64_t(E) * 8) << what;
          continue;
        }
        built++;
        uint32_t D = g.wrapper_block_size;
        EXPECT_EQ(E, g.embedded_block_size) << what;
        EXPECT_EQ(0u, D % E) << what;
        EXPECT_GT(uint64_t(D) * 65536, S - 1024 - uint64_t(g.first_alloc_sector) * 512) << what;
        EXPECT_GT(g.embedded_count, 0) << what;
        EXPECT_EQ(uint32_t(g.embedded_start) + g.embedded_count, g.total_blocks) << what;
        EXPECT_EQ(0u, embedded_offset(g) % P) << what;
        EXPECT_LE(hfs_wrapper_size(&g), S) << what;
        // Nothing is wasted: one more block would not fit.
        EXPECT_GT(hfs_wrapper_size(&g) + D, S) << what;
        // The bitmap and the master directory blocks lie in front of block 0.
        EXPECT_GE(uint64_t(g.first_alloc_sector), 3 + blocks_for(blocks_for(g.total_blocks, 8), 512)) << what;
        // The front blocks hold the catalog, the extents file, "Desktop DB",
        // the ReadMe and the System resource fork.
        uint64_t need = blocks_for(2048, D) + (D == 512 ? 2 + 2 : 2) + blocks_for(HFS_WRAPPER_README_LENGTH, D) +
                        blocks_for(hfs_wrapper_system_rsrc_length, D);
        EXPECT_EQ(need, g.embedded_start) << what;
      }
  EXPECT_GT(built, 100);
}

TEST(HfsWrapperGeometry, SizesTooSmallForAWrapperFail) {
  hfs_wrapper_geometry g;
  for (uint64_t S : {uint64_t(0), uint64_t(1024), uint64_t(8 * KiB), uint64_t(24 * KiB)})
    EXPECT_EQ(-1, hfs_compute_wrapper_geometry(S, 4096, 512, &g)) << S;
  EXPECT_EQ(-1, hfs_compute_wrapper_geometry(64 * MiB, 0, 512, &g));
  EXPECT_EQ(-1, hfs_compute_wrapper_geometry(64 * MiB, 4096, 0, &g));
  // A size above 2^48 bytes needs a block size beyond 32 bits.
  EXPECT_EQ(-1, hfs_compute_wrapper_geometry(uint64_t(1) << 60, 4096, 512, &g));
}

// e(S): the embedded extent of a wrapper of S bytes, 0 when none fits.
uint64_t extent_of(uint64_t S, uint32_t E, uint32_t P) {
  hfs_wrapper_geometry g;
  return hfs_compute_wrapper_geometry(S, E, P, &g) == 0 ? embedded_bytes(g) : 0;
}

// The search over a table of embedded sizes: where the extent grows
// steadily over the whole interval searched, an exact fit is found when one
// exists, else the smallest larger extent; everywhere the answer is at
// least the size asked for.
TEST(HfsWrapperSearch, FindsExactOrSmallestLargerFit) {
  struct Case {
    uint64_t wrapper; // Z is the extent of a wrapper of this size, plus `plus`
    uint64_t plus;
    uint32_t E, P;
  };
  const Case cases[] = {
      {1 * MiB, 0, 512, 512},       {3 * MiB + 512, 0, 512, 4096}, {20 * MiB, 0, 512, 512},
      {20 * MiB, 512, 512, 512},    {40 * MiB, 0, 1024, 512},      {40 * MiB, 1536, 2048, 512},
      {100 * MiB, 0, 4096, 4096},   {100 * MiB, 4096 * 3 + 512, 4096, 512},
      {150 * MiB, 2048, 4096, 512}, {170 * MiB, 0, 2048, 4096},
  };
  int exact = 0, larger = 0;
  for (const Case &c : cases) {
    uint64_t Z = extent_of(c.wrapper, c.E, c.P) + c.plus;
    std::string what = "Z " + std::to_string(Z) + ", E " + std::to_string(c.E) + ", P " + std::to_string(c.P);
    ASSERT_GT(Z, 0u) << what;
    hfs_wrapper_geometry g;
    hfs_clear_errors();
    ASSERT_EQ(0, hfs_find_wrapper_geometry(Z, c.E, c.P, &g)) << what << hfstest::last_error_text();
    uint64_t e = embedded_bytes(g);
    EXPECT_GE(e, Z) << what;
    // The geometry answered is that of a real wrapper size.
    hfs_wrapper_geometry again;
    ASSERT_EQ(0, hfs_compute_wrapper_geometry(hfs_wrapper_size(&g) + (hfs_wrapper_size(&g) % 512), c.E, c.P, &again));
    // The truth, by trying every sector count over the interval searched.
    bool steady = true, has_exact = false;
    uint64_t smallest_larger = UINT64_MAX, last = 0;
    for (uint64_t S = Z; S <= Z + Z / 2; S += 512) {
      uint64_t x = extent_of(S, c.E, c.P);
      if (x < last)
        steady = false;
      last = x;
      if (x == Z)
        has_exact = true;
      if (x > Z && x < smallest_larger)
        smallest_larger = x;
    }
    if (!steady)
      continue;
    if (has_exact) {
      EXPECT_EQ(Z, e) << what;
      exact++;
    } else {
      EXPECT_EQ(smallest_larger, e) << what;
      larger++;
    }
  }
  EXPECT_GT(exact, 3);
  EXPECT_GE(larger, 1);
}

// Near a step of the wrapper block size the extent drops; the answer is
// still at least the size asked for.
TEST(HfsWrapperSearch, AcrossBlockSizeStepsTheAnswerStillHolds) {
  for (uint64_t Z : {250 * MiB, 256 * MiB, 300 * MiB, 1 * GiB, 10 * GiB + 4096, 200 * GiB}) {
    hfs_wrapper_geometry g;
    ASSERT_EQ(0, hfs_find_wrapper_geometry(Z, 4096, 4096, &g)) << Z << hfstest::last_error_text();
    EXPECT_GE(embedded_bytes(g), Z) << Z;
    EXPECT_LT(embedded_bytes(g), Z + Z / 8) << Z;
    EXPECT_EQ(0u, embedded_offset(g) % 4096) << Z;
  }
}

TEST(HfsWrapperSearch, NothingFitsGives41) {
  for (uint64_t Z : {uint64_t(0), uint64_t(512), uint64_t(4096)}) {
    hfs_clear_errors();
    hfs_wrapper_geometry g;
    EXPECT_EQ(-1, hfs_find_wrapper_geometry(Z, 4096, 512, &g)) << Z;
    EXPECT_EQ(41u, hfs_last_error()) << Z;
  }
}

// ---- The format's wrapper flag ------------------------------------------------------

// A wrapped request takes its block size and its volume size from the
// geometry, and its format size counts the wrapper's blocks and sectors in
// front of the embedded volume.
TEST(HfsWrapperFormatRequest, SizesComeFromTheGeometry) {
  for (uint64_t S : {8 * MiB, 64 * MiB + 512, 3 * GiB, 200 * GiB}) {
    hfs_format_parameters p{};
    p.flags = HFS_FORMAT_WRAPPED;
    p.partition_block_size = 4096;
    p.block_size = 16384; // replaced by the geometry's
    ASSERT_TRUE(initialise_hfs_plus_format_parameters(S, &p, true)) << S;
    const hfs_wrapper_geometry &g = p.wrapper;
    hfs_wrapper_geometry want;
    ASSERT_EQ(0, hfs_compute_wrapper_geometry(S, hfs_default_block_size(S), 4096, &want));
    EXPECT_EQ(0, memcmp(&want, &g, sizeof g)) << S;
    EXPECT_EQ(g.embedded_block_size, p.block_size) << S;
    EXPECT_EQ(embedded_bytes(g) / p.block_size, p.total_blocks) << S;
    hfs_format_parameters plain{};
    plain.partition_block_size = 4096;
    plain.block_size = p.block_size;
    ASSERT_TRUE(initialise_hfs_plus_format_parameters(embedded_bytes(g), &plain, false)) << S;
    EXPECT_EQ(hfs_fs_compute_format_size(embedded_bytes(g), &plain) + int64_t(embedded_offset(g) + 1024),
              hfs_fs_compute_format_size(S, &p))
        << S;
  }
  // Too small for a wrapper, and no partition block size.
  hfs_format_parameters p{};
  p.flags = HFS_FORMAT_WRAPPED;
  p.partition_block_size = 512;
  EXPECT_FALSE(initialise_hfs_plus_format_parameters(16 * KiB, &p, false));
  p = {};
  p.flags = HFS_FORMAT_WRAPPED;
  EXPECT_FALSE(initialise_hfs_plus_format_parameters(64 * MiB, &p, false));
  EXPECT_EQ(-1, hfs_fs_compute_format_size(64 * MiB, &p));
}

// ---- Built wrappers ----------------------------------------------------------------

struct HfsUtils {
  testsupport::TempDir home;
  TaskOptions env;
  HfsUtils() {
    env.environment = std::map<std::string, std::string>{{"HOME", home.path()}, {"PATH", getenv("PATH")}};
  }
  TaskResult run(const std::vector<std::string> &argv) { return run_task(argv, env); }
};

struct ListedFile {
  std::string type_creator;
  uint64_t rsrc = 0, data = 0;
};

// hls -l: "f  TYPE/CREA   rsrc   data date name".
std::map<std::string, ListedFile> parse_hls(const std::string &out) {
  std::map<std::string, ListedFile> files;
  std::regex line(R"(^f\S*\s+(\S{4}/\S{4})\s+(\d+)\s+(\d+)\s+\S+\s+\d+\s+\S+\s+(.+)$)");
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos)
      end = out.size();
    std::string l = out.substr(at, end - at);
    std::smatch m;
    if (std::regex_match(l, m, line))
      files[m[4]] = ListedFile{m[1], std::stoull(m[2]), std::stoull(m[3])};
    at = end + 1;
  }
  return files;
}

uint64_t parse_hvol_free(const std::string &out) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(has (\d+) bytes free)")))
    return std::stoull(m[1]);
  return UINT64_MAX;
}

// What hfsutils makes of a wrapper: its five files with their types,
// creators and fork sizes, and free space that leaves out the embedded
// volume.
void expect_hfsutils_sees_wrapper(const std::string &image, const hfs_wrapper_geometry &g, const std::string &name) {
  HfsUtils h;
  TaskResult m = h.run({"hmount", image});
  ASSERT_TRUE(m.succeeded()) << m.error << m.output;
  EXPECT_NE(std::string::npos, m.output.find(name)) << m.output;
  TaskResult l = h.run({"hls", "-la"});
  ASSERT_TRUE(l.succeeded()) << l.error << l.output;
  auto files = parse_hls(l.output);
  struct Want {
    const char *name, *type_creator;
    uint64_t rsrc, data;
  };
  const Want want[] = {
      {"Desktop DF", "DTFL/DMGR", 0, 0},
      {"Desktop DB", "BTFL/DMGR", 0, uint64_t(g.wrapper_block_size > 1024 ? g.wrapper_block_size : 1024)},
      {"ReadMe", "ttro/ttxt", 0, HFS_WRAPPER_README_LENGTH},
      {"Finder", "FNDR/MACS", 0, 0},
      {"System", "zsys/MACS", hfs_wrapper_system_rsrc_length, 0},
  };
  EXPECT_EQ(5u, files.size()) << l.output;
  for (const Want &w : want) {
    ASSERT_TRUE(files.count(w.name)) << w.name << "\n" << l.output;
    EXPECT_EQ(w.type_creator, files[w.name].type_creator) << w.name;
    EXPECT_EQ(w.rsrc, files[w.name].rsrc) << w.name;
    EXPECT_EQ(w.data, files[w.name].data) << w.name;
  }
  TaskResult v = h.run({"hvol"});
  ASSERT_TRUE(v.succeeded()) << v.error << v.output;
  // Every block is taken: the front blocks by the files, the rest by the
  // embedded volume.
  EXPECT_EQ(0u, parse_hvol_free(v.output)) << v.output;
  TaskResult c = h.run({"hcopy", "-r", ":ReadMe", "-"});
  EXPECT_TRUE(c.succeeded()) << c.error;
  // Raw copy: the data fork byte for byte, the two zero bytes included.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(hfs_wrapper_readme), HFS_WRAPPER_README_LENGTH), c.output);
  h.run({"humount"});
}

// The bitmap's free bits of the wrapper's blocks, read from the image.
uint32_t free_bits(const std::string &image, uint64_t offset, uint32_t total_blocks) {
  std::string bitmap = testsupport::read_file_range(image, offset + 1536, (total_blocks + 7) / 8);
  uint32_t free = 0;
  for (uint32_t b = 0; b < total_blocks; b++)
    if (!(uint8_t(bitmap[b / 8]) & (0x80 >> (b % 8))))
      free++;
  return free;
}

void expect_sleuthkit_sees_embedded(const std::string &image, uint64_t offset, const hfs_wrapper_geometry &g) {
  std::string o = std::to_string(offset / 512);
  TaskResult f = testsupport::run_tool({"fsstat", "-o", o, image});
  ASSERT_TRUE(f.succeeded()) << f.output << f.error;
  EXPECT_NE(std::string::npos, f.output.find("File system is embedded in an HFS wrapper")) << f.output;
  EXPECT_NE(std::string::npos, f.output.find("at offset " + std::to_string(embedded_offset(g)))) << f.output;
  TaskResult l = testsupport::run_tool({"fls", "-o", o, "-r", image});
  EXPECT_TRUE(l.succeeded()) << l.error;
}

// Our check passes on the wrapper and on the embedded volume, and the
// B-tree check on the wrapper's "Desktop DB".
// `embedded_verdict`: the error the check gives the embedded volume when it
// is not wrapped (0: it passes).
void expect_checks_pass(const std::string &image, uint64_t offset, uint64_t size, bool embedded = true,
                        uint32_t embedded_verdict = 0) {
  hfstest::Image img(image);
  HFSVolume *w = hfs_open(img.c, offset, 0, size, "r");
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  EXPECT_TRUE(hfs_fs_is_wrapper(w));
  hfs_clear_errors();
  EXPECT_EQ(0, hfs_check_volume(w, false, false)) << "wrapper: " << hfstest::last_error_text();
  HFSFile *f = hfs_open_in_folder(w, kHFSRootFolderID, "Desktop DB", "r");
  ASSERT_NE(nullptr, f) << hfstest::last_error_text();
  int error = 0;
  BTree *tree = bt_open(&hfs_btree_callbacks, f, hfs_wrapper_key_compare, &error);
  EXPECT_NE(nullptr, tree) << error;
  if (tree) {
    EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(tree, false, nullptr, false));
    EXPECT_EQ(0u, bt_header(tree)->leafRecords);
    bt_close(tree);
  }
  hfs_close(f);
  hfs_fs_close(w);
  if (!embedded)
    return;
  HFSVolume *e = hfs_open(img.c, offset, 0, size, "{r");
  ASSERT_NE(nullptr, e) << hfstest::last_error_text();
  EXPECT_TRUE(hfs_fs_is_hfs_plus(e));
  hfs_clear_errors();
  int rc = hfs_check_volume(e, false, false);
  EXPECT_EQ(embedded_verdict ? -1 : 0, rc) << "embedded: " << hfstest::last_error_text();
  if (rc < 0) {
    EXPECT_EQ(embedded_verdict, hfs_last_error()) << "embedded: " << hfstest::last_error_text();
  }
  hfs_fs_close(e);
}

struct FormatCase {
  const char *name;
  uint64_t size;
  uint32_t partition_block_size;
  uint32_t wrapper_block_size; // what the geometry gives
  uint8_t flags = 0;           // besides the wrapper flag
};

class HfsWrapperFormat : public ::testing::TestWithParam<FormatCase> {};

// The format's wrapper flag: a wrapper, and an HFS Plus volume inside it
// that our engine opens through the wrapper and fills.
TEST_P(HfsWrapperFormat, WrapsTheNewVolume) {
  const FormatCase &fc = GetParam();
  testsupport::TempDir tmp;
  std::string image = tmp.file("wrapped.img");
  uint64_t offset = 1 * MiB;
  testsupport::make_sparse_image(image, offset + fc.size + MiB);
  hfs_format_parameters p{};
  p.flags = uint8_t(HFS_FORMAT_WRAPPED | fc.flags);
  p.partition_block_size = fc.partition_block_size;
  p.volume_name = "Wrapped Disk";
  ASSERT_TRUE(initialise_hfs_plus_format_parameters(fc.size, &p, true)) << hfstest::last_error_text();
  hfs_wrapper_geometry g = p.wrapper;
  EXPECT_EQ(fc.wrapper_block_size, g.wrapper_block_size);
  EXPECT_EQ(g.embedded_block_size, p.block_size);
  EXPECT_EQ(embedded_bytes(g) / p.block_size, p.total_blocks);
  {
    hfstest::Image img(image, O_RDWR);
    HFSVolume *v = hfs_fs_create(img.c, offset, fc.size, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    // The handle is the embedded volume.
    EXPECT_TRUE(hfs_fs_is_hfs_plus(v));
    EXPECT_EQ(offset + embedded_offset(g), hfs_fs_offset(v));
    EXPECT_EQ(embedded_bytes(g), hfs_fs_length(v));
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "inside", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    std::string data(100000, 'w');
    EXPECT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    hfs_close(f);
    hfs_fs_close(v);
  }
  // hfsutils reads a wrapper at the start of its image.
  std::string wrapper = tmp.file("wrapper.img");
  testsupport::run_tool_ok({"dd", "if=" + image, "of=" + wrapper, "bs=1M", "skip=1",
                            "count=" + std::to_string(fc.size / MiB + 1), "conv=sparse", "status=none"});
  expect_hfsutils_sees_wrapper(wrapper, g, "Wrapped Disk");
  hfstest::Image img(image);
  HFSVolume *w = hfs_open(img.c, offset, 0, fc.size, "r");
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  EXPECT_TRUE(hfs_fs_is_wrapper(w));
  EXPECT_EQ(0x8700u & hfs_fs_info(w)->attributes, 0x8700u);
  EXPECT_EQ(0u, hfs_fs_free_blocks(w));
  EXPECT_EQ(0u, free_bits(image, offset, g.total_blocks));
  hfs_fs_close(w);
  HFSVolume *e = hfs_open(img.c, offset, 0, fc.size, "{r");
  ASSERT_NE(nullptr, e) << hfstest::last_error_text();
  HFSFile *f = hfs_open_in_folder(e, kHFSRootFolderID, "inside", "r");
  ASSERT_NE(nullptr, f) << hfstest::last_error_text();
  EXPECT_EQ(100000u, hfs_file_fork(f, HFSDataFork)->logicalSize);
  hfs_close(f);
  hfs_fs_close(e);
  expect_sleuthkit_sees_embedded(image, offset, g);
  expect_checks_pass(image, offset, fc.size);
}

INSTANTIATE_TEST_SUITE_P(HfsWrapperFormats, HfsWrapperFormat,
                         ::testing::Values(FormatCase{"blocks_4096", 64 * MiB, 512, 4096},
                                           FormatCase{"blocks_4096_sectors_4096", 200 * MiB + 3 * 512, 4096, 4096},
                                           FormatCase{"blocks_8192", 300 * MiB, 512, 8192},
                                           FormatCase{"blocks_12288", 600 * MiB, 4096, 12288},
                                           FormatCase{"journaled", 150 * MiB, 512, 4096, HFS_FORMAT_JOURNALED}),
                         [](const auto &info) { return std::string(info.param.name); });


// ---- Wrappers built around a volume already on disk ---------------------------

std::string dd_copy(const std::string &from, uint64_t from_offset, const std::string &to, uint64_t to_offset,
                    uint64_t length) {
  return testsupport::run_tool_ok({"dd", "if=" + from, "of=" + to, "bs=64K", "skip=" + std::to_string(from_offset),
                                   "seek=" + std::to_string(to_offset), "count=" + std::to_string(length),
                                   "iflag=skip_bytes,count_bytes", "oflag=seek_bytes", "conv=notrunc,sparse",
                                   "status=none"});
}

struct AroundCase {
  const char *name;
  unsigned xorriso_block_size; // 0: a volume of our own format
  uint64_t size;               // our format: the wrapper size; xorriso: bytes of content
  uint32_t partition_block_size;
  uint32_t wrapper_block_size; // what the geometry gives
};

class HfsWrapperAround : public ::testing::TestWithParam<AroundCase> {};

// The builder writes a wrapper around the volume at the embedded extent and
// never writes inside that extent; hfsutils sees the wrapper, sleuthkit
// and our engine the embedded volume through it.
TEST_P(HfsWrapperAround, WrapsTheVolumeInPlace) {
  const AroundCase &ac = GetParam();
  testsupport::TempDir tmp;
  std::string image = tmp.file("wrapper.img");
  const uint64_t W = 8192;
  hfs_wrapper_geometry g;
  uint64_t S = 0;
  uint32_t E = 4096;
  hfsrig::Listing expected;
  uint32_t embedded_verdict = 0;
  if (ac.xorriso_block_size) {
    std::string src = tmp.file("src");
    hfsrig::TreeOptions to;
    to.files = 30;
    to.bmp = true;
    hfsrig::generate_tree(src, to);
    {
      // hfsutils mounts nothing below 800 KiB.
      std::string big(ac.size, '\0');
      for (size_t i = 0; i < big.size(); i++)
        big[i] = char((i * 2654435761u) >> 13);
      testsupport::make_sparse_image(src + "/big", 0);
      testsupport::write_file_range(src + "/big", 0, big);
    }
    expected = hfsrig::nfc_listing(hfsrig::list_tree(src));
    hfsrig::Volume x = hfsrig::make_hfsplus(src, tmp.file("x.iso"), ac.xorriso_block_size);
    ASSERT_GT(x.length, 0u);
    {
      // Our check's verdict on xorriso's volume as it is; seen through the
      // wrapper it must be the same.
      hfstest::Image xi(x.image);
      HFSVolume *xv = hfs_open(xi.c, x.offset, 0, x.length, "r");
      ASSERT_NE(nullptr, xv) << hfstest::last_error_text();
      hfs_clear_errors();
      if (hfs_check_volume(xv, false, false) < 0)
        embedded_verdict = hfs_last_error();
      hfs_fs_close(xv);
    }
    E = ac.xorriso_block_size;
    ASSERT_EQ(0, hfs_find_wrapper_geometry(x.length, E, ac.partition_block_size, &g)) << hfstest::last_error_text();
    ASSERT_GE(embedded_bytes(g), x.length);
    S = hfs_wrapper_size(&g);
    testsupport::make_sparse_image(image, W + S);
    dd_copy(x.image, x.offset, image, W + embedded_offset(g), x.length);
  } else {
    S = ac.size;
    ASSERT_EQ(0, hfs_compute_wrapper_geometry(S, E, ac.partition_block_size, &g));
    testsupport::make_sparse_image(image, W + S);
    hfstest::Image img(image, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = E;
    p.partition_block_size = ac.partition_block_size;
    p.volume_name = "Inside";
    HFSVolume *v = hfs_fs_create(img.c, W + embedded_offset(g), embedded_bytes(g), &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "kept", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    std::string data(70000, 'k');
    EXPECT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    hfs_close(f);
    hfs_fs_close(v);
    hfsrig::Entry kept;
    kept.kind = 'f';
    kept.size = data.size();
    kept.md5 = hfsrig::md5_hex(data.data(), data.size());
    expected["/kept"] = kept;
  }
  // The geometry of the wrapper size is the one found.
  hfs_wrapper_geometry built;
  ASSERT_EQ(0, hfs_compute_wrapper_geometry(S, E, ac.partition_block_size, &built));
  EXPECT_EQ(0, memcmp(&g, &built, sizeof g));
  EXPECT_EQ(ac.wrapper_block_size, g.wrapper_block_size);
  EXPECT_EQ(0u, (W + embedded_offset(g)) % ac.partition_block_size);

  uint64_t inside = W + embedded_offset(g), end = inside + embedded_bytes(g);
  std::vector<std::pair<uint64_t, uint64_t>> writes, watched;
  int changed = 0;
  {
    cache *c = probe_create(image_cache(image), &writes);
    ASSERT_NE(nullptr, c);
    as_probe(c)->watch_start = inside;
    as_probe(c)->watch_end = end;
    HFSVolume *w = hfs_build_wrapper(c, W, S, "Around", E, ac.partition_block_size);
    ASSERT_NE(nullptr, w) << hfstest::last_error_text();
    EXPECT_TRUE(hfs_fs_is_wrapper(w));
    hfs_fs_close(w);
    watched = as_probe(c)->watched;
    changed = as_probe(c)->changed;
    cache_release(c);
  }
  EXPECT_FALSE(writes.empty());
  for (auto [at, length] : writes)
    EXPECT_TRUE(at >= W && at + length <= W + S) << "write at " << at << ", " << length << " bytes";
  // Not one byte of the embedded volume changes.  The engine's cache writes
  // back whole chunks: the chunk that holds the last front block or the
  // alternate master directory block may carry the neighbouring bytes of
  // the embedded volume back unchanged, and nothing else reaches it.
  EXPECT_EQ(0, changed);
  for (auto [at, length] : watched)
    EXPECT_TRUE((at < inside && at + length <= inside + kCacheChunk) ||
                (at + length > end && at + kCacheChunk >= end))
        << "write at " << at << ", " << length << " bytes inside [" << inside << ", " << end << ")";
  if (inside % kCacheChunk == 0 && end % kCacheChunk == 0) {
    EXPECT_TRUE(watched.empty());
  }

  std::string wrapper = tmp.file("alone.img");
  testsupport::make_sparse_image(wrapper, S);
  dd_copy(image, W, wrapper, 0, S);
  expect_hfsutils_sees_wrapper(wrapper, g, "Around");
  expect_checks_pass(image, W, S, true, embedded_verdict);
  expect_sleuthkit_sees_embedded(image, W, g);
  auto tsk = hfsrig::nfc_listing(hfsrig::sleuthkit_list(hfsrig::Volume{image, W, S}));
  auto d = hfsrig::compare_listings(expected, tsk);
  EXPECT_TRUE(d.empty()) << (d.empty() ? "" : d[0]) << " (" << d.size() << " differences)";

  hfstest::Image img(image);
  HFSVolume *e = hfs_open(img.c, W, 0, S, "{r");
  ASSERT_NE(nullptr, e) << hfstest::last_error_text();
  EXPECT_EQ(inside, hfs_fs_offset(e));
  std::string failure;
  auto ours = hfsrig::nfc_listing(hfstest::walk_volume(e, &failure));
  EXPECT_EQ("", failure);
  d = hfsrig::compare_listings(expected, ours);
  EXPECT_TRUE(d.empty()) << (d.empty() ? "" : d[0]) << " (" << d.size() << " differences)";
  hfs_fs_close(e);
}

INSTANTIATE_TEST_SUITE_P(
    HfsWrapperArounds, HfsWrapperAround,
    ::testing::Values(AroundCase{"ours_blocks_4096_sectors_4096", 0, 48 * MiB + 5 * 512, 4096, 4096},
                      AroundCase{"ours_blocks_8192", 0, 260 * MiB, 512, 8192},
                      AroundCase{"xorriso_512_blocks_512", 512, 3 * MiB, 512, 512},
                      AroundCase{"xorriso_512_blocks_1024", 512, 36 * MiB, 512, 1024},
                      AroundCase{"xorriso_2048_blocks_2048", 2048, 3 * MiB, 2048, 2048}),
    [](const auto &info) { return std::string(info.param.name); });

// Every wrapper block size finds its files room in the front blocks, the
// catalog included, whose records do not fit one 512-byte leaf; a name
// longer than 27 characters is cut to 27.
TEST(HfsWrapperBuild, FrontBlocksHoldTheFilesAtEveryBlockSize) {
  struct Case {
    uint64_t size;
    uint32_t E, wrapper_block_size;
  } cases[] = {{20 * MiB, 512, 512},   {40 * MiB, 512, 1024},    {80 * MiB, 512, 1536}, {100 * MiB, 2048, 2048},
               {64 * MiB, 4096, 4096}, {200 * MiB, 1024, 4096}, {700 * MiB, 4096, 12288}};
  const std::string name = "A name of twenty-seven char and more";
  for (const Case &c : cases) {
    testsupport::TempDir tmp;
    std::string image = tmp.file("w.img");
    testsupport::make_sparse_image(image, c.size);
    hfs_wrapper_geometry g;
    ASSERT_EQ(0, hfs_compute_wrapper_geometry(c.size, c.E, 512, &g));
    EXPECT_EQ(c.wrapper_block_size, g.wrapper_block_size) << c.size;
    cache *cc = image_cache(image);
    hfs_clear_errors();
    HFSVolume *w = hfs_build_wrapper(cc, 0, c.size, name.c_str(), c.E, 512);
    EXPECT_NE(nullptr, w) << c.size << " " << hfstest::last_error_text();
    hfs_fs_close(w);
    cache_release(cc);
    if (!w)
      continue;
    expect_hfsutils_sees_wrapper(image, g, name.substr(0, 27));
    expect_checks_pass(image, 0, c.size, false);
  }
}

// Block counts 4097 to 4103 need a second bitmap sector that holds only a
// few bits.  Built over a disk area full of 0xFF, every bitmap sector must
// still be written: stale bits would make the embedded extent look used.
TEST(HfsWrapperBitmap, LastBitmapSectorIsWrittenOverStaleBytes) {
  for (uint32_t total = 4097; total <= 4103; total++) {
    uint64_t S = 0;
    hfs_wrapper_geometry g{};
    for (uint64_t sectors = total; sectors < total + 64 && !S; sectors++)
      if (hfs_compute_wrapper_geometry(sectors * 512, 512, 512, &g) == 0 && g.total_blocks == total)
        S = sectors * 512;
    ASSERT_NE(0u, S) << total;
    testsupport::TempDir tmp;
    std::string image = tmp.file("ff.img");
    testsupport::make_sparse_image(image, S);
    testsupport::write_file_range(image, 0, std::string(S, '\xFF'));
    {
      // An HFS Plus volume of 512-byte blocks at the embedded extent; the
      // rest of the area keeps its 0xFF bytes.
      hfstest::Image img(image, O_RDWR);
      hfs_format_parameters p{};
      p.block_size = 512;
      p.partition_block_size = 512;
      p.volume_name = "Small";
      HFSVolume *v = hfs_fs_create(img.c, embedded_offset(g), embedded_bytes(g), &p);
      ASSERT_NE(nullptr, v) << total << " " << hfstest::last_error_text();
      hfs_fs_close(v);
    }
    {
      cache *c = image_cache(image);
      hfs_clear_errors();
      HFSVolume *w = hfs_build_wrapper(c, 0, S, "Stale", 512, 512);
      ASSERT_NE(nullptr, w) << total << " " << hfstest::last_error_text();
      hfs_fs_close(w);
      cache_release(c);
    }
    EXPECT_EQ(0u, free_bits(image, 0, total)) << total;
    // The bits past the last block are clear up to the bitmap's end.
    std::string bitmap = testsupport::read_file_range(image, 1536, 1024);
    for (uint32_t b = total; b < 1024 * 8; b++)
      ASSERT_FALSE(uint8_t(bitmap[b / 8]) & (0x80 >> (b % 8))) << total << " bit " << b;
    HfsUtils h;
    ASSERT_TRUE(h.run({"hmount", image}).succeeded()) << total;
    EXPECT_EQ(0u, parse_hvol_free(h.run({"hvol"}).output)) << total;
    h.run({"humount"});
    expect_checks_pass(image, 0, S);
    expect_sleuthkit_sees_embedded(image, 0, g);
  }
}

// ---- Limits and failures ------------------------------------------------------------

TEST(HfsWrapperLimits, LargestWrapperAndOneByteMore) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("large.img");
  testsupport::make_sparse_image(image, HFS_WRAPPER_MAX_SIZE + MiB);
  uint32_t saved = hfs_option_flags;
  hfs_clear_option_flags(HFS_OPTION_LARGE_WRAPPER);
  cache *c = image_cache(image);
  ASSERT_NE(nullptr, c);
  hfs_clear_errors();
  HFSVolume *w = hfs_build_wrapper(c, 0, HFS_WRAPPER_MAX_SIZE, "Large", 4096, 4096);
  EXPECT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_build_wrapper(c, 0, HFS_WRAPPER_MAX_SIZE + 1, "Large", 4096, 4096));
  EXPECT_EQ(42u, hfs_last_error());
  hfs_set_option_flags(HFS_OPTION_LARGE_WRAPPER);
  hfs_clear_errors();
  w = hfs_build_wrapper(c, 0, HFS_WRAPPER_MAX_SIZE + 512, "Large", 4096, 4096);
  EXPECT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
  hfs_option_flags = saved;
  cache_release(c);
}

TEST(HfsWrapperLimits, WriteFailuresGiveTheirCodes) {
  const uint64_t S = 8 * MiB;
  hfs_wrapper_geometry g;
  ASSERT_EQ(0, hfs_compute_wrapper_geometry(S, 4096, 512, &g));
  uint64_t data = uint64_t(g.first_alloc_sector) * 512, D = g.wrapper_block_size;
  struct Case {
    const char *what;
    uint64_t start, end;
    uint32_t code;
  } cases[] = {
      {"boot blocks", 0, 512, 0},
      {"last sector", S - 512, S, 0},
      {"master directory block", 1024, 1536, 44},
      {"alternate master directory block", S - 1024, S - 512, 44},
      {"bitmap", 1536, 2048, 45},
      {"extents file", data, data + D, 46},
      {"catalog file", data + D, data + 2 * D, 47},
  };
  for (const Case &c : cases) {
    std::string bytes(S, '\0');
    cache *probe = probe_create(hfstest::guard_cache_create(&bytes), nullptr, c.start, c.end);
    hfs_clear_errors();
    EXPECT_EQ(nullptr, hfs_build_wrapper(probe, 0, S, "Faulty", 4096, 512)) << c.what;
    EXPECT_EQ(c.code, hfs_last_error()) << c.what;
    cache_release(probe);
  }
}

} // namespace
