// The metadata zone of large journaled volumes and the hot-files B-tree, on
// sparse volumes we format: which volumes get a zone, the zone's shape, the
// allocator keeping new files out of it (judged by sleuthkit's istat), and
// the hot-files tree's record operations and refusals.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libfsutils/btree/btrecops.h"
#include "libhfs/btree/btcheck.h"
#include "libhfs/hfs.h"
// Internals: this file reads the metadata zone and the hot-files state.
#include "libhfs/hfs_internal.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t kZoneThreshold = 10737418240ull;

struct Volume {
  std::unique_ptr<Image> image;
  HFSVolume *v = nullptr;
  ~Volume() {
    if (v)
      hfs_fs_close(v);
  }
};

class HfsZone : public ::testing::Test {
public:
  // Formats a sparse image; journaled volumes get their journal initialised
  // (empty and valid, no longer waiting for initialisation) unless asked not
  // to, since a journal still to be initialised is no usable journal.
  std::string format(uint64_t size, bool journaled, bool initialise_journal = true, const char *name = "vol.img") {
    std::string path = tmp_.file(name);
    testsupport::make_sparse_image(path, size);
    Image img(path, O_RDWR);
    hfs_format_parameters p{};
    p.flags = journaled ? HFS_FORMAT_JOURNALED : 0;
    p.volume_name = "Zone";
    p.partition_block_size = 512;
    HFSVolume *v = hfs_fs_create(img.c, 0, size, &p);
    EXPECT_NE(nullptr, v) << hfstest::last_error_text();
    if (!v)
      return path;
    hfs_fs_close(v);
    if (journaled && initialise_journal)
      hfstest::initialise_journal(path);
    return path;
  }

  HFSVolume *open(Volume &vol, const std::string &path, uint64_t size, const char *mode = "w") {
    vol.image = std::make_unique<Image>(path, O_RDWR);
    hfs_clear_errors();
    vol.v = hfs_open(vol.image->c, 0, 0, size, mode);
    return vol.v;
  }

  testsupport::TempDir tmp_;
};

// What the zone must be, whatever the arithmetic behind it: whole bitmap
// blocks from block 1, the hot-file area at its end, and the metadata our
// format places near the start inside it.
void expect_zone_shape(HFSVolume *v) {
  const uint32_t *z = v->metadata_zone;
  uint32_t bs = hfs_fs_block_size(v);
  EXPECT_EQ(1u, z[HFS_ZONE_START]);
  EXPECT_EQ(0u, (uint64_t(z[HFS_ZONE_END]) + 1) % (8ull * bs)) << "zone end " << z[HFS_ZONE_END];
  EXPECT_LT(z[HFS_ZONE_END], hfs_fs_total_blocks(v));
  EXPECT_GT(z[HFS_ZONE_HOTFILE_SIZE], 0u);
  EXPECT_EQ(uint64_t(z[HFS_ZONE_END]) + 1, uint64_t(z[HFS_ZONE_HOTFILE_START]) + z[HFS_ZONE_HOTFILE_SIZE]);
  EXPECT_GE(z[HFS_ZONE_HOTFILE_START], z[HFS_ZONE_START]);
  auto inside = [&](uint64_t start, uint64_t count, const char *what) {
    if (count) {
      EXPECT_TRUE(start >= z[HFS_ZONE_START] && start + count - 1 <= z[HFS_ZONE_END])
          << what << " at " << start << "+" << count << " outside zone ending " << z[HFS_ZONE_END];
    }
  };
  for (int s : {HFS_SPECIAL_ALLOCATION, HFS_SPECIAL_EXTENTS, HFS_SPECIAL_CATALOG, HFS_SPECIAL_ATTRIBUTES})
    for (const HFSPlusExtentDescriptor &e : hfs_file_fork(hfs_fs_special_file(v, s), HFSDataFork)->extents)
      inside(e.startBlock, e.blockCount, "special file");
  inside(hfs_fs_info(v)->journal_info_block, 1, "journal info block");
  inside(hfs_fs_journal_info(v)->offset / bs, (hfs_fs_journal_info(v)->size + bs - 1) / bs, "journal");
}

