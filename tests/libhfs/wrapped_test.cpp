// Wrapped volumes: wrapping a plain volume, unwrapping a wrapper, resizing
// a wrapper with its embedded volume (moved or kept in place), the smallest
// and largest wrapped sizes, and the failures (a refused size, a failed
// move).  Volumes are opened over plain descriptor caches, so the engine's
// own simple cache holds the only reference to the disk while these
// operations close and rebuild volumes (ASan sees any use after release).
// Judges: hfsutils for the wrapper, sleuthkit for the embedded or plain
// volume, blkid, and our check on both.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_wrapped.h"
#include "platform/foundation/task.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr uint32_t kIndeterminate = 0xFFFFFFFFu;

uint64_t embedded_offset(const hfs_wrapper_geometry &g) {
  return uint64_t(g.first_alloc_sector) * 512 + uint64_t(g.embedded_start) * g.wrapper_block_size;
}
uint64_t embedded_bytes(const hfs_wrapper_geometry &g) { return uint64_t(g.embedded_count) * g.wrapper_block_size; }

std::string first_lines(const std::vector<std::string> &lines) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < 10; i++)
    s += lines[i] + "\n";
  return s;
}

// Files of several sizes, some fragmented by their order of growth.
bool fill(HFSVolume *v, int files) {
  for (int i = 0; i < files; i++) {
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, ("file " + std::to_string(i)).c_str(), "w", 0u, 0u, 0);
    if (!f)
      return false;
    std::string data(size_t(7000 * (i + 1) + i * i * 4099), '\0');
    for (size_t k = 0; k < data.size(); k++)
      data[k] = char(k * (i + 3) + (k >> 9));
    bool ok = hfs_write(f, HFSDataFork, 0, data.data(), data.size()) == int64_t(data.size());
    hfs_close(f);
    if (!ok)
      return false;
  }
  return true;
}

