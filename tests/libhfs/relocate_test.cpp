// Moving extents and relocating forks below an allocation limit on volumes
// the engine formatted, with files placed block by block; sleuthkit (icat,
// istat, fsstat, blkls) and the raw bytes of the header judge the result.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "libhfs/hfs.h"
// Internals: this file marks special files dirty.
#include "libhfs/hfs_internal.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/support/fixtures.h"

static bool operator==(const HFSPlusExtentDescriptor &a, const HFSPlusExtentDescriptor &b) {
  return a.startBlock == b.startBlock && a.blockCount == b.blockCount;
}
static void PrintTo(const HFSPlusExtentDescriptor &e, std::ostream *os) { *os << e.startBlock << "+" << e.blockCount; }

namespace {

using hfstest::Image;
using Extents = std::vector<HFSPlusExtentDescriptor>;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t kSize = 8 * MiB;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kLimit = 1024; // of 2048 blocks

using hfstest::random_bytes;

// The block runs istat lists for a file's data fork ("a-b" ranges or single
// blocks after "Data Fork Blocks:"); for special files, which it lists
// without blocks, the run list of their attribute (istat -r).
Extents istat_runs(const std::string &image, uint32_t cnid) {
  Extents runs;
  auto add = [&](uint32_t first, uint32_t count) {
    if (!runs.empty() && runs.back().startBlock + runs.back().blockCount == first)
      runs.back().blockCount += count;
    else
      runs.push_back({first, count});
  };
  std::string out = testsupport::run_tool_ok({"istat", image, std::to_string(cnid)});
  size_t at = out.find("Data Fork Blocks:");
  if (at != std::string::npos) {
    std::istringstream in(out.substr(out.find('\n', at) + 1));
    std::string word;
    while (in >> word && word.find_first_not_of("0123456789-") == std::string::npos) {
      size_t dash = word.find('-');
      uint32_t a = uint32_t(std::stoul(word.substr(0, dash)));
      uint32_t b = dash == std::string::npos ? a : uint32_t(std::stoul(word.substr(dash + 1)));
      add(a, b - a + 1);
    }
    return runs;
  }
  out = testsupport::run_tool_ok({"istat", "-r", image, std::to_string(cnid)});
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // "  Starting address: X, length: N"
    unsigned long a = 0, n = 0;
    if (sscanf(line.c_str(), " Starting address: %lu, length: %lu", &a, &n) == 2)
      add(uint32_t(a), uint32_t(n));
  }
  return runs;
}

// Our consistency check passes: the volume opens with mode v.
void expect_check_passes(cache *c, uint64_t size) {
  hfs_clear_errors();
  HFSVolume *v = hfs_open(c, 0, 0, size, "rv");
  EXPECT_NE(nullptr, v) << "check: " << hfstest::last_error_text();
  if (v)
    hfs_fs_close(v);
}

// istat joins runs that follow one another on the disk.
Extents merged(const Extents &e) {
  Extents m;
  for (const auto &x : e)
    if (!m.empty() && m.back().startBlock + m.back().blockCount == x.startBlock)
      m.back().blockCount += x.blockCount;
    else
      m.push_back(x);
  return m;
}

