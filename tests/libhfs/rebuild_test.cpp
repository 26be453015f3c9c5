// Replacing a volume's B-trees by clones on volumes we format, judged by
// sleuthkit (fls, istat, blkls, fsstat), by our own walk of the volume and by
// the B-tree test verifier; failures come from a fault-injecting cache under
// the volume.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "libfsutils/simple-cache.h"
#include "libhfs/btree/btcheck.h"
// Internals: this file replaces trees through their slots and edits header fields.
#include "libhfs/hfs_internal.h"
#include "libhfs/rebuild.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/libfsutils/btree/btree_fixture.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
using storagefixtures::FaultOpKind;
using storagefixtures::FaultRule;
constexpr uint64_t MiB = 1ull << 20;

int collect_name(const char *name, const uint8_t *, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(name);
  return 0;
}
std::vector<std::string> root_names(HFSVolume *v) {
  std::vector<std::string> names;
  hfs_catalog_enumerate_folder_content(v, kHFSRootFolderID, collect_name, &names);
  return names;
}
size_t temporary_files(HFSVolume *v) {
  auto names = root_names(v);
  return size_t(std::count_if(names.begin(), names.end(), [](const std::string &n) {
    return n.rfind("kJ", 0) == 0 && n.find(".tmp") != std::string::npos;
  }));
}

bool ring_holds(uint32_t code) {
  for (size_t i = 0; i < HFS_ERROR_RING_SIZE; i++) {
    const hfs_error_record *r = hfs_error_at(i);
    if (r && r->code == code)
      return true;
  }
  return false;
}

std::vector<HFSPlusExtentDescriptor> all_extents(HFSFile *f) {
  uint32_t count = 0;
  EXPECT_EQ(0, hfs_get_fork_extents(f, HFSDataFork, nullptr, &count));
  std::vector<HFSPlusExtentDescriptor> out(count);
  EXPECT_EQ(0, hfs_get_fork_extents(f, HFSDataFork, out.data(), &count));
  out.resize(count);
  return out;
}

// Creates `count` files in a few folders, some with data.
void populate(HFSVolume *v, int count) {
  uint32_t folders[4] = {kHFSRootFolderID, 0, 0, 0};
  ASSERT_EQ(0, hfs_mkdir(v, kHFSRootFolderID, "Folder one", &folders[1]));
  ASSERT_EQ(0, hfs_mkdir(v, folders[1], "Ünter", &folders[2]));
  ASSERT_EQ(0, hfs_mkdir(v, kHFSRootFolderID, "Δέλτα", &folders[3]));
  for (int i = 0; i < count; i++) {
    std::string name = "Mixed Case File " + std::to_string(i) + (i % 3 == 0 ? " Ωmega" : " näme");
    HFSFile *f = hfs_open_in_folder(v, folders[i % 4], name.c_str(), "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << i << ": " << hfstest::last_error_text();
    if (i % 50 == 0) {
      std::string data = "contents of " + name;
      ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()));
    }
    hfs_close(f);
  }
}

// The runs `istat -r` gives for a file's data.
std::vector<HFSPlusExtentDescriptor> istat_runs(const std::string &image, uint32_t cnid) {
  std::string out = testsupport::run_tool_ok({"istat", "-r", image, std::to_string(cnid)});
  std::vector<HFSPlusExtentDescriptor> runs;
  for (size_t at = out.find("Starting address: "); at != std::string::npos;
       at = out.find("Starting address: ", at + 1)) {
    unsigned long start = 0, length = 0;
    if (sscanf(out.c_str() + at, "Starting address: %lu, length: %lu", &start, &length) == 2)
      runs.push_back({uint32_t(start), uint32_t(length)});
  }
  return runs;
}

hfsrig::Listing walk(HFSVolume *v) {
  std::string failure;
  auto listing = hfstest::walk_volume(v, &failure);
  EXPECT_EQ("", failure);
  return listing;
}

// ---- Volumes in image files -----------------------------------------------------

