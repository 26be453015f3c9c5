// The allocation bitmap on volumes we format: random allocate/free sequences
// against a model of the bitmap (the free tree and the on-disk bitmap agree
// with it, and the free count too), the refusals and edge cases, the
// allocation limit, the last used block judged by blkls, the paged bitmap.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <random>
#include <sstream>
#include <vector>

#include "libfsutils/tree-bitmap.h"
#include "libhfs/hfs.h"
// Internals: this file sets the free count and reads the free-space tree and cursors.
#include "libhfs/hfs_internal.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20;

class HfsAlloc : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, size_);
    img_ = std::make_unique<Image>(path_, O_RDWR);
    hfs_format_parameters p{};
    p.volume_name = "Alloc";
    p.block_size = 512; // 65536 blocks: a bitmap of two 4096-byte pieces
    v_ = hfs_fs_create(img_->c, 0, size_, &p);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  void TearDown() override {
    if (v_)
      hfs_fs_close(v_);
  }
  std::vector<bool> disk_bitmap() {
    std::vector<uint8_t> bytes((hfs_fs_total_blocks(v_) + 7) / 8);
    EXPECT_EQ(int64_t(bytes.size()),
              hfs_read(hfs_fs_special_file(v_, HFS_SPECIAL_ALLOCATION), HFSDataFork, 0, bytes.data(), bytes.size()));
    std::vector<bool> bits(hfs_fs_total_blocks(v_));
    for (uint32_t b = 0; b < hfs_fs_total_blocks(v_); b++)
      bits[b] = bytes[b / 8] & (0x80 >> (b % 8));
    return bits;
  }
  testsupport::TempDir tmp_;
  std::string path_;
  uint64_t size_ = 32 * MiB;
  std::unique_ptr<Image> img_;
  HFSVolume *v_ = nullptr;
};

TEST_F(HfsAlloc, RandomSequencesKeepTreeBitmapAndCountInStep) {
  std::vector<bool> model = disk_bitmap();
  auto free_in_model = [&] {
    uint32_t n = 0;
    for (bool b : model)
      n += !b;
    return n;
  };
  ASSERT_EQ(free_in_model(), hfs_fs_free_blocks(v_));
  std::mt19937 rng(7);
  std::vector<HFSPlusExtentDescriptor> held;
  for (int step = 0; step < 1500; step++) {
    if (held.empty() || rng() % 3) {
      HFSPlusExtentDescriptor e{0, uint32_t(1 + rng() % 300)};
      bool partial = rng() % 2;
      if (hfs_find_free_extent(v_, &e, partial) < 0) {
        ASSERT_EQ(53u, hfs_last_error());
        continue;
      }
      ASSERT_GT(e.blockCount, 0u);
      for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; b++)
        ASSERT_FALSE(model[b]) << "found a used block " << b << " at step " << step;
      ASSERT_EQ(0, hfs_allocate_extent(v_, &e)) << hfstest::last_error_text();
      for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; b++)
        model[b] = true;
      held.push_back(e);
    } else {
      size_t i = rng() % held.size();
      HFSPlusExtentDescriptor e = held[i];
      held.erase(held.begin() + long(i));
      ASSERT_EQ(0, hfs_free_extent(v_, &e));
      for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; b++)
        model[b] = false;
    }
    ASSERT_EQ(free_in_model(), hfs_fs_free_blocks(v_)) << "step " << step;
  }
  EXPECT_EQ(model, disk_bitmap());
  // Every run the free tree holds is free in the bitmap.
  ASSERT_NE(nullptr, v_->free_tree);
  tb_iterator *it = tb_iter(v_->free_tree, 0);
  uint64_t runs = 0;
  for (tb_range r = tb_iter_next(it); tb_range_length(r); r = tb_iter_next(it), runs++)
    for (uint32_t b = tb_range_start(r); b < tb_range_start(r) + tb_range_length(r); b++)
      ASSERT_FALSE(model[b]) << "tree says free: " << b;
  tb_iter_end(it);
  EXPECT_GT(runs, 0u);
  // The cursors cover what they loaded and no more than the bitmap.
  for (uint64_t c : v_->free_cursors)
    EXPECT_LE(uint64_t(tb_range_start(c)) + tb_range_length(c), uint64_t(hfs_fs_total_blocks(v_) + 8 * 4096));
}

