// Hard links, attributes, symbolic links, compressed files and overflow
// extents, on a volume written record by record.
#include <gtest/gtest.h>

#include <memory>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/synth_volume.h"
#include "tests/support/fixtures.h"

namespace {

class Synth : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(hfsrig::make_synth_volume(tmp_.file("synth.img"), &s_));
    img_ = std::make_unique<hfstest::Image>(s_.image);
    hfs_clear_errors();
    v_ = hfs_open(img_->c, 0, 0, s_.length, "r");
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  void TearDown() override { hfs_fs_close(v_); }
  testsupport::TempDir tmp_;
  hfsrig::SynthVolume s_;
  std::unique_ptr<hfstest::Image> img_;
  HFSVolume *v_ = nullptr;
};

TEST_F(Synth, HardLinks) {
  EXPECT_EQ(s_.private_folder, hfs_fs_file_links_folder(v_));
  EXPECT_EQ(s_.link1, hfs_path_to_cnid(v_, "/link1"));
  HFSFile *f = hfs_open_with_path(v_, "/folder/link2", "r&");
  ASSERT_NE(nullptr, f) << hfstest::last_error_text();
  EXPECT_EQ(s_.inode, hfs_file_cnid(f));
  char buf[64] = {};
  EXPECT_EQ(12, hfs_read(f, HFSDataFork, 0, buf, sizeof buf));
  EXPECT_STREQ("linked data\n", buf);
  hfs_close(f);
  // Without '&' the link record itself opens, with no data.
  f = hfs_open_with_path(v_, "/link1", "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(s_.link1, hfs_file_cnid(f));
  EXPECT_EQ(0u, hfs_file_fork(f, HFSDataFork)->logicalSize);
  hfs_close(f);
  // The iNode file is named by its first link's path.
  char path[256];
  ASSERT_EQ(0, hfs_get_filesystem_path(v_, s_.inode, path, sizeof path)) << hfstest::last_error_text();
  EXPECT_STREQ("/link1", path);
  BTreeIterator *it = hfs_catalog_lookup_cnid(v_, s_.inode, nullptr, false);
  ASSERT_NE(nullptr, it);
  EXPECT_TRUE(hfs_in_file_link_folder(v_, it));
  EXPECT_FALSE(hfs_in_dir_link_folder(v_, it));
  EXPECT_EQ(s_.link1, hfs_file_inode_first_link(v_, it));
  bti_release(it);
  EXPECT_EQ(s_.link2, hfs_next_hard_link_file(v_, s_.link1));
  EXPECT_EQ(0u, hfs_next_hard_link_file(v_, s_.link2));
  EXPECT_EQ(0u, hfs_next_hard_link_folder(v_, s_.link1));
}

TEST_F(Synth, Attributes) {
  BTreeIterator *it = nullptr;
  ASSERT_EQ(1, hfs_find_attr(v_, s_.plain, "user.test", &it)) << hfstest::last_error_text();
  uint16_t len = 0;
  const uint8_t *d = bti_data(it, &len);
  ASSERT_EQ(18, len);
  EXPECT_EQ(0, memcmp(d + 16, "42", 2));
  bti_release(it);
  EXPECT_EQ(0, hfs_find_attr(v_, s_.plain, "user.tes", nullptr)); // a prefix is another name
  EXPECT_EQ(0, hfs_find_attr(v_, s_.plain, "user.test2", nullptr));
  EXPECT_EQ(0, hfs_find_attr(v_, s_.inode, "user.test", nullptr));
  // Iteration hands out this node's records only.
  for (auto [cnid, want] : {std::pair<uint32_t, int>{s_.plain, 1}, {s_.compressed, 1}, {s_.inode, 0}}) {
    hfs_attr_iter_handle *h = nullptr;
    ASSERT_EQ(0, hfs_attr_iter(v_, cnid, &h));
    int n = 0;
    for (;;) {
      BTreeIterator *at = nullptr;
      ASSERT_EQ(0, hfs_attr_iter_next(h, &at));
      if (!at)
        break;
      n++;
    }
    EXPECT_EQ(want, n) << cnid;
    hfs_attr_iter_free(h);
  }
  uint64_t size = 0;
  uint32_t recsize = 0;
  ASSERT_EQ(0, hfs_get_compressed_size(v_, s_.compressed, &size, &recsize)) << hfstest::last_error_text();
  EXPECT_EQ(1234u, size);
  EXPECT_GT(recsize, 32u);
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_get_compressed_size(v_, s_.plain, &size, nullptr));
  EXPECT_EQ(161u, hfs_last_error());
  EXPECT_EQ(1u, hfs_last_error_value());
}

TEST_F(Synth, SymbolicLinksAndOverflowExtents) {
  // "/folder/sym" points at "../plain".
  EXPECT_EQ(s_.plain, hfs_path_to_cnid(v_, "/folder/sym"));
  HFSFile *f = hfs_open_with_path(v_, "/fragmented", "r");
  ASSERT_NE(nullptr, f) << hfstest::last_error_text();
  HFSPlusExtentDescriptor e[16];
  uint32_t count = 16;
  ASSERT_EQ(0, hfs_get_fork_extents(f, HFSDataFork, e, &count));
  EXPECT_EQ(10u, count);
  count = 4;
  ASSERT_EQ(0, hfs_get_fork_extents(f, HFSDataFork, e, &count));
  EXPECT_EQ(10u, count); // the count, beyond the capacity
  HFSPlusExtentDescriptor ext;
  uint32_t within = 0;
  ASSERT_EQ(0, hfs_map_file_block(f, HFSDataFork, 9, &ext, &within));
  EXPECT_EQ(0u, within);
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_map_file_block(f, HFSDataFork, 10, &ext, &within));
  EXPECT_EQ(62u, hfs_last_error());
  std::string data(hfs_file_fork(f, HFSDataFork)->logicalSize, '\0');
  EXPECT_EQ(int64_t(data.size()), hfs_read(f, HFSDataFork, 0, data.data(), data.size()));
  EXPECT_EQ(s_.fragmented_md5, hfsrig::md5_hex(data.data(), data.size()));
  hfs_close(f);
}

TEST_F(Synth, SleuthkitAgrees) {
  REQUIRE_TOOL("fls");
  std::string failure;
  hfsrig::Listing ours;
  // The engine spells U+0000 as C0 80, sleuthkit as '^'.
  for (auto &[path, e] : hfstest::walk_volume(v_, &failure)) {
    std::string p = path;
    for (size_t at; (at = p.find("\xC0\x80")) != std::string::npos;)
      p.replace(at, 2, "^");
    ours[p] = e;
  }
  EXPECT_EQ("", failure);
  hfsrig::Volume vol{s_.image, 0, s_.length};
  auto judge = hfsrig::sleuthkit_list(vol);
  // sleuthkit shows a compressed file by its uncompressed size, which the
  // engine does not decompress.
  for (auto &[path, e] : judge) {
    auto it = ours.find(path);
    if (it == ours.end()) {
      ADD_FAILURE() << "we miss " << path;
      continue;
    }
    EXPECT_EQ(e.kind, it->second.kind) << path;
    if (e.kind == 'f' && path != "/compressed") {
      EXPECT_EQ(e.size, it->second.size) << path;
      EXPECT_EQ(e.md5, it->second.md5) << path;
    }
  }
  EXPECT_EQ(ours.size(), judge.size());
}

} // namespace
