// Files the engine creates, grows (into extents overflow records) and
// truncates on volumes it formatted, judged by sleuthkit (icat, fsstat).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <random>
#include <sstream>

#include "libhfs/hfs.h"
#include "libhfs/hfs_write.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
using hfstest::random_bytes;
constexpr uint64_t MiB = 1ull << 20;

class HfsGrow : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, size_);
    img_ = std::make_unique<Image>(path_, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 512;
    p.volume_name = "Grow";
    v_ = hfs_fs_create(img_->c, 0, size_, &p);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  void TearDown() override {
    if (v_)
      hfs_fs_close(v_);
  }
  uint32_t bitmap_free() {
    std::vector<uint8_t> bytes((hfs_fs_total_blocks(v_) + 7) / 8);
    hfs_read(hfs_fs_special_file(v_, HFS_SPECIAL_ALLOCATION), HFSDataFork, 0, bytes.data(), bytes.size());
    uint32_t n = 0;
    for (uint32_t b = 0; b < hfs_fs_total_blocks(v_); b++)
      n += !(bytes[b / 8] & (0x80 >> (b % 8)));
    return n;
  }
  testsupport::TempDir tmp_;
  std::string path_;
  uint64_t size_ = 24 * MiB;
  std::unique_ptr<Image> img_;
  HFSVolume *v_ = nullptr;
};

TEST_F(HfsGrow, InterleavedGrowthGoesToOverflowRecordsAndReadsBack) {
  HFSFile *a = hfs_open_in_folder(v_, kHFSRootFolderID, "a", "w", 0u, 0u, 0);
  HFSFile *b = hfs_open_in_folder(v_, kHFSRootFolderID, "b", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, a) << hfstest::last_error_text();
  ASSERT_NE(nullptr, b) << hfstest::last_error_text();
  std::string da = random_bytes(60 * 700, 1), db = random_bytes(60 * 700, 2);
  for (size_t at = 0; at < da.size(); at += 700) {
    ASSERT_EQ(700, hfs_write(a, HFSDataFork, int64_t(at), da.data() + at, 700)) << hfstest::last_error_text();
    ASSERT_EQ(700, hfs_write(b, HFSDataFork, int64_t(at), db.data() + at, 700)) << hfstest::last_error_text();
  }
  uint32_t count = 0;
  ASSERT_EQ(0, hfs_get_fork_extents(a, HFSDataFork, nullptr, &count));
  EXPECT_GT(count, 16u); // more than the fork data and one overflow record hold
  // A write past the end leaves a hole that reads as zeros.
  std::string tail = "tail";
  ASSERT_EQ(4, hfs_write(b, HFSDataFork, int64_t(db.size() + 5000), tail.data(), 4));
  db += std::string(5000, '\0') + tail;
  // Truncating a gives its blocks back.
  uint32_t free_before = hfs_fs_free_blocks(v_);
  ASSERT_EQ(0, hfs_set_fork_length(a, HFSDataFork, 1000, false, true));
  da.resize(1000);
  EXPECT_EQ(2u, hfs_file_fork(a, HFSDataFork)->totalBlocks);
  EXPECT_GT(hfs_fs_free_blocks(v_), free_before);
  EXPECT_EQ(bitmap_free(), hfs_fs_free_blocks(v_));
  uint32_t cnid_a = hfs_file_cnid(a), cnid_b = hfs_file_cnid(b);
  hfs_close(a);
  hfs_close(b);
  hfs_fs_close(v_);
  v_ = nullptr;
  auto icat = [&](uint32_t cnid) { return testsupport::run_tool_ok({"icat", path_, std::to_string(cnid)}); };
  EXPECT_EQ(da, icat(cnid_a));
  EXPECT_EQ(db, icat(cnid_b));
  std::string fs = testsupport::run_tool_ok({"fsstat", path_});
  EXPECT_NE(std::string::npos, fs.find("Volume Unmounted Properly")) << fs;
  // The engine reads back the same, and the free count matches the bitmap.
  img_ = std::make_unique<Image>(path_, O_RDWR);
  v_ = hfs_open(img_->c, 0, 0, size_, "r");
  ASSERT_NE(nullptr, v_);
  EXPECT_EQ(bitmap_free(), hfs_fs_free_blocks(v_));
  std::string failure;
  auto ours = hfstest::walk_volume(v_, &failure);
  EXPECT_EQ("", failure);
  EXPECT_EQ(hfsrig::md5_hex(db.data(), db.size()), ours["/b"].md5);
}