class HfsRebuild : public ::testing::Test {
protected:
  void format(hfs_format_parameters p, uint64_t size = 32 * MiB) {
    size_ = size;
    path_ = tmp_.file("vol.img");
    testsupport::make_sparse_image(path_, size_);
    img_ = std::make_unique<Image>(path_, O_RDWR);
    if (!p.volume_name)
      p.volume_name = "Rebuild";
    v_ = hfs_fs_create(img_->c, 0, size_, &p);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  void close() {
    if (v_)
      hfs_fs_close(v_);
    v_ = nullptr;
    img_.reset();
  }
  void reopen(const char *mode = "w") {
    close();
    img_ = std::make_unique<Image>(path_, O_RDWR);
    v_ = hfs_open(img_->c, 0, 0, size_, mode);
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  }
  void TearDown() override { close(); }
  HFSFile *catalog() { return hfs_fs_special_file(v_, HFS_SPECIAL_CATALOG); }
  std::string fls() { return testsupport::run_tool_ok({"fls", "-r", "-p", path_}); }

  testsupport::TempDir tmp_;
  std::string path_;
  uint64_t size_ = 0;
  std::unique_ptr<Image> img_;
  HFSVolume *v_ = nullptr;
};

TEST_F(HfsRebuild, EmptyExtentsTreeClonesToAnEmptyTree) {
  format({});
  hfs_clear_errors();
  ASSERT_EQ(0, hfs_rebuild_btree(hfs_fs_special_file(v_, HFS_SPECIAL_EXTENTS), &v_->extents_tree, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, true))
      << hfstest::last_error_text();
  BTreeHeaderRecord *h = bt_header(hfs_fs_extents_btree(v_));
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, h->leafRecords);
  EXPECT_EQ(0u, h->rootNode);
  EXPECT_EQ(0u, temporary_files(v_));
  EXPECT_EQ("", btreetest::verify_tree(hfs_fs_extents_btree(v_)));
  EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(hfs_fs_extents_btree(v_), false, nullptr, false));
  EXPECT_EQ(0, hfs_check_volume(v_, false, false)) << hfstest::last_error_text();
  uint32_t free_blocks = hfs_fs_free_blocks(v_);
  close();
  EXPECT_EQ(std::string::npos, fls().find("kJ"));
  std::string fs = testsupport::run_tool_ok({"fsstat", path_});
  EXPECT_NE(std::string::npos, fs.find("Volume Unmounted Properly")) << fs;
  reopen("r");
  EXPECT_EQ(free_blocks, hfs_fs_free_blocks(v_));
  EXPECT_EQ(0u, bt_header(hfs_fs_extents_btree(v_))->leafRecords);
}

struct HookRecord {
  int op;
  HFSPlusExtentDescriptor extent;
  bool same;
  uint32_t cnid;
  int fork;
  uint32_t block;
};
void record_hook(HFSVolume *, int op, const HFSPlusExtentDescriptor *n, const HFSPlusExtentDescriptor *o,
                 uint32_t cnid, int fork, uint32_t block, void *user) {
  static_cast<std::vector<HookRecord> *>(user)->push_back(
      {op, *n, n->startBlock == o->startBlock && n->blockCount == o->blockCount, cnid, fork, block});
}