// A plain volume of `size` bytes at `offset`, with files.
void make_plain(cache *c, uint64_t offset, uint64_t size, uint32_t block_size, const char *name = "Plain") {
  hfs_format_parameters p{};
  p.block_size = block_size;
  p.volume_name = name;
  HFSVolume *v = hfs_fs_create(c, offset, size, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  ASSERT_TRUE(fill(v, 12)) << hfstest::last_error_text();
  hfs_fs_close(v);
}

// A wrapper of `size` bytes at `offset` made by the format, with files in
// its embedded volume.
void make_wrapped(cache *c, uint64_t offset, uint64_t size, uint32_t partition_block_size = 512,
                  uint32_t block_size = 4096) {
  hfs_format_parameters p{};
  p.flags = HFS_FORMAT_WRAPPED;
  p.block_size = block_size;
  p.partition_block_size = partition_block_size;
  p.volume_name = "Wrapped";
  HFSVolume *v = hfs_fs_create(c, offset, size, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  ASSERT_TRUE(fill(v, 12)) << hfstest::last_error_text();
  hfs_fs_close(v);
}

// A wrapper of `size` bytes at `offset` around an embedded volume of
// `block_size`-byte blocks (the format picks its own block size for
// wrapped volumes), made by wrapping a plain volume.
void make_wrapped_with_blocks(cache *c, uint64_t offset, uint64_t size, uint32_t block_size) {
  make_plain(c, offset, size, block_size, "Wrapped");
  HFSVolume *w = hfs_fs_wrap(hfs_open(c, offset, offset, size, "w"), nullptr, nullptr, 512);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
}

// Our own walk of the volume at `offset` (mode "{r" goes through a wrapper).
hfsrig::Listing listing(cache *c, uint64_t offset, uint64_t length, const char *mode = "{r") {
  HFSVolume *v = hfs_open(c, offset, offset, length, mode);
  EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  if (!v)
    return {};
  std::string failure;
  auto l = hfsrig::nfc_listing(hfstest::walk_volume(v, &failure));
  EXPECT_EQ("", failure);
  hfs_fs_close(v);
  return l;
}

void expect_same(const hfsrig::Listing &before, const hfsrig::Listing &after) {
  EXPECT_FALSE(before.empty());
  auto d = hfsrig::compare_listings(before, after);
  EXPECT_TRUE(d.empty()) << first_lines(d);
}

// Our check passes on the volume at `offset`, and on the embedded volume
// when it is a wrapper.
void expect_checks_pass(cache *c, uint64_t offset, uint64_t length) {
  HFSVolume *v = hfs_open(c, offset, offset, length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_clear_errors();
  EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
  bool wrapper = hfs_fs_is_wrapper(v);
  if (wrapper) {
    HFSVolume *e = hfs_fs_open_embedded(v, "r");
    EXPECT_NE(nullptr, e) << hfstest::last_error_text();
    if (e) {
      hfs_clear_errors();
      EXPECT_EQ(0, hfs_check_volume(e, false, false)) << "embedded: " << hfstest::last_error_text();
      hfs_fs_close(e);
    }
  }
  hfs_fs_close(v);
}

struct Geometry {
  uint64_t embedded_at = 0; // absolute byte offset of the embedded volume
  uint64_t embedded_length = 0;
  uint32_t embedded_blocks = 0;
  uint32_t create_date = 0;
  std::string name;
  uint32_t wrapper_create = 0, wrapper_modify = 0;
};

Geometry wrapper_geometry(cache *c, uint64_t offset, uint64_t length) {
  Geometry g;
  HFSVolume *w = hfs_open(c, offset, offset, length, "r");
  EXPECT_NE(nullptr, w) << hfstest::last_error_text();
  if (!w)
    return g;
  EXPECT_TRUE(hfs_fs_is_wrapper(w));
  g.wrapper_create = hfs_fs_info(w)->create_date;
  g.wrapper_modify = hfs_fs_info(w)->modify_date;
  char name[256];
  if (hfs_fs_get_volume_name(w, name, sizeof name) >= 0)
    g.name = name;
  HFSVolume *e = hfs_fs_open_embedded(w, "r");
  EXPECT_NE(nullptr, e) << hfstest::last_error_text();
  if (e) {
    g.embedded_at = hfs_fs_offset(e);
    g.embedded_length = hfs_fs_length(e);
    g.embedded_blocks = hfs_fs_total_blocks(e);
    g.create_date = hfs_fs_info(e)->create_date;
    hfs_fs_close(e);
  }
  hfs_fs_close(w);
  return g;
}

// hfsutils mounts the wrapper (copied out to an image of its own) and lists
// its five files.
void expect_hfsutils_lists_wrapper(const std::string &image, uint64_t offset, uint64_t length,
                                   const std::string &name) {
  testsupport::TempDir home;
  std::string copy = home.file("wrapper.img");
  testsupport::run_tool_ok({"dd", "if=" + image, "of=" + copy, "bs=512", "skip=" + std::to_string(offset / 512),
                            "count=" + std::to_string(length / 512), "conv=sparse", "status=none"});
  TaskOptions env;
  env.environment = std::map<std::string, std::string>{{"HOME", home.path()}, {"PATH", getenv("PATH")}};
  TaskResult m = run_task({"hmount", copy}, env);
  ASSERT_TRUE(m.succeeded()) << m.error << m.output;
  EXPECT_NE(std::string::npos, m.output.find(name)) << m.output;
  TaskResult l = run_task({"hls", "-a"}, env);
  EXPECT_TRUE(l.succeeded()) << l.error;
  for (const char *file : {"Desktop DB", "Desktop DF", "Finder", "ReadMe", "System"})
    EXPECT_NE(std::string::npos, l.output.find(file)) << file << "\n" << l.output;
  run_task({"humount"}, env);
}

// sleuthkit at the absolute offset: the same files, byte for byte.
void expect_sleuthkit_reads(const std::string &image, uint64_t offset, const hfsrig::Listing &ours) {
  auto tsk = hfsrig::nfc_listing(hfsrig::sleuthkit_list({image, offset, 0}));
  auto d = hfsrig::compare_listings(ours, tsk);
  EXPECT_TRUE(d.empty()) << "sleuthkit at " << offset << ":\n" << first_lines(d);
}

struct Progress {
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  static void record(uint32_t phase, uint32_t value, void *context) {
    static_cast<Progress *>(context)->reports.push_back({phase, value});
  }
  // The phases in order, repeats of one phase run together.
  std::vector<uint32_t> phases() const {
    std::vector<uint32_t> out;
    for (auto &[phase, value] : reports)
      if (out.empty() || out.back() != phase)
        out.push_back(phase);
    return out;
  }
  // The volume move's reports (phase 3) run from 0 or more up to 10000
  // without going back.
  void expect_move_reports_rise() const {
    uint32_t last = 0;
    bool seen = false;
    for (auto &[phase, value] : reports) {
      if (phase != 3)
        continue;
      EXPECT_LE(value, 10000u);
      EXPECT_GE(value, last);
      last = value;
      seen = true;
    }
    if (seen) {
      EXPECT_EQ(10000u, last);
    }
  }
  bool has(uint32_t phase, uint32_t value) const {
    for (auto &r : reports)
      if (r.first == phase && r.second == value)
        return true;
    return false;
  }
};

std::string text(const std::vector<uint32_t> &v) {
  std::string s;
  for (uint32_t x : v)
    s += std::to_string(x) + " ";
  return s;
}

// ---- Wrap and unwrap ------------------------------------------------------------------

TEST(HfsWrap, WrapsAPlainVolumeAndUnwrapsItBack) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("vol.img");
  const uint64_t offset = 2 * MiB, size = 96 * MiB;
  testsupport::make_sparse_image(image, offset + size + MiB);
  hfstest::Image img(image, O_RDWR);
  make_plain(img.c, offset, size, 4096, "Wrap Me");
  auto before = listing(img.c, offset, size, "r");
  uint32_t created = 0;
  {
    HFSVolume *v = hfs_open(img.c, offset, offset, size, "r");
    ASSERT_NE(nullptr, v);
    created = hfs_fs_info(v)->create_date;
    hfs_fs_close(v);
  }

  HFSVolume *v = hfs_open(img.c, offset, offset, size, "w");
  ASSERT_NE(nullptr, v);
  Progress wrap;
  HFSVolume *w = hfs_fs_wrap(v, Progress::record, &wrap, 512);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  EXPECT_TRUE(hfs_fs_is_wrapper(w));
  EXPECT_EQ(size, hfs_fs_length(w));
  hfs_fs_close(w);
  EXPECT_EQ((std::vector<uint32_t>{0, 6, 3, 4}), wrap.phases()) << text(wrap.phases());
  EXPECT_TRUE(wrap.has(3, 0) && wrap.has(3, 10000) && wrap.has(4, kIndeterminate) && wrap.has(4, 10000));
  EXPECT_EQ(wrap.reports.back(), (std::pair<uint32_t, uint32_t>{4, 10000}));
  wrap.expect_move_reports_rise();

  Geometry g = wrapper_geometry(img.c, offset, size);
  EXPECT_EQ("Wrap Me", g.name);
  EXPECT_EQ(created, g.create_date);
  EXPECT_EQ(created, g.wrapper_create);
  EXPECT_EQ(created, g.wrapper_modify);
  expect_same(before, listing(img.c, offset, size));
  expect_checks_pass(img.c, offset, size);
  expect_sleuthkit_reads(image, g.embedded_at, before);
  expect_hfsutils_lists_wrapper(image, offset, size, "Wrap Me");

  // Unwrap: the plain volume at the wrapper's start, the wrapper's length.
  w = hfs_open(img.c, offset, offset, size, "w");
  ASSERT_NE(nullptr, w);
  Progress unwrap;
  v = hfs_fs_unwrap(w, Progress::record, &unwrap);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_TRUE(hfs_fs_is_hfs_plus(v));
  EXPECT_EQ(offset, hfs_fs_offset(v));
  EXPECT_EQ(size, hfs_fs_length(v));
  EXPECT_EQ(size / 4096, hfs_fs_total_blocks(v));
  hfs_fs_close(v);
  EXPECT_EQ((std::vector<uint32_t>{3, 2, 5}), unwrap.phases()) << text(unwrap.phases());
  EXPECT_TRUE(unwrap.has(3, 0) && unwrap.has(3, 10000) && unwrap.has(2, kIndeterminate) && unwrap.has(2, 10000));
  unwrap.expect_move_reports_rise();
  expect_same(before, listing(img.c, offset, size, "r"));
  expect_checks_pass(img.c, offset, size);
  expect_sleuthkit_reads(image, offset, before);
  // Where the wrapper kept its copy of the master directory block, the
  // alternate volume header.
  std::string header = testsupport::read_file_range(image, offset + 1024, 512);
  std::string alternate = testsupport::read_file_range(image, offset + size - 1024, 512);
  EXPECT_EQ(header, alternate);
  EXPECT_EQ("H+", header.substr(0, 2));
  std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(offset / 512), image});
  EXPECT_EQ(std::string::npos, fs.find("embedded")) << fs;
  std::string volume = tmp.file("plain.img");
  testsupport::run_tool_ok({"dd", "if=" + image, "of=" + volume, "bs=512", "skip=" + std::to_string(offset / 512),
                            "count=" + std::to_string(size / 512), "conv=sparse", "status=none"});
  std::string blkid = testsupport::run_tool_ok({"blkid", "-p", "-o", "export", volume});
  EXPECT_NE(std::string::npos, blkid.find("TYPE=hfsplus")) << blkid;
}

