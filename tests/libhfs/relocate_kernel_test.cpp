// Relocation below a limit on volumes the kernel's hfsplus driver filled:
// every fork is relocated as the shrink does it, then no block at or past
// the limit is in use (blkls) and every file reads back the same in
// sleuthkit and in a kernel mount.  A journaled volume whose journal moved
// mounts in the kernel.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sstream>
#include <vector>

#include "libhfs/hfs.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

// The CNIDs of every file record, from a walk of the catalog's leaves.
std::vector<uint32_t> file_ids(HFSVolume *v) {
  std::vector<uint32_t> ids;
  BTreeIterator *it = bti_create(hfs_fs_catalog_btree(v));
  if (!it)
    return ids;
  hfs_fs_lock_real(v);
  if (bti_goto_first_record_unsafe(it) >= 0) {
    do {
      uint16_t len = 0;
      const uint8_t *rec = bti_data(it, &len);
      if (rec && len >= 248 && load_be16(rec) == kHFSPlusFileRecord)
        ids.push_back(load_be32(rec + 8));
    } while (bti_next_unsafe(it) >= 0);
  }
  hfs_fs_unlock_real(v);
  bti_release(it);
  return ids;
}

// Relocates both forks of a file from its catalog record, as the shrink's
// catalog pass does.
int relocate_file(HFSVolume *v, uint32_t cnid) {
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, true);
  if (!it)
    return -1;
  uint16_t len = 0;
  uint8_t rec[248] = {};
  const uint8_t *d = bti_data(it, &len);
  memcpy(rec, d, len < 248 ? len : 248);
  bti_release(it);
  if (hfs_relocate_extents(v, cnid, HFSDataFork, rec + 88, false) < 0)
    return -1;
  return hfs_relocate_extents(v, cnid, HFSRsrcFork, rec + 168, false);
}

int relocate_specials(HFSVolume *v) {
  for (int s : {HFS_SPECIAL_CATALOG, HFS_SPECIAL_EXTENTS, HFS_SPECIAL_ALLOCATION, HFS_SPECIAL_ATTRIBUTES,
                HFS_SPECIAL_STARTUP}) {
    HFSFile *f = hfs_fs_special_file(v, s);
    if (!f || hfs_file_fork(f, HFSDataFork)->totalBlocks == 0)
      continue;
    HFSPlusForkData fd = *hfs_file_fork(f, HFSDataFork);
    if (hfs_relocate_extents(v, hfs_file_cnid(f), HFSDataFork, &fd, true) < 0)
      return -1;
  }
  return 0;
}

// Allocated blocks at or past `from` as blkls lists them ("block|a" lines).
std::vector<uint64_t> blkls_allocated_from(const std::string &image, uint64_t from, std::string *raw) {
  *raw = testsupport::run_tool_ok({"blkls", "-a", "-l", image});
  std::vector<uint64_t> found;
  std::istringstream in(*raw);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])))
      continue;
    uint64_t b = std::stoull(line);
    if (b >= from && line.find("|a") != std::string::npos)
      found.push_back(b);
  }
  return found;
}

