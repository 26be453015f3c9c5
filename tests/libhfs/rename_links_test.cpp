// Renames that carry directory hard links: every folder above the new place
// is marked as holding directory links, the private folder of directory
// links refuses them, and a link may not go above the root.  The tree that
// results is judged by fls.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint16_t kHoldsLinks = 0x0040;

class HfsRenameLinks : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, 8 * MiB);
    img_ = std::make_unique<Image>(path_, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 4096;
    p.volume_name = "Links";
    v_ = hfs_fs_create(img_->c, 0, 8 * MiB, &p);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
    ASSERT_EQ(0, hfs_mkdir(v_, kHFSRootFolderID, ".HFS+ Private Directory Data\r", &private_));
    ASSERT_EQ(0, hfs_mkdir(v_, kHFSRootFolderID, "a", &a_));
    ASSERT_EQ(0, hfs_mkdir(v_, a_, "b", &b_));
    ASSERT_EQ(0, hfs_mkdir(v_, b_, "c", &c_));
    ASSERT_EQ(0, hfs_mkdir(v_, kHFSRootFolderID, "target", &target_));
    ASSERT_EQ(0, hfs_mkdir(v_, kHFSRootFolderID, "holder", &holder_));
    HFSFile *f = hfs_open_in_folder(v_, kHFSRootFolderID, "link", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    hfs_close(f);
    // Make "link" a directory hard link to "target", as the system that
    // creates them would (link-chain flag, type and creator, target CNID).
    edit(kHFSRootFolderID, "link", [&](uint8_t *r) {
      store_be16(r + 2, uint16_t(load_be16(r + 2) | 0x0020));
      store_be32(r + 44, target_);
      store_be32(r + 48, 0x66647270); // 'fdrp'
      store_be32(r + 52, 0x4D414353); // 'MACS'
    });
    edit(kHFSRootFolderID, "holder", [&](uint8_t *r) { store_be16(r + 2, uint16_t(load_be16(r + 2) | kHoldsLinks)); });
    // Reopen, so the volume finds its private folder.
    hfs_fs_close(v_);
    v_ = hfs_open(img_->c, 0, 0, 8 * MiB, "r+");
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  void TearDown() override {
    if (v_)
      hfs_fs_close(v_);
  }
  template <class F> void edit(uint32_t parent, const char *name, F change) {
    hfs_fs_lock_real(v_);
    int found = 0;
    BTreeIterator *it = hfs_catalog_lookup(v_, parent, name, nullptr, &found);
    ASSERT_TRUE(it && found) << name;
    uint16_t len = 0;
    change(const_cast<uint8_t *>(bti_data(it, &len)));
    bti_mark_dirty(it);
    bti_release(it);
    hfs_fs_unlock_real(v_);
  }
  uint16_t flags(uint32_t parent, const char *name) {
    uint16_t result = 0;
    edit(parent, name, [&](uint8_t *r) { result = load_be16(r + 2); });
    return result & kHoldsLinks;
  }
  std::string fls() {
    hfs_fs_close(v_);
    v_ = nullptr;
    return testsupport::run_tool_ok({"fls", "-r", "-p", path_});
  }
  testsupport::TempDir tmp_;
  std::string path_;
  std::unique_ptr<Image> img_;
  HFSVolume *v_ = nullptr;
  uint32_t private_ = 0, a_ = 0, b_ = 0, c_ = 0, target_ = 0, holder_ = 0;
};

struct MarkCase {
  const char *name;
  const char *source;
  bool carries_links;
};

class HfsRenameMarks : public HfsRenameLinks, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(HfsRenameMarks, FoldersAboveTheNewPlaceAreMarkedOnlyForLinks) {
  const MarkCase &m = GetParam();
  if (std::string(m.source) == "plain") {
    ASSERT_EQ(0, hfs_mkdir(v_, kHFSRootFolderID, "plain", nullptr));
  }
  ASSERT_EQ(0, hfs_rename(v_, kHFSRootFolderID, m.source, c_, "moved")) << hfstest::last_error_text();
  uint16_t want = m.carries_links ? kHoldsLinks : 0;
  EXPECT_EQ(want, flags(b_, "c"));
  EXPECT_EQ(want, flags(a_, "b"));
  EXPECT_EQ(want, flags(kHFSRootFolderID, "a"));
  std::string tree = fls();
  EXPECT_NE(std::string::npos, tree.find("a/b/c/moved")) << tree;
}

INSTANTIATE_TEST_SUITE_P(HfsRenameCases, HfsRenameMarks,
                         ::testing::Values(MarkCase{"DirectoryLink", "link", true},
                                           MarkCase{"FolderHoldingLinks", "holder", true},
                                           MarkCase{"PlainFolder", "plain", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HfsRenameLinks, MarkingStopsAtTheFirstMarkedFolder) {
  edit(a_, "b", [&](uint8_t *r) { store_be16(r + 2, uint16_t(load_be16(r + 2) | kHoldsLinks)); });
  ASSERT_EQ(0, hfs_rename(v_, kHFSRootFolderID, "link", c_, "link")) << hfstest::last_error_text();
  EXPECT_EQ(kHoldsLinks, flags(b_, "c"));
  EXPECT_EQ(0, flags(kHFSRootFolderID, "a"));
}

struct RefusalCase {
  const char *name;
  const char *source;
  int destination; // 0 private folder, 1 below it, 2 the root's parent, 3 the link's target
  uint32_t code;
};

class HfsRenameRefusals : public HfsRenameLinks, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HfsRenameRefusals, LeaveTheTreeAndTheFlagsAlone) {
  const RefusalCase &r = GetParam();
  uint32_t below = 0;
  ASSERT_EQ(0, hfs_mkdir(v_, private_, "inner", &below));
  uint32_t to[] = {private_, below, kHFSRootParentID, target_};
  EXPECT_EQ(-1, hfs_rename(v_, kHFSRootFolderID, r.source, to[r.destination], "x"));
  EXPECT_EQ(r.code, hfs_last_error()) << hfstest::last_error_text();
  EXPECT_EQ(0, flags(kHFSRootFolderID, ".HFS+ Private Directory Data\r"));
  EXPECT_EQ(0, flags(private_, "inner"));
  std::string tree = fls();
  EXPECT_NE(std::string::npos, tree.find("\t" + std::string(r.source) + "\n")) << tree;
  EXPECT_EQ(std::string::npos, tree.find("/x\n")) << tree;
}

INSTANTIATE_TEST_SUITE_P(HfsRenameCases, HfsRenameRefusals,
                         ::testing::Values(RefusalCase{"LinkIntoPrivateFolder", "link", 0, 169},
                                           RefusalCase{"LinkBelowPrivateFolder", "link", 1, 169},
                                           RefusalCase{"HolderBelowPrivateFolder", "holder", 1, 169},
                                           RefusalCase{"LinkAboveRoot", "link", 2, 168},
                                           RefusalCase{"LinkIntoItsTarget", "link", 3, 166}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