// A catalog that grew block by block between the blocks of another file has
// more extents than its fork data holds.  Rebuilt, it has them all in its fork
// data, the old blocks are free, and the extent hook heard of every extent of
// both files.  The case-sensitive order and back keep every name.
TEST_F(HfsRebuild, CatalogWithOverflowExtentsIsReplacedAndItsOldBlocksFreed) {
  hfs_format_parameters p{};
  p.block_size = 4096;
  p.catalog_clump = 1;
  format(p);
  HFSFile *filler = hfs_open_in_folder(v_, kHFSRootFolderID, "filler", "w", 0u, 0u, 0);
  ASSERT_NE(nullptr, filler);
  std::string block(4096, 'f');
  uint32_t blocks_before = hfs_file_fork(catalog(), HFSDataFork)->totalBlocks;
  for (int i = 0; hfs_file_fork(catalog(), HFSDataFork)->totalBlocks < blocks_before + 14; i++) {
    ASSERT_LT(i, 2000);
    std::string name = "entry number " + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v_, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    hfs_close(f);
    ASSERT_EQ(4096, hfs_write(filler, HFSDataFork, int64_t(i) * 4096, block.data(), 4096));
  }
  hfs_close(filler);
  std::vector<HFSPlusExtentDescriptor> old_extents = all_extents(catalog());
  ASSERT_GT(old_extents.size(), 8u);
  hfsrig::Listing before = walk(v_);
  reopen();
  std::string fls_before = fls();
  EXPECT_EQ(old_extents.size(), istat_runs(path_, kHFSCatalogFileID).size());

  std::vector<HookRecord> hook;
  hfs_set_extent_hook(v_, record_hook, &hook);
  hfs_clear_errors();
  ASSERT_EQ(0, hfs_replace_btree(catalog(), &v_->catalog_tree, 0xBC, hfsx_catalog_key_compare, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, true))
      << hfstest::last_error_text();
  std::vector<HFSPlusExtentDescriptor> new_extents = all_extents(catalog());
  EXPECT_LE(new_extents.size(), 8u);
  EXPECT_EQ(0xBC, bt_header(hfs_fs_catalog_btree(v_))->keyCompareType);
  EXPECT_EQ("", btreetest::verify_tree(hfs_fs_catalog_btree(v_)));
  EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(hfs_fs_catalog_btree(v_), false, nullptr, false));
  // Operation 5 for each extent now in the catalog's fork data, then for
  // each in the temporary file's (the old tree's first eight).
  std::vector<HookRecord> fives;
  for (auto &r : hook)
    if (r.op == 5)
      fives.push_back(r);
  ASSERT_EQ(new_extents.size() + 8, fives.size());
  for (size_t i = 0; i < fives.size(); i++) {
    const HFSPlusExtentDescriptor &want = i < new_extents.size() ? new_extents[i] : old_extents[i - new_extents.size()];
    EXPECT_EQ(want.startBlock, fives[i].extent.startBlock) << i;
    EXPECT_EQ(want.blockCount, fives[i].extent.blockCount) << i;
    EXPECT_TRUE(fives[i].same);
    EXPECT_EQ(0, fives[i].fork);
    EXPECT_EQ(0u, fives[i].block);
    if (i < new_extents.size())
      EXPECT_EQ(kHFSCatalogFileID, fives[i].cnid);
    else
      EXPECT_NE(kHFSCatalogFileID, fives[i].cnid);
  }
  hfs_set_extent_hook(v_, nullptr, nullptr);
  EXPECT_EQ(0u, temporary_files(v_));
  v_->info.signature = kHFSXSigWord;
  v_->info.version = kHFSXVersion;
  close();

  // sleuthkit: the same names, no temporary file, the catalog file without
  // overflow extents, every old block free.
  EXPECT_EQ(fls_before, fls());
  // istat lists the extents of the fork data and of overflow records.
  auto runs = istat_runs(path_, kHFSCatalogFileID);
  ASSERT_EQ(new_extents.size(), runs.size());
  uint64_t new_total = 0;
  for (size_t i = 0; i < runs.size(); i++) {
    EXPECT_EQ(new_extents[i].startBlock, runs[i].startBlock);
    EXPECT_EQ(new_extents[i].blockCount, runs[i].blockCount);
    new_total += new_extents[i].blockCount;
  }
  std::string unallocated = testsupport::run_tool_ok({"blkls", "-l", "-A", path_});
  std::set<uint64_t> free_blocks;
  {
    std::istringstream in(unallocated);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && isdigit(uint8_t(line[0])))
        free_blocks.insert(std::stoull(line.substr(0, line.find('|'))));
  }
  for (auto &e : old_extents)
    for (uint32_t b = e.startBlock; b < e.startBlock + e.blockCount; b++)
      EXPECT_TRUE(free_blocks.count(b)) << "old catalog block " << b << " is still in use";

  // Our walk agrees; the extents overflow file lost the catalog's records.
  reopen();
  EXPECT_EQ(kHFSXSigWord, hfs_fs_signature(v_));
  EXPECT_EQ(0, hfs_check_volume(v_, false, false)) << hfstest::last_error_text();
  auto d = hfsrig::compare_listings(before, walk(v_), true);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  BTreeStackIterator it(hfs_fs_extents_btree(v_));
  EXPECT_NE(0, hfs_first_extent_record(v_, kHFSCatalogFileID, false, uint32_t(new_total), it));
  // And back to the case-insensitive order.
  ASSERT_EQ(0, hfs_replace_btree(catalog(), &v_->catalog_tree, 0xCF, hfs_plus_catalog_key_compare, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, true))
      << hfstest::last_error_text();
  v_->info.signature = kHFSPlusSigWord;
  v_->info.version = kHFSPlusVersion;
  EXPECT_EQ(0, hfs_check_volume(v_, false, false)) << hfstest::last_error_text();
  close();
  EXPECT_EQ(fls_before, fls());
}