TEST_F(HfsAlloc, RefusalsAndEdgeCases) {
  uint32_t n = hfs_fs_total_blocks(v_);
  uint32_t free_before = hfs_fs_free_blocks(v_);
  HFSPlusExtentDescriptor past{n, 1};
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_allocate_extent(v_, &past));
  EXPECT_EQ(119u, hfs_last_error());
  EXPECT_EQ(n, hfs_last_error_value());
  HFSPlusExtentDescriptor none{5, 0};
  EXPECT_EQ(0, hfs_allocate_extent(v_, &none));
  // Freeing outside the volume is refused; freeing a free block succeeds
  // and does not count it twice.
  HFSPlusExtentDescriptor wrap{n - 2, 0xFFFFFFF0u};
  EXPECT_EQ(-1, hfs_free_extent(v_, &wrap));
  HFSPlusExtentDescriptor e{0, 10};
  ASSERT_EQ(0, hfs_find_free_extent(v_, &e, false));
  EXPECT_EQ(0, hfs_test_extent_free(v_, &e));
  EXPECT_EQ(0, hfs_free_extent(v_, &e));
  EXPECT_EQ(free_before, hfs_fs_free_blocks(v_));
  // An overlap found in a later piece of the bitmap puts the earlier pieces
  // back: nothing changes and the free tree is dropped.
  HFSPlusExtentDescriptor used{40000, 1};
  ASSERT_EQ(0, hfs_allocate_extent(v_, &used));
  std::vector<bool> before = disk_bitmap();
  HFSPlusExtentDescriptor over{30000, 10001};
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_allocate_extent(v_, &over));
  EXPECT_EQ(119u, hfs_last_error());
  EXPECT_EQ(nullptr, v_->free_tree);
  EXPECT_EQ(before, disk_bitmap());
  EXPECT_EQ(free_before - 1, hfs_fs_free_blocks(v_));
  EXPECT_EQ(-1, hfs_test_extent_free(v_, &over));
  // With a limit no extent ends above it.
  hfs_fs_set_alloc_limit(v_, 20000);
  for (int i = 0; i < 20; i++) {
    HFSPlusExtentDescriptor x{0, 700};
    if (hfs_allocate_contiguous(v_, &x) < 0)
      break;
    EXPECT_LE(x.startBlock + x.blockCount, 20000u);
  }
  HFSPlusExtentDescriptor big{0, 30000};
  EXPECT_EQ(-1, hfs_allocate_contiguous(v_, &big));
  hfs_fs_set_alloc_limit(v_, 0);
}

TEST_F(HfsAlloc, PartialSearchGivesTheLongestRun) {
  // Fragment the free space: every other run of 50 blocks used.
  uint32_t n = hfs_fs_total_blocks(v_);
  uint32_t first = 0;
  {
    HFSPlusExtentDescriptor e{0, 1};
    ASSERT_EQ(0, hfs_find_free_extent(v_, &e, false));
    first = e.startBlock;
  }
  for (uint32_t b = first; b + 100 < n - 10; b += 100) {
    HFSPlusExtentDescriptor e{b + 50, 50};
    ASSERT_EQ(0, hfs_allocate_extent(v_, &e));
  }
  hfs_fs_close(v_);
  v_ = hfs_open(img_->c, 0, 0, size_, "w");
  ASSERT_NE(nullptr, v_);
  HFSPlusExtentDescriptor want{0, 500};
  EXPECT_EQ(-1, hfs_find_free_extent(v_, &want, false));
  want = {0, 500};
  ASSERT_EQ(0, hfs_find_free_extent(v_, &want, true));
  uint32_t longest = 0, run = 0;
  for (bool used : disk_bitmap()) {
    run = used ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 500u);
  EXPECT_EQ(longest, want.blockCount);
  EXPECT_EQ(0, hfs_test_extent_free(v_, &want));
}