TEST_F(HfsGrow, UnlinkFreesBlocksAndRenameMovesEntries) {
  uint32_t free_empty = hfs_fs_free_blocks(v_);
  HFSFile *a = hfs_open_in_folder(v_, kHFSRootFolderID, "a", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, a);
  std::string data = random_bytes(100000, 3);
  ASSERT_EQ(int64_t(data.size()), hfs_write(a, HFSDataFork, 0, data.data(), data.size()));
  hfs_close(a);
  HFSFile *b = hfs_open_in_folder(v_, kHFSRootFolderID, "b", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, b);
  ASSERT_EQ(5, hfs_write(b, HFSDataFork, 0, "hello", 5));
  hfs_close(b);
  EXPECT_LT(hfs_fs_free_blocks(v_), free_empty);
  ASSERT_EQ(0, hfs_unlink(v_, kHFSRootFolderID, "a")) << hfstest::last_error_text();
  EXPECT_EQ(bitmap_free(), hfs_fs_free_blocks(v_));
  EXPECT_EQ(free_empty - 1, hfs_fs_free_blocks(v_)); // b has one block
  EXPECT_EQ(0, hfs_rename(v_, kHFSRootFolderID, "b", kHFSRootFolderID, "b"));
  ASSERT_EQ(0, hfs_rename(v_, kHFSRootFolderID, "b", kHFSRootFolderID, "renamed")) << hfstest::last_error_text();
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_unlink(v_, kHFSRootFolderID, "b"));
  EXPECT_EQ(-1, hfs_rename(v_, kHFSRootFolderID, "missing", kHFSRootFolderID, "x"));
  EXPECT_EQ(165u, hfs_last_error());
  hfs_fs_close(v_);
  v_ = nullptr;
  std::string ls = testsupport::run_tool_ok({"fls", "-r", path_});
  EXPECT_EQ(std::string::npos, ls.find(" a\n")) << ls;
  EXPECT_NE(std::string::npos, ls.find("renamed")) << ls;
  std::string fs = testsupport::run_tool_ok({"fsstat", path_});
  EXPECT_NE(std::string::npos, fs.find("Number of files: 1")) << fs;
}

TEST(HfsFolders, MkdirRmdirAndHfsxFolderCounts) {
  testsupport::TempDir tmp;
  std::string path = tmp.file("x.img");
  uint64_t size = 16 * MiB;
  testsupport::make_sparse_image(path, size);
  Image img(path, O_RDWR);
  hfs_format_parameters p{};
  p.type = HFS_FORMAT_HFSX;
  HFSVolume *v = hfs_fs_create(img.c, 0, size, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  auto folder_count = [&](uint32_t cnid) {
    BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, true);
    uint16_t len = 0;
    const uint8_t *d = bti_data(it, &len);
    uint32_t n = load_be32(d + 84), flags = load_be16(d + 2);
    bti_release(it);
    EXPECT_TRUE(flags & 0x0010);
    return n;
  };
  uint32_t outer = 0, inner = 0;
  ASSERT_EQ(0, hfs_mkdir(v, kHFSRootFolderID, "outer", &outer)) << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_mkdir(v, outer, "inner", &inner)) << hfstest::last_error_text();
  EXPECT_EQ(1u, folder_count(kHFSRootFolderID));
  EXPECT_EQ(1u, folder_count(outer));
  HFSFile *f = hfs_open_in_folder(v, inner, "file", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, f);
  hfs_close(f);
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_mkdir(v, kHFSRootFolderID, "outer", nullptr));
  EXPECT_EQ(108u, hfs_last_error());
  EXPECT_EQ(-1, hfs_rmdir(v, outer, "inner"));
  EXPECT_EQ(147u, hfs_last_error());
  EXPECT_EQ(-1, hfs_rmdir(v, inner, "file"));
  EXPECT_EQ(146u, hfs_last_error());
  EXPECT_EQ(2u, hfs_fs_info(v)->folder_count);
  ASSERT_EQ(0, hfs_unlink(v, inner, "file"));
  ASSERT_EQ(0, hfs_rmdir(v, outer, "inner")) << hfstest::last_error_text();
  EXPECT_EQ(0u, folder_count(outer));
  EXPECT_EQ(1u, hfs_fs_info(v)->folder_count);
  hfs_fs_close(v);
  std::string ls = testsupport::run_tool_ok({"fls", "-r", path});
  EXPECT_NE(std::string::npos, ls.find("outer")) << ls;
  EXPECT_EQ(std::string::npos, ls.find("inner")) << ls;
  // Legacy HFS volumes get no folders from here.
  testsupport::make_sparse_image(tmp.file("h.img"), 4 * MiB);
  Image himg(tmp.file("h.img"), O_RDWR);
  hfs_format_parameters h{};
  h.type = HFS_FORMAT_HFS;
  HFSVolume *hv = hfs_fs_create(himg.c, 0, 4 * MiB, &h);
  ASSERT_NE(nullptr, hv) << hfstest::last_error_text();
  EXPECT_EQ(-1, hfs_mkdir(hv, kHFSRootFolderID, "x", nullptr));
  EXPECT_EQ(178u, hfs_last_error());
  hfs_fs_close(hv);
}