struct StopState {
  int stop_at;
};
int stop_continue(void *context, uint32_t, uint32_t index) {
  return int(index) != static_cast<StopState *>(context)->stop_at;
}
int drop_files(void *, BTree *, BTree *, const void *, uint16_t, const void *data, uint16_t len) {
  return !(len >= 2 && load_be16(static_cast<const uint8_t *>(data)) == kHFSPlusFileRecord);
}

struct FailCase {
  const char *name;
  bt_clone_filter_fn filter;
  int stop_at;
  bool check;
  uint32_t error; // in the ring afterwards (0: the ring stays empty)
};

class HfsRebuildRefused : public HfsRebuild, public ::testing::WithParamInterface<FailCase> {};

// A clone that fails or is cancelled leaves the volume's tree in use, and no
// temporary file.
TEST_P(HfsRebuildRefused, OldTreeStaysAndTheTemporaryFileGoes) {
  const FailCase &fc = GetParam();
  format({});
  populate(v_, 60);
  reopen();
  hfsrig::Listing before = walk(v_);
  HFSPlusForkData fork = *hfs_file_fork(catalog(), HFSDataFork);
  BTree *tree = hfs_fs_catalog_btree(v_);
  StopState stop{fc.stop_at};
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_replace_btree(catalog(), &v_->catalog_tree, 0xBC, hfsx_catalog_key_compare, &stop, fc.filter,
                                  nullptr, nullptr, stop_continue, fc.check));
  if (fc.error) {
    EXPECT_TRUE(ring_holds(fc.error)) << hfstest::last_error_text();
    EXPECT_EQ(BT_ERR_CLONE_COUNT, bt_error(hfs_fs_catalog_btree(v_))); // the leaf counts differed
  }
  else
    EXPECT_EQ(0u, hfs_last_error()) << hfstest::last_error_text();
  EXPECT_EQ(tree, hfs_fs_catalog_btree(v_));
  EXPECT_EQ(0, memcmp(&fork, hfs_file_fork(catalog(), HFSDataFork), sizeof fork));
  EXPECT_EQ(0u, temporary_files(v_));
  auto d = hfsrig::compare_listings(before, walk(v_), true);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  EXPECT_EQ(0, hfs_check_volume(v_, false, false)) << hfstest::last_error_text();
  close();
  EXPECT_EQ(std::string::npos, fls().find("kJ"));
  std::string fs = testsupport::run_tool_ok({"fsstat", path_});
  EXPECT_NE(std::string::npos, fs.find("Number of files: 60")) << fs;
}

INSTANTIATE_TEST_SUITE_P(HfsRebuild, HfsRebuildRefused,
                         ::testing::Values(FailCase{"cancelled_silently", nullptr, 7, true, 0},
                                           FailCase{"dropped_records_checked", drop_files, -1, true, 137}),
                         [](const auto &info) { return std::string(info.param.name); });

int give_up_rename(void *context, uint8_t **, size_t *) {
  ++*static_cast<int *>(context);
  return 0;
}

// Going back to case-insensitive names on a volume with two names equal but
// for case: the second meets the first, and a rename callback that gives up
// fails the replacement, which leaves the old tree in use.
TEST_F(HfsRebuild, RenameGivingUpLeavesTheCaseSensitiveTree) {
  hfs_format_parameters p{};
  p.type = HFS_FORMAT_HFSX;
  p.flags = HFS_FORMAT_CASE_SENSITIVE;
  format(p);
  for (const char *name : {"Report", "report", "other"}) {
    HFSFile *f = hfs_open_in_folder(v_, kHFSRootFolderID, name, "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    hfs_close(f);
  }
  hfsrig::Listing before = walk(v_);
  ASSERT_EQ(3u, before.size());
  BTree *tree = hfs_fs_catalog_btree(v_);
  int asked = 0;
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_replace_btree(catalog(), &v_->catalog_tree, 0xCF, hfs_plus_catalog_key_compare, &asked,
                                  nullptr, give_up_rename, nullptr, nullptr, true));
  EXPECT_EQ(1, asked);
  EXPECT_TRUE(ring_holds(137)) << hfstest::last_error_text();
  EXPECT_EQ(tree, hfs_fs_catalog_btree(v_));
  EXPECT_EQ(0xBC, bt_header(hfs_fs_catalog_btree(v_))->keyCompareType);
  EXPECT_EQ(0u, temporary_files(v_));
  auto d = hfsrig::compare_listings(before, walk(v_), true);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  EXPECT_EQ(0, hfs_check_volume(v_, false, false)) << hfstest::last_error_text();
}

