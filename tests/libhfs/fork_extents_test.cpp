// Splitting, replacing and deleting the extents of a fragmented file on a
// volume the engine formatted; sleuthkit's icat and fsstat judge the result.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <random>
#include <vector>

#include "libhfs/hfs.h"
// Internals: this file marks special files dirty.
#include "libhfs/hfs_internal.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

// Extents compare by place and length (and print so in failures).
static bool operator==(const HFSPlusExtentDescriptor &a, const HFSPlusExtentDescriptor &b) {
  return a.startBlock == b.startBlock && a.blockCount == b.blockCount;
}
static void PrintTo(const HFSPlusExtentDescriptor &e, std::ostream *os) { *os << e.startBlock << "+" << e.blockCount; }

namespace {

using hfstest::Image;
using Extents = std::vector<HFSPlusExtentDescriptor>;
constexpr uint64_t MiB = 1ull << 20;

struct HookCall {
  int op;
  HFSPlusExtentDescriptor n, o;
  uint32_t block;
};

void record_hook(HFSVolume *, int op, const HFSPlusExtentDescriptor *n, const HFSPlusExtentDescriptor *o, uint32_t,
                 int, uint32_t block, void *user) {
  static_cast<std::vector<HookCall> *>(user)->push_back({op, *n, *o, block});
}

class HfsForkExtents : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, 16 * MiB);
    img_ = std::make_unique<Image>(path_, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 512;
    p.volume_name = "Forks";
    v_ = hfs_fs_create(img_->c, 0, 16 * MiB, &p);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
    // Two files grown in turn: every write of one lands apart from the last.
    f_ = hfs_open_in_folder(v_, kHFSRootFolderID, "frag", "w", 0u, 0u, 0);
    HFSFile *g = hfs_open_in_folder(v_, kHFSRootFolderID, "gap", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f_) << hfstest::last_error_text();
    ASSERT_NE(nullptr, g) << hfstest::last_error_text();
    std::mt19937 rng(7);
    data_.resize(30 * 1024);
    for (auto &c : data_)
      c = char(rng());
    std::string pad(1024, 'p');
    for (size_t at = 0; at < data_.size(); at += 1024) {
      ASSERT_EQ(1024, hfs_write(f_, HFSDataFork, int64_t(at), data_.data() + at, 1024));
      ASSERT_EQ(1024, hfs_write(g, HFSDataFork, int64_t(at), pad.data(), 1024));
    }
    hfs_close(g);
    before_ = extents();
    ASSERT_EQ(30u, before_.size()); // 8 in the fork data, then records of 8, 8 and 6
    hfs_set_extent_hook(v_, record_hook, &calls_);
  }
  void TearDown() override {
    if (f_)
      hfs_close(f_);
    if (v_)
      hfs_fs_close(v_);
  }
  Extents extents() {
    uint32_t n = 64;
    Extents e(n);
    EXPECT_EQ(0, hfs_get_fork_extents(f_, HFSDataFork, e.data(), &n)) << hfstest::last_error_text();
    e.resize(n);
    return e;
  }
  // Closes everything and has sleuthkit read the file back.
  void expect_sleuthkit_reads(const std::string &expected) {
    uint32_t cnid = hfs_file_cnid(f_);
    hfs_close(f_);
    f_ = nullptr;
    hfs_fs_close(v_);
    v_ = nullptr;
    EXPECT_EQ(expected, testsupport::run_tool_ok({"icat", path_, std::to_string(cnid)}));
    std::string fs = testsupport::run_tool_ok({"fsstat", path_});
    EXPECT_NE(std::string::npos, fs.find("Volume Unmounted Properly")) << fs;
    img_ = std::make_unique<Image>(path_, O_RDWR);
    v_ = hfs_open(img_->c, 0, 0, 16 * MiB, "r");
    ASSERT_NE(nullptr, v_);
    std::string failure;
    auto ours = hfstest::walk_volume(v_, &failure);
    EXPECT_EQ("", failure);
    EXPECT_EQ(hfsrig::md5_hex(expected.data(), expected.size()), ours["/frag"].md5);
  }
  testsupport::TempDir tmp_;
  std::string path_, data_;
  std::unique_ptr<Image> img_;
  HFSVolume *v_ = nullptr;
  HFSFile *f_ = nullptr;
  Extents before_;
  std::vector<HookCall> calls_;
};

// Each extent is 2 blocks long: fork block 2k + 1 is the middle of extent k.
struct SplitCase {
  const char *name;
  uint32_t extent;
};