TEST_F(HfsZone, WhichVolumesHaveAZone) {
  struct Case {
    const char *what;
    uint64_t size;
    bool journaled, initialised, zone;
  } cases[] = {
      {"9 GiB journaled", 9 * GiB, true, true, false},
      {"20 GiB without a journal", 20 * GiB, false, false, false},
      {"20 GiB journaled", 20 * GiB, true, true, true},
      {"20 GiB journal still to be initialised", 20 * GiB, true, false, false},
      {"one block below 10 GiB", kZoneThreshold - 4096, true, true, false},
      {"exactly 10 GiB", kZoneThreshold, true, true, true},
      {"1 TiB journaled", 1024 * GiB, true, true, true},
      {"12 TiB journaled", 12 * 1024 * GiB, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = format(c.size, c.journaled, c.initialised);
    Volume vol;
    ASSERT_NE(nullptr, open(vol, path, c.size)) << hfstest::last_error_text();
    if (c.zone) {
      expect_zone_shape(vol.v);
    } else {
      for (uint32_t member : vol.v->metadata_zone)
        EXPECT_EQ(0u, member);
    }
  }
}

TEST_F(HfsZone, LegacyHfsNeverHasAZone) {
  std::string path = tmp_.file("hfs.img");
  uint64_t size = 1 * GiB;
  testsupport::make_sparse_image(path, size);
  {
    Image img(path, O_RDWR);
    hfs_format_parameters p{};
    p.type = HFS_FORMAT_HFS;
    p.volume_name = "Legacy";
    HFSVolume *v = hfs_fs_create(img.c, 0, size, &p);
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    for (uint32_t member : v->metadata_zone)
      EXPECT_EQ(0u, member);
    hfs_fs_close(v);
  }
}

TEST_F(HfsZone, QuotaFilesNeverShrinkTheZone) {
  uint64_t size = 20 * GiB;
  std::string path = format(size, true);
  uint32_t plain_end, plain_hot;
  {
    Volume vol;
    ASSERT_NE(nullptr, open(vol, path, size)) << hfstest::last_error_text();
    plain_end = vol.v->metadata_zone[HFS_ZONE_END];
    plain_hot = vol.v->metadata_zone[HFS_ZONE_HOTFILE_SIZE];
    for (const char *name : {".quota.user", ".quota.group"}) {
      HFSFile *f = hfs_open_in_folder(vol.v, kHFSRootFolderID, name, "w", 0u, 0u, 0);
      ASSERT_NE(nullptr, f) << hfstest::last_error_text();
      hfs_close(f);
    }
  }
  Volume vol;
  ASSERT_NE(nullptr, open(vol, path, size)) << hfstest::last_error_text();
  EXPECT_TRUE(vol.v->has_quota);
  expect_zone_shape(vol.v);
  EXPECT_GE(vol.v->metadata_zone[HFS_ZONE_END], plain_end);
  EXPECT_GE(vol.v->metadata_zone[HFS_ZONE_HOTFILE_SIZE], plain_hot);
}

// The block addresses sleuthkit's istat lists for a file.
std::vector<uint64_t> istat_blocks(const std::string &path, uint32_t cnid) {
  std::string out = testsupport::run_tool_ok({"istat", path, std::to_string(cnid)});
  std::vector<uint64_t> blocks;
  size_t at = out.find("Data Fork Blocks:");
  if (at == std::string::npos)
    return blocks;
  // Runs as "first-last", single blocks as "first".
  std::istringstream rest(out.substr(at + strlen("Data Fork Blocks:")));
  std::string word;
  std::smatch m;
  static const std::regex run("([0-9]+)(-([0-9]+))?");
  while (rest >> word && std::regex_match(word, m, run)) {
    uint64_t first = std::stoull(m[1]), last = m[3].matched ? std::stoull(m[3]) : first;
    for (uint64_t b = first; b <= last; b++)
      blocks.push_back(b);
  }
  return blocks;
}

TEST_F(HfsZone, NewFilesLandAfterTheZone) {
  REQUIRE_TOOL("istat");
  uint64_t size = 20 * GiB;
  std::string path = format(size, true);
  uint32_t zone_end, cnid;
  {
    Volume vol;
    ASSERT_NE(nullptr, open(vol, path, size)) << hfstest::last_error_text();
    zone_end = vol.v->metadata_zone[HFS_ZONE_END];
    ASSERT_GT(zone_end, 0u);
    HFSFile *f = hfs_open_in_folder(vol.v, kHFSRootFolderID, "after-the-zone", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    std::string data(256 * 1024, 'z');
    ASSERT_EQ(int64_t(data.size()), hfs_write(f, HFSDataFork, 0, data.data(), data.size()))
        << hfstest::last_error_text();
    cnid = hfs_file_cnid(f);
    hfs_close(f);
  }
  std::vector<uint64_t> blocks = istat_blocks(path, cnid);
  ASSERT_FALSE(blocks.empty()) << testsupport::run_tool_ok({"istat", path, std::to_string(cnid)});
  for (uint64_t b : blocks)
    EXPECT_GT(b, zone_end);
}

// A volume with a hot-files tree built by our engine: a root-folder file
// holding an empty B-tree in the hot-file key order, with `magic` and
// `version` in its header's user-data area.
class HfsHotFiles : public HfsZone {
public:
  static constexpr uint64_t kSize = 20 * GiB;

  void SetUp() override { path_ = format(kSize, true); }

  void build_tree(uint32_t magic = kHFSHotFilesMagic, uint32_t version = kHFSHotFilesVersion) {
    Volume vol;
    ASSERT_NE(nullptr, open(vol, path_, kSize)) << hfstest::last_error_text();
    ASSERT_EQ(nullptr, hfs_fs_hotfile_btree(vol.v));
    HFSFile *f = hfs_open_in_folder(vol.v, kHFSRootFolderID, ".hotfiles.btree", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    BTree *t = bt_create(&hfs_btree_callbacks, f, hfs_hotfile_key_compare, 4096, 10, BT_BIG_KEYS, 4);
    ASSERT_NE(nullptr, t) << hfstest::last_error_text();
    uint8_t *node = bt_get_buffer(t, 0);
    ASSERT_NE(nullptr, node);
    store_be32(node + BT_USER_DATA_OFFSET, magic);
    store_be32(node + BT_USER_DATA_OFFSET + 4, version);
    bt_mark_buffer_dirty(t, node);
    bt_release_buffer(t, node);
    EXPECT_EQ(0, bt_close(t));
    f->btree = nullptr;
    hfs_close(f);
  }

  void write_junk_tree() {
    Volume vol;
    ASSERT_NE(nullptr, open(vol, path_, kSize)) << hfstest::last_error_text();
    HFSFile *f = hfs_open_in_folder(vol.v, kHFSRootFolderID, ".hotfiles.btree", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, f) << hfstest::last_error_text();
    std::string junk(8192, '\x5a');
    ASSERT_EQ(int64_t(junk.size()), hfs_write(f, HFSDataFork, 0, junk.data(), junk.size()));
    hfs_close(f);
  }

  std::string path_;
};

TEST_F(HfsHotFiles, RecordsRoundTrip) {
  build_tree();
  Volume vol;
  ASSERT_NE(nullptr, open(vol, path_, kSize)) << hfstest::last_error_text();
  HFSVolume *v = vol.v;
  ASSERT_NE(nullptr, hfs_fs_hotfile_btree(v)) << hfstest::last_error_text();
  const uint8_t *user = hfs_hotfiles_header(v);
  ASSERT_NE(nullptr, user);
  EXPECT_EQ(kHFSHotFilesMagic, load_be32(user));

  ASSERT_EQ(0, hfs_hotfiles_insert(v, 100, false, 7, 0xABCD)) << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_hotfiles_insert(v, 100, true, 9, 0x1234)) << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_hotfiles_insert(v, 200, false, 3, 0x5555)) << hfstest::last_error_text();
  uint32_t temperature = 0;
  ASSERT_EQ(0, hfs_hotfiles_get_temperature(v, 100, false, &temperature));
  EXPECT_EQ(7u, temperature);
  ASSERT_EQ(0, hfs_hotfiles_get_temperature(v, 100, true, &temperature));
  EXPECT_EQ(9u, temperature);

  // The thread record keyed with temperature 0xFFFFFFFF holds the
  // temperature; the hot-file record is keyed by it and keeps its value.
  BTreeIterator *it = hfs_hotfiles_find(v, 0xFFFFFFFF, 100, false);
  ASSERT_NE(nullptr, it);
  uint16_t len = 0;
  const uint8_t *data = bti_data(it, &len);
  ASSERT_EQ(4u, len);
  EXPECT_EQ(7u, load_be32(data));
  // The tree's printers show keys and records in the node's dump.
  testing::internal::CaptureStderr();
  bti_dump_node(it);
  std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, dump.find("ID: 100 (rsrc), temp: 9")) << dump;
  EXPECT_NE(std::string::npos, dump.find("temp/file: 7/")) << dump;
  EXPECT_NE(std::string::npos, dump.find("temp/file: 43981/")) << dump;
  EXPECT_EQ(std::string::npos, dump.find("Bad length!")) << dump;
  bti_release(it);

  ASSERT_EQ(0, hfs_hotfiles_set_temperature(v, 100, false, 50)) << hfstest::last_error_text();
  ASSERT_EQ(0, hfs_hotfiles_get_temperature(v, 100, false, &temperature));
  EXPECT_EQ(50u, temperature);
  uint8_t old_key[10] = {0, 0};
  store_be32(old_key + 2, 7);
  store_be32(old_key + 6, 100);
  void *buffer = nullptr;
  uint32_t buffer_len = 0;
  EXPECT_EQ(-1, bt_data_for_key(hfs_fs_hotfile_btree(v), old_key, 10, &buffer, &buffer_len)) << "old key left behind";
  it = hfs_hotfiles_find(v, 50, 100, false);
  ASSERT_NE(nullptr, it);
  data = bti_data(it, &len);
  ASSERT_EQ(4u, len);
  EXPECT_EQ(0xABCDu, load_be32(data));
  const uint8_t *key = bti_key(it, &len);
  EXPECT_EQ(50u, load_be32(key + 2));
  bti_release(it);

  ASSERT_EQ(0, hfs_hotfiles_delete(v, 100, false)) << hfstest::last_error_text();
  EXPECT_EQ(nullptr, hfs_hotfiles_find(v, 0xFFFFFFFF, 100, false));
  EXPECT_EQ(-1, hfs_hotfiles_get_temperature(v, 100, false, &temperature));
  EXPECT_EQ(79u, hfs_last_error());
  ASSERT_EQ(0, hfs_hotfiles_get_temperature(v, 100, true, &temperature));
  EXPECT_EQ(9u, temperature);
  // The resource fork of 100 and file 200 keep their two records each.
  EXPECT_EQ(4u, bt_header(hfs_fs_hotfile_btree(v))->leafRecords);
  EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(hfs_fs_hotfile_btree(v), false, nullptr, false));
}