// ---- Faults from the cache under the volume -------------------------------------

// One volume; each test runs on its own copy in a fault-injecting cache, with
// nothing of the catalog cached when it starts, so that a clone reads its
// nodes from the disk.
class HfsRebuildFaults : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    image_ = new std::string;
    cache *mem = storagefixtures::memory_cache_create(kSize);
    hfs_format_parameters p{};
    p.volume_name = "Faults";
    p.catalog_clump = 256; // room for the temporary file's records
    HFSVolume *v = hfs_fs_create(mem, 0, kSize, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    populate(v, 300);
    hfs_fs_close(v);
    cache_flush(mem);
    image_->assign(reinterpret_cast<char *>(storagefixtures::fault_cache_bytes(mem)), kSize);
    cache_release(mem);
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(image_ && image_->size() == kSize);
    fault_ = storagefixtures::fault_cache_create(kSize);
    storagefixtures::fault_cache_fill(fault_, 0, *image_);
    simple_cache_options o{};
    o.no_background_writer = true;
    o.chunk_count = 64;
    cache_ = simple_cache_create_with_options(fault_, &o);
    ASSERT_NE(nullptr, cache_);
    v_ = hfs_open(cache_, 0, 0, kSize, "w");
    ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
    before_ = walk(v_);
    fork_ = *hfs_file_fork(catalog(), HFSDataFork);
    ASSERT_EQ(0, bt_flush(hfs_fs_catalog_btree(v_)));
    ASSERT_EQ(0, bt_invalidate_buffers(hfs_fs_catalog_btree(v_)));
    drop_caches(v_);
    hfs_clear_errors();
  }
  void TearDown() override {
    storagefixtures::fault_cache_clear_rules(fault_);
    if (v_)
      hfs_fs_close(v_);
    cache_release(cache_);
    cache_release(fault_);
  }
  HFSFile *catalog() { return hfs_fs_special_file(v_, HFS_SPECIAL_CATALOG); }
  // Byte range of a file's first extent.
  uint64_t extent_offset(const HFSPlusExtentDescriptor &e) { return uint64_t(e.startBlock) * hfs_fs_block_size(v_); }
  uint64_t extent_length(const HFSPlusExtentDescriptor &e) { return uint64_t(e.blockCount) * hfs_fs_block_size(v_); }
  // Everything cached above the fault cache goes, so that the next access
  // reaches it.
  static void drop_caches(HFSVolume *v) {
    cache_flush(hfs_fs_provider(v));
    cache_invalidate(hfs_fs_provider(v));
  }
  void fail_reads(uint64_t offset, uint64_t length, uint64_t times) {
    FaultRule r;
    r.kind = FaultOpKind::Read;
    r.offset = offset;
    r.length = length;
    r.times = times;
    storagefixtures::fault_cache_add_rule(fault_, r);
  }
  int replace(void *context = nullptr, bt_clone_continue_fn keep_going = nullptr) {
    return hfs_replace_btree(catalog(), &v_->catalog_tree, 0xBC, hfsx_catalog_key_compare, context, nullptr,
                             nullptr, nullptr, keep_going, true);
  }
  // After a failure before the swap: the old tree in use, unchanged.
  void expect_old_tree(size_t temporary) {
    storagefixtures::fault_cache_clear_rules(fault_);
    // Chunks and nodes whose reads failed stay failed until dropped.
    ASSERT_NE(nullptr, hfs_fs_catalog_btree(v_));
    EXPECT_EQ(0, bt_flush(hfs_fs_catalog_btree(v_)));
    drop_caches(v_);
    ASSERT_EQ(0, bt_invalidate_buffers(hfs_fs_catalog_btree(v_)));
    EXPECT_EQ(0, memcmp(&fork_, hfs_file_fork(catalog(), HFSDataFork), sizeof fork_));
    EXPECT_EQ(temporary, temporary_files(v_));
    hfsrig::Listing now = walk(v_);
    for (auto it = now.begin(); it != now.end();)
      it = it->first.rfind("/kJ", 0) == 0 ? now.erase(it) : std::next(it);
    auto d = hfsrig::compare_listings(before_, now, true);
    EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
    if (!temporary) {
      EXPECT_EQ(0, hfs_check_volume(v_, false, false)) << hfstest::last_error_text();
    }
  }

  static constexpr uint64_t kSize = 24 * MiB;
  static std::string *image_;
  cache *fault_ = nullptr;
  cache *cache_ = nullptr;
  HFSVolume *v_ = nullptr;
  hfsrig::Listing before_;
  HFSPlusForkData fork_{};
};
std::string *HfsRebuildFaults::image_ = nullptr;