class HfsSplit : public HfsForkExtents, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(HfsSplit, CutsOneExtentAndRekeysLaterRecords) {
  uint32_t k = GetParam().extent, block = 2 * k + 1, out = 0;
  ASSERT_EQ(0, hfs_split_extent(f_, HFSDataFork, block, &out)) << hfstest::last_error_text();
  EXPECT_EQ(block, out);
  Extents want = before_;
  want[k].blockCount = 1;
  want.insert(want.begin() + k + 1, HFSPlusExtentDescriptor{before_[k].startBlock + 1, 1});
  EXPECT_EQ(want, extents());
  ASSERT_EQ(1u, calls_.size());
  EXPECT_EQ(4, calls_[0].op);
  EXPECT_EQ(block, calls_[0].block);
  // Splitting at an extent's start changes nothing.
  ASSERT_EQ(0, hfs_split_extent(f_, HFSDataFork, block, nullptr));
  EXPECT_EQ(want, extents());
  expect_sleuthkit_reads(data_);
}

INSTANTIATE_TEST_SUITE_P(HfsForkCases, HfsSplit,
                         ::testing::Values(SplitCase{"ForkData", 2}, SplitCase{"LastOfForkData", 7},
                                           SplitCase{"FirstRecord", 8}, SplitCase{"MiddleRecord", 12},
                                           SplitCase{"LastRecordFull", 23}, SplitCase{"LastExtent", 29}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HfsForkExtents, SplitRefusals) {
  uint32_t out = 99;
  EXPECT_EQ(0, hfs_split_extent(f_, 2, 1, &out));
  EXPECT_EQ(0u, out);
  EXPECT_EQ(-1, hfs_split_extent(f_, 2, 1, nullptr));
  EXPECT_EQ(176u, hfs_last_error());
  EXPECT_EQ(0, hfs_split_extent(f_, HFSDataFork, 0, nullptr)); // block 0 is never split
  EXPECT_EQ(-1, hfs_split_extent(f_, HFSDataFork, 60, nullptr)); // past the end
  EXPECT_EQ(before_, extents());
}

// Moves an extent's blocks elsewhere, then points the fork at the copy.
class HfsUpdate : public HfsForkExtents, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HfsUpdate, ReplacesTheExtentWhereverItIs) {
  uint32_t k = GetParam();
  HFSPlusExtentDescriptor old = before_[k], moved{0, old.blockCount};
  ASSERT_EQ(0, hfs_allocate_contiguous(v_, &moved)) << hfstest::last_error_text();
  // Close and reopen the file so everything it wrote is on the disk.
  uint32_t cnid = hfs_file_cnid(f_);
  hfs_close(f_);
  f_ = hfs_open_by_cnid(v_, cnid, "r+");
  ASSERT_NE(nullptr, f_) << hfstest::last_error_text();
  uint32_t bs = hfs_fs_block_size(v_);
  std::string bytes(size_t(old.blockCount) * bs, '\0');
  ASSERT_EQ(0, cache_read(hfs_fs_provider(v_), uint64_t(old.startBlock) * bs, bytes.data(), bytes.size()));
  ASSERT_EQ(0, cache_write(hfs_fs_provider(v_), uint64_t(moved.startBlock) * bs, bytes.data(), bytes.size()));
  // Scribble over the old place: the file must no longer read from it.
  std::string junk(bytes.size(), 'J');
  ASSERT_EQ(0, cache_write(hfs_fs_provider(v_), uint64_t(old.startBlock) * bs, junk.data(), junk.size()));
  ASSERT_EQ(0, hfs_update_extent(f_, HFSDataFork, &old, &moved)) << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_free_extent(v_, &old));
  Extents want = before_;
  want[k] = moved;
  EXPECT_EQ(want, extents());
  ASSERT_EQ(1u, calls_.size());
  EXPECT_EQ(1, calls_[0].op);
  EXPECT_EQ(2 * k, calls_[0].block);
  expect_sleuthkit_reads(data_);
}

INSTANTIATE_TEST_SUITE_P(HfsForkCases, HfsUpdate, ::testing::Values(0u, 7u, 8u, 20u, 29u));

