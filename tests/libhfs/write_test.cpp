// The write side that needs no allocation, judged by hfsutils on classic HFS
// volumes: new empty files, volume renames; and the volume's lock,
// transactions and catalog node IDs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "libhfs/hfs.h"
// Internals: this file sets the next catalog node ID and reads the lock count.
#include "libhfs/hfs_internal.h"
#include "platform/foundation/assertion.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;

class HfsutilsVolume : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_TOOL("hformat");
    hfs_clear_errors();
    hfsrig::TreeOptions o;
    o.files = 20;
    o.seed = 2;
    o.macroman = true;
    o.depth = 1;
    hfsrig::generate_tree(tmp_.file("src"), o);
    vol_ = hfsrig::make_hfs(tmp_.file("src"), tmp_.file("hfs.img"), 4 << 20, "Before");
    std::filesystem::create_directory(tmp_.file("home"));
    env_.environment = std::map<std::string, std::string>{{"HOME", tmp_.file("home")}, {"PATH", getenv("PATH")}};
  }
  // Runs an hfsutils command on the volume; its output.
  std::string hfsutils(const std::vector<std::string> &argv) {
    TaskResult m = run_task({"hmount", vol_.image}, env_);
    EXPECT_TRUE(m.succeeded()) << m.error;
    TaskResult r = run_task(argv, env_);
    run_task({"humount"}, env_);
    EXPECT_TRUE(r.succeeded()) << r.error;
    return m.output + r.output;
  }
  testsupport::TempDir tmp_;
  hfsrig::Volume vol_;
  TaskOptions env_;
};

