// The consistency check: sound volumes of every producer pass, each kind of
// damage is found with its code and message, repair leaves volumes that
// pass again (and that sleuthkit counts the same), and writable opens run
// the check when the volume needs it.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libfsutils/bitmap.h"
#include "libfsutils/btree/btrecops.h"
#include "libhfs/btree/btcheck.h"
#include "libhfs/hfs.h"
// Internals: this file damages header fields and file flags for the check to find.
#include "libhfs/hfs_internal.h"
#include "platform/foundation/log.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/synth_volume.h"
#include "tests/fixtures/hfs/wrapper_fixture.h"
#include "tests/support/fixtures.h"

namespace {

using hfstest::Image;
constexpr uint64_t KiB = 1024, MiB = 1ull << 20, GiB = 1ull << 30;

// Formats `size` bytes of a new sparse image and closes the volume.
bool format_image(const std::string &path, uint64_t size, hfs_format_parameters p) {
  testsupport::make_sparse_image(path, size);
  Image img(path, O_RDWR);
  if (!p.volume_name)
    p.volume_name = "Check";
  HFSVolume *v = hfs_fs_create(img.c, 0, size, &p);
  if (!v) {
    ADD_FAILURE() << hfstest::last_error_text();
    return false;
  }
  hfs_fs_close(v);
  return true;
}

// Runs the check on a read-only open of the volume; answers the check's
// result and the error code it recorded.
struct CheckResult {
  int rc = -2;
  uint32_t code = 0;
  std::vector<std::string> log;
  bool logged(const std::string &text) const {
    for (auto &l : log)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }
  std::string text() const {
    std::string s = "rc " + std::to_string(rc) + " code " + std::to_string(code) + "\n";
    for (auto &l : log)
      s += l + "\n";
    return s;
  }
};

CheckResult check_image(const std::string &path, uint64_t offset, uint64_t length, bool keep_going = false,
                        const std::function<void(HFSVolume *)> &before = nullptr) {
  CheckResult r;
  Image img(path);
  HFSVolume *v = hfs_open(img.c, offset, 0, length, "r");
  if (!v) {
    ADD_FAILURE() << "open: " << hfstest::last_error_text();
    return r;
  }
  if (before)
    before(v);
  LogCapture capture;
  hfs_clear_errors();
  r.rc = hfs_check_volume(v, false, keep_going);
  r.code = r.rc < 0 ? hfs_last_error() : 0;
  r.log = capture.lines();
  hfs_fs_close(v);
  return r;
}

// Opens the volume writable (it must be marked clean, so no check runs),
// lets `edit` change it through the engine and closes it.
bool edit_volume(const std::string &path, uint64_t length, const std::function<void(HFSVolume *)> &edit) {
  Image img(path, O_RDWR);
  HFSVolume *v = hfs_open(img.c, 0, 0, length, "w");
  if (!v) {
    ADD_FAILURE() << hfstest::last_error_text();
    return false;
  }
  edit(v);
  hfs_fs_close(v);
  return !::testing::Test::HasFatalFailure();
}

// Creates a file of `bytes` bytes in `parent`.
uint32_t add_file(HFSVolume *v, uint32_t parent, const std::string &name, size_t bytes) {
  HFSFile *f = hfs_open_in_folder(v, parent, name.c_str(), "w", 0u, 0u, 0);
  if (!f) {
    ADD_FAILURE() << name << ": " << hfstest::last_error_text();
    return 0;
  }
  std::string data(bytes, char('a' + name.size() % 26));
  if (bytes && hfs_write(f, HFSDataFork, 0, data.data(), data.size()) != int64_t(bytes))
    ADD_FAILURE() << name << ": " << hfstest::last_error_text();
  uint32_t cnid = hfs_file_cnid(f);
  hfs_close(f);
  return cnid;
}

// Gives a volume we formatted an attributes file and one attribute whose
// fork has ten one-block extents: eight in its fork-data record, two in an
// extents record that follows it.  `orphan`: one more extents record,
// under a name no fork-data record has, over `orphan_block`.
void add_attribute_fork(HFSVolume *v, uint32_t cnid, bool orphan = false, uint32_t orphan_block = 0) {
  const uint32_t bs = hfs_fs_block_size(v);
  HFSPlusExtentDescriptor tree{0, 4};
  ASSERT_EQ(0, hfs_allocate_contiguous(v, &tree));
  ASSERT_EQ(0, hfs_write_empty_btree(hfs_fs_provider(v), uint64_t(tree.startBlock) * bs, 4ull * bs, bs, 0x6, 266, 0));
  HFSFile *attributes = hfs_fs_special_file(v, HFS_SPECIAL_ATTRIBUTES);
  hfs_file_fork(attributes, HFSDataFork)->logicalSize = 4ull * bs;
  hfs_file_fork(attributes, HFSDataFork)->clumpSize = 4 * bs;
  hfs_file_fork(attributes, HFSDataFork)->totalBlocks = 4;
  hfs_file_fork(attributes, HFSDataFork)->extents[0] = tree;
  attributes->flags |= HFSFF_DIRTY;
  ASSERT_EQ(0, hfs_fs_flush_header(v));
  ASSERT_EQ(0, hfs_open_attributes_btree(v)) << hfstest::last_error_text();
  uint8_t fork[88] = {}, more[72] = {};
  store_be32(fork, 0x20);
  store_be64(fork + 8, 10ull * bs);
  store_be32(fork + 20, 10);
  store_be32(more, 0x30);
  for (uint32_t i = 0; i < 10; i++) {
    HFSPlusExtentDescriptor e{0, 2};
    ASSERT_EQ(0, hfs_allocate_contiguous(v, &e));
    HFSPlusExtentDescriptor spare{e.startBlock + 1, 1};
    ASSERT_EQ(0, hfs_free_extent(v, &spare));
    uint8_t *slot = i < 8 ? fork + 24 + 8 * i : more + 8 + 8 * (i - 8);
    store_be32(slot, e.startBlock);
    store_be32(slot + 4, 1);
  }
  auto insert = [&](const char *name, uint32_t start, const uint8_t *data, uint16_t len) {
    uint8_t key[12 + 256];
    uint16_t klen = hfs_attr_make_key(key, cnid, name);
    store_be32(key + 6, start);
    hfs_fs_lock_real(v);
    EXPECT_EQ(0, bt_insert_record_unsafe(hfs_fs_attributes_btree(v), key, klen, data, len));
    hfs_fs_unlock_real(v);
  };
  insert("big", 0, fork, sizeof fork);
  insert("big", 8, more, sizeof more);
  if (orphan) {
    uint8_t lone[72] = {};
    store_be32(lone, 0x30);
    store_be32(lone + 8, orphan_block);
    store_be32(lone + 12, 1);
    insert("lone", 4, lone, sizeof lone);
  }
}

// The catalog record of (parent, name), writable in its node.
uint8_t *catalog_record(HFSVolume *v, uint32_t parent, const char *name, BTreeIterator **out) {
  int found = 0;
  BTreeIterator *it = hfs_catalog_lookup(v, parent, name, nullptr, &found);
  if (!it || !found) {
    ADD_FAILURE() << "no record " << name;
    if (it)
      bti_release(it);
    return nullptr;
  }
  *out = it;
  return const_cast<uint8_t *>(bti_data(it, nullptr));
}

// Runs `edit` on a node buffer of a tree and marks it dirty.
void edit_node(BTree *t, uint32_t node, const std::function<void(uint8_t *)> &edit) {
  uint8_t *b = bt_get_buffer(t, node);
  ASSERT_NE(nullptr, b) << node;
  edit(b);
  bt_mark_buffer_dirty(t, b);
  bt_release_buffer(t, b);
}

// Clears a node's bit in the tree's node map (the header node's map record
// covers every node of these small trees).
void clear_map_bit(BTree *t, uint32_t node) {
  edit_node(t, 0, [&](uint8_t *b) { b[248 + node / 8] &= uint8_t(~(0x80 >> (node % 8))); });
}

// ---- Sound volumes -------------------------------------------------------------

struct SoundCase {
  const char *name;
  std::function<bool(const std::string &dir, hfsrig::Volume *out)> make;
};

hfs_format_parameters request(uint32_t type, uint8_t flags = 0, uint32_t block_size = 0) {
  hfs_format_parameters p{};
  p.type = type;
  p.flags = flags;
  p.block_size = block_size;
  p.partition_block_size = 512;
  return p;
}

bool formatted(const std::string &dir, hfsrig::Volume *out, uint64_t size, hfs_format_parameters p,
               int files = 0) {
  *out = {dir + "/vol.img", 0, size};
  if (!format_image(out->image, size, p))
    return false;
  if (!files)
    return true;
  return edit_volume(out->image, size, [&](HFSVolume *v) {
    uint32_t folder = 0;
    if (hfs_fs_is_hfs_plus(v))
      ASSERT_EQ(0, hfs_mkdir(v, kHFSRootFolderID, "sub", &folder)) << hfstest::last_error_text();
    else
      folder = kHFSRootFolderID;
    for (int i = 0; i < files; i++)
      add_file(v, i % 2 ? folder : kHFSRootFolderID, "f" + std::to_string(i), size_t(i) * 777);
  });
}

bool minimum_size(const std::string &dir, hfsrig::Volume *out) {
  hfs_format_parameters p = request(HFS_FORMAT_HFSPLUS, 0, 4096);
  int64_t size = hfs_fs_compute_minimum_format_size(&p);
  if (size <= 0) {
    ADD_FAILURE() << hfstest::last_error_text();
    return false;
  }
  return formatted(dir, out, uint64_t(size + 4095) / 4096 * 4096, p);
}

bool xorriso_volume(const std::string &dir, hfsrig::Volume *out, unsigned block) {
  if (!tool_exists("xorriso"))
    return false;
  hfsrig::TreeOptions o;
  o.files = 120;
  o.seed = 7;
  hfsrig::generate_tree(dir + "/src", o);
  *out = hfsrig::make_hfsplus(dir + "/src", dir + "/x.img", block);
  return !out->image.empty();
}

bool hfsutils_volume(const std::string &dir, hfsrig::Volume *out) {
  if (!tool_exists("hformat"))
    return false;
  hfsrig::TreeOptions o;
  o.files = 40;
  o.seed = 3;
  o.macroman = true;
  hfsrig::generate_tree(dir + "/src", o);
  *out = hfsrig::make_hfs(dir + "/src", dir + "/h.img", 8 * MiB);
  return !out->image.empty();
}

bool synth(const std::string &dir, hfsrig::Volume *out) {
  hfsrig::SynthVolume s;
  if (!hfsrig::make_synth_volume(dir + "/s.img", &s))
    return false;
  *out = {dir + "/s.img", 0, s.length};
  return true;
}

class HfsCheckSound : public ::testing::TestWithParam<SoundCase> {};

TEST_P(HfsCheckSound, PassesWithAndWithoutKeepGoing) {
  testsupport::TempDir tmp;
  hfsrig::Volume vol;
  if (!GetParam().make(tmp.path(), &vol)) {
    if (HasFailure())
      return;
    TAMSEL_SKIP("the producer's tool is not installed");
  }
  for (bool keep_going : {false, true}) {
    CheckResult r = check_image(vol.image, vol.offset, vol.length, keep_going);
    EXPECT_EQ(0, r.rc) << r.text();
    EXPECT_FALSE(r.logged("Thread problem")) << r.text();
  }
  // A writable open with v runs the same check.
  Image img(vol.image, O_RDWR);
  hfs_clear_errors();
  HFSVolume *v = hfs_open(img.c, vol.offset, 0, vol.length, "wv");
  EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_fs_close(v);
}

INSTANTIATE_TEST_SUITE_P(
    HfsCheckProducers, HfsCheckSound,
    ::testing::Values(
        SoundCase{"plus_files", [](auto &d, auto *o) { return formatted(d, o, 32 * MiB, request(HFS_FORMAT_HFSPLUS), 60); }},
        SoundCase{"plus_512_blocks",
                  [](auto &d, auto *o) { return formatted(d, o, 16 * MiB, request(HFS_FORMAT_HFSPLUS, 0, 512), 30); }},
        SoundCase{"hfsx", [](auto &d, auto *o) {
                    return formatted(d, o, 24 * MiB, request(HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE), 30);
                  }},
        SoundCase{"legacy_hfs", [](auto &d, auto *o) { return formatted(d, o, 8 * MiB, request(HFS_FORMAT_HFS), 20); }},
        SoundCase{"journaled",
                  [](auto &d, auto *o) { return formatted(d, o, 64 * MiB, request(HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED), 10); }},
        SoundCase{"odd_length",
                  [](auto &d, auto *o) { return formatted(d, o, 40 * MiB + 3 * 512, request(HFS_FORMAT_HFSPLUS, 0, 4096)); }},
        SoundCase{"attribute_fork_with_an_extents_record",
                  [](auto &d, auto *o) {
                    if (!formatted(d, o, 16 * MiB, request(HFS_FORMAT_HFSPLUS, 0, 4096), 2))
                      return false;
                    return edit_volume(o->image, o->length,
                                       [](HFSVolume *v) { add_attribute_fork(v, hfs_path_to_cnid(v, "/f0")); });
                  }},
        SoundCase{"minimum_size", minimum_size},
        SoundCase{"sparse_6_gib", [](auto &d, auto *o) { return formatted(d, o, 6 * GiB, request(HFS_FORMAT_HFSPLUS), 4); }},
        SoundCase{"xorriso_2048", [](auto &d, auto *o) { return xorriso_volume(d, o, 2048); }},
        SoundCase{"xorriso_512", [](auto &d, auto *o) { return xorriso_volume(d, o, 512); }},
        SoundCase{"hfsutils", hfsutils_volume},
        SoundCase{"synth_links_xattrs_overflow", synth}),
    [](const auto &info) { return std::string(info.param.name); });


// ---- Damage ------------------------------------------------------------------

// The base volumes the damage is done to.
enum class Base { files, synth, empty, big };

struct Built {
  std::string image;
  uint64_t length = 0;
  hfsrig::SynthVolume synth;
};

bool build_base(Base base, const std::string &dir, Built *out) {
  hfsrig::Volume vol;
  switch (base) {
  case Base::files:
    // 200 files make a catalog of two levels with a dozen leaves.
    if (!formatted(dir, &vol, 16 * MiB, request(HFS_FORMAT_HFSPLUS, 0, 4096), 200))
      return false;
    break;
  case Base::empty:
    if (!formatted(dir, &vol, 16 * MiB, request(HFS_FORMAT_HFSPLUS, 0, 4096)))
      return false;
    break;
  case Base::big:
    // 10 Mi blocks: a bitmap of 1.25 MiB.
    if (!formatted(dir, &vol, 40 * GiB, request(HFS_FORMAT_HFSPLUS, 0, 4096)))
      return false;
    break;
  case Base::synth:
    if (!hfsrig::make_synth_volume(dir + "/s.img", &out->synth))
      return false;
    vol = {dir + "/s.img", 0, out->synth.length};
    break;
  }
  out->image = vol.image;
  out->length = vol.length;
  return true;
}

// Leaf nodes of a tree in key order.
std::vector<uint32_t> leaves(BTree *t) {
  std::vector<uint32_t> out;
  BTreeHeaderRecord *h = bt_header(t);
  for (uint32_t n = h ? h->firstLeafNode : 0; n && out.size() < 10000;) {
    out.push_back(n);
    uint8_t *b = bt_get_buffer(t, n);
    if (!b)
      break;
    n = load_be32(b);
    bt_release_buffer(t, b);
  }
  return out;
}

// Sets a bit of the allocation bitmap on disk, nothing else.
void set_bitmap_bit(HFSVolume *v, uint32_t block) {
  HFSFile *alloc = hfs_fs_special_file(v, HFS_SPECIAL_ALLOCATION);
  uint8_t byte = 0;
  ASSERT_EQ(1, hfs_read(alloc, HFSDataFork, block / 8, &byte, 1));
  ASSERT_EQ(0, byte & (0x80 >> (block % 8))) << "block " << block << " is in use";
  byte |= uint8_t(0x80 >> (block % 8));
  ASSERT_EQ(1, hfs_write(alloc, HFSDataFork, block / 8, &byte, 1)) << hfstest::last_error_text();
}

// Changes the first data extent of a file record.
void set_first_extent(HFSVolume *v, const char *name, uint32_t start) {
  BTreeIterator *it = nullptr;
  uint8_t *r = catalog_record(v, kHFSRootFolderID, name, &it);
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(kHFSPlusFileRecord, load_be16(r));
  ASSERT_NE(0u, load_be32(r + 88 + 20)) << name << " has no blocks";
  store_be32(r + 88 + 16, start);
  bti_mark_dirty(it);
  bti_release(it);
}

// The fragmented file's overflow record of the synth volume.
void with_overflow_record(HFSVolume *v, uint32_t cnid, const std::function<void(BTreeIterator *)> &edit) {
  BTreeIterator *it = bti_create(hfs_fs_extents_btree(v));
  ASSERT_NE(nullptr, it);
  ASSERT_EQ(0, hfs_first_extent_record(v, cnid, false, 0, it)) << "no overflow record";
  edit(it);
  bti_release(it);
}

void edit_root_index_key(HFSVolume *v, uint32_t record) {
  BTreeHeaderRecord *h = bt_header(hfs_fs_catalog_btree(v));
  ASSERT_EQ(2u, h->treeDepth);
  edit_node(hfs_fs_catalog_btree(v), h->rootNode, [&](uint8_t *b) {
    uint32_t ns = h->nodeSize;
    ASSERT_GT(load_be16(b + 10), record);
    uint16_t at = load_be16(b + ns - 2 * (record + 1));
    // keyLength, parentID, name length, name: change the name's last unit.
    uint16_t klen = load_be16(b + at);
    ASSERT_GE(klen, 8);
    b[at + 2 + klen - 1] ^= 0x01;
  });
}

struct DamageCase {
  const char *name;
  Base base;
  std::function<void(HFSVolume *, const Built &)> damage;
  int rc;
  uint32_t code;
  std::vector<const char *> messages; // each logged once at least
  bool keep_going = false;
  std::vector<const char *> absent = {};   // never logged
  int count_of_first = 0;                  // times messages[0] is logged (0: any)
  // Done to the open volume the check runs on (the B-tree engine refuses
  // to open such a tree from disk).
  bool in_memory = false;
};

std::string inconsistent_text = "Volume is inconsistent and needs repair";

const DamageCase kDamage[] = {
    {"data_fork_shares_a_catalog_block", Base::files,
     [](HFSVolume *v, const Built &) {
       set_first_extent(v, "f2",
                        hfs_file_fork(hfs_fs_special_file(v, HFS_SPECIAL_CATALOG), HFSDataFork)->extents[0].startBlock + 1);
     },
     -1, 29, {"Volume is inconsistent and needs repair"}},
    {"extent_past_the_last_block", Base::files,
     [](HFSVolume *v, const Built &) { set_first_extent(v, "f4", hfs_fs_total_blocks(v)); }, -1, 29, {}},
    {"overflow_record_missing", Base::synth,
     [](HFSVolume *v, const Built &b) {
       uint8_t key[10] = {};
       with_overflow_record(v, b.synth.fragmented, [&](BTreeIterator *it) {
         uint16_t kl = 0;
         memcpy(key, bti_key(it, &kl), 10);
       });
       hfs_fs_lock_real(v);
       EXPECT_EQ(0, bt_delete_record_unsafe(hfs_fs_extents_btree(v), key, 10));
       hfs_fs_unlock_real(v);
     },
     -1, 29, {}},
    {"overflow_record_starts_elsewhere", Base::synth,
     [](HFSVolume *v, const Built &b) {
       with_overflow_record(v, b.synth.fragmented, [&](BTreeIterator *it) {
         uint8_t *k = const_cast<uint8_t *>(bti_key(it, nullptr));
         store_be32(k + 6, load_be32(k + 6) + 1);
         bti_mark_dirty(it);
       });
     },
     -1, 29, {}},
    {"one_extra_bitmap_bit", Base::files,
     [](HFSVolume *v, const Built &) { set_bitmap_bit(v, hfs_fs_total_blocks(v) - 10); }, -1, 29, {}},
    {"free_count_off_by_one", Base::files, [](HFSVolume *v, const Built &) { v->info.free_blks -= 1; }, -1, 29, {}},
    {"difference_in_the_second_mebibyte_of_the_bitmap", Base::big,
     [](HFSVolume *v, const Built &) {
       ASSERT_GT(hfs_fs_total_blocks(v), 9u * 1024 * 1024);
       set_bitmap_bit(v, 9 * 1024 * 1024 + 5);
     },
     -1, 29, {}},
    {"free_nodes_equal_total_nodes", Base::files,
     [](HFSVolume *v, const Built &) {
       BTreeHeaderRecord *h = bt_header(hfs_fs_catalog_btree(v));
       h->freeNodes = h->totalNodes;
       bt_store_header(hfs_fs_catalog_btree(v));
     },
     -1, 115, {"more free nodes than total nodes in b-tree"}, false, {}, 0, true},
    {"last_leaf_links_on", Base::files,
     [](HFSVolume *v, const Built &) {
       auto l = leaves(hfs_fs_catalog_btree(v));
       ASSERT_GT(l.size(), 3u);
       edit_node(hfs_fs_catalog_btree(v), l.back(), [&](uint8_t *b) { store_be32(b, l[1]); });
     },
     -1, 115, {"fewer records in b-tree index node"}},
    {"parent_key_unlike_its_child", Base::files,
     [](HFSVolume *v, const Built &) { edit_root_index_key(v, 2); }, -1, 115,
     {"key mismatch for b-tree parent record"}},
    {"wrong_node_height", Base::files,
     [](HFSVolume *v, const Built &) {
       auto l = leaves(hfs_fs_catalog_btree(v));
       ASSERT_GT(l.size(), 3u);
       edit_node(hfs_fs_catalog_btree(v), l[2], [&](uint8_t *b) { b[9] = 2; });
     },
     -1, 115, {"contains incorrect node height (2, should be 1)"}},
    {"catalog_map_bit_cleared", Base::files,
     [](HFSVolume *v, const Built &) {
       auto l = leaves(hfs_fs_catalog_btree(v));
       ASSERT_GT(l.size(), 3u);
       clear_map_bit(hfs_fs_catalog_btree(v), l[3]);
     },
     -1, 115, {"is not market allocated in b-tree map"}},
    {"extents_map_bit_cleared", Base::synth,
     [](HFSVolume *v, const Built &) {
       auto l = leaves(hfs_fs_extents_btree(v));
       ASSERT_EQ(1u, l.size());
       clear_map_bit(hfs_fs_extents_btree(v), l[0]);
     },
     -1, 116, {"is not market allocated in b-tree map"}},
    {"attribute_fork_data_of_80_bytes", Base::synth,
     [](HFSVolume *v, const Built &b) {
       ASSERT_EQ(0, hfs_open_attributes_btree(v)) << hfstest::last_error_text();
       uint8_t key[12 + 254];
       uint16_t kl = hfs_attr_make_key(key, b.synth.plain, "user.short");
       uint8_t data[80] = {};
       store_be32(data, 0x20);
       hfs_fs_lock_real(v);
       EXPECT_EQ(0, bt_insert_record_unsafe(hfs_fs_attributes_btree(v), key, kl, data, sizeof data));
       hfs_fs_unlock_real(v);
     },
     -1, 0, {"Bad record size for attribute", "Problem checking attributes file"}},
    // An extents record that follows no fork-data record is marked all the
    // same: over a file's block it overlaps.
    {"lone_attribute_extents_record_over_a_file", Base::files,
     [](HFSVolume *v, const Built &) {
       BTreeIterator *it = nullptr;
       uint8_t *r = catalog_record(v, kHFSRootFolderID, "f2", &it);
       ASSERT_NE(nullptr, r);
       uint32_t block = load_be32(r + 88 + 16);
       bti_release(it);
       add_attribute_fork(v, hfs_path_to_cnid(v, "/f1"), true, block);
     },
     -1, 29, {"Problem checking attributes file"}},
    {"file_record_without_its_thread", Base::files,
     [](HFSVolume *v, const Built &) {
       uint32_t cnid = hfs_path_to_cnid(v, "/f6");
       ASSERT_NE(0u, cnid);
       uint8_t key[6 + 2 * 255];
       uint16_t kl = hfs_catalog_make_key(v, key, cnid, "");
       hfs_fs_lock_real(v);
       EXPECT_EQ(0, bt_delete_record_unsafe(hfs_fs_catalog_btree(v), key, kl));
       hfs_fs_unlock_real(v);
     },
     0, 0, {"Thread problem for "}},
    {"empty_catalog_tree", Base::empty,
     [](HFSVolume *v, const Built &) {
       BTreeHeaderRecord *h = bt_header(hfs_fs_catalog_btree(v));
       h->treeDepth = 0;
       h->rootNode = h->firstLeafNode = h->lastLeafNode = h->leafRecords = 0;
       bt_store_header(hfs_fs_catalog_btree(v));
     },
     0, 0, {}},
    // Keep-going walks past key mismatches and failures inside children...
    {"two_key_mismatches", Base::files,
     [](HFSVolume *v, const Built &) {
       edit_root_index_key(v, 2);
       edit_root_index_key(v, 5);
     },
     -1, 115, {"key mismatch for b-tree parent record"}, false, {}, 1},
    {"two_key_mismatches_keep_going", Base::files,
     [](HFSVolume *v, const Built &) {
       edit_root_index_key(v, 2);
       edit_root_index_key(v, 5);
     },
     -1, 115, {"key mismatch for b-tree parent record"}, true, {}, 2},
    {"two_wrong_heights_keep_going", Base::files,
     [](HFSVolume *v, const Built &) {
       auto l = leaves(hfs_fs_catalog_btree(v));
       ASSERT_GT(l.size(), 5u);
       edit_node(hfs_fs_catalog_btree(v), l[1], [&](uint8_t *b) { b[9] = 3; });
       edit_node(hfs_fs_catalog_btree(v), l[4], [&](uint8_t *b) { b[9] = 3; });
     },
     -1, 115, {"contains incorrect node height (3, should be 1)"}, true, {}, 2},
    // ...but not past the header's rules.
    {"header_rules_stop_at_once", Base::files,
     [](HFSVolume *v, const Built &) {
       BTreeHeaderRecord *h = bt_header(hfs_fs_catalog_btree(v));
       h->freeNodes = h->totalNodes;
       h->leafRecords = 0;
       bt_store_header(hfs_fs_catalog_btree(v));
     },
     -1, 115, {"more free nodes than total nodes in b-tree"}, true, {"bad pointers in header node"}, 0, true},
};

class HfsCheckDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(HfsCheckDamage, FindsItWithItsCodeAndMessage) {
  const DamageCase &dc = GetParam();
  testsupport::TempDir tmp;
  Built b;
  ASSERT_TRUE(build_base(dc.base, tmp.path(), &b));
  ASSERT_EQ(0, check_image(b.image, 0, b.length).rc) << "before the damage";
  std::function<void(HFSVolume *)> damage = [&](HFSVolume *v) { dc.damage(v, b); };
  if (!dc.in_memory) {
    ASSERT_TRUE(edit_volume(b.image, b.length, damage));
  }
  CheckResult r = check_image(b.image, 0, b.length, dc.keep_going, dc.in_memory ? damage : nullptr);
  EXPECT_EQ(dc.rc, r.rc) << r.text();
  EXPECT_EQ(dc.code, r.code) << r.text();
  for (const char *m : dc.messages)
    EXPECT_TRUE(r.logged(m)) << m << "\n" << r.text();
  for (const char *m : dc.absent)
    EXPECT_FALSE(r.logged(m)) << m << "\n" << r.text();
  if (dc.count_of_first) {
    int n = 0;
    for (auto &l : r.log)
      n += l.find(dc.messages[0]) != std::string::npos;
    EXPECT_EQ(dc.count_of_first, n) << r.text();
  }
}

INSTANTIATE_TEST_SUITE_P(HfsCheckDamageCases, HfsCheckDamage, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });


// ---- Repair --------------------------------------------------------------------

// The free count fsstat reads from the header, and the free blocks blkls
// lists from the bitmap.
uint64_t fsstat_free(const std::string &image) {
  std::string out = testsupport::run_tool_ok({"fsstat", image});
  for (const char *label : {"Free Blocks:", "Number of Free Blocks:", "Free blocks:"}) {
    size_t at = out.find(label);
    if (at != std::string::npos)
      return std::stoull(out.substr(at + strlen(label)));
  }
  ADD_FAILURE() << "no free count in\n" << out;
  return 0;
}

uint64_t blkls_free(const std::string &image) {
  std::string out = testsupport::run_tool_ok({"blkls", "-A", "-l", image});
  uint64_t n = 0;
  for (size_t at = 0; (at = out.find("|f\n", at)) != std::string::npos; at += 3)
    n++;
  return n;
}

struct RepairCase {
  const char *name;
  std::function<void(HFSVolume *)> damage;
};

class HfsCheckRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(HfsCheckRepair, RewritesAndASecondCheckPasses) {
  testsupport::TempDir tmp;
  Built b;
  ASSERT_TRUE(build_base(Base::files, tmp.path(), &b));
  ASSERT_TRUE(edit_volume(b.image, b.length, GetParam().damage));
  ASSERT_EQ(-1, check_image(b.image, 0, b.length).rc);
  {
    Image img(b.image, O_RDWR);
    HFSVolume *v = hfs_open(img.c, 0, 0, b.length, "w");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    hfs_clear_errors();
    EXPECT_EQ(0, hfs_check_volume(v, true, false)) << hfstest::last_error_text();
    EXPECT_EQ(0, hfs_check_volume(v, false, false)) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  CheckResult r = check_image(b.image, 0, b.length);
  EXPECT_EQ(0, r.rc) << r.text();
  if (testsupport::judge_installed("fsstat") && testsupport::judge_installed("blkls")) {
    uint64_t header = fsstat_free(b.image), bitmap = blkls_free(b.image);
    EXPECT_EQ(header, bitmap);
    EXPECT_GT(header, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HfsCheckRepairCases, HfsCheckRepair,
    ::testing::Values(RepairCase{"extra_bitmap_bit", [](HFSVolume *v) { set_bitmap_bit(v, hfs_fs_total_blocks(v) - 10); }},
                      RepairCase{"free_count_off_by_one", [](HFSVolume *v) { v->info.free_blks -= 1; }},
                      RepairCase{"catalog_map_bit_cleared",
                                 [](HFSVolume *v) {
                                   auto l = leaves(hfs_fs_catalog_btree(v));
                                   ASSERT_GT(l.size(), 3u);
                                   clear_map_bit(hfs_fs_catalog_btree(v), l[3]);
                                 }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HfsCheckRepairReadOnly, ReportsWhatItCannotWrite) {
  testsupport::TempDir tmp;
  Built b;
  ASSERT_TRUE(build_base(Base::files, tmp.path(), &b));
  ASSERT_TRUE(edit_volume(b.image, b.length, [](HFSVolume *v) { v->info.free_blks -= 1; }));
  const std::string before = testsupport::read_file(b.image);
  {
    Image img(b.image);
    HFSVolume *v = hfs_open(img.c, 0, 0, b.length, "r");
    ASSERT_NE(nullptr, v) << hfstest::last_error_text();
    hfs_clear_errors();
    EXPECT_EQ(-1, hfs_check_volume(v, true, false));
    EXPECT_EQ(29u, hfs_last_error());
    hfs_fs_close(v);
  }
  EXPECT_TRUE(before == testsupport::read_file(b.image)) << "the image changed";
}

TEST(HfsBTreeCheck, RebuildRestoresAClearedNodeMapBit) {
  testsupport::TempDir tmp;
  Built b;
  ASSERT_TRUE(build_base(Base::files, tmp.path(), &b));
  uint32_t leaf = 0, free_before = 0;
  ASSERT_TRUE(edit_volume(b.image, b.length, [&](HFSVolume *v) {
    auto l = leaves(hfs_fs_catalog_btree(v));
    ASSERT_GT(l.size(), 3u);
    leaf = l[3];
    free_before = bt_header(hfs_fs_catalog_btree(v))->freeNodes;
    clear_map_bit(hfs_fs_catalog_btree(v), leaf);
  }));
  ASSERT_TRUE(edit_volume(b.image, b.length, [&](HFSVolume *v) {
    BTreeIterator *map = bti_create(hfs_fs_catalog_btree(v));
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(0, bt_map_test_node(map, leaf));
    EXPECT_EQ(BT_CHECK_INCONSISTENT, bt_check(hfs_fs_catalog_btree(v), false, nullptr, false));
    std::vector<uint32_t> seen;
    static std::vector<uint32_t> *progress;
    progress = &seen;
    EXPECT_EQ(BT_CHECK_CONSISTENT,
              bt_check(hfs_fs_catalog_btree(v), true, [](uint32_t visited, uint32_t) { progress->push_back(visited); }, false));
    EXPECT_EQ(1, bt_map_test_node(map, leaf));
    EXPECT_EQ(free_before, bt_header(hfs_fs_catalog_btree(v))->freeNodes);
    BTreeHeaderRecord *h = bt_header(hfs_fs_catalog_btree(v));
    // Every node in use was visited once: the header, the root and the leaves.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(h->totalNodes - h->freeNodes, seen.back());
    EXPECT_EQ(BT_CHECK_CONSISTENT, bt_check(hfs_fs_catalog_btree(v), false, nullptr, false));
    bti_release(map);
  }));
  EXPECT_EQ(0, check_image(b.image, 0, b.length).rc);
}

// ---- hfs_open ------------------------------------------------------------------

void set_mount_state(const std::string &image, uint64_t offset, bool clean) {
  std::string h = testsupport::read_file_range(image, offset + 1024, 512);
  uint32_t a = load_be32(reinterpret_cast<const uint8_t *>(h.data()) + 4);
  a = clean ? (a | kHFSVolumeUnmountedMask) & ~kHFSVolumeInconsistentMask
            : (a & ~kHFSVolumeUnmountedMask) | kHFSVolumeInconsistentMask;
  uint8_t bytes[4];
  store_be32(bytes, a);
  testsupport::write_file_range(image, offset + 1024 + 4, std::string(reinterpret_cast<char *>(bytes), 4));
}

struct OpenCase {
  const char *name;
  bool journaled;
  bool clean;
  const char *mode;
  bool opens;
};

class HfsOpenCheck : public ::testing::TestWithParam<OpenCase> {};

TEST_P(HfsOpenCheck, RunsTheCheckWhenTheVolumeNeedsIt) {
  const OpenCase &oc = GetParam();
  testsupport::TempDir tmp;
  hfsrig::Volume vol;
  ASSERT_TRUE(formatted(tmp.path(), &vol, oc.journaled ? 64 * MiB : 16 * MiB,
                        request(HFS_FORMAT_HFSPLUS, oc.journaled ? HFS_FORMAT_JOURNALED : 0), 4));
  ASSERT_TRUE(edit_volume(vol.image, vol.length, [](HFSVolume *v) { set_bitmap_bit(v, hfs_fs_total_blocks(v) - 10); }));
  set_mount_state(vol.image, 0, oc.clean);
  Image img(vol.image, O_RDWR);
  hfs_clear_errors();
  HFSVolume *v = hfs_open(img.c, 0, 0, vol.length, oc.mode);
  if (oc.opens) {
    EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  } else {
    EXPECT_EQ(nullptr, v);
    EXPECT_EQ(29u, hfs_last_error()) << hfstest::last_error_text();
  }
  hfs_fs_close(v);
}

INSTANTIATE_TEST_SUITE_P(HfsOpenCheckCases, HfsOpenCheck,
                         ::testing::Values(OpenCase{"in_use_writable_is_refused", false, false, "w", false},
                                           OpenCase{"in_use_read_only_skips_the_check", false, false, "r", true},
                                           OpenCase{"in_use_read_only_with_v_skips_the_check", false, false, "rv", true},
                                           OpenCase{"clean_writable_skips_the_check", false, true, "w", true},
                                           OpenCase{"clean_writable_with_v_is_refused", false, true, "wv", false},
                                           OpenCase{"journaled_in_use_skips_the_check", true, false, "w", true},
                                           OpenCase{"journaled_with_v_is_refused", true, false, "wv", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A wrapper whose embedded extent is set in its bitmap without a bad-block
// record fails the check itself (the extent lies in the middle of the
// wrapper, free blocks on both sides).
TEST(HfsOpenCheckWrapper, InconsistentWrapperIsIgnoredForTheEmbeddedVolume) {
  REQUIRE_TOOL("hformat");
  testsupport::TempDir tmp;
  hfsrig::Wrapper w;
  ASSERT_TRUE(hfsrig::make_inconsistent_wrapper(tmp.file("wrapper.img"), &w));
  const std::string &image = w.wrapper.image;
  const uint64_t size = w.wrapper.length, offset = w.embedded.offset;
  const uint32_t start = w.embeddedStart, count = w.embeddedCount;
  Image img(image, O_RDWR);
  hfs_clear_errors();
  EXPECT_EQ(nullptr, hfs_open(img.c, 0, 0, size, "wv"));
  EXPECT_EQ(29u, hfs_last_error());
  LogCapture capture;
  HFSVolume *v = hfs_open(img.c, 0, 0, size, "{wv");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_TRUE(capture.contains("hfs: ignoring inconsistencies in wrapper"));
  EXPECT_EQ(kHFSPlusSigWord, hfs_fs_signature(v));
  EXPECT_EQ(offset, hfs_fs_offset(v));
  EXPECT_NE(0u, hfs_path_to_cnid(v, "/inside"));
  hfs_fs_close(v);
  // Read-only opens check nothing: no message.
  capture.clear();
  v = hfs_open(img.c, 0, 0, size, "{r");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_FALSE(capture.contains("ignoring inconsistencies"));
  hfs_fs_close(v);

  // With the embedded extent recorded as the wrapper's bad blocks, as
  // wrappers keep it, the wrapper passes.
  v = hfs_open(img.c, 0, 0, size, "w");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  uint8_t key[7] = {0};
  store_be32(key + 1, kHFSBadBlockFileID);
  uint8_t extents[12] = {};
  store_be16(extents, uint16_t(start));
  store_be16(extents + 2, uint16_t(count));
  hfs_fs_lock_real(v);
  EXPECT_EQ(0, bt_insert_record_unsafe(hfs_fs_extents_btree(v), key, sizeof key, extents, sizeof extents));
  hfs_fs_unlock_real(v);
  hfs_fs_close(v);
  capture.clear();
  v = hfs_open(img.c, 0, 0, size, "wv");
  EXPECT_NE(nullptr, v) << hfstest::last_error_text();
  hfs_fs_close(v);
  v = hfs_open(img.c, 0, 0, size, "{wv");
  ASSERT_NE(nullptr, v) << hfstest::last_error_text();
  EXPECT_FALSE(capture.contains("ignoring inconsistencies"));
  EXPECT_EQ(kHFSPlusSigWord, hfs_fs_signature(v));
  hfs_fs_close(v);
}

} // namespace