// A header node that comes back damaged is error 174 with the tree's error;
// one that cannot be read at all fails the same way (the read failure is in
// the ring).
TEST_F(HfsRebuildFaults, UnusableHeaderIs174) {
  ASSERT_EQ(0, bt_flush(hfs_fs_catalog_btree(v_)));
  ASSERT_EQ(0, bt_invalidate_buffers(hfs_fs_catalog_btree(v_)));
  drop_caches(v_);
  uint8_t *node0 = storagefixtures::fault_cache_bytes(fault_) + extent_offset(fork_.extents[0]);
  std::string saved(reinterpret_cast<char *>(node0), 512);
  node0[BT_HEADER_RECORD_OFFSET + 18] ^= 0x40; // nodeSize
  EXPECT_EQ(-1, replace());
  EXPECT_EQ(174u, hfs_last_error()) << hfstest::last_error_text();
  EXPECT_EQ(uint32_t(BT_ERR_BAD_NODE), hfs_last_error_value());
  memcpy(node0, saved.data(), saved.size());
  expect_old_tree(0);
}

TEST_F(HfsRebuildFaults, UnreadableHeaderFails) {
  ASSERT_EQ(0, bt_flush(hfs_fs_catalog_btree(v_)));
  ASSERT_EQ(0, bt_invalidate_buffers(hfs_fs_catalog_btree(v_)));
  drop_caches(v_);
  fail_reads(extent_offset(fork_.extents[0]), 4096, 0);
  EXPECT_EQ(-1, replace());
  EXPECT_EQ(16u, hfs_last_error()) << hfstest::last_error_text();
  expect_old_tree(0);
}

TEST_F(HfsRebuildFaults, WithoutFaultsTheCatalogIsReplaced) {
  EXPECT_EQ(0, replace()) << hfstest::last_error_text();
  EXPECT_EQ(0u, hfs_last_error()) << hfstest::last_error_text();
  EXPECT_EQ("", btreetest::verify_tree(hfs_fs_catalog_btree(v_)));
  EXPECT_EQ(0, hfs_check_volume(v_, false, false)) << hfstest::last_error_text();
  auto d = hfsrig::compare_listings(before_, walk(v_), true);
  EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
}

TEST_F(HfsRebuildFaults, UnreadableCatalogNodesLeaveNoTemporaryFile135) {
  ASSERT_EQ(0, bt_flush(hfs_fs_catalog_btree(v_)));
  ASSERT_EQ(0, bt_invalidate_buffers(hfs_fs_catalog_btree(v_)));
  drop_caches(v_);
  ASSERT_NE(nullptr, bt_header(hfs_fs_catalog_btree(v_))); // node 0 read before the fault
  const uint32_t ns = bt_header(hfs_fs_catalog_btree(v_))->nodeSize;
  fail_reads(extent_offset(fork_.extents[0]) + ns, extent_length(fork_.extents[0]) - ns, 0);
  EXPECT_EQ(-1, replace());
  EXPECT_TRUE(ring_holds(135)) << hfstest::last_error_text();
  expect_old_tree(0);
}