TEST_F(HfsutilsVolume, NewEmptyFilesAreSeenByHfsutils) {
  {
    Image img(vol_.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol_.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    uint32_t files = hfs_fs_info(v)->file_count;
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "made:here", "w", 0x54455854u /* TEXT */,
                                    0x74747874u /* ttxt */, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    EXPECT_GE(hfs_file_cnid(f), kHFSFirstUserCatalogNodeID);
    hfs_close(f);
    EXPECT_EQ(files + 1, hfs_fs_info(v)->file_count);
    // The name comes back with ':' and opens again; a second "w" finds it.
    HFSFile *again = hfs_open_in_folder(v, kHFSRootFolderID, "made:here", "r");
    ASSERT_NE(nullptr, again) << hfstest::last_error_text();
    hfs_close(again);
    hfs_fs_close(v);
  }
  std::string ls = hfsutils({"hls", "-l"});
  EXPECT_NE(std::string::npos, ls.find("TEXT/ttxt")) << ls;
  EXPECT_NE(std::string::npos, ls.find("made/here")) << ls; // stored with '/'
}

TEST_F(HfsutilsVolume, RenamedVolumeKeepsItsFolders) {
  std::string before = hfsutils({"hls", "-a", "-1"});
  {
    Image img(vol_.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol_.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(0, hfs_fs_set_volume_name(v, "Renamed Volume"));
    char name[64];
    ASSERT_GT(hfs_fs_get_volume_name(v, name, sizeof name), 0);
    EXPECT_STREQ("Renamed Volume", name);
    EXPECT_EQ(0, hfs_fs_set_volume_name(v, "Renamed Volume")); // its own name: nothing to do
    hfs_fs_close(v);
  }
  std::string mounted = hfsutils({"hls", "-a", "-1"});
  EXPECT_NE(std::string::npos, mounted.find("Renamed Volume")) << mounted;
  EXPECT_EQ(before.substr(before.find('\n')), mounted.substr(mounted.find('\n')));
  // Read-only volumes cannot be renamed.
  Image img(vol_.image);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol_.length, "r");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(-1, hfs_fs_set_volume_name(v, "Other"));
  hfs_fs_close(v);
}

TEST_F(HfsutilsVolume, LockTransactionsAndNodeIds) {
  Image img(vol_.image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol_.length, "w");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  // Catalog node IDs.
  v->info.next_cnid = 5;
  EXPECT_EQ(16u, hfs_fs_next_cnid(v));
  EXPECT_EQ(17u, hfs_fs_info(v)->next_cnid);
  v->info.next_cnid = 0xFFFFFFFF;
  hfs_clear_errors();
  EXPECT_EQ(0u, hfs_fs_next_cnid(v)); // legacy HFS has no way round
  EXPECT_EQ(32u, hfs_last_error());
  v->info.next_cnid = 100;
  // The lock is recursive and counts its depth; try-lock from another
  // thread fails while it is held.
  hfs_fs_lock_real(v);
  hfs_fs_lock_real(v);
  EXPECT_EQ(2u, v->lockcount);
  bool other = true;
  std::thread([&] { other = hfs_fs_trylock_real(v); }).join();
  EXPECT_FALSE(other);
  hfs_fs_unlock_real(v);
  hfs_fs_unlock_real(v);
  EXPECT_EQ(0u, v->lockcount);
  set_assertion_mode(AssertionMode::Throw);
  EXPECT_THROW(hfs_fs_unlock_real(v), AssertionFailure);
  // A rolled-back transaction restores the special files and the sectors.
  HFSFile *cat = hfs_fs_special_file(v, HFS_SPECIAL_CATALOG);
  HFSPlusForkData saved = *hfs_file_fork(cat, HFSDataFork);
  uint8_t before[512], after[512];
  ASSERT_EQ(0, cache_read(hfs_fs_provider(v), 1024 * 4, before, sizeof before));
  hfs_begin_transaction(v);
  EXPECT_TRUE(hfs_in_transaction(v));
  EXPECT_THROW(hfs_begin_transaction(v), AssertionFailure);
  hfs_file_fork(cat, HFSDataFork)->logicalSize += 512;
  uint8_t junk[512];
  memset(junk, 0xA5, sizeof junk);
  ASSERT_EQ(0, cache_write(hfs_fs_provider(v), 1024 * 4, junk, sizeof junk));
  hfs_rollback_transaction(v);
  EXPECT_FALSE(hfs_in_transaction(v));
  EXPECT_EQ(saved.logicalSize, hfs_file_fork(cat, HFSDataFork)->logicalSize);
  ASSERT_EQ(0, cache_read(hfs_fs_provider(v), 1024 * 4, after, sizeof after));
  EXPECT_EQ(0, memcmp(before, after, sizeof before));
  hfs_fs_close(v);
}

TEST(HfsLinks, RecordShapes) {
  uint8_t r[248] = {};
  store_be16(r, kHFSPlusFileRecord);
  memcpy(r + 48, "hlnkhfs+", 8);
  EXPECT_TRUE(hfs_is_file_hard_link(r, sizeof r)); // whatever its flags
  EXPECT_FALSE(hfs_is_directory_hard_link(r, sizeof r));
  memcpy(r + 48, "fdrpMACS", 8);
  EXPECT_FALSE(hfs_is_directory_hard_link(r, sizeof r)); // needs the link-chain flag
  store_be16(r + 2, 0x0020);
  EXPECT_TRUE(hfs_is_directory_hard_link(r, sizeof r));
  EXPECT_FALSE(hfs_is_file_hard_link(r, sizeof r));
}

TEST(HfsTime, Clock) {
  hfs_set_fixed_time(1000);
  EXPECT_EQ(1000u + 2082844800u, hfs_time_now());
  EXPECT_EQ(5u + 2082844800u, hfs_time_from_unix(5));
  hfs_set_fixed_time(0);
  EXPECT_EQ(4096u, hfs_default_block_size(0xFFFFFC00ull * 4096));
  EXPECT_EQ(8192u, hfs_default_block_size(0xFFFFFC01ull * 4096));
  EXPECT_EQ(8192u, hfs_default_block_size(16ull << 40));
}

} // namespace


namespace {

TEST(HfsSectors, HeaderOfFourKibibyteSectorDevicesIsTwoSectorsIn) {
  // An HFS Plus header 8192 bytes in: found only when the provider has
  // 4096-byte sectors, and then checked against that sector size.
  std::string bytes(1 << 20, '\0');
  uint8_t *h = reinterpret_cast<uint8_t *>(bytes.data()) + 8192;
  store_be16(h, kHFSPlusSigWord);
  store_be16(h + 2, kHFSPlusVersion);
  store_be32(h + 40, 2048); // block size: not a multiple of 4096
  store_be32(h + 44, 16);
  for (uint32_t sector : {512u, 4096u}) {
    cache *c = hfstest::guard_cache_create(&bytes, sector);
    hfs_clear_errors();
    EXPECT_EQ(nullptr, hfs_open(c, 0, 0, bytes.size(), "r"));
    EXPECT_EQ(sector == 512 ? 5u : 164u, hfs_last_error()) << sector;
    cache_release(c);
  }
}

TEST(HfsGlue, LastErrorCombinesCodeAndValue) {
  hfs_clear_errors();
  HFS_REPORT(HFS_ERR_READ_DATA, HFS_REPORT_QUIET, "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", 5, 0ull,
             nullptr, size_t(0));
  EXPECT_EQ((int64_t(16) << 32) | 5, hfs_btree_last_error());
}

} // namespace
