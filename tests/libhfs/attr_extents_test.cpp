// Moving and updating the extents of an attribute's fork (a fork-data record
// and one extents record placed in the attributes tree of a volume the
// engine formatted): the data lands at the new place and the records point
// there; extents the attribute does not have are refused.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <utility>

#include "libfsutils/btree/btrecops.h"
#include "libhfs/hfs.h"
// Internals: this file marks the attributes file dirty.
#include "libhfs/hfs_internal.h"
#include "libhfs/hfs_write.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint32_t kExtents = 10; // 8 in the fork-data record, 2 in the extents record

class HfsAttrExtents : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, 8 * MiB);
    img_ = std::make_unique<Image>(path_, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 4096;
    p.volume_name = "Attrs";
    v_ = hfs_fs_create(img_->c, 0, 8 * MiB, &p);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
    // Our format leaves the attributes file empty: give it four nodes.
    HFSPlusExtentDescriptor tree{0, 4};
    ASSERT_EQ(0, hfs_allocate_contiguous(v_, &tree));
    ASSERT_EQ(0, hfs_write_empty_btree(img_->c, uint64_t(tree.startBlock) * 4096, 4 * 4096, 4096, 0x6, 266, 0));
    HFSFile *attributes = hfs_fs_special_file(v_, HFS_SPECIAL_ATTRIBUTES);
    ASSERT_NE(nullptr, attributes);
    hfs_file_fork(attributes, HFSDataFork)->logicalSize = 4 * 4096;
    hfs_file_fork(attributes, HFSDataFork)->totalBlocks = 4;
    hfs_file_fork(attributes, HFSDataFork)->extents[0] = tree;
    attributes->flags |= HFSFF_DIRTY;
    ASSERT_EQ(0, hfs_open_attributes_btree(v_)) << hfstest::last_error_text();
    // Ten one-block extents, each apart from the next, each filled with its index.
    for (uint32_t i = 0; i < kExtents; i++) {
      HFSPlusExtentDescriptor e{0, 2};
      ASSERT_EQ(0, hfs_allocate_contiguous(v_, &e));
      HFSPlusExtentDescriptor spare{e.startBlock + 1, 1};
      ASSERT_EQ(0, hfs_free_extent(v_, &spare));
      e.blockCount = 1;
      ext_[i] = e;
      std::string fill(4096, char('A' + i));
      ASSERT_EQ(0, cache_write(hfs_fs_provider(v_), uint64_t(e.startBlock) * 4096, fill.data(), fill.size()));
    }
    uint8_t fork[88] = {}, more[72] = {};
    store_be32(fork, 0x20);
    store_be64(fork + 8, uint64_t(kExtents) * 4096);
    store_be32(fork + 20, kExtents);
    for (uint32_t i = 0; i < 8; i++) {
      store_be32(fork + 24 + 8 * i, ext_[i].startBlock);
      store_be32(fork + 28 + 8 * i, 1);
    }
    store_be32(more, 0x30);
    for (uint32_t i = 8; i < kExtents; i++) {
      store_be32(more + 8 + 8 * (i - 8), ext_[i].startBlock);
      store_be32(more + 12 + 8 * (i - 8), 1);
    }
    insert(0, fork, sizeof fork);
    insert(8, more, sizeof more);
    insert_other(); // same CNID, a longer name with the same prefix
    hfs_set_extent_hook(v_, [](HFSVolume *, int op, const HFSPlusExtentDescriptor *, const HFSPlusExtentDescriptor *,
                               uint32_t, int fork, uint32_t block, void *user) {
      static_cast<std::vector<std::array<uint32_t, 3>> *>(user)->push_back({uint32_t(op), uint32_t(fork), block});
    }, &calls_);
  }
  void TearDown() override {
    if (v_)
      hfs_fs_close(v_);
  }
  void insert(uint32_t start, const uint8_t *data, uint16_t len, const char *name = "big") {
    uint8_t key[12 + 256];
    uint16_t klen = hfs_attr_make_key(key, kCnid, name);
    store_be32(key + 6, start);
    hfs_fs_lock_real(v_);
    BTreeIterator *it = bti_create(hfs_fs_attributes_btree(v_));
    BTreePathEntry path[BT_MAX_PATH] = {};
    int rc = bti_find_key(it, key, klen, path);
    ASSERT_TRUE(rc >= 0 || bti_error(it) == BTI_ERR_EMPTY);
    ASSERT_EQ(0, bti_insert_record_unsafe(it, path, key, klen, data, len));
    bti_release(it);
    hfs_fs_unlock_real(v_);
  }
  void insert_other() {
    uint8_t inline_data[20] = {};
    store_be32(inline_data, 0x10);
    store_be32(inline_data + 12, 4);
    insert(0, inline_data, sizeof inline_data, "bigger");
  }
  // The extents the attribute's records hold now, in order.
  std::vector<uint32_t> starts() {
    std::vector<uint32_t> out;
    BTreeIterator *it = nullptr;
    EXPECT_EQ(1, hfs_find_attr(v_, kCnid, "big", &it));
    if (!it)
      return out;
    uint16_t len = 0;
    const uint8_t *d = bti_data(it, &len);
    for (uint32_t i = 0; i < 8; i++)
      out.push_back(load_be32(d + 24 + 8 * i));
    EXPECT_EQ(0, bti_next_unsafe(it));
    d = bti_data(it, &len);
    for (uint32_t i = 0; i < kExtents - 8; i++)
      out.push_back(load_be32(d + 8 + 8 * i));
    bti_release(it);
    return out;
  }
  static constexpr uint32_t kCnid = 16;
  testsupport::TempDir tmp_;
  std::string path_;
  std::unique_ptr<Image> img_;
  HFSVolume *v_ = nullptr;
  HFSPlusExtentDescriptor ext_[kExtents];
  std::vector<std::array<uint32_t, 3>> calls_;
};