TEST(HfsWrap, UnwrapsAFormattedWrapper) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("vol.img");
  const uint64_t size = 80 * MiB;
  testsupport::make_sparse_image(image, size);
  hfstest::Image img(image, O_RDWR);
  make_wrapped(img.c, 0, size);
  auto before = listing(img.c, 0, size);
  HFSVolume *v = hfs_fs_unwrap(hfs_open(img.c, 0, 0, size, "w"), nullptr, nullptr);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_fs_close(v);
  expect_same(before, listing(img.c, 0, size, "r"));
  expect_checks_pass(img.c, 0, size);
  expect_sleuthkit_reads(image, 0, before);
  std::string blkid = testsupport::run_tool_ok({"blkid", "-p", "-o", "export", image});
  EXPECT_NE(std::string::npos, blkid.find("TYPE=hfsplus")) << blkid;
}

// The volume name comes from the root folder's record, the first of the
// root's parent: with that record's parent changed to 0 (which keeps the
// tree's order) the name cannot be found, and the wrapper is "Untitled".
TEST(HfsWrap, UnreadableNameGivesUntitled) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("vol.img");
  const uint64_t size = 48 * MiB;
  testsupport::make_sparse_image(image, size);
  hfstest::Image img(image, O_RDWR);
  make_plain(img.c, 0, size, 4096, "Named");
  auto before = listing(img.c, 0, size, "r");
  {
    HFSVolume *v = hfs_open(img.c, 0, 0, size, "w");
    ASSERT_NE(nullptr, v);
    hfs_fs_lock_real(v);
    BTreeIterator *it = hfs_catalog_first_in_folder(v, kHFSRootParentID, true);
    ASSERT_NE(nullptr, it);
    uint16_t length = 0;
    auto *key = const_cast<uint8_t *>(bti_key(it, &length));
    ASSERT_GE(length, 6u);
    store_be32(key + 2, 0);
    bti_mark_dirty(it);
    bti_release(it);
    hfs_fs_unlock_real(v);
    char name[256];
    EXPECT_LT(hfs_fs_get_volume_name(v, name, sizeof name), 0);
    hfs_fs_close(v);
  }
  HFSVolume *w = hfs_fs_wrap(hfs_open(img.c, 0, 0, size, "w"), nullptr, nullptr, 512);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
  EXPECT_EQ("Untitled", wrapper_geometry(img.c, 0, size).name);
  expect_same(before, listing(img.c, 0, size));
  expect_hfsutils_lists_wrapper(image, 0, size, "Untitled");
}