TEST_F(HfsHotFiles, EditsSurviveAReopen) {
  build_tree();
  {
    Volume vol;
    ASSERT_NE(nullptr, open(vol, path_, kSize)) << hfstest::last_error_text();
    ASSERT_EQ(0, hfs_hotfiles_insert(vol.v, 300, false, 11, 1)) << hfstest::last_error_text();
  }
  Volume vol;
  ASSERT_NE(nullptr, open(vol, path_, kSize, "r")) << hfstest::last_error_text();
  ASSERT_NE(nullptr, hfs_fs_hotfile_btree(vol.v));
  uint32_t temperature = 0;
  ASSERT_EQ(0, hfs_hotfiles_get_temperature(vol.v, 300, false, &temperature));
  EXPECT_EQ(11u, temperature);
}

TEST_F(HfsHotFiles, RecordErrors) {
  build_tree();
  Volume vol;
  ASSERT_NE(nullptr, open(vol, path_, kSize)) << hfstest::last_error_text();
  HFSVolume *v = vol.v;
  ASSERT_EQ(0, hfs_hotfiles_insert(v, 100, false, 7, 1));
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_hotfiles_insert(v, 100, false, 7, 1));
  EXPECT_EQ(81u, hfs_last_error());
  // The thread record is there, the hot-file record is not.
  uint8_t key[10] = {0, 0};
  store_be32(key + 2, 7);
  store_be32(key + 6, 100);
  hfs_fs_lock_real(v);
  ASSERT_EQ(0, bt_delete_record_unsafe(hfs_fs_hotfile_btree(v), key, 10));
  hfs_fs_unlock_real(v);
  hfs_clear_errors();
  EXPECT_EQ(-1, hfs_hotfiles_delete(v, 100, false));
  EXPECT_EQ(83u, hfs_last_error());
}

