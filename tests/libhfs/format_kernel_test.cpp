// Volumes we format, judged by the kernel's hfsplus driver: it mounts them
// read-write and writes folders, files, fragmented files (extents overflow
// records), hard links and extended attributes into them; our engine reads
// back everything it wrote.  Journaled volumes are mounted read-only.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

struct KernelCase {
  const char *name;
  uint32_t type;
  uint32_t block_size;
  unsigned sector;
};

class HfsFormatKernel : public ::testing::TestWithParam<KernelCase> {};

TEST_P(HfsFormatKernel, KernelWritesAndWeReadBack) {
  REQUIRE_KERNEL_RIG();
  const KernelCase &kc = GetParam();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 48 * MiB};
  {
    hfs_format_parameters p{};
    p.type = kc.type;
    p.block_size = kc.block_size;
    p.partition_block_size = kc.sector;
    p.volume_name = "Kernel Judge";
    ASSERT_TRUE(hfstest::format_image(vol.image, vol.length, p)) << hfstest::last_error_text();
  }
  hfsrig::KernelOptions ko;
  ko.writable = true;
  ko.xattrs = true;
  ko.sectorSize = kc.sector;
  auto run = hfsrig::run_kernel(vol,
                                "rig_mount rw\n"
                                "mkdir -p /mnt/d/e && echo hi > /mnt/d/f && ln /mnt/d/f /mnt/link\n"
                                "dd if=/dev/urandom of=/mnt/d/e/big bs=1024 count=700 2>/dev/null\n"
                                "setfattr -n user.test -v 42 /mnt/d/f\n"
                                "rig_fragment /mnt/a /mnt/b 30 65536\n"
                                "umount /mnt && rig_mount ro && rig_list /mnt\n",
                                ko);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  auto kernel = hfsrig::nfc_listing(hfsrig::parse_kernel_listing(run.output));
  ASSERT_GE(kernel.size(), 7u) << run.output;
  ASSERT_EQ("0x3432", kernel["/d/f"].xattrs["user.test"]) << run.output;
  hfstest::Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::string failure;
  auto ours = hfsrig::nfc_listing(hfstest::walk_volume(v, &failure));
  EXPECT_EQ("", failure);
  // The kernel hides the folder of hard-link iNodes; the link records name
  // their iNode by its own CNID where the kernel shows the link's.
  for (auto it = ours.begin(); it != ours.end();)
    it = it->first.find("HFS+ Private Data") != std::string::npos ? ours.erase(it) : std::next(it);
  auto d = hfsrig::compare_listings(kernel, ours, false);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  EXPECT_EQ(2u, kernel["/link"].nlink);
  EXPECT_EQ(ours["/link"].md5, ours["/d/f"].md5);
  // The interleaved files went to the extents overflow file.
  HFSFile *a = hfs_open_in_folder(v, kHFSRootFolderID, "a", "r");
  ASSERT_NE(nullptr, a) << hfstest::last_error_text();
  uint32_t count = 0;
  EXPECT_EQ(0, hfs_get_fork_extents(a, HFSDataFork, nullptr, &count));
  EXPECT_GT(count, 8u);
  hfs_close(a);
  uint32_t f = hfs_path_to_cnid(v, "/d/f");
  EXPECT_NE(0u, f);
  hfs_fs_close(v);
  if (kc.sector != 512)
    return;
  // Deleting one of the kernel's two hard links keeps the other with one
  // link; a moved file and a deleted fragmented file are seen so.
  {
    hfstest::Image w(vol.image, O_RDWR);
    HFSVolume *v2 = hfs_open(w.c, 0, 0, vol.length, "w");
    ASSERT_NE(nullptr, v2) << hfstest::last_error_text();
    EXPECT_EQ(0, hfs_unlink(v2, kHFSRootFolderID, "link")) << hfstest::last_error_text();
    uint32_t e = hfs_path_to_cnid(v2, "/d/e");
    ASSERT_NE(0u, e);
    EXPECT_EQ(0, hfs_rename(v2, e, "big", kHFSRootFolderID, "moved")) << hfstest::last_error_text();
    EXPECT_EQ(0, hfs_unlink(v2, kHFSRootFolderID, "a")) << hfstest::last_error_text();
    hfs_fs_close(v2);
  }
  auto after = hfsrig::nfc_listing(hfsrig::kernel_list(vol));
  EXPECT_FALSE(after.count("/link"));
  EXPECT_FALSE(after.count("/a"));
  EXPECT_FALSE(after.count("/d/e/big"));
  EXPECT_EQ(kernel["/d/e/big"].md5, after["/moved"].md5);
  EXPECT_EQ(kernel["/d/f"].md5, after["/d/f"].md5);
  EXPECT_EQ(1u, after["/d/f"].nlink);
  EXPECT_EQ(kernel["/b"].md5, after["/b"].md5);
}