TEST_F(HfsAlloc, LastUsedBlockMatchesBlkls) {
  REQUIRE_TOOL("blkls");
  HFSPlusExtentDescriptor e{23456, 7};
  ASSERT_EQ(0, hfs_allocate_extent(v_, &e));
  uint32_t limit = hfs_fs_total_blocks(v_) - hfs_fs_trailing_reserved_blocks(v_);
  uint32_t last = 0;
  ASSERT_EQ(0, hfs_find_last_used_block(v_, &last, limit, nullptr, nullptr));
  EXPECT_EQ(23462u, last);
  uint32_t blocks = hfs_fs_total_blocks(v_);
  hfs_fs_close(v_);
  v_ = nullptr;
  // blkls -a -l lists every block with its allocation state.
  std::string out = testsupport::run_tool_ok({"blkls", "-a", "-l", path_});
  std::istringstream in(out);
  std::string line;
  uint64_t highest = 0, below_tail = 0;
  while (std::getline(in, line)) {
    uint64_t block;
    char state;
    if (sscanf(line.c_str(), "%lu|%c", &block, &state) == 2 && state == 'a') {
      highest = block;
      if (block < limit)
        below_tail = block;
    }
  }
  EXPECT_EQ(uint64_t(blocks - 1), highest); // the alternate header's block
  EXPECT_EQ(last, below_tail);
}

TEST(HfsAllocLastBlock, InconsistentFreeCountIsAnError) {
  testsupport::TempDir tmp;
  testsupport::make_sparse_image(tmp.file("v"), 16 * MiB);
  Image img(tmp.file("v"), O_RDWR);
  hfs_format_parameters p{};
  HFSVolume *v = hfs_fs_create(img.c, 0, 16 * MiB, &p);
  ASSERT_NE(nullptr, v);
  int calls = 0;
  uint32_t last = 0;
  ASSERT_EQ(0, hfs_find_last_used_block(v, &last, 0, nullptr, nullptr));
  EXPECT_EQ(hfs_fs_total_blocks(v) - 1, last); // the alternate header's block
  // A free count that claims more used blocks than the bitmap shows.
  v->info.free_blks = 10;
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_find_last_used_block(
                    v, &last, hfs_fs_total_blocks(v) - 1,
                    [](uint64_t, uint64_t, void *c) { return ++*static_cast<int *>(c), 1; }, &calls));
  v->info.free_blks = 0;
  v->damaged = true; // a damaged volume stays marked for the check
  hfs_fs_close(v);
  std::string head = testsupport::read_file_range(tmp.file("v"), 1024, 512);
  uint32_t attrs = load_be32(reinterpret_cast<const uint8_t *>(head.data()) + 4);
  EXPECT_EQ(0x900u, attrs & 0x900u);
}

TEST(HfsPagedBitmap, ToggleFindAndClear) {
  pbitmap *b = pbitmap_create();
  EXPECT_EQ(1, pbitmap_toggle(b, 100000));
  EXPECT_EQ(0, pbitmap_toggle(b, 100000));
  EXPECT_EQ(-1, pbitmap_find_set(b, 0, 0));
  EXPECT_EQ(1, pbitmap_toggle(b, 5));
  EXPECT_EQ(1, pbitmap_toggle(b, 3 * PBITMAP_NBPP + 17));
  EXPECT_EQ(5, pbitmap_find_set(b, 0, 0));
  EXPECT_EQ(int64_t(3 * PBITMAP_NBPP + 17), pbitmap_find_set(b, 6, 0));
  EXPECT_EQ(-1, pbitmap_find_set(b, 6, 3 * PBITMAP_NBPP));
  ASSERT_EQ(0, pbitmap_set_range(b, 2 * PBITMAP_NBPP - 3, 10));
  EXPECT_EQ(int64_t(2 * PBITMAP_NBPP - 3), pbitmap_find_set(b, 6, 0));
  EXPECT_EQ(int64_t(2 * PBITMAP_NBPP + 7), pbitmap_find_clear(b, 2 * PBITMAP_NBPP - 3));
  pbitmap_clear_range(b, 0, 3 * PBITMAP_NBPP);
  EXPECT_EQ(int64_t(3 * PBITMAP_NBPP + 17), pbitmap_find_set(b, 0, 0));
  EXPECT_EQ(1u, b->count); // emptied pages are gone
  pbitmap_destroy(b);
}

} // namespace
