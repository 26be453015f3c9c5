// Resize round trips on volumes the kernel's hfsplus driver filled
// (fragmented files, hard links, extended attributes, folders): after each
// shrink and grow our check passes, fsstat's counts agree with blkls, the
// alternate header sits at the new end, and with the image cut to the new
// length icat reads every file and the kernel mounts it read-write and
// reads every file.  A journaled volume gets the default journal for its
// new size and mounts read-only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

// Resizes the volume of `image` to `length` bytes (the image is made large
// enough first and cut to the length after).
void resize_image(const std::string &image, uint64_t from, uint64_t length) {
  if (length > from) {
    ASSERT_EQ(0, truncate(image.c_str(), off_t(length)));
  }
  hfstest::Image img(image, O_RDWR);
  HFSVolume *v = hfs_open(img.c, 0, 0, from, "w");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  v = hfs_fs_resize(v, length, nullptr, nullptr, 0, 512);
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_fs_close(v);
  if (length < from) {
    ASSERT_EQ(0, truncate(image.c_str(), off_t(length)));
  }
}

// Our check, the counts, the alternate header, and icat of every file the
// kernel listed that is no hard link (sleuthkit cannot follow the kernel's).
void judge(const std::string &image, uint64_t length, const hfsrig::Listing &kernel) {
  hfsrig::Listing ours;
  uint32_t blocks = 0;
  {
    hfstest::Image img(image);
    HFSVolume *v = hfs_open(img.c, 0, 0, length, "rv");
    ASSERT_NE(nullptr, v) << "check: " << hfstest::last_error_text();
    blocks = hfs_fs_total_blocks(v);
    EXPECT_EQ(length / hfs_fs_block_size(v), blocks);
    std::string failure;
    ours = hfsrig::nfc_listing(hfstest::walk_volume(v, &failure));
    EXPECT_EQ("", failure);
    hfs_fs_close(v);
  }
  std::string header = testsupport::read_file_range(image, 1024, 512);
  std::string alternate = testsupport::read_file_range(image, length - 1024, 512);
  EXPECT_TRUE(header == alternate) << "alternate header";
  std::string fs = testsupport::run_tool_ok({"fsstat", image});
  EXPECT_EQ(uint64_t(blocks - 1), hfstest::number_after(fs, "Block Range: 0 - "));
  EXPECT_EQ(hfstest::blkls_free_blocks(image), hfstest::number_after(fs, "Number of Free Blocks: "));
  hfstest::expect_icat_reads(image, kernel, ours);
}

TEST(HfsResizeKernel, KernelFilledVolumeShrinksAndGrows) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 64 * MiB};
  {
    hfs_format_parameters p{};
    p.block_size = 4096;
    p.volume_name = "Resize";
    ASSERT_TRUE(hfstest::format_image(vol.image, vol.length, p)) << hfstest::last_error_text();
  }
  hfsrig::KernelOptions ko;
  ko.writable = true;
  ko.xattrs = true;
  const std::string fill_job = "rig_mount rw\n"
                               "dd if=/dev/zero of=/mnt/pad bs=1048576 count=30 2>/dev/null\n"
                               "mkdir -p /mnt/d/e /mnt/g && echo hi > /mnt/d/f && ln /mnt/d/f /mnt/link\n"
                               "dd if=/dev/urandom of=/mnt/d/e/big bs=1024 count=4000 2>/dev/null\n"
                               "setfattr -n user.test -v 42 /mnt/d/f\n"
                               "rig_fragment /mnt/a /mnt/g/b 40 16384\n"
                               "i=0; while [ $i -lt 40 ]; do echo $i > /mnt/g/n$i; i=$((i+1)); done\n"
                               "rm /mnt/pad\n"
                               "umount /mnt && rig_mount ro && rig_list /mnt\n";
  auto run = hfsrig::run_kernel(vol, fill_job, ko);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  auto kernel = hfsrig::nfc_listing(hfsrig::parse_kernel_listing(run.output));
  ASSERT_GE(kernel.size(), 48u) << run.output;
  // Down to 20 MiB (the data lay past 30 MiB), then up to 96 MiB.
  uint64_t sizes[] = {20 * MiB + 8192, 96 * MiB};
  uint64_t from = vol.length;
  for (uint64_t to : sizes) {
    resize_image(vol.image, from, to);
    judge(vol.image, to, kernel);
    from = to;
    vol.length = to;
    // The kernel writes to the resized volume and reads everything.
    auto after = hfsrig::nfc_listing(hfsrig::parse_kernel_listing(
        hfsrig::run_kernel(vol,
                           "rig_mount rw && echo more > /mnt/g/new && umount /mnt && rig_mount ro && rig_list /mnt\n", ko)
            .output));
    ASSERT_TRUE(after.count("/g/new"));
    after.erase("/g/new");
    auto d = hfsrig::compare_listings(kernel, after, false);
    EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
    EXPECT_EQ("0x3432", after["/d/f"].xattrs["user.test"]);
    EXPECT_EQ(2u, after["/link"].nlink);
    // The file the kernel added must not upset our check.
    hfstest::Image img(vol.image);
    HFSVolume *v = hfs_open(img.c, 0, 0, to, "rv");
    EXPECT_NE(nullptr, v) << "check after the kernel wrote: " << hfstest::last_error_text();
    if (v)
      hfs_fs_close(v);
  }
}

// Journaled: after a grow and a shrink the journal has the default size
// for the new size and waits for initialisation (info block flags 5); the
// kernel mounts the volume read-only and reads the files.
TEST(HfsResizeKernel, JournaledVolumeGetsItsDefaultJournal) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 64 * MiB};
  testsupport::make_sparse_image(vol.image, vol.length);
  std::string data(3 * MiB, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = char(i * 131 + (i >> 12));
  {
    hfstest::Image img(vol.image, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 4096;
    p.flags = HFS_FORMAT_JOURNALED;
    p.volume_name = "Journaled";
    HFSVolume *v = hfs_fs_create(img.c, 0, vol.length, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "data", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    hfs_close(f);
    hfs_fs_close(v);
  }
  uint64_t from = vol.length;
  for (uint64_t to : {uint64_t(300 * MiB), uint64_t(40 * MiB)}) {
    resize_image(vol.image, from, to);
    from = to;
    vol.length = to;
    hfstest::Image img(vol.image);
    HFSVolume *v = hfs_open(img.c, 0, 0, to, "rv");
    ASSERT_NE(nullptr, v) << "check: " << hfstest::last_error_text();
    EXPECT_EQ(kJIJournalInFSMask | kJIJournalNeedInitMask, hfs_fs_journal_info(v)->flags);
    EXPECT_EQ(hfs_journal_size_for_volume(to, 4096, hfs_fs_sector_size(v)), hfs_fs_journal_info(v)->size);
    hfs_fs_close(v);
  }
  auto listing = hfsrig::kernel_list(vol);
  EXPECT_EQ(hfsrig::md5_hex(data.data(), data.size()), listing["/data"].md5);
  EXPECT_TRUE(listing.count("/.journal"));
}

} // namespace
