// The kernel's hfsplus driver as a second judge: what the engine reads from
// an xorriso volume is what the kernel lists (names composed to NFC, as the
// driver shows them; the driver cannot name characters outside the BMP).
// Also: a volume on a loop device with 4096-byte sectors reads the same.
#include <gtest/gtest.h>

#include <filesystem>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/synth_volume.h"
#include "tests/support/fixtures.h"

namespace {

TEST(HfsKernelJudge, ReadsWhatTheKernelLists) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::TreeOptions o;
  o.files = 3000;
  o.seed = 21;
  o.bmp = true;
  o.maxSize = 1000;
  hfsrig::generate_tree(tmp.file("src"), o);
  hfsrig::Volume vol = hfsrig::make_hfsplus(tmp.file("src"), tmp.file("vol.img"), 2048);
  hfstest::Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::string failure;
  auto ours = hfsrig::nfc_listing(hfstest::walk_volume(v, &failure));
  EXPECT_EQ("", failure);
  hfs_fs_close(v);
  auto kernel = hfsrig::nfc_listing(hfsrig::kernel_list(vol));
  ASSERT_GT(kernel.size(), 3000u);
  auto d = hfsrig::compare_listings(kernel, ours, true);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
}

TEST(HfsLoopDevice, FourKibibyteSectorsReadTheSame) {
  REQUIRE_TOOL("xorriso");
  REQUIRE_LOOP_DEVICES();
  testsupport::TempDir tmp;
  hfsrig::TreeOptions o;
  o.files = 200;
  o.seed = 4;
  hfsrig::generate_tree(tmp.file("src"), o);
  hfsrig::Volume vol = hfsrig::make_hfsplus(tmp.file("src"), tmp.file("vol.img"), 2048);
  // The loop device needs whole 4096-byte sectors.
  uint64_t size = std::filesystem::file_size(vol.image);
  std::filesystem::resize_file(vol.image, (size + 4095) / 4096 * 4096);
  testsupport::LoopDevice loop(vol.image, 4096);
  ASSERT_TRUE(loop.attached()) << loop.error();
  hfstest::Image dev(loop.path());
  ASSERT_NE(nullptr, dev.c);
  ASSERT_EQ(4096u, cache_sector_length(dev.c));
  HFSVolume *v = hfs_open(dev.c, vol.offset, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::string failure;
  auto ours = hfstest::walk_volume(v, &failure);
  EXPECT_EQ("", failure);
  hfs_fs_close(v);
  auto expected = hfsrig::list_tree(tmp.file("src"));
  auto d = hfsrig::compare_listings(hfsrig::nfc_listing(expected), hfsrig::nfc_listing(ours));
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
}

} // namespace

namespace {

TEST(HfsKernelJudge, ReadsWhatTheKernelWroteIntoAClassicVolume) {
  // The kernel's hfs driver writes classic HFS volumes: files and folders it
  // makes in an hfsutils volume read back through the engine.
  REQUIRE_TOOL("hformat");
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  std::filesystem::create_directory(tmp.file("src"));
  hfsrig::Volume vol = hfsrig::make_hfs(tmp.file("src"), tmp.file("hfs.img"), 8 << 20);
  hfsrig::KernelOptions ko;
  ko.writable = true;
  auto r = hfsrig::run_kernel(vol,
                              "rig_mount rw hfs\n"
                              "mkdir -p /mnt/made/deeper\n"
                              "dd if=/dev/urandom of=/mnt/made/deeper/data bs=1024 count=300 2>/dev/null\n"
                              "echo hello > /mnt/made/greeting\n"
                              "rig_fragment /mnt/one /mnt/two 24 1024\n"
                              "umount /mnt\n"
                              "rig_mount ro hfs\n"
                              "rig_list /mnt\n",
                              ko);
  ASSERT_TRUE(r.ok) << r.error << r.output;
  auto kernel = hfsrig::parse_kernel_listing(r.output);
  ASSERT_EQ(6u, kernel.size()) << r.output;
  hfstest::Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  std::string failure;
  auto ours = hfstest::walk_volume(v, &failure);
  EXPECT_EQ("", failure);
  // The interleaved files have more extents than a legacy record holds, so
  // the extents overflow file was read too.
  HFSFile *one = hfs_open_in_folder(v, kHFSRootFolderID, "one", "r");
  ASSERT_NE(nullptr, one) << hfstest::last_error_text();
  uint32_t count = 0;
  EXPECT_EQ(0, hfs_get_fork_extents(one, HFSDataFork, nullptr, &count));
  EXPECT_GT(count, 3u);
  hfs_close(one);
  hfs_fs_close(v);
  auto d = hfsrig::compare_listings(kernel, ours);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
}

} // namespace