class HfsAttrMove : public HfsAttrExtents, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HfsAttrMove, MovesTheBlocksAndRepointsTheRecord) {
  uint32_t k = GetParam();
  HFSPlusExtentDescriptor to{0, 1};
  ASSERT_EQ(0, hfs_allocate_contiguous(v_, &to));
  int progress_calls = 0;
  auto progress = [](uint64_t total, uint64_t done, void *c) {
    EXPECT_LE(done, total);
    EXPECT_EQ(1u, total);
    ++*static_cast<int *>(c);
    return 0;
  };
  ASSERT_EQ(0, hfs_move_attr_extent(v_, kCnid, "big", &ext_[k], &to, 0, progress, &progress_calls))
      << hfstest::last_error_text();
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < kExtents; i++)
    want.push_back(i == k ? to.startBlock : ext_[i].startBlock);
  EXPECT_EQ(want, starts());
  ASSERT_EQ(1u, calls_.size());
  EXPECT_EQ((std::array<uint32_t, 3>{1, 2, k}), calls_[0]);
  // The data is at the new place once the volume is closed.
  hfs_fs_close(v_);
  v_ = nullptr;
  std::string moved = testsupport::read_file_range(path_, uint64_t(to.startBlock) * 4096, 4096);
  EXPECT_EQ(std::string(4096, char('A' + k)), moved);
}

INSTANTIATE_TEST_SUITE_P(HfsAttrCases, HfsAttrMove, ::testing::Values(0u, 7u, 8u, 9u));

TEST_F(HfsAttrExtents, UpdateRefusesWhatTheAttributeDoesNotHold) {
  HFSPlusExtentDescriptor stranger{ext_[0].startBlock, 2}, to{7, 2}, to1{7, 1};
  EXPECT_EQ(-1, hfs_update_attr_extent(v_, kCnid, "big", &stranger, &to));
  EXPECT_EQ(175u, hfs_last_error());
  EXPECT_EQ(-1, hfs_update_attr_extent(v_, kCnid, "bi", &ext_[0], &to1));
  EXPECT_EQ(175u, hfs_last_error());
  EXPECT_EQ(-1, hfs_update_attr_extent(v_, kCnid, "bigger", &ext_[0], &to1)); // an inline attribute
  EXPECT_EQ(29u, hfs_last_error());
  EXPECT_TRUE(calls_.empty());
}

// ---- Deleting every attribute of a CNID ------------------------------------------

