// The consistency check against the kernel's hfsplus driver: a volume the
// kernel wrote (folders, fragmented files with overflow records, extended
// attributes, a folder emptied of 4000 files) passes, and its bitmap is
// exactly the blocks fiwalk reports for every file and special file plus
// the reserved blocks at both ends; a repaired volume mounts read-write,
// takes a hard link, and still passes, and sleuthkit counts its free blocks
// as the header does.  (sleuthkit cannot walk the kernel's hard links, so
// fiwalk's volume has none.)
#include <gtest/gtest.h>

#include <fcntl.h>

#include <regex>
#include <set>
#include <string>

#include "libfsutils/bitmap.h"
#include "libhfs/btree/btcheck.h"
#include "libhfs/hfs.h"
// Internals: this file damages the free count for the check to find.
#include "libhfs/hfs_internal.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/wrapper_fixture.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t MiB = 1ull << 20;

bool format_volume(const hfsrig::Volume &vol) {
  testsupport::make_sparse_image(vol.image, vol.length);
  Image img(vol.image, O_RDWR);
  hfs_format_parameters p{};
  p.block_size = 4096;
  p.partition_block_size = 512;
  p.volume_name = "Kernel Check";
  HFSVolume *v = hfs_fs_create(img.c, 0, vol.length, &p);
  if (!v) {
    ADD_FAILURE() << hfstest::last_error_text();
    return false;
  }
  hfs_fs_close(v);
  return true;
}

int check(const hfsrig::Volume &vol, bool keep_going, std::string *log) {
  Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
  if (!v) {
    ADD_FAILURE() << hfstest::last_error_text();
    return -2;
  }
  LogCapture capture;
  int rc = hfs_check_volume(v, false, keep_going);
  for (auto &l : capture.lines())
    *log += l + "\n";
  hfs_fs_close(v);
  return rc;
}

// Blocks named by fiwalk's byte runs.
std::set<uint64_t> fiwalk_blocks(const std::string &image, uint32_t block_size, size_t *files, std::string *out) {
  std::string xml = testsupport::run_tool_ok({"fiwalk", "-z", "-x", image});
  *out = xml;
  std::set<uint64_t> blocks;
  std::regex run("<byte_run [^>]*img_offset='([0-9]+)' len='([0-9]+)'");
  *files = 0;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), run); it != std::sregex_iterator(); ++it) {
    uint64_t at = std::stoull((*it)[1]), len = std::stoull((*it)[2]);
    if (!len)
      continue;
    ++*files;
    for (uint64_t b = at / block_size; b <= (at + len - 1) / block_size; b++)
      blocks.insert(b);
  }
  return blocks;
}

TEST(HfsCheckKernel, KernelWrittenVolumePassesAndItsBlocksAreWhatFiwalkSees) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 64 * MiB};
  ASSERT_TRUE(format_volume(vol));
  hfsrig::KernelOptions ko;
  ko.writable = true;
  ko.timeoutSeconds = 400;
  // Files grow in whole clumps (64 KiB): fiwalk reports bytes up to each
  // file's length, and the kernel keeps blocks allocated past the length of
  // a file that ends inside a clump.
  auto run = hfsrig::run_kernel(vol,
                                "rig_mount rw\n"
                                "mkdir -p /mnt/many\n"
                                "cd /mnt/many && i=0 && while [ $i -lt 4000 ]; do : > f$i; i=$((i + 1)); done\n"
                                "ls | grep -v '^f0$' | xargs rm && cd /\n"
                                "mkdir -p /mnt/d/e && echo hi > /mnt/d/f\n"
                                "setfattr -n user.test -v 42 /mnt/d/f\n"
                                "dd if=/dev/urandom of=/mnt/d/e/big bs=65536 count=5 2>/dev/null\n"
                                "rig_fragment /mnt/a /mnt/b 30 65536\n"
                                "umount /mnt && echo RIG-DONE\n",
                                ko);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  ASSERT_NE(std::string::npos, run.output.find("RIG-DONE")) << run.output;

  // A catalog left deep by the deletions, with fewer nodes than a full
  // tree of its depth: index nodes with a single child.
  {
    Image img(vol.image);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    BTreeHeaderRecord *h = bt_header(hfs_fs_catalog_btree(v));
    ASSERT_NE(nullptr, h);
    uint32_t used = h->totalNodes - h->freeNodes;
    RecordProperty("catalog_depth", h->treeDepth);
    RecordProperty("catalog_nodes_used", used);
    EXPECT_GE(h->treeDepth, 3u);
    EXPECT_LT(used, (1u << h->treeDepth) - 1) << "depth " << h->treeDepth;
    EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(hfs_fs_catalog_btree(v), false, nullptr, false));
    HFSFile *a = hfs_open_in_folder(v, kHFSRootFolderID, "a", "r");
    ASSERT_NE(nullptr, a) << hfstest::last_error_text();
    uint32_t count = 0;
    EXPECT_EQ(0, hfs_get_fork_extents(a, HFSDataFork, nullptr, &count));
    EXPECT_GT(count, 8u) << "no overflow records";
    hfs_close(a);
    hfs_fs_close(v);
  }
  for (bool keep_going : {false, true}) {
    std::string log;
    EXPECT_EQ(0, check(vol, keep_going, &log)) << log;
    EXPECT_EQ(std::string::npos, log.find("Thread problem")) << log;
  }

  if (!tool_exists("fiwalk"))
    TAMSEL_SKIP("fiwalk is not installed");
  // The check passed: its used blocks are the bitmap's.  fiwalk's runs,
  // block 0 and the trailing block must be exactly those.
  Image img(vol.image);
  HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  const uint32_t n = hfs_fs_total_blocks(v), bs = hfs_fs_block_size(v);
  std::string bitmap((n + 7) / 8, '\0');
  ASSERT_EQ(int64_t(bitmap.size()),
            hfs_read(hfs_fs_special_file(v, HFS_SPECIAL_ALLOCATION), HFSDataFork, 0, bitmap.data(), bitmap.size()));
  const uint32_t trailing = hfs_fs_trailing_reserved_blocks(v);
  hfs_fs_close(v);
  size_t runs = 0;
  std::string xml;
  std::set<uint64_t> theirs = fiwalk_blocks(vol.image, bs, &runs, &xml);
  EXPECT_GT(runs, 10u) << xml.substr(0, 1500);
  theirs.insert(0);
  for (uint32_t b = n - trailing; b < n; b++)
    theirs.insert(b);
  std::set<uint64_t> ours;
  auto *bits = reinterpret_cast<const uint8_t *>(bitmap.data());
  for (uint64_t b = 0; b < n; b++)
    if (bits[b / 8] & (0x80 >> (b % 8)))
      ours.insert(b);
  std::string diff;
  for (uint64_t b : ours)
    if (!theirs.count(b) && diff.size() < 400)
      diff += "only in the bitmap: " + std::to_string(b) + "\n";
  for (uint64_t b : theirs)
    if (!ours.count(b) && diff.size() < 800)
      diff += "only in fiwalk: " + std::to_string(b) + "\n";
  EXPECT_EQ(ours, theirs) << diff;
}