namespace {

hfsrig::Listing without_private(const hfsrig::Listing &in) {
  hfsrig::Listing out;
  for (auto &[p, e] : in)
    if (p.find("HFS+ Private Data") == std::string::npos)
      out[p] = e;
  return out;
}

TEST(HfsKernelJudge, HardLinksAttributesAndWhatTheKernelWrites) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::SynthVolume s;
  ASSERT_TRUE(hfsrig::make_synth_volume(tmp.file("synth.img"), &s));
  hfsrig::Volume vol{s.image, 0, s.length};
  hfsrig::KernelOptions ko;
  ko.writable = true;
  ko.xattrs = true;
  auto r = hfsrig::run_kernel(vol,
                              "rig_mount ro\n"
                              "rig_list /mnt\n"
                              "umount /mnt\n"
                              "echo '=== AFTER'\n"
                              "rig_mount rw\n"
                              "mkdir -p /mnt/kernel/sub\n"
                              "echo written by the kernel > /mnt/kernel/sub/note\n"
                              "ln /mnt/kernel/sub/note /mnt/kernel/hard\n"
                              "ln /mnt/kernel/sub/note /mnt/kernel-hard-too\n"
                              "setfattr -n user.colour -v blue /mnt/kernel/sub/note\n"
                              "setfattr -n user.size -v 0x00ff00 /mnt/kernel\n"
                              "rig_fragment /mnt/kernel/a /mnt/kernel/b 12 4096\n"
                              "umount /mnt\n"
                              "rig_mount ro\n"
                              "rig_list /mnt\n",
                              ko);
  ASSERT_TRUE(r.ok) << r.error << r.output;
  size_t split = r.output.find("=== AFTER");
  ASSERT_NE(std::string::npos, split) << r.output;
  auto before = hfsrig::parse_kernel_listing(r.output.substr(0, split));
  auto after = hfsrig::parse_kernel_listing(r.output.substr(split));

  // The kernel's view of the written volume.
  EXPECT_EQ(2u, before["/link1"].nlink);
  EXPECT_EQ(before["/link1"].inode, before["/folder/link2"].inode);
  EXPECT_EQ("0x3432", before["/plain"].xattrs["user.test"]);
  EXPECT_EQ("../plain", before["/folder/sym"].target);

  // What the engine reads after the kernel wrote.
  for (auto *kernel : {&after}) {
    hfstest::Image img(vol.image);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    std::string failure;
    auto ours = without_private(hfstest::walk_volume(v, &failure));
    EXPECT_EQ("", failure);
    auto d = hfsrig::compare_listings(*kernel, ours);
    EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
    // The interleaved files went on into the extents overflow file.
    HFSFile *a = hfs_open_with_path(v, "/kernel/a", "r");
    ASSERT_NE(nullptr, a) << hfstest::last_error_text();
    uint32_t count = 0;
    EXPECT_EQ(0, hfs_get_fork_extents(a, HFSDataFork, nullptr, &count));
    EXPECT_GT(count, 8u);
    hfs_close(a);
    // Extended attributes the kernel lists are found by the engine.
    for (auto &[path, e] : *kernel) {
      // Attributes of a hard link live on its iNode file.
      uint32_t cnid = hfs_path_to_cnid(v, path.c_str());
      if (e.kind == 'f') {
        HFSFile *f = hfs_open_with_path(v, path.c_str(), "r&");
        ASSERT_NE(nullptr, f) << path;
        cnid = hfs_file_cnid(f);
        hfs_close(f);
      }
      for (auto &[name, value] : e.xattrs) {
        if (name.rfind("user.", 0) != 0)
          continue;
        BTreeIterator *it = nullptr;
        int found = hfs_find_attr(v, cnid, name.c_str(), &it);
        if (found != 1) // the kernel may store names without their "user." prefix
          found = hfs_find_attr(v, cnid, name.c_str() + 5, &it);
        ASSERT_EQ(1, found) << path << " " << name;
        uint16_t len = 0;
        const uint8_t *rec = bti_data(it, &len);
        ASSERT_GE(len, 16);
        std::string hex = "0x";
        for (uint32_t i = 0; i < load_be32(rec + 12) && 16 + i < len; i++) {
          char b[3];
          snprintf(b, sizeof b, "%02x", rec[16 + i]);
          hex += b;
        }
        EXPECT_EQ(value, hex) << path << " " << name;
        bti_release(it);
      }
    }
    hfs_fs_close(v);
  }
  // The kernel's hard links: one iNode, two names, link count 3 with the
  // third name in the root.
  EXPECT_EQ(3u, after["/kernel/hard"].nlink);
  EXPECT_EQ(after["/kernel/hard"].md5, after["/kernel/sub/note"].md5);
}

} // namespace