TEST_F(HfsHotFiles, CallsWithoutATreeFail) {
  Volume vol;
  LogCapture capture;
  ASSERT_NE(nullptr, open(vol, path_, kSize)) << hfstest::last_error_text();
  EXPECT_EQ(nullptr, hfs_fs_hotfile_btree(vol.v));
  EXPECT_EQ(0u, hfs_last_error()) << "no tree is no failure";
  EXPECT_TRUE(capture.lines().empty());
  uint32_t temperature;
  struct Call {
    const char *what;
    int result;
  } calls[] = {
      {"insert", hfs_hotfiles_insert(vol.v, 1, false, 1, 1)},
      {"get", hfs_hotfiles_get_temperature(vol.v, 1, false, &temperature)},
      {"set", hfs_hotfiles_set_temperature(vol.v, 1, false, 2)},
      {"delete", hfs_hotfiles_delete(vol.v, 1, false)},
  };
  for (const Call &c : calls)
    EXPECT_EQ(-1, c.result) << c.what;
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_hotfiles_find(vol.v, 1, 1, false));
  EXPECT_EQ(78u, hfs_last_error());
  EXPECT_EQ(nullptr, hfs_hotfiles_header(vol.v));
}

TEST_F(HfsHotFiles, DamagedTreesAreLeftClosed) {
  struct Case {
    const char *what;
    uint32_t code;
    bool junk;
    uint32_t magic, version;
  } cases[] = {
      {"not a B-tree", 75, true, 0, 0},
      {"wrong magic", 76, false, 0x12345678, kHFSHotFilesVersion},
      {"version 2", 77, false, kHFSHotFilesMagic, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    path_ = format(kSize, true, true, c.what);
    if (c.junk)
      write_junk_tree();
    else
      build_tree(c.magic, c.version);
    Volume vol;
    LogCapture capture;
    ASSERT_NE(nullptr, open(vol, path_, kSize)) << hfstest::last_error_text();
    EXPECT_EQ(nullptr, hfs_fs_hotfile_btree(vol.v));
    EXPECT_EQ(nullptr, vol.v->hotfile_file);
    bool reported = false;
    for (size_t i = 0; const hfs_error_record *r = hfs_error_at(i); i++)
      reported |= r->code == c.code;
    EXPECT_TRUE(reported);
    EXPECT_TRUE(capture.contains("Unable to open hot files B-Tree; the hot files B-Tree may be damaged."));
  }
}

} // namespace