TEST(HfsRelocateKernel, EveryForkBelowTheLimitReadsTheSame) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 48 * MiB};
  {
    hfs_format_parameters p{};
    p.block_size = 4096;
    p.volume_name = "Relocate";
    ASSERT_TRUE(hfstest::format_image(vol.image, vol.length, p)) << hfstest::last_error_text();
  }
  // A pad written first and removed last leaves the low blocks free and
  // everything else above them.
  hfsrig::KernelOptions ko;
  ko.writable = true;
  ko.xattrs = true;
  auto run = hfsrig::run_kernel(vol,
                                "rig_mount rw\n"
                                "dd if=/dev/zero of=/mnt/pad bs=1048576 count=20 2>/dev/null\n"
                                "mkdir -p /mnt/d/e /mnt/g && echo hi > /mnt/d/f && ln /mnt/d/f /mnt/link\n"
                                "dd if=/dev/urandom of=/mnt/d/e/big bs=1024 count=3000 2>/dev/null\n"
                                "setfattr -n user.test -v 42 /mnt/d/f\n"
                                "rig_fragment /mnt/a /mnt/g/b 40 16384\n"
                                "i=0; while [ $i -lt 60 ]; do echo $i > /mnt/g/n$i; i=$((i+1)); done\n"
                                "rm /mnt/pad\n"
                                "umount /mnt && rig_mount ro && rig_list /mnt\n",
                                ko);
  ASSERT_TRUE(run.ok) << run.error << run.output;
  auto kernel = hfsrig::nfc_listing(hfsrig::parse_kernel_listing(run.output));
  ASSERT_GE(kernel.size(), 68u) << run.output;
  uint32_t limit = 0, tail = 0;
  {
    hfstest::Image img(vol.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    // The limit: 2 MiB above what is in use.
    uint32_t used = hfs_fs_total_blocks(v) - hfs_fs_free_blocks(v);
    limit = used + 512;
    tail = hfs_fs_trailing_reserved_blocks(v);
    uint32_t last = 0;
    ASSERT_EQ(0, hfs_find_last_used_block(v, &last, hfs_fs_total_blocks(v) - tail, nullptr, nullptr));
    ASSERT_GE(last, limit) << "the fill left nothing to move";
    HFSFile *a = hfs_open_in_folder(v, kHFSRootFolderID, "a", "r");
    ASSERT_NE(nullptr, a);
    uint32_t count = 0;
    EXPECT_EQ(0, hfs_get_fork_extents(a, HFSDataFork, nullptr, &count));
    EXPECT_GT(count, 8u); // overflow records
    hfs_close(a);
    hfs_fs_set_alloc_limit(v, limit);
    for (uint32_t cnid : file_ids(v))
      ASSERT_EQ(0, relocate_file(v, cnid)) << "file " << cnid << ": " << hfstest::last_error_text();
    ASSERT_EQ(0, relocate_specials(v)) << hfstest::last_error_text();
    hfs_fs_set_alloc_limit(v, 0);
    ASSERT_EQ(0, hfs_find_last_used_block(v, &last, hfs_fs_total_blocks(v) - tail, nullptr, nullptr));
    EXPECT_LT(last, limit);
    hfs_fs_close(v);
  }
  std::string raw;
  auto past = blkls_allocated_from(vol.image, limit, &raw);
  uint64_t blocks = vol.length / 4096;
  for (uint64_t b : past)
    EXPECT_GE(b, blocks - tail) << "block " << b << " in use past the limit " << limit;
  EXPECT_FALSE(raw.empty());
  // icat reads every file by its CNID.  (sleuthkit's tree walk cannot
  // follow the kernel's hard links, whose iNode numbers are random; the
  // kernel mount below reads those.)
  hfsrig::Listing ours;
  {
    hfstest::Image img(vol.image);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    std::string failure;
    ours = hfsrig::nfc_listing(hfstest::walk_volume(v, &failure));
    EXPECT_EQ("", failure);
    hfs_fs_close(v);
    // Our consistency check passes.
    v = hfs_open(img.c, 0, 0, vol.length, "rv");
    EXPECT_NE(nullptr, v) << "check: " << hfstest::last_error_text();
    if (v)
      hfs_fs_close(v);
  }
  size_t read = 0;
  ASSERT_NO_FATAL_FAILURE(hfstest::expect_icat_reads(vol.image, kernel, ours, &read));
  EXPECT_GE(read, 60u);
  auto after = hfsrig::nfc_listing(hfsrig::kernel_list(vol, ko));
  auto d = hfsrig::compare_listings(kernel, after, false);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  EXPECT_EQ("0x3432", after["/d/f"].xattrs["user.test"]);
  EXPECT_EQ(2u, after["/link"].nlink);
}

// The journal moved up and relocated back: the engine and the kernel find
// it at its new place.
TEST(HfsRelocateKernel, MovedJournalMountsReadOnly) {
  REQUIRE_KERNEL_RIG();
  testsupport::TempDir tmp;
  hfsrig::Volume vol{tmp.file("vol.img"), 0, 24 * MiB};
  testsupport::make_sparse_image(vol.image, vol.length);
  std::string data(300 * 1024, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = char(i * 31 + 7);
  uint32_t limit = 3000;
  {
    hfstest::Image img(vol.image, O_RDWR);
    hfs_format_parameters p{};
    p.block_size = 4096;
    p.flags = HFS_FORMAT_JOURNALED;
    p.volume_name = "Journal";
    HFSVolume *v = hfs_fs_create(img.c, 0, vol.length, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, "data", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    hfs_close(f);
    // Both journal files go up past the limit, then come back below it.
    for (const char *name : {".journal", ".journal_info_block"}) {
      HFSFile *j = hfs_open_in_folder(v, kHFSRootFolderID, name, "r+");
      ASSERT_NE(nullptr, j) << name;
      HFSPlusExtentDescriptor old = hfs_file_fork(j, HFSDataFork)->extents[0], up{0, old.blockCount};
      up.startBlock = strcmp(name, ".journal") == 0 ? 4000 : 5000;
      ASSERT_EQ(0, hfs_allocate_extent(v, &up));
      ASSERT_EQ(0, hfs_move_extent(j, HFSDataFork, nullptr, &old, &up, BM_VERIFY_WRITES, nullptr, nullptr))
          << hfstest::last_error_text();
      ASSERT_EQ(0, hfs_free_extent(v, &old));
      uint32_t cnid = hfs_file_cnid(j);
      hfs_close(j);
      hfs_fs_set_alloc_limit(v, limit);
      ASSERT_EQ(0, relocate_file(v, cnid)) << name << ": " << hfstest::last_error_text();
      hfs_fs_set_alloc_limit(v, 0);
    }
    hfs_fs_close(v);
  }
  {
    hfstest::Image img(vol.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, "r+v");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    EXPECT_LT(hfs_fs_info(v)->journal_info_block, limit);
    EXPECT_LT(hfs_fs_journal_info(v)->offset / 4096, limit);
    hfs_fs_close(v);
  }
  auto listing = hfsrig::kernel_list(vol);
  EXPECT_TRUE(listing.count("/.journal"));
  EXPECT_EQ(hfsrig::md5_hex(data.data(), data.size()), listing["/data"].md5);
}

} // namespace