// A growth the nearly full volume cannot hold fails with 93 and leaves the
// file the blocks it got, its length covering them (read as zeros); the
// volume stays consistent for our check and for sleuthkit.
TEST_F(HfsGrow, GrowthOutOfSpaceKeepsWhatItGot) {
  HFSFile *fill = hfs_open_in_folder(v_, kHFSRootFolderID, "fill", "w", 0u, 0u, 0);
  HFSFile *a = hfs_open_in_folder(v_, kHFSRootFolderID, "a", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, fill) << hfstest::last_error_text();
  ASSERT_NE(nullptr, a) << hfstest::last_error_text();
  ASSERT_EQ(3, hfs_write(a, HFSDataFork, 0, "abc", 3));
  // Leave 20 blocks free.
  uint32_t bs = hfs_fs_block_size(v_);
  ASSERT_GT(hfs_fs_free_blocks(v_), 20u);
  ASSERT_EQ(0, hfs_set_fork_length(fill, HFSDataFork, uint64_t(hfs_fs_free_blocks(v_) - 20) * bs, false, true))
      << hfstest::last_error_text();
  ASSERT_EQ(20u, hfs_fs_free_blocks(v_));
  uint32_t blocks_before = hfs_file_fork(a, HFSDataFork)->totalBlocks;
  hfs_clear_errors();
  std::string big(100 * bs, 'x');
  EXPECT_EQ(-1, hfs_write(a, HFSDataFork, 0, big.data(), big.size()));
  bool saw93 = false;
  for (size_t i = 0; i < HFS_ERROR_RING_SIZE; i++)
    if (const hfs_error_record *r = hfs_error_at(i); r && r->code == 93) {
      saw93 = true;
      EXPECT_NE(nullptr, strstr(r->message, "Out of disk space during extend of file")) << r->message;
      EXPECT_NE(nullptr, strstr(r->message, "got 20)")) << r->message;
    }
  EXPECT_TRUE(saw93) << hfstest::last_error_text();
  EXPECT_EQ(89u, hfs_last_error()); // the write's own report comes last
  HFSPlusForkData *fd = hfs_file_fork(a, HFSDataFork);
  EXPECT_EQ(blocks_before + 20, fd->totalBlocks);
  EXPECT_EQ(uint64_t(fd->totalBlocks) * bs, fd->logicalSize);
  EXPECT_EQ(0u, hfs_fs_free_blocks(v_));
  EXPECT_EQ(bitmap_free(), hfs_fs_free_blocks(v_));
  std::string back(fd->logicalSize, '?');
  ASSERT_EQ(int64_t(back.size()), hfs_read(a, HFSDataFork, 0, back.data(), back.size()));
  EXPECT_EQ("abc" + std::string(back.size() - 3, '\0'), back);
  uint32_t cnid = hfs_file_cnid(a);
  hfs_close(a);
  hfs_close(fill);
  hfs_fs_close(v_);
  v_ = nullptr;
  {
    Image img(path_, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, size_, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  REQUIRE_TOOL("icat");
  EXPECT_EQ(back, testsupport::run_tool_ok({"icat", path_, std::to_string(cnid)}));
}

// The number of blocks istat lists for a file's data fork: one per block
// ("a-b" ranges count b - a + 1), the allocated blocks beyond the file's
// length listed as 0.
uint32_t istat_fork_blocks(const std::string &image, uint32_t cnid) {
  std::string out = testsupport::run_tool_ok({"istat", image, std::to_string(cnid)});
  size_t at = out.find("Data Fork Blocks:");
  if (at == std::string::npos) {
    ADD_FAILURE() << out;
    return 0;
  }
  size_t end = out.find("\n\n", at);
  std::istringstream in(out.substr(at + 17, end == std::string::npos ? std::string::npos : end - at - 17));
  uint32_t n = 0;
  for (std::string word; in >> word;) {
    unsigned long a = 0, b = 0;
    n += sscanf(word.c_str(), "%lu-%lu", &a, &b) == 2 ? uint32_t(b - a + 1) : 1;
  }
  return n;
}

uint64_t tool_count(const std::string &out, const char *label) {
  size_t at = out.find(label);
  return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + strlen(label)));
}