TEST_F(HfsRebuildFaults, UnreadableBitmapFailsTheNewTree136) {
  HFSFile *bitmap = hfs_fs_special_file(v_, HFS_SPECIAL_ALLOCATION);
  drop_caches(v_);
  fail_reads(extent_offset(hfs_file_fork(bitmap, HFSDataFork)->extents[0]),
             extent_length(hfs_file_fork(bitmap, HFSDataFork)->extents[0]), 0);
  EXPECT_EQ(-1, replace());
  EXPECT_TRUE(ring_holds(136)) << hfstest::last_error_text();
  storagefixtures::fault_cache_clear_rules(fault_);
  expect_old_tree(0);
}

struct FaultAt {
  HfsRebuildFaults *test;
  uint32_t index;
  std::function<void()> inject;
};
int inject_continue(void *context, uint32_t, uint32_t index) {
  auto *f = static_cast<FaultAt *>(context);
  if (index == f->index)
    f->inject();
  return 1;
}

TEST_F(HfsRebuildFaults, ReadFailureDuringTheCloneIs137) {
  FaultAt at{this, 1, [&] {
               drop_caches(v_);
               // The cache tries a failed read five times.
               fail_reads(extent_offset(fork_.extents[0]), extent_length(fork_.extents[0]), 5);
             }};
  EXPECT_EQ(-1, replace(&at, inject_continue));
  EXPECT_TRUE(ring_holds(137)) << hfstest::last_error_text();
  EXPECT_FALSE(ring_holds(139));
  expect_old_tree(0);
}

// The clone fails and so does the deletion of the temporary file, which then
// stays behind.
TEST_F(HfsRebuildFaults, FailedDeletionLeavesTheTemporaryFile139) {
  HFSFile *bitmap = hfs_fs_special_file(v_, HFS_SPECIAL_ALLOCATION);
  FaultAt at{this, 1, [&] {
               drop_caches(v_);
               fail_reads(extent_offset(fork_.extents[0]), extent_length(fork_.extents[0]), 0);
               fail_reads(extent_offset(hfs_file_fork(bitmap, HFSDataFork)->extents[0]),
                          extent_length(hfs_file_fork(bitmap, HFSDataFork)->extents[0]), 0);
             }};
  EXPECT_EQ(-1, replace(&at, inject_continue));
  EXPECT_TRUE(ring_holds(137)) << hfstest::last_error_text();
  EXPECT_TRUE(ring_holds(139)) << hfstest::last_error_text();
  expect_old_tree(1);
}

struct ReopenFault {
  HfsRebuildFaults *test;
  std::function<void(const HFSPlusExtentDescriptor &)> inject;
  bool done = false;
};
void reopen_fault_hook(HFSVolume *, int op, const HFSPlusExtentDescriptor *n, const HFSPlusExtentDescriptor *,
                       uint32_t cnid, int, uint32_t, void *user) {
  auto *f = static_cast<ReopenFault *>(user);
  if (op == 5 && cnid == kHFSCatalogFileID && !f->done) {
    f->done = true;
    f->inject(*n);
  }
}

TEST_F(HfsRebuildFaults, NewTreeThatCannotBeOpenedIs140) {
  ReopenFault rf{this, [&](const HFSPlusExtentDescriptor &e) {
                   drop_caches(v_);
                   fail_reads(extent_offset(e), 4096, 0);
                 }};
  hfs_set_extent_hook(v_, reopen_fault_hook, &rf);
  EXPECT_EQ(-1, replace());
  EXPECT_EQ(140u, hfs_last_error()) << hfstest::last_error_text();
  EXPECT_EQ(nullptr, hfs_fs_catalog_btree(v_));
  hfs_set_extent_hook(v_, nullptr, nullptr);
  storagefixtures::fault_cache_clear_rules(fault_);
  hfs_fs_close(v_);
  cache_invalidate(cache_);
  // The volume holds the new tree, and the temporary file with the old one.
  v_ = hfs_open(cache_, 0, 0, kSize, "r");
  ASSERT_NE(nullptr, v_) << hfstest::last_error_text();
  EXPECT_EQ(0xBC, bt_header(hfs_fs_catalog_btree(v_))->keyCompareType);
  EXPECT_EQ(1u, temporary_files(v_));
}

} // namespace