class HfsRelocate : public ::testing::Test {
protected:
  void SetUp() override { hfs_clear_errors(); }
  void TearDown() override {
    hfs_clear_option_flags(HFS_OPTION_NO_COPY_MOVES);
    hfs_clear_debug_flags(2);
    if (v_)
      hfs_fs_close(v_);
  }
  void format(bool journaled = false, uint32_t catalog_node = 0) {
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, kSize);
    img_ = std::make_unique<Image>(path_, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = kBlock;
    p.volume_name = "Relocate";
    p.catalog_node_size = catalog_node;
    if (journaled)
      p.flags |= HFS_FORMAT_JOURNALED;
    v_ = hfs_fs_create(img_->c, 0, kSize, &p);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  void reopen(const char *mode = "r+") {
    if (v_)
      hfs_fs_close(v_);
    v_ = nullptr;
    img_ = std::make_unique<Image>(path_, O_RDWR);
    v_ = hfs_open(img_->c, 0, 0, kSize, mode);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  void close_volume() {
    if (v_)
      hfs_fs_close(v_);
    v_ = nullptr;
  }
  // A file of the root (or `parent`) whose data fork is exactly `extents`,
  // filled with bytes of its own.
  uint32_t place(const char *name, const Extents &extents, uint32_t parent = kHFSRootFolderID) {
    HFSFile *f = hfs_open_in_folder(v_, parent, name, "w", 0u, 0u, 0);
    EXPECT_NE(nullptr, f) << hfstest::last_error_text();
    if (!f)
      return 0;
    uint32_t blocks = 0;
    for (const auto &e : extents) {
      EXPECT_EQ(0, hfs_allocate_extent(v_, &e)) << hfstest::last_error_text();
      EXPECT_EQ(0, hfs_append_extent(f, HFSDataFork, &e, false)) << hfstest::last_error_text();
      blocks += e.blockCount;
    }
    std::string bytes = random_bytes(size_t(blocks) * kBlock, hfs_file_cnid(f));
    hfs_file_fork(f, HFSDataFork)->logicalSize = bytes.size();
    f->flags |= HFSFF_DIRTY;
    EXPECT_EQ(int64_t(bytes.size()), hfs_write(f, HFSDataFork, 0, bytes.data(), bytes.size()));
    uint32_t cnid = hfs_file_cnid(f);
    hfs_close(f);
    data_[cnid] = bytes;
    return cnid;
  }
  Extents extents_of(uint32_t cnid) {
    HFSFile *f = hfs_open_by_cnid(v_, cnid, "r");
    EXPECT_NE(nullptr, f) << hfstest::last_error_text();
    if (!f)
      return {};
    uint32_t n = 64;
    Extents e(n);
    EXPECT_EQ(0, hfs_get_fork_extents(f, HFSDataFork, e.data(), &n));
    e.resize(n);
    hfs_close(f);
    return e;
  }
  std::string read_back(uint32_t cnid) {
    HFSFile *f = hfs_open_by_cnid(v_, cnid, "r");
    if (!f)
      return "(cannot open)";
    std::string s(hfs_file_fork(f, HFSDataFork)->logicalSize, '\0');
    int64_t n = hfs_read(f, HFSDataFork, 0, s.data(), s.size());
    hfs_close(f);
    return n == int64_t(s.size()) ? s : "(short read)";
  }
  // As the shrink does: the catalog record's fork data, in disk order.
  int relocate(uint32_t cnid, int fork = HFSDataFork) {
    BTreeIterator *it = hfs_catalog_lookup_cnid(v_, cnid, nullptr, true);
    EXPECT_NE(nullptr, it);
    if (!it)
      return -2;
    uint16_t len = 0;
    const uint8_t *rec = bti_data(it, &len);
    uint8_t copy[248] = {};
    memcpy(copy, rec, len < 248 ? len : 248);
    bti_release(it);
    return hfs_relocate_extents(v_, cnid, fork, copy + (fork == HFSDataFork ? 88 : 168), false);
  }
  int relocate_special(int s) {
    HFSPlusForkData fd = *hfs_file_fork(hfs_fs_special_file(v_, s), HFSDataFork);
    return hfs_relocate_extents(v_, hfs_file_cnid(hfs_fs_special_file(v_, s)), HFSDataFork, &fd, true);
  }
  // Marks every free block below `limit` used but the holes.
  void fill_below(uint32_t limit, const Extents &holes) {
    auto in_hole = [&](uint32_t b) {
      for (const auto &h : holes)
        if (b >= h.startBlock && b < h.startBlock + h.blockCount)
          return true;
      return false;
    };
    for (uint32_t b = 0; b < limit; b++) {
      HFSPlusExtentDescriptor one{b, 1};
      if (!in_hole(b) && hfs_test_extent_free(v_, &one) == 0) {
        ASSERT_EQ(0, hfs_allocate_extent(v_, &one));
      }
    }
    for (const auto &h : holes)
      ASSERT_EQ(0, hfs_test_extent_free(v_, &h)) << "hole " << h.startBlock << " is in use";
  }
  // Moves extent `index` of a special file's data fork to `to`, the way a
  // caller of the move does: allocate, move, free the old place.
  void move_special(int s, uint32_t index, uint32_t to) {
    HFSFile *f = hfs_fs_special_file(v_, s);
    HFSPlusExtentDescriptor old = hfs_file_fork(f, HFSDataFork)->extents[index], moved{to, old.blockCount};
    ASSERT_NE(0u, old.blockCount);
    ASSERT_EQ(0, hfs_allocate_extent(v_, &moved)) << hfstest::last_error_text();
    ASSERT_EQ(0, hfs_move_extent(f, HFSDataFork, nullptr, &old, &moved, BM_VERIFY_WRITES, nullptr, nullptr))
        << hfstest::last_error_text();
    ASSERT_EQ(0, hfs_free_extent(v_, &old));
    ASSERT_EQ(moved, hfs_file_fork(f, HFSDataFork)->extents[index]);
  }
  // Nothing allocated from the limit on but the trailing reserved blocks.
  void expect_nothing_past(uint32_t limit) {
    uint32_t tail = hfs_fs_trailing_reserved_blocks(v_);
    for (uint32_t b = limit; b + tail < hfs_fs_total_blocks(v_); b++) {
      HFSPlusExtentDescriptor one{b, 1};
      ASSERT_EQ(0, hfs_test_extent_free(v_, &one)) << "block " << b << " is still in use";
    }
  }
  // Closes the volume; icat reads every placed file as written and fsstat
  // sees a clean volume; then opens it again.
  void expect_sleuthkit_reads() {
    close_volume();
    for (const auto &[cnid, bytes] : data_)
      EXPECT_EQ(hfsrig::md5_hex(bytes.data(), bytes.size()),
                hfsrig::md5_hex(testsupport::run_tool_ok({"icat", path_, std::to_string(cnid)}).data(),
                                bytes.size()))
          << "file " << cnid;
    std::string fs = testsupport::run_tool_ok({"fsstat", path_});
    EXPECT_NE(std::string::npos, fs.find("Volume Unmounted Properly")) << fs;
    {
      Image img(path_);
      expect_check_passes(img.c, kSize);
    }
    reopen();
  }
  testsupport::TempDir tmp_;
  std::string path_;
  std::unique_ptr<Image> img_;
  HFSVolume *v_ = nullptr;
  std::map<uint32_t, std::string> data_;
};

// ---- The relocation's cases on ordinary files -------------------------------

struct FileCase {
  const char *name;
  Extents file;                    // the file's data fork
  Extents holes;                   // free runs left below the limit (none: no filling)
  int rc;                          // what the relocation answers
  uint32_t error;                  // and reports
  std::function<void(const Extents &before, const Extents &after)> check;
};
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class HfsRelocateFile : public HfsRelocate, public ::testing::WithParamInterface<FileCase> {};

TEST_P(HfsRelocateFile, MovesWhatLiesPastTheLimit) {
  const FileCase &c = GetParam();
  format();
  uint32_t cnid = place("file", c.file);
  if (!c.holes.empty())
    fill_below(kLimit, c.holes);
  Extents before = extents_of(cnid);
  hfs_fs_set_alloc_limit(v_, kLimit);
  uint32_t free_before = hfs_fs_free_blocks(v_);
  EXPECT_EQ(c.rc, relocate(cnid)) << hfstest::last_error_text();
  if (c.rc < 0) {
    EXPECT_EQ(c.error, hfs_last_error());
    EXPECT_EQ(free_before, hfs_fs_free_blocks(v_)); // nothing taken for good
  } else {
    EXPECT_EQ(free_before, hfs_fs_free_blocks(v_)); // each move gives back what it took
  }
  Extents after = extents_of(cnid);
  c.check(before, after);
  expect_sleuthkit_reads();
  EXPECT_EQ(merged(after), istat_runs(path_, cnid)) << testsupport::run_tool_ok({"istat", path_, std::to_string(cnid)});
  EXPECT_EQ(data_[cnid], read_back(cnid));
}

void all_below(const Extents &after) {
  for (const auto &e : after)
    EXPECT_LE(e.startBlock + e.blockCount, kLimit) << e.startBlock << "+" << e.blockCount;
}

INSTANTIATE_TEST_SUITE_P(
    HfsRelocateCases, HfsRelocateFile,
    ::testing::Values(
        FileCase{"EndsAtTheLimitStays", {{kLimit - 4, 4}}, {}, 0, 0,
                 [](const Extents &b, const Extents &a) { EXPECT_EQ(b, a); }},
        FileCase{"StraddlingIsSplitAtTheLimit", {{kLimit - 2, 6}}, {}, 0, 0,
                 [](const Extents &, const Extents &a) {
                   ASSERT_EQ(2u, a.size());
                   EXPECT_EQ((HFSPlusExtentDescriptor{kLimit - 2, 2}), a[0]);
                   EXPECT_EQ(4u, a[1].blockCount);
                   all_below(a);
                 }},
        FileCase{"ShortRunsGivePiecesOfTheLongest",
                 {{1500, 8}},
                 {{300, 1}, {400, 3}, {500, 1}, {600, 3}, {700, 3}},
                 0,
                 0,
                 [](const Extents &, const Extents &a) {
                   EXPECT_EQ((Extents{{400, 3}, {600, 3}, {700, 2}}), a);
                 }},
        // The piece that found room moved; the rest stays where it was.
        FileCase{"NoRoomForTheRestFails", {{1500, 8}}, {{300, 1}}, -1, 53,
                 [](const Extents &, const Extents &a) { EXPECT_EQ((Extents{{300, 1}, {1501, 7}}), a); }},
        FileCase{"OverflowRecordsMoveToo",
                 {{1100, 1}, {1102, 1}, {1104, 1}, {1106, 1}, {1108, 1}, {1110, 1}, {1112, 1}, {1114, 1},
                  {1116, 1}, {900, 1}, {1120, 3}},
                 {},
                 0,
                 0,
                 [](const Extents &b, const Extents &a) {
                   uint32_t total = 0;
                   for (const auto &e : a)
                     total += e.blockCount;
                   EXPECT_EQ(13u, total);
                   EXPECT_EQ(b[9], a[9]); // already below, stays
                   all_below(a);
                 }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HfsRelocate, CatalogRecordDifferingFromTheOpenFileIsDamage) {
  format();
  uint32_t cnid = place("file", {{1500, 8}});
  HFSFile *open = hfs_open_by_cnid(v_, cnid, "r+");
  ASSERT_NE(nullptr, open);
  // The open file's fork data changes in memory only.
  ASSERT_EQ(0, hfs_split_extent(open, HFSDataFork, 4, nullptr));
  uint32_t free_before = hfs_fs_free_blocks(v_);
  hfs_fs_set_alloc_limit(v_, kLimit);
  EXPECT_EQ(-1, relocate(cnid));
  EXPECT_EQ(29u, hfs_last_error());
  EXPECT_EQ(free_before, hfs_fs_free_blocks(v_));
  EXPECT_EQ((HFSPlusExtentDescriptor{1500, 4}), hfs_file_fork(open, HFSDataFork)->extents[0]);
  EXPECT_EQ((HFSPlusExtentDescriptor{1504, 4}), hfs_file_fork(open, HFSDataFork)->extents[1]);
  hfs_close(open);
  EXPECT_EQ(data_[cnid], read_back(cnid));
}

TEST_F(HfsRelocate, NoCopyOptionSkipsTheDataOfFilesOutsideTheRoot) {
  format();
  uint32_t folder = 0;
  ASSERT_EQ(0, hfs_mkdir(v_, kHFSRootFolderID, "sub", &folder));
  uint32_t inside = place("inside", {{1500, 4}}, folder);
  uint32_t root = place("root", {{1600, 4}});
  hfs_set_option_flags(HFS_OPTION_NO_COPY_MOVES);
  hfs_fs_set_alloc_limit(v_, kLimit);
  ASSERT_EQ(0, relocate(inside)) << hfstest::last_error_text();
  ASSERT_EQ(0, relocate(root)) << hfstest::last_error_text();
  hfs_clear_option_flags(HFS_OPTION_NO_COPY_MOVES);
  all_below(extents_of(inside));
  all_below(extents_of(root));
  EXPECT_EQ(data_[root], read_back(root));
  // Recorded at the new place, whose blocks were never written.
  EXPECT_EQ(std::string(4 * kBlock, '\0'), read_back(inside));
  // The data is still where it was.
  EXPECT_EQ(data_[inside], testsupport::read_file_range(path_, 1500ull * kBlock, 4 * kBlock));
}

// ---- B-tree files whose nodes span two blocks -------------------------------

struct NodeCase {
  const char *name;
  uint32_t place;   // where the catalog's second piece (fork blocks 2 on) goes
  bool one_block_holes;
  int rc;
};
void PrintTo(const NodeCase &c, std::ostream *os) { *os << c.name; }

class HfsRelocateNodes : public HfsRelocate, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(HfsRelocateNodes, SplitsNeverLandInsideANode) {
  const NodeCase &c = GetParam();
  format(false, 8192);
  HFSFile *cat = hfs_fs_special_file(v_, HFS_SPECIAL_CATALOG);
  ASSERT_GE(hfs_file_fork(cat, HFSDataFork)->totalBlocks, 8u);
  ASSERT_EQ(0, hfs_split_extent(cat, HFSDataFork, 2, nullptr)) << hfstest::last_error_text();
  move_special(HFS_SPECIAL_CATALOG, 1, c.place);
  uint32_t cnid = place("file", {{900, 2}});
  if (c.one_block_holes) {
    Extents holes;
    for (uint32_t b = 500; b < 700; b += 2)
      holes.push_back({b, 1});
    fill_below(kLimit, holes);
  }
  Extents before(hfs_file_fork(cat, HFSDataFork)->extents, hfs_file_fork(cat, HFSDataFork)->extents + 8);
  hfs_fs_set_alloc_limit(v_, kLimit);
  EXPECT_EQ(c.rc, relocate_special(HFS_SPECIAL_CATALOG)) << hfstest::last_error_text();
  Extents after(hfs_file_fork(cat, HFSDataFork)->extents, hfs_file_fork(cat, HFSDataFork)->extents + 8);
  if (c.rc < 0) {
    EXPECT_EQ(153u, hfs_last_error());
    EXPECT_EQ(before, after);
  } else {
    EXPECT_EQ(before[1].blockCount, after[1].blockCount); // moved whole
    EXPECT_LE(after[1].startBlock + after[1].blockCount, kLimit);
  }
  expect_sleuthkit_reads();
  EXPECT_EQ(data_[cnid], read_back(cnid));
}

INSTANTIATE_TEST_SUITE_P(HfsRelocateCases, HfsRelocateNodes,
                         ::testing::Values(NodeCase{"OneBlockHolesRefuse", 1500, true, -1},
                                           NodeCase{"LimitInsideTheFirstNodeMovesWhole", kLimit - 1, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Special files ------------------------------------------------------------

std::string special_name(int s) {
  static const char *names[] = {"Allocation", "Extents", "Catalog", "Attributes"};
  return names[s];
}

class HfsRelocateSpecial : public HfsRelocate, public ::testing::WithParamInterface<int> {};

TEST_P(HfsRelocateSpecial, MovesBelowAndTheHeaderRecordsIt) {
  int s = GetParam();
  format();
  if (s == HFS_SPECIAL_ATTRIBUTES) {
    // Our format leaves the attributes file empty: give it four nodes.
    HFSPlusExtentDescriptor tree{0, 4};
    ASSERT_EQ(0, hfs_allocate_contiguous(v_, &tree));
    ASSERT_EQ(0, hfs_write_empty_btree(img_->c, uint64_t(tree.startBlock) * kBlock, 4 * kBlock, 4096, 0x6, 266, 0));
    HFSFile *attributes = hfs_fs_special_file(v_, HFS_SPECIAL_ATTRIBUTES);
    hfs_file_fork(attributes, HFSDataFork)->logicalSize = 4 * kBlock;
    hfs_file_fork(attributes, HFSDataFork)->totalBlocks = 4;
    hfs_file_fork(attributes, HFSDataFork)->extents[0] = tree;
    attributes->flags |= HFSFF_DIRTY;
    ASSERT_EQ(0, hfs_open_attributes_btree(v_)) << hfstest::last_error_text();
  }
  HFSFile *f = hfs_fs_special_file(v_, s);
  uint32_t total = hfs_file_fork(f, HFSDataFork)->totalBlocks, cnid = hfs_file_cnid(f);
  if (s != HFS_SPECIAL_ALLOCATION) {
    ASSERT_GE(total, 2u);
    ASSERT_EQ(0, hfs_split_extent(f, HFSDataFork, total / 2, nullptr)) << hfstest::last_error_text();
  }
  // One piece past the limit, one straddling it (the allocation file, a
  // single block on this volume, lies wholly past it).
  move_special(s, 0, 1700);
  if (s != HFS_SPECIAL_ALLOCATION)
    move_special(s, 1, kLimit - 1);
  uint32_t a = place("a", {{1800, 3}}), b = place("b", {{600, 2}});
  hfs_fs_set_alloc_limit(v_, kLimit);
  ASSERT_EQ(0, relocate_special(s)) << hfstest::last_error_text();
  ASSERT_EQ(0, relocate(a)) << hfstest::last_error_text();
  hfs_fs_set_alloc_limit(v_, 0);
  uint32_t blocks = 0;
  for (const auto &e : hfs_file_fork(f, HFSDataFork)->extents) {
    EXPECT_LE(e.startBlock + e.blockCount, kLimit);
    blocks += e.blockCount;
  }
  EXPECT_EQ(total, blocks);
  Extents mine;
  for (const auto &e : hfs_file_fork(f, HFSDataFork)->extents)
    if (e.blockCount)
      mine.push_back(e);
  expect_nothing_past(kLimit);
  close_volume();
  // The header's copy of the fork data, read raw.
  std::string header = testsupport::read_file_range(path_, 1024, 512);
  static const int kForkAt[] = {112, 192, 272, 352, 432, -1};
  HFSPlusForkData raw{};
  hfs_fork_data_from_disk(&raw, reinterpret_cast<const uint8_t *>(header.data()) + kForkAt[s]);
  EXPECT_EQ(mine, Extents(raw.extents, raw.extents + mine.size()));
  std::string fs = testsupport::run_tool_ok({"fsstat", path_});
  EXPECT_NE(std::string::npos, fs.find("Volume Unmounted Properly")) << fs;
  EXPECT_EQ(merged(mine), istat_runs(path_, cnid)) << testsupport::run_tool_ok({"istat", "-r", path_, std::to_string(cnid)});
  expect_sleuthkit_reads();
  EXPECT_EQ(data_[a], read_back(a));
  EXPECT_EQ(data_[b], read_back(b));
}

INSTANTIATE_TEST_SUITE_P(HfsRelocateCases, HfsRelocateSpecial,
                         ::testing::Values(HFS_SPECIAL_CATALOG, HFS_SPECIAL_EXTENTS, HFS_SPECIAL_ALLOCATION,
                                           HFS_SPECIAL_ATTRIBUTES),
                         [](const auto &info) { return special_name(info.param); });

// The extents file cannot take overflow records of its own: with its fork
// data full it moves whole or not at all.
struct FullExtentsCase {
  const char *name;
  bool room;
};
void PrintTo(const FullExtentsCase &c, std::ostream *os) { *os << c.name; }
class HfsRelocateFullExtents : public HfsRelocate, public ::testing::WithParamInterface<FullExtentsCase> {};

TEST_P(HfsRelocateFullExtents, MovesWholeOrFails) {
  format();
  HFSFile *f = hfs_fs_special_file(v_, HFS_SPECIAL_EXTENTS);
  uint32_t total = hfs_file_fork(f, HFSDataFork)->totalBlocks;
  ASSERT_GE(total, 16u);
  for (uint32_t at = 2; at < 16; at += 2)
    ASSERT_EQ(0, hfs_split_extent(f, HFSDataFork, at, nullptr)) << hfstest::last_error_text();
  ASSERT_NE(0u, hfs_file_fork(f, HFSDataFork)->extents[7].blockCount);
  uint32_t last = hfs_file_fork(f, HFSDataFork)->extents[7].blockCount;
  move_special(HFS_SPECIAL_EXTENTS, 7, 1500);
  if (!GetParam().room) {
    Extents holes;
    for (uint32_t b = 500; b < 600; b += 2)
      holes.push_back({b, 1});
    fill_below(kLimit, holes);
  }
  HFSPlusForkData before = *hfs_file_fork(f, HFSDataFork);
  hfs_fs_set_alloc_limit(v_, kLimit);
  if (GetParam().room) {
    ASSERT_EQ(0, relocate_special(HFS_SPECIAL_EXTENTS)) << hfstest::last_error_text();
    EXPECT_EQ(last, hfs_file_fork(f, HFSDataFork)->extents[7].blockCount);
    EXPECT_LE(hfs_file_fork(f, HFSDataFork)->extents[7].startBlock + last, kLimit);
  } else {
    EXPECT_EQ(-1, relocate_special(HFS_SPECIAL_EXTENTS));
    EXPECT_EQ(153u, hfs_last_error());
    EXPECT_EQ(0, memcmp(&before, hfs_file_fork(f, HFSDataFork), sizeof before));
  }
  for (uint32_t i = 0; i < 7; i++)
    EXPECT_EQ(before.extents[i], hfs_file_fork(f, HFSDataFork)->extents[i]);
  expect_sleuthkit_reads();
}

INSTANTIATE_TEST_SUITE_P(HfsRelocateCases, HfsRelocateFullExtents,
                         ::testing::Values(FullExtentsCase{"RoomMovesWhole", true},
                                           FullExtentsCase{"OneBlockHolesRefuse", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Moves and their failures -------------------------------------------------

struct ProgressSeen {
  int calls = 0;
  uint64_t total = 0;
};
int cancel_at_once(uint64_t total, uint32_t, void *seen) {
  auto *s = static_cast<ProgressSeen *>(seen);
  s->calls++;
  s->total = total;
  return 1;
}

TEST_F(HfsRelocate, CancelledMoveRecordsNothing) {
  format();
  uint32_t cnid = place("file", {{1500, 4}});
  HFSFile *f = hfs_open_by_cnid(v_, cnid, "r+");
  ASSERT_NE(nullptr, f);
  HFSPlusExtentDescriptor old{1500, 4}, moved{200, 4};
  ASSERT_EQ(0, hfs_allocate_extent(v_, &moved));
  ProgressSeen seen;
  EXPECT_EQ(-1, hfs_move_extent(f, HFSDataFork, nullptr, &old, &moved, BM_VERIFY_WRITES, cancel_at_once, &seen));
  EXPECT_LE(1, seen.calls);
  EXPECT_EQ(4u, seen.total); // blocks, not sectors
  EXPECT_EQ(55u, hfs_last_error());
  ASSERT_NE(nullptr, hfs_error_at(0));
  EXPECT_EQ(HFS_REPORT_QUIET, hfs_error_at(0)->flags);
  EXPECT_EQ(old, hfs_file_fork(f, HFSDataFork)->extents[0]);
  hfs_close(f);
  EXPECT_EQ(0, hfs_free_extent(v_, &moved));
  EXPECT_EQ(data_[cnid], read_back(cnid));
  expect_sleuthkit_reads();
}

TEST_F(HfsRelocate, OldExtentPastTheVolumeIsDamage) {
  format();
  uint32_t cnid = place("file", {{1500, 4}});
  HFSFile *f = hfs_open_by_cnid(v_, cnid, "r+");
  ASSERT_NE(nullptr, f);
  HFSPlusExtentDescriptor outside{hfs_fs_total_blocks(v_) - 2, 4}, moved{200, 4};
  ASSERT_EQ(0, hfs_allocate_extent(v_, &moved));
  EXPECT_EQ(-1, hfs_move_extent(f, HFSDataFork, nullptr, &outside, &moved, 0, nullptr, nullptr));
  EXPECT_EQ(29u, hfs_last_error());
  // Nothing was copied into the new place.
  EXPECT_EQ(std::string(4 * kBlock, '\0'), testsupport::read_file_range(path_, 200ull * kBlock, 4 * kBlock));
  hfs_close(f);
}

TEST_F(HfsRelocate, TracesTheMoveWithDebugValueTwo) {
  format();
  uint32_t cnid = place("traced", {{1500, 4}});
  hfs_fs_set_alloc_limit(v_, kLimit);
  LogCapture capture;
  hfs_set_debug_flags(2);
  ASSERT_EQ(0, relocate(cnid)) << hfstest::last_error_text();
  hfs_clear_debug_flags(2);
  Extents now = extents_of(cnid);
  ASSERT_EQ(1u, now.size());
  char want[200];
  snprintf(want, sizeof want, "hfs_move_extent (<file %u: traced>, HFSDataFork, <extent 1500, 4>, <extent %u, 4>)",
           cnid, now[0].startBlock);
  EXPECT_TRUE(capture.contains(want)) << want;
  snprintf(want, sizeof want, "move: block move 32 x 512 %u => %u", 1500u * 8, now[0].startBlock * 8);
  EXPECT_TRUE(capture.contains(want)) << want;
  EXPECT_TRUE(capture.contains("update: (0) 1500, 4 @ 0"));
}

// The crash probe of the power-loss tests: the image a power loss would
// leave at each point must pass our check and hold every file of `files`
// (CNID to contents) as it was written.  Counts the points in *points and
// keeps the first five faults in *faults.
void probe_files_whole(cache *c, const std::map<uint32_t, std::string> &files, size_t *points,
                       std::vector<std::string> *faults) {
  storagefixtures::fault_cache_set_crash_probe(c, [&files, points, faults](const std::vector<uint8_t> &image) {
    ++*points;
    if (faults->size() >= 5)
      return;
    cache *copy = storagefixtures::fault_cache_create(image.size(), 512);
    storagefixtures::fault_cache_fill(copy, 0, std::string(image.begin(), image.end()));
    HFSVolume *w = hfs_open(copy, 0, 0, kSize, "rv");   // with our check
    if (!w) {
      faults->push_back("point " + std::to_string(*points) + ": the volume fails the check: " +
                        hfstest::last_error_text());
    } else {
      for (const auto &[cnid, bytes] : files) {
        HFSFile *f = hfs_open_by_cnid(w, cnid, "r");
        std::string back(bytes.size(), '\0');
        if (!f || hfs_read(f, HFSDataFork, 0, back.data(), back.size()) != int64_t(back.size()) || back != bytes)
          faults->push_back("point " + std::to_string(*points) + ": file " + std::to_string(cnid) + " differs");
        if (f)
          hfs_close(f);
      }
      hfs_fs_close(w);
    }
    cache_release(copy);
  });
}

// Relocates the data fork of every file of `files` below the volume's
// limit, each looked up in the catalog first, as a shrink does.
void relocate_in_turn(HFSVolume *v, const std::map<uint32_t, std::string> &files) {
  for (const auto &[cnid, bytes] : files) {
    BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, true);
    ASSERT_NE(nullptr, it);
    uint16_t len = 0;
    uint8_t rec[248];
    memcpy(rec, bti_data(it, &len), sizeof rec);
    bti_release(it);
    ASSERT_EQ(0, hfs_relocate_extents(v, cnid, HFSDataFork, rec + 88, false)) << hfstest::last_error_text();
  }
}

// A mover failure on a fault-injecting cache: the new run is freed again
// and the file still reads its old data.
TEST(HfsRelocateFaults, MoverFailureGives54AndLeavesTheFileWhole) {
  cache *c = storagefixtures::fault_cache_create(kSize, 512);
  hfs_format_parameters p{};
  p.block_size = kBlock;
  p.volume_name = "Faults";
  HFSVolume *v = hfs_fs_create(c, 0, kSize, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "file", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, f);
  std::string bytes = random_bytes(4 * kBlock, 3);
  HFSPlusExtentDescriptor far{1500, 4};
  ASSERT_EQ(0, hfs_allocate_extent(v, &far));
  ASSERT_EQ(0, hfs_append_extent(f, HFSDataFork, &far, false));
  hfs_file_fork(f, HFSDataFork)->logicalSize = bytes.size();
  ASSERT_EQ(int64_t(bytes.size()), hfs_write(f, HFSDataFork, 0, bytes.data(), bytes.size()));
  uint32_t cnid = hfs_file_cnid(f);
  hfs_close(f);
  // The only room below the limit is blocks 300 to 303, where every write
  // fails.
  for (uint32_t b = 0; b < kLimit; b++) {
    HFSPlusExtentDescriptor one{b, 1};
    if ((b < 300 || b >= 304) && hfs_test_extent_free(v, &one) == 0) {
      ASSERT_EQ(0, hfs_allocate_extent(v, &one));
    }
  }
  hfs_fs_flush(v);
  uint32_t free_before = hfs_fs_free_blocks(v);
  storagefixtures::fault_cache_fail_writes_at(c, 300ull * kBlock, 4ull * kBlock);
  hfs_fs_set_alloc_limit(v, kLimit);
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, true);
  ASSERT_NE(nullptr, it);
  uint16_t len = 0;
  uint8_t rec[248];
  memcpy(rec, bti_data(it, &len), sizeof rec);
  bti_release(it);
  EXPECT_EQ(-1, hfs_relocate_extents(v, cnid, HFSDataFork, rec + 88, false));
  EXPECT_EQ(54u, hfs_last_error());
  storagefixtures::fault_cache_clear_rules(c);
  EXPECT_EQ(free_before, hfs_fs_free_blocks(v));
  HFSPlusExtentDescriptor run{300, 4};
  EXPECT_EQ(0, hfs_test_extent_free(v, &run));
  hfs_fs_set_alloc_limit(v, 0);
  f = hfs_open_by_cnid(v, cnid, "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(far, hfs_file_fork(f, HFSDataFork)->extents[0]);
  std::string back(bytes.size(), '\0');
  EXPECT_EQ(int64_t(back.size()), hfs_read(f, HFSDataFork, 0, back.data(), back.size()));
  EXPECT_EQ(bytes, back);
  hfs_close(f);
  hfs_fs_close(v);
  expect_check_passes(c, kSize);
  // sleuthkit reads the image as the cache holds it.
  testsupport::TempDir tmp;
  std::string path = tmp.file("faults.img");
  testsupport::make_sparse_image(path, kSize);
  testsupport::write_file_range(path, 0, storagefixtures::fault_cache_contents(c, 0, kSize));
  EXPECT_EQ(bytes, testsupport::run_tool_ok({"icat", path, std::to_string(cnid)}));
  std::string fs = testsupport::run_tool_ok({"fsstat", path});
  EXPECT_NE(std::string::npos, fs.find("Volume Unmounted Properly")) << fs;
  cache_release(c);
}

// A power loss at any point of a relocation of several files, with metadata
// reaching the disk at once and moved data only through a sync: the volume
// then passes our check and every file reads back as it was written, from its old place
// or its new one, never from blocks the move has not filled yet.
TEST(HfsRelocateFaults, PowerLossAtAnyPointLeavesEveryFileWhole) {
  cache *c = storagefixtures::fault_cache_create(kSize, 512);
  hfs_format_parameters p{};
  p.block_size = kBlock;
  p.volume_name = "PowerLoss";
  HFSVolume *v = hfs_fs_create(c, 0, kSize, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  // Eight files past the limit, each in three extents.
  std::map<uint32_t, std::string> files;
  for (uint32_t i = 0; i < 8; i++) {
    std::string name = "file" + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f);
    for (uint32_t k = 0; k < 3; k++) {
      HFSPlusExtentDescriptor e{1200 + i * 60 + k * 20, 5 + k};
      ASSERT_EQ(0, hfs_allocate_extent(v, &e));
      ASSERT_EQ(0, hfs_append_extent(f, HFSDataFork, &e, false));
    }
    std::string bytes = random_bytes(18 * kBlock - 100, 40 + i);
    hfs_file_fork(f, HFSDataFork)->logicalSize = bytes.size();
    f->flags |= HFSFF_DIRTY;
    ASSERT_EQ(int64_t(bytes.size()), hfs_write(f, HFSDataFork, 0, bytes.data(), bytes.size()));
    files[hfs_file_cnid(f)] = bytes;
    hfs_close(f);
  }
  hfs_fs_flush(v);
  ASSERT_EQ(0, cache_sync(c));

  size_t points = 0;
  std::vector<std::string> faults;
  probe_files_whole(c, files, &points, &faults);
  hfs_fs_set_alloc_limit(v, kLimit);
  ASSERT_NO_FATAL_FAILURE(relocate_in_turn(v, files));
  hfs_fs_set_alloc_limit(v, 0);
  hfs_fs_close(v);
  storagefixtures::fault_cache_set_crash_probe(c, nullptr);
  EXPECT_GE(points, 3u);
  for (const std::string &f : faults)
    ADD_FAILURE() << f;
  expect_check_passes(c, kSize);
  cache_release(c);
}

// Files relocated one after another, each looked up in the catalog before
// its relocation as a shrink does: the catalog leaves that name their new
// places stay in memory until the volume is flushed, so the moved data is
// synced once for all of them rather than once per file; a power loss at
// any point leaves every file whole, and after the close every file reads
// back from its new place.
TEST(HfsRelocateFaults, FilesRelocatedInTurnShareOneSync) {
  cache *c = storagefixtures::fault_cache_create(kSize, 512);
  hfs_format_parameters p{};
  p.block_size = kBlock;
  p.volume_name = "Batch";
  HFSVolume *v = hfs_fs_create(c, 0, kSize, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::map<uint32_t, std::string> files;
  // Long names: the records fill several leaves, as on a real volume.
  for (uint32_t i = 0; i < 40; i++) {
    std::string name = "a file with a long name, relocated in turn with the others " + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f);
    HFSPlusExtentDescriptor e{1100 + i * 10, 8};
    ASSERT_EQ(0, hfs_allocate_extent(v, &e));
    ASSERT_EQ(0, hfs_append_extent(f, HFSDataFork, &e, false));
    std::string bytes = random_bytes(8 * kBlock - 7, 90 + i);
    hfs_file_fork(f, HFSDataFork)->logicalSize = bytes.size();
    f->flags |= HFSFF_DIRTY;
    ASSERT_EQ(int64_t(bytes.size()), hfs_write(f, HFSDataFork, 0, bytes.data(), bytes.size()));
    files[hfs_file_cnid(f)] = bytes;
    hfs_close(f);
  }
  hfs_fs_flush(v);
  ASSERT_EQ(0, cache_sync(c));
  storagefixtures::fault_cache_clear_log(c);
  // A power loss at any point still leaves every file whole.
  size_t points = 0;
  std::vector<std::string> faults;
  probe_files_whole(c, files, &points, &faults);
  hfs_fs_set_alloc_limit(v, kLimit);
  ASSERT_NO_FATAL_FAILURE(relocate_in_turn(v, files));
  EXPECT_LE(storagefixtures::fault_cache_count(c, storagefixtures::FaultOpKind::Sync), 1u);
  hfs_fs_set_alloc_limit(v, 0);
  hfs_fs_close(v);
  storagefixtures::fault_cache_set_crash_probe(c, nullptr);
  EXPECT_GE(storagefixtures::fault_cache_count(c, storagefixtures::FaultOpKind::Sync), 1u);
  EXPECT_GE(points, 3u);
  for (const std::string &f : faults)
    ADD_FAILURE() << f;
  expect_check_passes(c, kSize);
  v = hfs_open(c, 0, 0, kSize, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  for (const auto &[cnid, bytes] : files) {
    HFSFile *f = hfs_open_by_cnid(v, cnid, "r");
    ASSERT_NE(nullptr, f);
    EXPECT_LT(hfs_file_fork(f, HFSDataFork)->extents[0].startBlock, kLimit);
    std::string back(bytes.size(), '\0');
    EXPECT_EQ(int64_t(back.size()), hfs_read(f, HFSDataFork, 0, back.data(), back.size()));
    EXPECT_EQ(bytes, back) << cnid;
    hfs_close(f);
  }
  hfs_fs_close(v);
  cache_release(c);
}

// ---- The journal files ----------------------------------------------------------

// The header's journal-info-block field and the info block's journal
// offset, read from the raw bytes.
std::pair<uint64_t, uint64_t> raw_journal_places(const std::string &image) {
  std::string out = testsupport::run_tool_ok(
      {"python3", "-c",
       "import struct,sys\n"
       "f=open(sys.argv[1],'rb')\n"
       "f.seek(1024); h=f.read(512)\n"
       "jib=struct.unpack('>I',h[12:16])[0]; bs=struct.unpack('>I',h[40:44])[0]\n"
       "f.seek(jib*bs); j=f.read(52)\n"
       "print(jib, struct.unpack('>Q',j[36:44])[0])\n",
       image});
  std::istringstream in(out);
  uint64_t jib = 0, offset = 0;
  in >> jib >> offset;
  return {jib, offset};
}

struct JournalCase {
  const char *name;
  const char *file;
  bool room;
  bool no_copy_option;
};
void PrintTo(const JournalCase &c, std::ostream *os) { *os << c.name; }

class HfsRelocateJournal : public HfsRelocate, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(HfsRelocateJournal, MovesWholeAndItsRecordsFollow) {
  const JournalCase &c = GetParam();
  format(true);
  HFSFile *f = hfs_open_in_folder(v_, kHFSRootFolderID, c.file, "r+");
  ASSERT_NE(nullptr, f) << hfstest::last_error_text();
  uint32_t cnid = hfs_file_cnid(f);
  HFSPlusExtentDescriptor old = hfs_file_fork(f, HFSDataFork)->extents[0], up{1500, old.blockCount};
  ASSERT_EQ(0u, hfs_file_fork(f, HFSDataFork)->extents[1].blockCount);
  ASSERT_EQ(0, hfs_allocate_extent(v_, &up));
  ASSERT_EQ(0, hfs_move_extent(f, HFSDataFork, nullptr, &old, &up, BM_VERIFY_WRITES, nullptr, nullptr))
      << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_free_extent(v_, &old));
  hfs_close(f);
  uint32_t count = up.blockCount;
  bool journal_file = strcmp(c.file, ".journal") == 0;
  // A new journal waits to be initialised, so its blocks may hold anything:
  // bytes of their own show whether the move copied them.
  std::string pattern = random_bytes(size_t(count) * kBlock, 9);
  if (journal_file) {
    ASSERT_TRUE(hfs_fs_journal_info(v_)->flags & kJIJournalNeedInitMask);
    ASSERT_EQ(0, cache_write(hfs_fs_provider(v_), uint64_t(up.startBlock) * kBlock, pattern.data(), pattern.size()));
  }
  uint64_t journal_offset = hfs_fs_journal_info(v_)->offset;
  if (!c.room) {
    Extents holes;
    for (uint32_t b = 300; b < 300 + 4 * count; b += count)
      holes.push_back({b, count - 1});
    fill_below(kLimit, holes);
  }
  reopen();
  auto places = raw_journal_places(path_);
  if (strcmp(c.file, ".journal") == 0)
    EXPECT_EQ(1500ull * kBlock, places.second);
  else
    EXPECT_EQ(1500u, places.first);
  if (c.no_copy_option)
    hfs_set_option_flags(HFS_OPTION_NO_COPY_MOVES);
  hfs_fs_set_alloc_limit(v_, kLimit);
  LogCapture capture;
  hfs_set_debug_flags(2);
  int rc = relocate(cnid);
  hfs_clear_debug_flags(2);
  if (c.room) {
    EXPECT_TRUE(capture.contains("move: we're moving the journal"));
  }
  hfs_fs_set_alloc_limit(v_, 0);
  Extents now = extents_of(cnid);
  ASSERT_EQ(1u, now.size()); // never split
  if (!c.room) {
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(153u, hfs_last_error());
    EXPECT_EQ(up, now[0]);
    return;
  }
  ASSERT_EQ(0, rc) << hfstest::last_error_text();
  EXPECT_LE(now[0].startBlock + now[0].blockCount, kLimit);
  close_volume();
  places = raw_journal_places(path_);
  if (strcmp(c.file, ".journal") == 0)
    EXPECT_EQ(uint64_t(now[0].startBlock) * kBlock, places.second);
  else
    EXPECT_EQ(now[0].startBlock, places.first);
  std::string fs = testsupport::run_tool_ok({"fsstat", path_});
  EXPECT_NE(std::string::npos, fs.find("Volume Unmounted Properly")) << fs;
  if (journal_file) {
    std::string copied = testsupport::read_file_range(path_, uint64_t(now[0].startBlock) * kBlock, pattern.size());
    EXPECT_EQ(hfsrig::md5_hex(pattern.data(), pattern.size()), hfsrig::md5_hex(copied.data(), copied.size()));
  }
  {
    Image img(path_);
    expect_check_passes(img.c, kSize);
  }
  // The engine opens it with the journal at its new place.
  reopen();
  EXPECT_EQ(journal_file ? uint64_t(now[0].startBlock) * kBlock : journal_offset, hfs_fs_journal_info(v_)->offset);
  if (!journal_file) {
    EXPECT_EQ(now[0].startBlock, hfs_fs_info(v_)->journal_info_block);
  }
}

INSTANTIATE_TEST_SUITE_P(HfsRelocateCases, HfsRelocateJournal,
                         ::testing::Values(JournalCase{"JournalMoves", ".journal", true, false},
                                           JournalCase{"JournalIsCopiedEvenWithNoCopy", ".journal", true, true},
                                           JournalCase{"InfoBlockMoves", ".journal_info_block", true, false},
                                           JournalCase{"JournalWithoutARunOfItsSizeRefuses", ".journal", false,
                                                       false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