// A writable file with blocks beyond its length (preallocated) gives them
// back when it is finalized; one opened with 't' keeps them.  Judged by our
// check, by fsstat's free count against the bitmap blkls lists, and by
// istat's runs of each file.
TEST_F(HfsGrow, FinalizeTrimsExtraAllocationUnlessKept) {
  struct Made {
    const char *name, *mode;
    uint32_t cnid;
  } made[] = {{"trimmed", "w", 0}, {"kept", "wt", 0}};
  uint32_t free_start = hfs_fs_free_blocks(v_);
  for (Made &m : made) {
    HFSFile *f = hfs_open_in_folder(v_, kHFSRootFolderID, m.name, m.mode, 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    ASSERT_EQ(1000, hfs_write(f, HFSDataFork, 0, std::string(1000, 'd').data(), 1000));
    ASSERT_EQ(2u, hfs_file_fork(f, HFSDataFork)->totalBlocks);
    // Preallocate 40 blocks past the end, apart from the first extent.
    HFSPlusExtentDescriptor e{0, 40};
    ASSERT_EQ(0, hfs_find_free_extent(v_, &e, false)) << hfstest::last_error_text();
    e.startBlock += 3;
    ASSERT_EQ(0, hfs_allocate_extent(v_, &e)) << hfstest::last_error_text();
    ASSERT_EQ(0, hfs_append_extent(f, HFSDataFork, &e, false)) << hfstest::last_error_text();
    ASSERT_EQ(42u, hfs_file_fork(f, HFSDataFork)->totalBlocks);
    m.cnid = hfs_file_cnid(f);
    hfs_close(f);
  }
  // 2 blocks each, and the 40 the kept file holds on to.
  EXPECT_EQ(free_start - 2 - 42, hfs_fs_free_blocks(v_));
  EXPECT_EQ(bitmap_free(), hfs_fs_free_blocks(v_));
  hfs_fs_close(v_);
  v_ = nullptr;
  {
    Image img(path_, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, size_, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
    for (const Made &m : made) {
      HFSFile *f = hfs_open_by_cnid(v, m.cnid, "r");
      ASSERT_NE(nullptr, f) << hfstest::last_error_text();
      EXPECT_EQ(1000u, hfs_file_fork(f, HFSDataFork)->logicalSize) << m.name;
      EXPECT_EQ(m.mode[1] ? 42u : 2u, hfs_file_fork(f, HFSDataFork)->totalBlocks) << m.name;
      hfs_close(f);
    }
    hfs_fs_close(v);
  }
  REQUIRE_TOOL("fsstat");
  REQUIRE_TOOL("blkls");
  REQUIRE_TOOL("istat");
  std::string fs = testsupport::run_tool_ok({"fsstat", path_});
  std::string listed = testsupport::run_tool_ok({"blkls", "-A", "-l", path_});
  uint64_t bitmap = 0;
  for (size_t at = 0; (at = listed.find("|f\n", at)) != std::string::npos; at += 3)
    bitmap++;
  EXPECT_EQ(bitmap, tool_count(fs, "Free Blocks: ")) << fs;
  EXPECT_EQ(2u, istat_fork_blocks(path_, made[0].cnid));
  EXPECT_EQ(42u, istat_fork_blocks(path_, made[1].cnid));
}

// Enough files that the catalog outgrows its first clump: the B-tree grows
// through the allocator, and sleuthkit lists every file.
TEST(HfsGrowCatalog, ManyFilesGrowTheCatalog) {
  testsupport::TempDir tmp;
  std::string path = tmp.file("c.img");
  uint64_t size = 16 * MiB;
  testsupport::make_sparse_image(path, size);
  Image img(path, O_RDWR);
  hfs_format_parameters p{};
  HFSVolume *v = hfs_fs_create(img.c, 0, size, &p);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  uint32_t blocks = hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), HFSDataFork)->totalBlocks;
  for (int i = 0; i < 1500; i++) {
    std::string name = "file with a longish name number " + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << i << ": " << hfstest::last_error_text();
    hfs_close(f);
  }
  EXPECT_GT(hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), HFSDataFork)->totalBlocks, blocks);
  hfs_fs_close(v);
  std::string ls = testsupport::run_tool_ok({"fls", path});
  size_t lines = 0;
  for (size_t at = ls.find("longish"); at != std::string::npos; at = ls.find("longish", at + 1))
    lines++;
  EXPECT_EQ(1500u, lines);
  std::string fs = testsupport::run_tool_ok({"fsstat", path});
  EXPECT_NE(std::string::npos, fs.find("Number of files: 1500")) << fs;
}

} // namespace