INSTANTIATE_TEST_SUITE_P(HfsKernelKinds, HfsFormatKernel,
                         ::testing::Values(KernelCase{"plus_512_sectors", HFS_FORMAT_HFSPLUS, 0, 512},
                                           KernelCase{"hfsx_4096_sectors", HFS_FORMAT_HFSX, 4096, 4096},
                                           KernelCase{"plus_small_blocks", HFS_FORMAT_HFSPLUS, 1024, 512}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HfsFormatKernelJournal, JournaledVolumeMountsReadOnly) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 200 * MiB};
  {
    hfs_format_parameters p{};
    p.flags = HFS_FORMAT_JOURNALED;
    p.volume_name = "Journaled";
    ASSERT_TRUE(hfstest::format_image(vol.image, vol.length, p)) << hfstest::last_error_text();
  }
  auto listing = hfsrig::kernel_list(vol);
  EXPECT_TRUE(listing.count("/.journal")) << listing.size();
  EXPECT_TRUE(listing.count("/.journal_info_block"));
  EXPECT_EQ(uint64_t(8 * MiB), listing["/.journal"].size);
}

// What the engine creates, grows past its fork data and truncates is what
// the kernel reads.
TEST(HfsFormatKernelJournal, EngineWritesKernelReads) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 24 * MiB};
  testsupport::make_sparse_image(vol.image, vol.length);
  std::string da, db;
  for (int i = 0; i < 60 * 700; i++) {
    da += char(i * 7 + 1);
    db += char(i * 13 + 5);
  }
  {
    hfstest::Image img(vol.image, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 512;
    HFSVolume *v = hfs_fs_create(img.c, 0, vol.length, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    HFSFile *a = hfs_open_in_folder(v, kHFSRootFolderID, "a", "w", 0u, 0u, 0);
    HFSFile *b = hfs_open_in_folder(v, kHFSRootFolderID, "b", "w", 0u, 0u, 0);
    ASSERT_TRUE(a && b) << hfstest::last_error_text();
    for (size_t at = 0; at < da.size(); at += 700) {
      ASSERT_EQ(700, hfs_write(a, HFSDataFork, int64_t(at), da.data() + at, 700));
      ASSERT_EQ(700, hfs_write(b, HFSDataFork, int64_t(at), db.data() + at, 700));
    }
    ASSERT_EQ(0, hfs_set_fork_length(a, HFSDataFork, 3000, false, true));
    da.resize(3000);
    hfs_close(a);
    hfs_close(b);
    hfs_fs_close(v);
  }
  auto kernel = hfsrig::kernel_list(vol);
  EXPECT_EQ(hfsrig::md5_hex(da.data(), da.size()), kernel["/a"].md5);
  EXPECT_EQ(hfsrig::md5_hex(db.data(), db.size()), kernel["/b"].md5);
  EXPECT_EQ(uint64_t(db.size()), kernel["/b"].size);
}

} // namespace