TEST_F(HfsForkExtents, UpdateOfAnExtentTheForkDoesNotHaveFails) {
  HFSPlusExtentDescriptor stranger{before_[0].startBlock + 1, 2}, other{1000, 2};
  EXPECT_EQ(-1, hfs_update_extent(f_, HFSDataFork, &stranger, &other));
  EXPECT_EQ(65u, hfs_last_error());
  HFSFile *empty = hfs_open_in_folder(v_, kHFSRootFolderID, "empty", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(-1, hfs_update_extent(empty, HFSDataFork, &before_[0], &other));
  EXPECT_EQ(64u, hfs_last_error());
  hfs_close(empty);
  EXPECT_EQ(before_, extents());
}

std::vector<HFSPlusExtentDescriptor> *g_deleted;
void collect(HFSVolume *v, const HFSPlusExtentDescriptor *e, uint32_t) {
  g_deleted->push_back(*e);
  hfs_free_extent(v, e);
}

TEST_F(HfsForkExtents, DeletingTheOverflowRecordsHandsEveryExtentToTheCallback) {
  Extents deleted;
  g_deleted = &deleted;
  uint32_t inline_blocks = 16;
  uint32_t free_before = hfs_fs_free_blocks(v_);
  ASSERT_EQ(0, hfs_delete_extent_records(f_, HFSDataFork, inline_blocks, 60, collect)) << hfstest::last_error_text();
  EXPECT_EQ(Extents(before_.begin() + 8, before_.end()), deleted);
  EXPECT_EQ(22u, calls_.size());
  EXPECT_EQ(free_before + 44, hfs_fs_free_blocks(v_));
  // The fork now ends with its fork data.
  HFSPlusForkData *fd = hfs_file_fork(f_, HFSDataFork);
  fd->totalBlocks = inline_blocks;
  fd->logicalSize = uint64_t(inline_blocks) * 512;
  f_->flags |= HFSFF_DIRTY;
  EXPECT_EQ(Extents(before_.begin(), before_.begin() + 8), extents());
  // A start that is no record's key is refused.
  EXPECT_EQ(-1, hfs_delete_extent_records(f_, HFSDataFork, 17, 60, nullptr));
  EXPECT_EQ(72u, hfs_last_error());
  expect_sleuthkit_reads(data_.substr(0, inline_blocks * 512));
}


// Splitting and collapsing again gives back the list split, when both
// pieces stayed in one record; pieces in two records stay apart.
struct CollapseCase {
  const char *name;
  std::vector<uint32_t> splits; // fork blocks
  bool restores;
};

class HfsCollapse : public HfsForkExtents, public ::testing::WithParamInterface<CollapseCase> {};

TEST_P(HfsCollapse, MergesNeighboursWithinRecords) {
  for (uint32_t b : GetParam().splits)
    ASSERT_EQ(0, hfs_split_extent(f_, HFSDataFork, b, nullptr)) << hfstest::last_error_text();
  Extents split = extents();
  calls_.clear();
  ASSERT_EQ(0, hfs_collapse_extents(f_, HFSDataFork)) << hfstest::last_error_text();
  if (GetParam().restores) {
    EXPECT_EQ(before_, extents());
    EXPECT_EQ(GetParam().splits.size(), calls_.size());
    for (auto &c : calls_)
      EXPECT_EQ(2, c.op);
  } else {
    EXPECT_EQ(split, extents());
    EXPECT_TRUE(calls_.empty());
  }
  expect_sleuthkit_reads(data_);
}

INSTANTIATE_TEST_SUITE_P(HfsForkCases, HfsCollapse,
                         ::testing::Values(CollapseCase{"ForkData", {5}, true},
                                           CollapseCase{"Records", {17, 41, 57}, true},
                                           CollapseCase{"AcrossRecords", {15}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HfsForkExtents, CollapseToOneExtentSaysSo) {
  HFSFile *one = hfs_open_in_folder(v_, kHFSRootFolderID, "one", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, one);
  std::string bytes(8192, 'o');
  ASSERT_EQ(8192, hfs_write(one, HFSDataFork, 0, bytes.data(), bytes.size()));
  uint32_t n = 4;
  HFSPlusExtentDescriptor e[4];
  ASSERT_EQ(0, hfs_get_fork_extents(one, HFSDataFork, e, &n));
  ASSERT_EQ(1u, n);
  HFSPlusExtentDescriptor whole = e[0];
  ASSERT_EQ(0, hfs_split_extent(one, HFSDataFork, 4, nullptr));
  ASSERT_EQ(0, hfs_split_extent(one, HFSDataFork, 8, nullptr));
  n = 4;
  ASSERT_EQ(0, hfs_get_fork_extents(one, HFSDataFork, e, &n));
  EXPECT_EQ(3u, n);
  calls_.clear();
  ASSERT_EQ(0, hfs_collapse_extents(one, HFSDataFork));
  n = 4;
  ASSERT_EQ(0, hfs_get_fork_extents(one, HFSDataFork, e, &n));
  ASSERT_EQ(1u, n);
  EXPECT_EQ(whole, e[0]);
  ASSERT_EQ(2u, calls_.size());
  EXPECT_EQ(2, calls_[0].op);
  EXPECT_EQ(3, calls_[1].op);
  // Nothing left to merge: no change, no call.
  ASSERT_EQ(0, hfs_collapse_extents(one, HFSDataFork));
  EXPECT_EQ(2u, calls_.size());
  hfs_close(one);
}

} // namespace