struct RefusalCase {
  const char *name;
  bool legacy;     // a legacy HFS volume made by hfsutils, else our wrapper
  bool wrap;       // hfs_fs_wrap, else hfs_fs_unwrap
  uint32_t code;
};

class HfsWrapRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Wrapping wants an HFS Plus volume (56), unwrapping a wrapper (30); the
// volume is closed and left as it was.
TEST_P(HfsWrapRefusal, RefusesTheWrongKindOfVolume) {
  const RefusalCase &rc = GetParam();
  testsupport::TempDir tmp;
  std::string image = tmp.file("vol.img");
  const uint64_t size = 16 * MiB;
  if (rc.legacy) {
    std::filesystem::create_directory(tmp.file("src"));
    hfsrig::make_hfs(tmp.file("src"), image, size);
  } else {
    testsupport::make_sparse_image(image, size);
    hfstest::Image img(image, O_RDWR);
    if (rc.wrap)
      make_wrapped(img.c, 0, size);
    else
      make_plain(img.c, 0, size, 4096);
  }
  hfstest::Image img(image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, 0, 0, size, "w");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_clear_errors();
  EXPECT_EQ(nullptr, rc.wrap ? hfs_fs_wrap(v, nullptr, nullptr, 512) : hfs_fs_unwrap(v, nullptr, nullptr));
  EXPECT_EQ(rc.code, hfs_last_error()) << hfstest::last_error_text();
  if (!rc.legacy)
    expect_checks_pass(img.c, 0, size);
}

INSTANTIATE_TEST_SUITE_P(Cases, HfsWrapRefusal,
                         ::testing::Values(RefusalCase{"WrapLegacy", true, true, 56},
                                           RefusalCase{"WrapWrapper", false, true, 56},
                                           RefusalCase{"UnwrapLegacy", true, false, 30},
                                           RefusalCase{"UnwrapPlain", false, false, 30}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HfsWrap, WrapThenUnwrapGivesBackTheVolume) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("vol.img");
  const uint64_t size = 64 * MiB + 8 * KiB;
  testsupport::make_sparse_image(image, size);
  hfstest::Image img(image, O_RDWR);
  // Files report 4 KiB sectors: the wrapper's blocks must be whole sectors.
  make_plain(img.c, 0, size, 4096);
  auto before = listing(img.c, 0, size, "r");
  HFSVolume *w = hfs_fs_wrap(hfs_open(img.c, 0, 0, size, "w"), nullptr, nullptr, 4096);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  hfs_fs_close(w);
  HFSVolume *v = hfs_fs_unwrap(hfs_open(img.c, 0, 0, size, "w"), nullptr, nullptr);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_EQ(size, hfs_fs_length(v));
  EXPECT_EQ(size / 4096, hfs_fs_total_blocks(v));
  hfs_fs_close(v);
  expect_same(before, listing(img.c, 0, size, "r"));
  expect_checks_pass(img.c, 0, size);
}

