// Growing and shrinking volumes the engine formatted and filled: after each
// resize our check passes, fsstat's block and free counts agree with
// blkls, the alternate header at the new end matches the primary, and with
// the image cut to the new length icat reads every file as written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <random>
#include <vector>

#include "libfsutils/btree/btrecops.h"
#include "libhfs/hfs.h"
// Internals: this file limits the allocator and marks special files dirty.
#include "libhfs/hfs_internal.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20;

using hfstest::random_bytes;


struct Phase {
  uint32_t phase, value;
};
void record_phase(uint32_t phase, uint32_t value, void *context) {
  static_cast<std::vector<Phase> *>(context)->push_back({phase, value});
}

class HfsResize : public ::testing::Test {
protected:
  void SetUp() override { hfs_clear_errors(); }
  void TearDown() override {
    if (v_)
      hfs_fs_close(v_);
  }
  // A volume of `length` bytes at the start of an image of `image_size`.
  void format(uint64_t length, uint64_t image_size, uint32_t block_size = 4096, bool journaled = false) {
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, image_size);
    img_ = std::make_unique<Image>(path_, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = block_size;
    p.volume_name = "Resize";
    if (journaled)
      p.flags |= HFS_FORMAT_JOURNALED;
    v_ = hfs_fs_create(img_->c, 0, length, &p);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  // Files written in turns (fragmented, some past their fork data).
  void fill(int files, size_t bytes, size_t piece) {
    std::vector<HFSFile *> open;
    for (int i = 0; i < files; i++) {
      std::string name = "f" + std::to_string(i);
      HFSFile *f = hfs_open_in_folder(v_, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
      ASSERT_NE(nullptr, f) << hfstest::last_error_text();
      open.push_back(f);
      data_[name] = random_bytes(bytes, uint32_t(i + 1));
    }
    for (size_t at = 0; at < bytes; at += piece)
      for (int i = 0; i < files; i++) {
        std::string &d = data_["f" + std::to_string(i)];
        size_t n = std::min(piece, bytes - at);
        ASSERT_EQ(int64_t(n), hfs_write(open[i], HFSDataFork, int64_t(at), d.data() + at, n));
      }
    for (size_t i = 0; i < open.size(); i++) {
      cnid_["f" + std::to_string(i)] = hfs_file_cnid(open[i]);
      hfs_close(open[i]);
    }
  }
  void remove(const std::string &name) {
    ASSERT_EQ(0, hfs_unlink(v_, kHFSRootFolderID, name.c_str())) << hfstest::last_error_text();
    data_.erase(name);
    cnid_.erase(name);
  }
  // Closes the volume and judges it at `length` bytes.
  void judge(uint64_t length) {
    if (v_)
      hfs_fs_close(v_);
    v_ = nullptr;
    img_.reset();
    uint32_t bs = 0, blocks = 0;
    {
      Image img(path_);
      HFSVolume *v = hfs_open(img.c, 0, 0, length, "rv");
      ASSERT_NE(nullptr, v) << "check: " << hfstest::last_error_text();
      bs = hfs_fs_block_size(v);
      blocks = hfs_fs_total_blocks(v);
      EXPECT_EQ(length / bs, blocks);
      hfs_fs_close(v);
    }
    std::string header = testsupport::read_file_range(path_, 1024, 512);
    std::string alternate = testsupport::read_file_range(path_, length - 1024, 512);
    EXPECT_EQ(hfsrig::md5_hex(header.data(), 512), hfsrig::md5_hex(alternate.data(), 512))
        << "alternate header at " << length - 1024;
    // The image cut to the new length.
    std::string cut = tmp_.file("cut.img");
    testsupport::run_tool_ok({"cp", "--sparse=always", path_, cut});
    ASSERT_EQ(0, truncate(cut.c_str(), off_t(length)));
    std::string fs = testsupport::run_tool_ok({"fsstat", cut});
    EXPECT_EQ(uint64_t(blocks - 1), hfstest::number_after(fs, "Block Range: 0 - ")) << fs;
    EXPECT_EQ(hfstest::blkls_free_blocks(cut), hfstest::number_after(fs, "Number of Free Blocks: "));
    for (const auto &[name, bytes] : data_) {
      std::string back = testsupport::run_tool_ok({"icat", cut, std::to_string(cnid_[name])});
      EXPECT_EQ(hfsrig::md5_hex(bytes.data(), bytes.size()), hfsrig::md5_hex(back.data(), back.size())) << name;
    }
    unlink(cut.c_str());
    img_ = std::make_unique<Image>(path_, O_RDWR);
    v_ = hfs_open(img_->c, 0, 0, length, "w");
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  // A filler file over the free blocks below `limit` that leaves no free
  // run longer than `run` blocks there.
  void fill_leaving_runs(uint32_t limit, uint32_t run_length) {
    HFSFile *filler = hfs_open_in_folder(v_, kHFSRootFolderID, "filler", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, filler);
    uint32_t run = 0;
    for (uint32_t b = 0; b <= limit; b++) {
      HFSPlusExtentDescriptor one{b, 1};
      bool take = b < limit && b % (2 * run_length) < run_length && hfs_test_extent_free(v_, &one) == 0;
      if (take) {
        run++;
        continue;
      }
      if (run) {
        HFSPlusExtentDescriptor chunk{b - run, run};
        ASSERT_EQ(0, hfs_allocate_extent(v_, &chunk));
        ASSERT_EQ(0, hfs_append_extent(filler, HFSDataFork, &chunk, false)) << hfstest::last_error_text();
      }
      run = 0;
    }
    hfs_file_fork(filler, HFSDataFork)->logicalSize = uint64_t(hfs_file_fork(filler, HFSDataFork)->totalBlocks) * 4096;
    filler->flags |= HFSFF_DIRTY;
    hfs_close(filler);
  }
  // After a refused resize: the handle went, the volume keeps its size,
  // has no allocation limit and passes the check.
  void expect_unchanged(uint64_t length, uint32_t blocks, bool check = true) {
    img_ = std::make_unique<Image>(path_, O_RDWR);
    v_ = hfs_open(img_->c, 0, 0, length, check ? "wv" : "w");
    ASSERT_NE(nullptr, v_) << "check: " << hfstest::last_error_text();
    EXPECT_EQ(blocks, hfs_fs_total_blocks(v_));
    EXPECT_EQ(0u, v_->alloc_limit);
  }
  HFSVolume *resize(uint64_t length, std::vector<Phase> *phases = nullptr) {
    HFSVolume *v = v_;
    v_ = nullptr;
    hfs_clear_errors();
    v_ = hfs_fs_resize(v, length, phases ? record_phase : nullptr, phases, 0, 512);
    return v_;
  }
  testsupport::TempDir tmp_;
  std::string path_;
  std::unique_ptr<Image> img_;
  HFSVolume *v_ = nullptr;
  std::map<std::string, std::string> data_;
  std::map<std::string, uint32_t> cnid_;
};

#ifndef HFS_RESIZE_STRESS

struct GrowCase {
  const char *name;
  uint64_t from, to;
  uint32_t block_size;
  bool full = false; // no free block left: the new bitmap block goes past the old end
};
void PrintTo(const GrowCase &c, std::ostream *os) { *os << c.name; }

class HfsResizeGrow : public HfsResize, public ::testing::WithParamInterface<GrowCase> {};

TEST_P(HfsResizeGrow, NewBlocksAreFreeAndCountedOnce) {
  const GrowCase &c = GetParam();
  format(c.from, c.to, c.block_size);
  fill(3, 40000, 4000);
  if (c.full)
    fill_leaving_runs(hfs_fs_total_blocks(v_), hfs_fs_total_blocks(v_));
  uint32_t free_before = hfs_fs_free_blocks(v_), A = hfs_fs_total_blocks(v_);
  std::vector<Phase> phases;
  ASSERT_NE(nullptr, resize(c.to, &phases)) << hfstest::last_error_text();
  uint32_t B = uint32_t(c.to / c.block_size);
  EXPECT_EQ(B, hfs_fs_total_blocks(v_));
  uint32_t bitmap_growth = uint32_t((((uint64_t(B) + 7) / 8 + c.block_size - 1) / c.block_size) -
                                    (((uint64_t(A) + 7) / 8 + c.block_size - 1) / c.block_size));
  EXPECT_EQ(free_before + (B - A) - bitmap_growth, hfs_fs_free_blocks(v_));
  ASSERT_EQ(1u, phases.size());
  EXPECT_EQ(5u, phases[0].phase);
  EXPECT_EQ(0xFFFFFFFFu, phases[0].value);
  judge(c.to);
}

INSTANTIATE_TEST_SUITE_P(HfsResizeCases, HfsResizeGrow,
                         ::testing::Values(GrowCase{"Double", 16 * MiB, 32 * MiB, 4096},
                                           // One bitmap block covers 128 MiB of 4 KiB blocks.
                                           GrowCase{"AcrossABitmapBlock", 128 * MiB, 129 * MiB, 4096},
                                           GrowCase{"AcrossABitmapBlockWhenFull", 128 * MiB, 129 * MiB, 4096, true},
                                           GrowCase{"SmallBlocks", 8 * MiB, 20 * MiB + 512, 512}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HfsResize, ShrinkMovesTheDataBelowTheNewEnd) {
  format(64 * MiB, 64 * MiB);
  // A pad holds the low blocks while the files are written, then goes.
  fill(1, 24 * MiB, MiB);
  cnid_["pad"] = cnid_["f0"];
  data_["pad"] = data_["f0"];
  cnid_.erase("f0");
  data_.erase("f0");
  ASSERT_EQ(0, hfs_rename(v_, kHFSRootFolderID, "f0", kHFSRootFolderID, "pad"));
  fill(4, 2 * MiB, 64 * 1024);
  remove("pad");
  uint32_t last = 0;
  ASSERT_EQ(0, hfs_find_last_used_block(v_, &last, 0, nullptr, nullptr));
  ASSERT_GT(uint64_t(last) * 4096, 24 * MiB);
  std::vector<Phase> phases;
  ASSERT_NE(nullptr, resize(20 * MiB + 4096, &phases)) << hfstest::last_error_text();
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(0u, phases.front().phase);
  EXPECT_EQ(1u, phases[1].phase);
  EXPECT_EQ(0xFFFFFFFFu, phases[1].value);
  EXPECT_EQ(6u, phases.back().phase);
  EXPECT_EQ(1u, phases[phases.size() - 2].phase);
  EXPECT_EQ(10000u, phases[phases.size() - 2].value);
  judge(20 * MiB + 4096);
  // And back up.
  ASSERT_NE(nullptr, resize(64 * MiB)) << hfstest::last_error_text();
  judge(64 * MiB);
}

TEST_F(HfsResize, ShrinkWhoseDataFitsReportsNoCompaction) {
  format(32 * MiB, 32 * MiB);
  fill(2, 100000, 10000);
  auto places = [&] {
    std::vector<uint32_t> out;
    for (const auto &[name, cnid] : cnid_) {
      HFSFile *f = hfs_open_by_cnid(v_, cnid, "r");
      EXPECT_NE(nullptr, f);
      if (!f)
        continue;
      uint32_t n = 64;
      std::vector<HFSPlusExtentDescriptor> e(n);
      EXPECT_EQ(0, hfs_get_fork_extents(f, HFSDataFork, e.data(), &n));
      for (uint32_t i = 0; i < n && i < 64; i++) {
        out.push_back(e[i].startBlock);
        out.push_back(e[i].blockCount);
      }
      hfs_close(f);
    }
    return out;
  };
  auto before = places();
  std::vector<Phase> phases;
  ASSERT_NE(nullptr, resize(16 * MiB, &phases)) << hfstest::last_error_text();
  ASSERT_EQ(2u, phases.size());
  EXPECT_EQ(0u, phases[0].phase);
  EXPECT_EQ(6u, phases[1].phase);
  EXPECT_EQ(before, places()); // nothing moved
  judge(16 * MiB);
}

TEST_F(HfsResize, SameBlockCountRewritesOnlyTheHeaders) {
  format(16 * MiB, 17 * MiB);
  HFSVolume *before = v_;
  ASSERT_EQ(before, resize(16 * MiB + 100));
  EXPECT_EQ(16 * MiB + 100, hfs_fs_length(v_));
  judge(16 * MiB + 100);
  // Not a multiple of the block size: the count rounds down, the length stays.
  ASSERT_NE(nullptr, resize(12 * MiB + 5000));
  EXPECT_EQ(uint32_t((12 * MiB + 5000) / 4096), hfs_fs_total_blocks(v_));
  EXPECT_EQ(12 * MiB + 5000, hfs_fs_length(v_));
  judge(12 * MiB + 5000);
}

struct ClumpCase {
  const char *name;
  uint64_t to;
  uint32_t clump;
};
void PrintTo(const ClumpCase &c, std::ostream *os) { *os << c.name; }
class HfsResizeClump : public HfsResize, public ::testing::WithParamInterface<ClumpCase> {};

TEST_P(HfsResizeClump, CatalogClumpPast500MiB) {
  format(64 * MiB, GetParam().to);
  ASSERT_LT(hfs_file_fork(hfs_fs_special_file(v_, HFS_SPECIAL_CATALOG), HFSDataFork)->clumpSize, 0x100000u);
  uint32_t was = hfs_file_fork(hfs_fs_special_file(v_, HFS_SPECIAL_CATALOG), HFSDataFork)->clumpSize;
  ASSERT_NE(nullptr, resize(GetParam().to)) << hfstest::last_error_text();
  EXPECT_EQ(GetParam().clump ? GetParam().clump : was,
            hfs_file_fork(hfs_fs_special_file(v_, HFS_SPECIAL_CATALOG), HFSDataFork)->clumpSize);
}

INSTANTIATE_TEST_SUITE_P(HfsResizeCases, HfsResizeClump,
                         ::testing::Values(ClumpCase{"Exactly500MiB", 500 * MiB, 0},
                                           ClumpCase{"Past500MiB", 500 * MiB + 4096, 0x100000}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Refusals ----------------------------------------------------------------

TEST_F(HfsResize, Refusals) {
  struct Case {
    const char *name;
    uint64_t length;
    uint32_t code;
  };
  format(16 * MiB, 32 * MiB);
  fill(2, 2 * MiB, 64 * 1024);
  for (const Case &c : {Case{"PastTheProvider", 32 * MiB + 4096, 49}, Case{"LessThanTheUsed", 2 * MiB, 179}}) {
    uint32_t blocks = hfs_fs_total_blocks(v_);
    EXPECT_EQ(nullptr, resize(c.length)) << c.name;
    EXPECT_EQ(c.code, hfs_last_error()) << c.name;
    // The handle went; the volume keeps its size and passes the check.
    img_ = std::make_unique<Image>(path_, O_RDWR);
    v_ = hfs_open(img_->c, 0, 0, 16 * MiB, "wv");
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
    EXPECT_EQ(blocks, hfs_fs_total_blocks(v_));
    EXPECT_EQ(0u, v_->alloc_limit);
  }
}

TEST_F(HfsResize, LegacyHfsIsRefused) {
  path_ = tmp_.file("hfs.img");
  testsupport::make_sparse_image(path_, 8 * MiB);
  img_ = std::make_unique<Image>(path_, O_RDWR);
  hfs_format_parameters p{};
  p.type = HFS_FORMAT_HFS;
  p.volume_name = "Legacy";
  v_ = hfs_fs_create(img_->c, 0, 8 * MiB, &p);
  ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  EXPECT_EQ(nullptr, resize(4 * MiB));
  EXPECT_EQ(48u, hfs_last_error());
}

TEST_F(HfsResize, MoreThanTheBlockLimitIsRefused) {
  // 512-byte blocks: 0xFFFFFC00 blocks are 2 TiB less 512 KiB, in a sparse image.
  uint64_t limit = 0xFFFFFC00ull * 512;
  format(8 * MiB, limit + 512, 512);
  EXPECT_EQ(nullptr, resize(limit + 512));
  EXPECT_EQ(51u, hfs_last_error());
}

// The largest block count is accepted (one more is refused above): a grow to 0xFFFFFC00 blocks of 512 bytes, whose bitmap is
// 512 MiB.
TEST_F(HfsResize, TheBlockLimitIsAccepted) {
  uint64_t limit = 0xFFFFFC00ull * 512;
  format(8 * MiB, limit, 512);
  ASSERT_NE(nullptr, resize(limit)) << hfstest::last_error_text();
  EXPECT_EQ(0xFFFFFC00u, hfs_fs_total_blocks(v_));
  HFSPlusExtentDescriptor last{0xFFFFFC00u - hfs_fs_trailing_reserved_blocks(v_) - 1, 1};
  EXPECT_EQ(0, hfs_test_extent_free(v_, &last));
}

TEST_F(HfsResize, ShrinkStoppedByTheRelocationKeepsItsCode) {
  format(32 * MiB, 32 * MiB, 4096, true);
  // The journal (never split, 128 blocks) goes past the new end, and a
  // filler file leaves no free run longer than 64 blocks below it.
  HFSFile *j = hfs_open_in_folder(v_, kHFSRootFolderID, ".journal", "r+");
  ASSERT_NE(nullptr, j);
  HFSPlusExtentDescriptor old = hfs_file_fork(j, HFSDataFork)->extents[0], up{6000, old.blockCount};
  ASSERT_EQ(0, hfs_allocate_extent(v_, &up));
  ASSERT_EQ(0, hfs_move_extent(j, HFSDataFork, nullptr, &old, &up, 0, nullptr, nullptr)) << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_free_extent(v_, &old));
  hfs_close(j);
  fill_leaving_runs(4096, 64);
  uint32_t blocks = hfs_fs_total_blocks(v_);
  ASSERT_EQ(nullptr, resize(16 * MiB));
  EXPECT_EQ(153u, hfs_last_error());
  expect_unchanged(32 * MiB, blocks);
}

// Attribute extents move whole: with no run of their size below the new
// end the shrink stops with 153, with no owner to open with 152.
struct AttrCase {
  const char *name;
  bool owner;
  bool room;
  uint32_t code;
};
void PrintTo(const AttrCase &c, std::ostream *os) { *os << c.name; }
class HfsResizeAttr : public HfsResize, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(HfsResizeAttr, AttributeExtentsMoveWholeOrStop) {
  const AttrCase &c = GetParam();
  format(32 * MiB, 32 * MiB);
  // Our format leaves the attributes file empty: give it four nodes.
  HFSPlusExtentDescriptor tree{0, 4};
  ASSERT_EQ(0, hfs_allocate_contiguous(v_, &tree));
  ASSERT_EQ(0, hfs_write_empty_btree(img_->c, uint64_t(tree.startBlock) * 4096, 4 * 4096, 4096, 0x6, 266, 0));
  HFSFile *attributes = hfs_fs_special_file(v_, HFS_SPECIAL_ATTRIBUTES);
  hfs_file_fork(attributes, HFSDataFork)->logicalSize = 4 * 4096;
  hfs_file_fork(attributes, HFSDataFork)->totalBlocks = 4;
  hfs_file_fork(attributes, HFSDataFork)->extents[0] = tree;
  attributes->flags |= HFSFF_DIRTY;
  ASSERT_EQ(0, hfs_open_attributes_btree(v_)) << hfstest::last_error_text();
  HFSFile *owner = hfs_open_in_folder(v_, kHFSRootFolderID, "owner", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, owner);
  uint32_t cnid = c.owner ? hfs_file_cnid(owner) : 9999;
  hfs_close(owner);
  HFSPlusExtentDescriptor far{6000, 16};
  ASSERT_EQ(0, hfs_allocate_extent(v_, &far));
  std::string bytes = random_bytes(16 * 4096, 77);
  ASSERT_EQ(0, cache_write(hfs_fs_provider(v_), 6000ull * 4096, bytes.data(), bytes.size()));
  uint8_t record[88] = {};
  store_be32(record, 0x20);
  store_be64(record + 8, bytes.size());
  store_be32(record + 20, 16);
  store_be32(record + 24, far.startBlock);
  store_be32(record + 28, far.blockCount);
  uint8_t key[12 + 256];
  uint16_t klen = hfs_attr_make_key(key, cnid, "big");
  hfs_fs_lock_real(v_);
  BTreeIterator *it = bti_create(hfs_fs_attributes_btree(v_));
  BTreePathEntry path[BT_MAX_PATH] = {};
  int found = bti_find_key(it, key, klen, path);
  ASSERT_TRUE(found >= 0 || bti_error(it) == BTI_ERR_EMPTY);
  ASSERT_EQ(0, bti_insert_record_unsafe(it, path, key, klen, record, sizeof record));
  bti_release(it);
  hfs_fs_unlock_real(v_);
  if (!c.room)
    fill_leaving_runs(4096, 8);
  uint32_t blocks = hfs_fs_total_blocks(v_);
  if (c.code) {
    ASSERT_EQ(nullptr, resize(16 * MiB));
    EXPECT_EQ(c.code, hfs_last_error());
    expect_unchanged(32 * MiB, blocks, c.owner);
    return;
  }
  ASSERT_NE(nullptr, resize(16 * MiB)) << hfstest::last_error_text();
  BTreeIterator *at = nullptr;
  ASSERT_EQ(1, hfs_find_attr(v_, cnid, "big", &at));
  uint16_t len = 0;
  const uint8_t *d = bti_data(at, &len);
  uint32_t start = load_be32(d + 24), count = load_be32(d + 28);
  bti_release(at);
  EXPECT_EQ(16u, count);
  EXPECT_LE(start + count, hfs_fs_total_blocks(v_) - hfs_fs_trailing_reserved_blocks(v_));
  std::string moved = testsupport::read_file_range(path_, uint64_t(start) * 4096, bytes.size());
  EXPECT_TRUE(moved == bytes);
  judge(16 * MiB);
}

INSTANTIATE_TEST_SUITE_P(HfsResizeCases, HfsResizeAttr,
                         ::testing::Values(AttrCase{"Moves", true, true, 0},
                                           AttrCase{"NoRunOfItsSize", true, false, 153},
                                           AttrCase{"NoOwner", false, true, 152}),
                         [](const auto &info) { return std::string(info.param.name); });

// A block nothing can move (a bad block) in the new trailing area.
TEST_F(HfsResize, UnmovableBlockInTheNewTrailingArea) {
  format(32 * MiB, 32 * MiB);
  HFSPlusExtentDescriptor bad{4095, 1};
  ASSERT_EQ(0, hfs_allocate_extent(v_, &bad));
  ASSERT_EQ(0, hfs_append_extent(hfs_fs_special_file(v_, HFS_SPECIAL_BADBLOCKS), HFSDataFork, &bad, false))
      << hfstest::last_error_text();
  uint32_t blocks = hfs_fs_total_blocks(v_);
  ASSERT_EQ(nullptr, resize(16 * MiB));
  EXPECT_EQ(52u, hfs_last_error());
  expect_unchanged(32 * MiB, blocks);
}

// A 32 MiB volume on `c` with a file "far" whose four blocks lie past a
// shrink to 16 MiB, so the shrink has a fork to move.
void format_with_far_file(cache *c, HFSVolume **out) {
  hfs_format_parameters p{};
  p.block_size = 4096;
  p.volume_name = "Walk";
  HFSVolume *v = hfs_fs_create(c, 0, 32 * MiB, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  *out = v;
  HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "far", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, f);
  HFSPlusExtentDescriptor e{6000, 4};
  ASSERT_EQ(0, hfs_allocate_extent(v, &e));
  ASSERT_EQ(0, hfs_append_extent(f, HFSDataFork, &e, false));
  hfs_file_fork(f, HFSDataFork)->logicalSize = 4 * 4096;
  hfs_close(f);
}

// A read of the catalog's leaf walk that fails (16).
TEST(HfsResizeWalk, FailedReadGives16) {
  cache *c = storagefixtures::fault_cache_create(32 * MiB, 512);
  HFSVolume *v = nullptr;
  ASSERT_NO_FATAL_FAILURE(format_with_far_file(c, &v));
  uint32_t blocks = hfs_fs_total_blocks(v);
  HFSPlusExtentDescriptor catalog = hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), HFSDataFork)->extents[0];
  // Nothing of the catalog may stay in the tree's or the volume's cache.
  ASSERT_EQ(0, bt_flush(hfs_fs_catalog_btree(v)));
  ASSERT_EQ(0, cache_flush(hfs_fs_provider(v)));
  cache_invalidate(hfs_fs_provider(v));
  storagefixtures::fault_cache_fail_reads_at(c, uint64_t(catalog.startBlock) * 4096, uint64_t(catalog.blockCount) * 4096);
  hfs_clear_errors();
  HFSVolume *r = hfs_fs_resize(v, 16 * MiB, nullptr, nullptr, 0, 512);
  EXPECT_EQ(nullptr, r);
  if (r)
    hfs_fs_close(r);
  EXPECT_EQ(16u, hfs_last_error());
  storagefixtures::fault_cache_clear_rules(c);
  v = hfs_open(c, 0, 0, 32 * MiB, "wv");
  ASSERT_NE(nullptr, v) << "check: " << hfstest::last_error_text();
  EXPECT_EQ(blocks, hfs_fs_total_blocks(v));
  hfs_fs_close(v);
  cache_release(c);
}

// A failure of the catalog's leaf walk: a node map that marks a node
// nothing reaches (115).
TEST(HfsResizeWalk, NodeMapDisagreeingWithTheTreeGives115) {
  cache *c = storagefixtures::fault_cache_create(32 * MiB, 512);
  HFSVolume *v = nullptr;
  ASSERT_NO_FATAL_FAILURE(format_with_far_file(c, &v));
  HFSPlusExtentDescriptor catalog = hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), HFSDataFork)->extents[0];
  uint32_t blocks = hfs_fs_total_blocks(v);
  hfs_fs_close(v);
  // The header node's map record (its third record) marks the last node used.
  uint8_t *bytes = storagefixtures::fault_cache_bytes(c);
  uint8_t *header = bytes + uint64_t(catalog.startBlock) * 4096;
  uint32_t node_size = load_be16(header + 14 + 18);
  uint32_t total_nodes = load_be32(header + 14 + 22);
  uint16_t map = load_be16(header + node_size - 6);
  uint32_t last = total_nodes - 1;
  ASSERT_EQ(0, header[map + last / 8] & (0x80 >> (last % 8))) << "the last node is in use";
  header[map + last / 8] |= uint8_t(0x80 >> (last % 8));
  v = hfs_open(c, 0, 0, 32 * MiB, "w");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_clear_errors();
  HFSVolume *r = hfs_fs_resize(v, 16 * MiB, nullptr, nullptr, 0, 512);
  EXPECT_EQ(nullptr, r);
  if (r)
    hfs_fs_close(r);
  EXPECT_EQ(115u, hfs_last_error());
  v = hfs_open(c, 0, 0, 32 * MiB, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_EQ(blocks, hfs_fs_total_blocks(v));
  hfs_fs_close(v);
  cache_release(c);
}

#endif

// A fixed-seed sequence of grows and shrinks, each judged in full; it
// passes through a grow across a bitmap block's reach (32768 blocks) and a
// shrink to exactly the used count.
class HfsResizeSequence : public HfsResize {
public:
  void run(int steps, uint32_t seed) {
    format(24 * MiB, 200 * MiB);
    fill(4, 700 * 1024, 16 * 1024);
    std::mt19937 rng(seed);
    uint64_t length = 24 * MiB;
    for (int i = 0; i < steps; i++) {
      uint32_t used = hfs_fs_total_blocks(v_) - hfs_fs_free_blocks(v_);
      uint64_t to;
      if (i % 5 == 1)
        to = 128 * MiB + 4096 * (1 + rng() % 64); // the bitmap gains a block
      else if (i % 5 == 3)
        to = uint64_t(used) * 4096; // exactly the used count
      else
        to = (uint64_t(used) + 64 + rng() % 30000) * 4096 + rng() % 4096;
      SCOPED_TRACE("step " + std::to_string(i) + ": " + std::to_string(length) + " -> " + std::to_string(to));
      ASSERT_NE(nullptr, resize(to)) << hfstest::last_error_text();
      length = to;
      judge(length);
      if (HasFatalFailure())
        return;
      size_t size = 50000 + rng() % 100000;
      if (i % 2 == 0 && uint64_t(hfs_fs_free_blocks(v_)) * 4096 > size + 256 * 1024) {
        // Some change between resizes, where there is room for it.
        std::string name = "s" + std::to_string(i);
        HFSFile *f = hfs_open_in_folder(v_, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
        ASSERT_NE(nullptr, f);
        data_[name] = random_bytes(size, uint32_t(i + 100));
        ASSERT_EQ(int64_t(data_[name].size()), hfs_write(f, HFSDataFork, 0, data_[name].data(), data_[name].size()));
        cnid_[name] = hfs_file_cnid(f);
        hfs_close(f);
      }
    }
  }
};

#ifndef HFS_RESIZE_STRESS
TEST_F(HfsResizeSequence, ShortRandomSequence) { run(6, 29); }
#else
TEST_F(HfsResizeSequence, LongRandomSequence) { run(24, 1229); }

#endif

} // namespace