TEST(HfsCheckKernel, RepairedVolumeMountsReadWrite) {
  REQUIRE_KERNEL_RIG();
  REQUIRE_TOOL("fsstat");
  REQUIRE_TOOL("blkls");
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 32 * MiB};
  ASSERT_TRUE(format_volume(vol));
  {
    Image img(vol.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "kept", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    std::string data(100000, 'k');
    ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    hfs_close(f);
    // An extra bitmap bit and a free count off by one.
    const uint32_t block = hfs_fs_total_blocks(v) - 20;
    uint8_t byte = 0;
    HFSFile *alloc = hfs_fs_special_file(v, HFS_SPECIAL_ALLOCATION);
    ASSERT_EQ(1, hfs_read(alloc, HFSDataFork, block / 8, &byte, 1));
    byte |= uint8_t(0x80 >> (block % 8));
    ASSERT_EQ(1, hfs_write(alloc, HFSDataFork, block / 8, &byte, 1));
    v->info.free_blks += 1;
    hfs_fs_close(v);
  }
  std::string log;
  ASSERT_EQ(-1, check(vol, false, &log));
  {
    Image img(vol.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_EQ(0, hfs_check_volume(v, true, false)) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  log.clear();
  ASSERT_EQ(0, check(vol, false, &log)) << log;
  hfsrig::KernelOptions ko;
  ko.writable = true;
  auto run = hfsrig::run_kernel(vol,
                                "rig_mount rw\n"
                                "dd if=/dev/urandom of=/mnt/new bs=4096 count=50 2>/dev/null\n"
                                "mkdir /mnt/d && ln /mnt/new /mnt/d/link && setfattr -n user.test -v 42 /mnt/d\n"
                                "md5sum /mnt/kept | sed 's/^/RIG-MD5 /'\n"
                                "umount /mnt && echo RIG-DONE\n",
                                ko);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  ASSERT_NE(std::string::npos, run.output.find("RIG-DONE")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("RIG-MD5 " + hfsrig::md5_hex(std::string(100000, 'k').data(), 100000)))
      << run.output;
  log.clear();
  EXPECT_EQ(0, check(vol, false, &log)) << log;
  // fsstat's free count (the header) is the number of free blocks blkls
  // lists from the bitmap.
  std::string fs = testsupport::run_tool_ok({"fsstat", vol.image});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fs, m, std::regex("Free Blocks: *([0-9]+)"))) << fs;
  std::string listed = testsupport::run_tool_ok({"blkls", "-A", "-l", vol.image});
  uint64_t free_listed = 0;
  for (size_t at = 0; (at = listed.find("|f\n", at)) != std::string::npos; at += 3)
    free_listed++;
  EXPECT_EQ(std::stoull(m[1]), free_listed);
}

// The wrapper of the check's tests (its extent set in its bitmap, no
// bad-block record) is one the kernel mounts: it reaches the embedded volume
// through the wrapper and reads its file.
TEST(HfsCheckKernel, KernelMountsTheWrapperFixture) {
  REQUIRE_KERNEL_RIG();
  REQUIRE_TOOL("hformat");
  testsupport::TempDir tmp;
  hfsrig::Wrapper w;
  ASSERT_TRUE(hfsrig::make_inconsistent_wrapper(tmp.file("wrapper.img"), &w));
  auto listing = hfsrig::kernel_list(w.wrapper);
  ASSERT_TRUE(listing.count("/inside")) << listing.size();
  EXPECT_EQ(5000u, listing["/inside"].size);
  EXPECT_EQ(hfsrig::md5_hex(std::string(5000, 'i').data(), 5000), listing["/inside"].md5);
}

} // namespace