// ---- Wrapped resize -----------------------------------------------------------------------

struct ResizeCase {
  const char *name;
  uint64_t from, to;   // wrapper sizes
  bool keep;           // flag bit 0
  std::vector<uint32_t> phases;
};

class HfsWrappedResize : public ::testing::TestWithParam<ResizeCase> {};

// 200 MiB and 320 MiB wrappers of 4 KiB embedded blocks have 4 KiB and
// 8 KiB wrapper blocks, so the embedded volume starts at a different place
// in each; 4 KiB below 256 MiB and at 256 MiB the larger wrapper block leaves
// a smaller embedded extent.
TEST_P(HfsWrappedResize, RebuildsTheWrapperAroundTheEmbeddedVolume) {
  const ResizeCase &rc = GetParam();
  testsupport::TempDir tmp;
  std::string image = tmp.file("vol.img");
  const uint64_t offset = 8 * MiB;
  testsupport::make_sparse_image(image, offset + std::max(rc.from, rc.to) + MiB);
  hfstest::Image img(image, O_RDWR);
  make_wrapped(img.c, offset, rc.from);
  auto before = listing(img.c, offset, rc.from);
  Geometry old = wrapper_geometry(img.c, offset, rc.from);
  auto tsk_before = hfsrig::nfc_listing(hfsrig::sleuthkit_list({image, old.embedded_at, 0}));

  hfs_wrapper_geometry ng;
  ASSERT_EQ(0, hfs_compute_wrapper_geometry(rc.to, 4096, 512, &ng));
  uint64_t new_offset = rc.keep ? old.embedded_at - embedded_offset(ng) : offset;

  HFSVolume *w = hfs_open(img.c, offset, offset, rc.from, "w");
  ASSERT_NE(nullptr, w);
  Progress progress;
  hfs_clear_errors();
  w = hfs_fs_resize(w, rc.to, Progress::record, &progress, rc.keep ? HFS_RESIZE_KEEP_EMBEDDED_IN_PLACE : 0, 512);
  ASSERT_NE(nullptr, w) << hfstest::last_error_text();
  EXPECT_TRUE(hfs_fs_is_wrapper(w));
  EXPECT_EQ(new_offset, hfs_fs_offset(w));
  EXPECT_EQ(rc.to, hfs_fs_length(w));
  hfs_fs_close(w);
  EXPECT_EQ(rc.phases, progress.phases()) << text(progress.phases());
  progress.expect_move_reports_rise();

  Geometry now = wrapper_geometry(img.c, new_offset, rc.to);
  EXPECT_EQ(new_offset + embedded_offset(ng), now.embedded_at);
  EXPECT_EQ(embedded_bytes(ng), now.embedded_length);
  EXPECT_EQ(embedded_bytes(ng) / 4096, now.embedded_blocks);
  EXPECT_EQ(old.create_date, now.wrapper_create);
  EXPECT_EQ(old.create_date, now.wrapper_modify);
  EXPECT_EQ("Wrapped", now.name);
  if (rc.keep) {
    EXPECT_EQ(old.embedded_at, now.embedded_at);
    auto tsk_after = hfsrig::nfc_listing(hfsrig::sleuthkit_list({image, old.embedded_at, 0}));
    auto d = hfsrig::compare_listings(tsk_before, tsk_after);
    EXPECT_TRUE(d.empty()) << first_lines(d);
  }
  expect_same(before, listing(img.c, new_offset, rc.to));
  expect_checks_pass(img.c, new_offset, rc.to);
  expect_sleuthkit_reads(image, now.embedded_at, before);
  expect_hfsutils_lists_wrapper(image, new_offset, rc.to, "Wrapped");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HfsWrappedResize,
    ::testing::Values(ResizeCase{"GrowMoves", 200 * MiB, 320 * MiB, false, {2, 3, 4, 2, 5}},
                      ResizeCase{"ShrinkMoves", 320 * MiB, 200 * MiB, false, {2, 0, 6, 3, 4}},
                      ResizeCase{"GrowInPlace", 200 * MiB, 320 * MiB, true, {2, 3, 4, 2, 5}},
                      ResizeCase{"ShrinkInPlace", 320 * MiB, 200 * MiB, true, {2, 0, 6, 3, 4}},
                      ResizeCase{"SameBlockCount", 200 * MiB, 200 * MiB + 512, false, {2, 3, 4, 2}},
                      ResizeCase{"LargerWrapperBlockShrinks", 256 * MiB - 4 * KiB, 256 * MiB, false,
                                 {2, 0, 6, 3, 4}},
                      ResizeCase{"LargerWrapperBlockShrinksInPlace", 256 * MiB - 4 * KiB, 256 * MiB, true,
                                 {2, 0, 6, 3, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

// The case above that has to shrink really has a smaller extent.
TEST(HfsWrappedResizeGeometry, AroundTwoHundredFiftySixMiBTheExtentShrinks) {
  hfs_wrapper_geometry a, b;
  ASSERT_EQ(0, hfs_compute_wrapper_geometry(256 * MiB - 4 * KiB, 4096, 512, &a));
  ASSERT_EQ(0, hfs_compute_wrapper_geometry(256 * MiB, 4096, 512, &b));
  EXPECT_LT(a.wrapper_block_size, b.wrapper_block_size);
  EXPECT_GT(embedded_bytes(a), embedded_bytes(b));
}

struct RefusedResizeCase {
  const char *name;
  uint64_t offset;    // of the wrapper
  uint64_t image;     // image size
  uint64_t to;
  bool keep;
  uint32_t code;
};

class HfsWrappedResizeRefused : public ::testing::TestWithParam<RefusedResizeCase> {};

// Refused before anything is written: the volume is as it was.
TEST_P(HfsWrappedResizeRefused, LeavesTheVolumeAsItWas) {
  const RefusedResizeCase &rc = GetParam();
  const uint64_t size = 64 * MiB;
  testsupport::TempDir tmp;
  std::string image = tmp.file("vol.img");
  testsupport::make_sparse_image(image, rc.image);
  hfstest::Image img(image, O_RDWR);
  make_wrapped(img.c, rc.offset, size);
  auto before = listing(img.c, rc.offset, size);
  Geometry old = wrapper_geometry(img.c, rc.offset, size);
  hfs_clear_errors();
  HFSVolume *w = hfs_open(img.c, rc.offset, rc.offset, size, "w");
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(nullptr, hfs_fs_resize(w, rc.to, nullptr, nullptr, rc.keep ? HFS_RESIZE_KEEP_EMBEDDED_IN_PLACE : 0,
                                   512));
  EXPECT_EQ(rc.code, hfs_last_error()) << hfstest::last_error_text();
  expect_same(before, listing(img.c, rc.offset, size));
  expect_checks_pass(img.c, rc.offset, size);
  Geometry now = wrapper_geometry(img.c, rc.offset, size);
  EXPECT_EQ(old.embedded_at, now.embedded_at);
  EXPECT_EQ(old.embedded_blocks, now.embedded_blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HfsWrappedResizeRefused,
    ::testing::Values(
        // Past the provider's end from the wrapper's offset.
        RefusedResizeCase{"PastTheEnd", 1 * MiB, 100 * MiB, 100 * MiB, false, 49},
        // Kept in place, the grown wrapper's front would start before the
        // provider does.
        RefusedResizeCase{"InPlaceBeforeTheStart", 0, 400 * MiB, 320 * MiB, true, 49}),
    [](const auto &info) { return std::string(info.param.name); });

// With 512-byte embedded blocks and the size limit lifted, a wrapper a
// little over 2 TiB would give the embedded volume more than 0xFFFFFC00
// blocks.
TEST(HfsWrappedResizeLimits, MoreThanFourBillionBlocksIsRefused) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("vol.img");
  const uint64_t size = 32 * MiB, to = 0xFFFFFC00ull * 512 + 1024 * MiB;
  testsupport::make_sparse_image(image, to + MiB);
  hfstest::Image img(image, O_RDWR);
  make_wrapped_with_blocks(img.c, 0, size, 512);
  auto before = listing(img.c, 0, size);
  hfs_set_option_flags(HFS_OPTION_LARGE_WRAPPER);
  hfs_clear_errors();
  HFSVolume *w = hfs_open(img.c, 0, 0, size, "w");
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(nullptr, hfs_fs_resize(w, to, nullptr, nullptr, 0, 512));
  EXPECT_EQ(51u, hfs_last_error()) << hfstest::last_error_text();
  hfs_clear_option_flags(HFS_OPTION_LARGE_WRAPPER);
  expect_same(before, listing(img.c, 0, size));
  expect_checks_pass(img.c, 0, size);
}

// ---- A failed move of the embedded volume ----------------------------------------------------

struct FailedMoveCase {
  const char *name;
  uint32_t format_partition_block; // of the old wrapper
  uint32_t resize_partition_block; // given to the resize
  bool fail_rebuild;               // the old wrapper's boot sectors cannot be written
  uint32_t code;                   // the last error
  bool rebuilt;
};

class HfsWrappedResizeFailedMove : public ::testing::TestWithParam<FailedMoveCase> {};

// The embedded volume cannot be written at its new place: the mover puts it
// back, the resize answers none, and the old wrapper comes back when the
// old geometry is reproducible (142 when not, 143 when it cannot be built).
TEST_P(HfsWrappedResizeFailedMove, PutsTheOldWrapperBack) {
  const FailedMoveCase &fc = GetParam();
  const uint64_t from = 200 * MiB, to = 320 * MiB;
  cache *c = storagefixtures::fault_cache_create(to + MiB);
  ASSERT_NE(nullptr, c);
  make_wrapped(c, 0, from, fc.format_partition_block);
  auto before = listing(c, 0, from);
  Geometry old = wrapper_geometry(c, 0, from);
  hfs_wrapper_geometry ng;
  ASSERT_EQ(0, hfs_compute_wrapper_geometry(to, 4096, fc.resize_partition_block, &ng));
  ASSERT_GT(embedded_offset(ng), old.embedded_at);
  // The last sectors of the moved volume's new place.
  uint64_t end = embedded_offset(ng) + old.embedded_length;
  storagefixtures::fault_cache_fail_writes_at(c, end - 4096, 4096);
  if (fc.fail_rebuild)
    storagefixtures::fault_cache_fail_writes_at(c, 0, 512);
  HFSVolume *w = hfs_open(c, 0, 0, from, "w");
  ASSERT_NE(nullptr, w);
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_fs_resize(w, to, nullptr, nullptr, 0, fc.resize_partition_block));
  // Rebuilding the wrapper looks names up before it creates them, so a
  // rebuilt wrapper leaves a "not found" as the latest report.
  if (fc.code != 54) {
    EXPECT_EQ(fc.code, hfs_last_error()) << hfstest::last_error_text();
  }
  std::set<uint32_t> codes;
  for (size_t i = 0; i < 64; i++) {
    const hfs_error_record *r = hfs_error_at(i);
    if (!r || !r->code)
      break;
    codes.insert(r->code);
  }
  EXPECT_TRUE(codes.count(54));
  EXPECT_EQ(fc.code == 142, codes.count(142) == 1);
  EXPECT_EQ(fc.code == 143, codes.count(143) == 1);
  storagefixtures::fault_cache_clear_rules(c);
  // The embedded volume is where it was, whole.
  auto embedded = listing(c, old.embedded_at, old.embedded_length, "r");
  expect_same(before, embedded);
  if (fc.rebuilt) {
    expect_same(before, listing(c, 0, from));
    expect_checks_pass(c, 0, from);
    testsupport::TempDir tmp;
    std::string image = tmp.file("wrapper.img");
    testsupport::make_sparse_image(image, from);
    {
      hfstest::Image out(image, O_RDWR);
      std::vector<uint8_t> buffer(MiB);
      const std::vector<uint8_t> zero(MiB);
      for (uint64_t at = 0; at < from; at += MiB) {
        ASSERT_GE(cache_read(c, at, buffer.data(), MiB), 0);
        if (buffer != zero) {
          ASSERT_GE(cache_write(out.c, at, buffer.data(), MiB), 0);
        }
      }
      cache_flush(out.c);
    }
    expect_hfsutils_lists_wrapper(image, 0, from, "Wrapped");
  }
  cache_release(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, HfsWrappedResizeFailedMove,
                         ::testing::Values(FailedMoveCase{"Rebuilt", 512, 512, false, 54, true},
                                           FailedMoveCase{"NotReproducible", 512, 64 * 1024, false, 142, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Smallest and largest wrapped sizes ------------------------------------------------------

TEST(HfsWrappedSizes, PlainVolumeUsedBytesAndFourBillionBlocks) {
  for (uint32_t block_size : {512u, 4096u}) {
    testsupport::TempDir tmp;
    std::string image = tmp.file("vol.img");
    testsupport::make_sparse_image(image, 64 * MiB);
    hfstest::Image img(image, O_RDWR);
    make_plain(img.c, 0, 64 * MiB, block_size);
    HFSVolume *v = hfs_open(img.c, 0, 0, 64 * MiB, "r");
    ASSERT_NE(nullptr, v);
    // fsstat's count of free blocks gives the used bytes.
    std::string fs = testsupport::run_tool_ok({"fsstat", image});
    size_t at = fs.find("Number of Free Blocks: ");
    ASSERT_NE(std::string::npos, at) << fs;
    uint64_t free_blocks = std::stoull(fs.substr(at + 23));
    uint64_t min = 0, max = 0;
    EXPECT_EQ(0, hfs_fs_compute_minimum_wrapped_size(v, 512, &min));
    EXPECT_EQ((64 * MiB / block_size - free_blocks) * block_size, min);
    EXPECT_EQ(0, hfs_fs_compute_maximum_wrapped_size(v, 512, &max));
    EXPECT_EQ(uint64_t(block_size) * 0xFFFFFC00ull, max);
    hfs_fs_close(v);
  }
}

TEST(HfsWrappedSizes, LegacyHfsHasNone) {
  testsupport::TempDir tmp;
  std::string image = tmp.file("hfs.img");
  std::filesystem::create_directory(tmp.file("src"));
  hfsrig::make_hfs(tmp.file("src"), image, 16 * MiB);
  hfstest::Image img(image);
  HFSVolume *v = hfs_open(img.c, 0, 0, 16 * MiB, "r");
  ASSERT_NE(nullptr, v);
  uint64_t bytes = 0;
  EXPECT_EQ(-1, hfs_fs_compute_minimum_wrapped_size(v, 512, &bytes));
  EXPECT_EQ(-1, hfs_fs_compute_maximum_wrapped_size(v, 512, &bytes));
  hfs_fs_close(v);
}

// For a wrapper: the smallest is a wrapper whose embedded extent holds the
// used bytes, and a wrapped resize to it succeeds; the largest is the size
// limit, whatever the block size, unless the limit is lifted.
TEST(HfsWrappedSizes, WrapperSmallestHoldsTheUsedBytesLargestIsTheLimit) {
  for (uint32_t block_size : {512u, 4096u}) {
    testsupport::TempDir tmp;
    std::string image = tmp.file("vol.img");
    const uint64_t size = 64 * MiB;
    testsupport::make_sparse_image(image, size);
    hfstest::Image img(image, O_RDWR);
    make_wrapped_with_blocks(img.c, 0, size, block_size);
    Geometry g = wrapper_geometry(img.c, 0, size);
    HFSVolume *w = hfs_open(img.c, 0, 0, size, "r");
    ASSERT_NE(nullptr, w);
    uint64_t used = 0;
    {
      HFSVolume *e = hfs_fs_open_embedded(w, "r");
      ASSERT_NE(nullptr, e);
      used = uint64_t(hfs_fs_total_blocks(e) - hfs_fs_free_blocks(e)) * block_size;
      hfs_fs_close(e);
    }
    uint64_t min = 0, max = 0;
    ASSERT_EQ(0, hfs_fs_compute_minimum_wrapped_size(w, 512, &min));
    ASSERT_EQ(0, hfs_fs_compute_maximum_wrapped_size(w, 512, &max));
    EXPECT_EQ(HFS_WRAPPER_MAX_SIZE, max);
    hfs_set_option_flags(HFS_OPTION_LARGE_WRAPPER);
    uint64_t lifted = 0;
    ASSERT_EQ(0, hfs_fs_compute_maximum_wrapped_size(w, 512, &lifted));
    hfs_clear_option_flags(HFS_OPTION_LARGE_WRAPPER);
    hfs_fs_close(w);
    // Lifted, the wrapper around the largest embedded volume.
    hfs_wrapper_geometry lg;
    ASSERT_EQ(0, hfs_find_wrapper_geometry(uint64_t(block_size) * 0xFFFFFC00ull, block_size, 512, &lg));
    EXPECT_EQ(hfs_wrapper_size(&lg), lifted);
    EXPECT_GT(lifted, uint64_t(block_size) * 0xFFFFFC00ull);
    // The smallest: the wrapper around the used bytes.
    hfs_wrapper_geometry mg;
    ASSERT_EQ(0, hfs_find_wrapper_geometry(used, block_size, 512, &mg));
    EXPECT_GE(embedded_bytes(mg), used);
    EXPECT_EQ(hfs_wrapper_size(&mg), min);
    EXPECT_LT(min, size);
    EXPECT_LT(used, g.embedded_length);
  }
}

} // namespace