// Many inline attributes of one CNID (several leaves) between a leaf's
// worth of the root folder's and one of the next CNID.
class HfsAttrDeleteAll : public HfsAttrExtents {
protected:
  void SetUp() override {
    HfsAttrExtents::SetUp();
    if (HasFatalFailure())
      return;
    uint8_t rec[16 + 64] = {};
    store_be32(rec, 0x10);
    store_be32(rec + 12, 64);
    for (int i = 0; i < kMany; i++) {
      char name[8];
      snprintf(name, sizeof name, "n%03d", i);
      insert(0, rec, sizeof rec, name);
      if (HasFatalFailure())
        return;
      if (i < 60)
        insert_for(kHFSRootFolderID, name, rec, sizeof rec);
    }
    insert_for(kCnid + 1, "next", rec, sizeof rec);
  }
  void insert_for(uint32_t cnid, const char *name, const uint8_t *rec, uint16_t len) {
    uint8_t key[12 + 256];
    uint16_t klen = hfs_attr_make_key(key, cnid, name);
    hfs_fs_lock_real(v_);
    BTreeIterator *it = bti_create(hfs_fs_attributes_btree(v_));
    BTreePathEntry path[BT_MAX_PATH] = {};
    bti_find_key(it, key, klen, path);
    ASSERT_EQ(0, bti_insert_record_unsafe(it, path, key, klen, rec, len));
    bti_release(it);
    hfs_fs_unlock_real(v_);
  }
  // The byte offset in the image of node `n` of the attributes tree.
  uint64_t node_offset(uint32_t n) {
    HFSPlusExtentDescriptor e{};
    uint32_t within = 0;
    EXPECT_EQ(0, hfs_map_file_block(hfs_fs_special_file(v_, HFS_SPECIAL_ATTRIBUTES), HFSDataFork, n, &e, &within));
    return uint64_t(e.startBlock + within) * 4096;
  }
  // Closes the volume, damages node `n` on disk (a record count no node of
  // this size can hold) and opens the volume again.
  void damage_and_reopen(uint64_t offset) {
    hfs_fs_close(v_);
    v_ = nullptr;
    img_.reset();
    testsupport::write_file_range(path_, offset + 10, std::string("\xff\xff", 2));
    img_ = std::make_unique<Image>(path_, O_RDWR);
    v_ = hfs_open(img_->c, 0, 0, 8 * MiB, "w");
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  // The leaves from the one that holds the CNID's first record (not the
  // tree's first: the open of a volume searches that one) onwards.
  std::vector<uint32_t> cnid_leaves() {
    BTreeIterator *it = nullptr;
    EXPECT_EQ(1, hfs_find_attr(v_, kCnid, "big", &it));
    if (!it)
      return {};
    std::vector<uint32_t> out{it->node};
    bti_release(it);
    std::string bytes(4096, '\0');
    HFSFile *f = hfs_fs_special_file(v_, HFS_SPECIAL_ATTRIBUTES);
    EXPECT_EQ(4096, hfs_read(f, HFSDataFork, 0, bytes.data(), 4096));
    EXPECT_NE(out[0], load_be32(reinterpret_cast<const uint8_t *>(bytes.data()) + 14 + 10));
    for (uint32_t n = out[0]; n && out.size() < 16;) {
      EXPECT_EQ(4096, hfs_read(f, HFSDataFork, int64_t(n) * 4096, bytes.data(), 4096));
      if ((n = load_be32(reinterpret_cast<const uint8_t *>(bytes.data()))))
        out.push_back(n);
    }
    return out;
  }
  static constexpr int kMany = 150;
};

TEST_F(HfsAttrDeleteAll, RemovesEveryRecordOfTheCnidOnly) {
  ASSERT_GE(cnid_leaves().size(), 3u) << "the CNID's attributes need more than two leaves";
  hfs_clear_errors();
  ASSERT_EQ(0, hfs_delete_all_attrs_with_cnid(v_, kCnid)) << hfstest::last_error_text();
  for (const char *name : {"big", "bigger", "n000", "n149"})
    EXPECT_EQ(0, hfs_find_attr(v_, kCnid, name, nullptr)) << name;
  EXPECT_EQ(1, hfs_find_attr(v_, kCnid + 1, "next", nullptr));
  EXPECT_EQ(1, hfs_find_attr(v_, kHFSRootFolderID, "n059", nullptr));
  hfs_attr_iter_handle *h = nullptr;
  ASSERT_EQ(0, hfs_attr_iter(v_, kCnid, &h));
  BTreeIterator *it = nullptr;
  EXPECT_EQ(0, hfs_attr_iter_next(h, &it));
  EXPECT_EQ(nullptr, it);
  hfs_attr_iter_free(h);
  // Nothing left to delete is success too.
  EXPECT_EQ(0, hfs_delete_all_attrs_with_cnid(v_, kCnid));
}

// A damaged tree fails the deletion with its code instead of answering
// success: the leaf the search lands on (158), or the leaf after the first
// one that holds the CNID's records alone: the deletion reads it only to
// unlink that one once it runs empty (159).
struct DeleteFault {
  const char *name;
  size_t leaf; // index in cnid_leaves()
  uint32_t code;
};

class HfsAttrDeleteAllFault : public HfsAttrDeleteAll, public ::testing::WithParamInterface<DeleteFault> {};

TEST_P(HfsAttrDeleteAllFault, ReportsTheFailure) {
  std::vector<uint32_t> leaves = cnid_leaves();
  ASSERT_GT(leaves.size(), GetParam().leaf);
  uint64_t at = node_offset(leaves[GetParam().leaf]);
  ASSERT_NO_FATAL_FAILURE(damage_and_reopen(at));
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_delete_all_attrs_with_cnid(v_, kCnid));
  EXPECT_EQ(GetParam().code, hfs_last_error()) << hfstest::last_error_text();
  hfs_fs_close(v_);
  v_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(HfsAttrDeleteAllFaults, HfsAttrDeleteAllFault,
                         ::testing::Values(DeleteFault{"search", 0, 158}, DeleteFault{"delete", 2, 159}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
