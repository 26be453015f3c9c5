// The volume check: the structural check of the catalog and extents trees,
// then a rebuild in memory of which allocation blocks the metadata and the
// files use, held against the allocation bitmap and the free count; catalog
// records are paired with their threads and the attributes tree is walked.
// With repair the node maps, the bitmap and the free count are rewritten.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/bitmap.h"
#include "libfsutils/tree-bitmap.h"
#include "libhfs/btree/btcheck.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

constexpr uint64_t kPieceBytes = 1u << 20; // bitmap bytes compared at a time

// Attribute record types and sizes.
constexpr uint32_t kAttrInlineData = kHFSPlusAttrInlineData;
constexpr uint32_t kAttrForkData = kHFSPlusAttrForkData;
constexpr uint32_t kAttrExtents = kHFSPlusAttrExtents;
constexpr uint16_t kAttrForkDataSize = hfs_attr_record::kForkDataSize;
constexpr uint16_t kAttrExtentsSize = hfs_attr_record::kExtentsSize;
constexpr uint16_t kAttrKeyMin = hfs_attr_key::attrName;
constexpr uint16_t kAttrKeyMax = kHFSPlusAttrKeyMaximumLength;
constexpr uint32_t kAttrExtentsPerRecord = 8;

// Catalog record layouts (HFS Plus and legacy HFS).
constexpr uint16_t kPlusFolderSize = hfs_folder::kSize;
constexpr uint16_t kPlusFileSize = hfs_file::kSize;
constexpr uint16_t kPlusThreadMinSize = hfs_thread::nodeName;
constexpr uint32_t kPlusIDOffset = hfs_file::fileID;
static_assert(hfs_folder::folderID == hfs_file::fileID);
constexpr uint32_t kPlusDataForkOffset = hfs_file::dataFork;
constexpr uint32_t kPlusRsrcForkOffset = hfs_file::resourceFork;
constexpr uint16_t kHFSFileSize = hfs_legacy_file::kSize;
constexpr uint32_t kHFSFileIDOffset = hfs_legacy_file::fileID;
constexpr uint32_t kHFSDataPhysicalOffset = hfs_legacy_file::dataPhysicalSize;
constexpr uint32_t kHFSRsrcPhysicalOffset = hfs_legacy_file::rsrcPhysicalSize;
constexpr uint32_t kHFSDataExtentsOffset = hfs_legacy_file::dataExtents;
constexpr uint32_t kHFSRsrcExtentsOffset = hfs_legacy_file::rsrcExtents;

constexpr uint8_t kDataForkType = kHFSDataForkType;
constexpr uint8_t kRsrcForkType = kHFSResourceForkType;

int inconsistent() { return HFS_REPORT_INCONSISTENT(0); }

struct VolumeCheck {
  HFSVolume *v;
  bool repair;
  uint32_t num_blks;
  std::vector<uint8_t> used; // 1 = used, most significant bit first
  // Blocks from here on that no file claims take the bitmap's own state.
  uint32_t tail_start = 0;

  // Marks one extent: it must lie inside the volume and touch no block
  // marked before.
  bool mark_extent(const HFSPlusExtentDescriptor &e) {
    if (e.startBlock >= num_blks || e.blockCount > num_blks - e.startBlock)
      return false;
    return bitmap_set_bits_if_clear(used.data(), e.startBlock, e.blockCount);
  }

  // Marks the extents of one record up to the first empty one; *blocks
  // grows by what was marked, *full says whether no extent was empty.
  bool mark_record(const HFSPlusExtentDescriptor *extents, uint32_t count, uint64_t *blocks, bool *full) {
    *full = true;
    for (uint32_t i = 0; i < count; i++) {
      if (!extents[i].blockCount) {
        *full = false;
        break;
      }
      if (!mark_extent(extents[i]))
        return false;
      *blocks += extents[i].blockCount;
    }
    return true;
  }

  int mark_fork(uint32_t cnid, uint8_t fork_type, uint64_t total, const HFSPlusExtentDescriptor *first);
  int mark_bad_blocks();
  int walk_catalog(pbitmap *threads);
  int walk_attributes();
  // *full: the bitmap marks every block used.
  int compare_bitmap(bool *differs, bool *full);
  int write_bitmap();
};

// The overflow key (fork, CNID, start) of the record under the iterator;
// false for a short key.
bool overflow_key(const HFSVolume *v, BTreeIterator *it, uint8_t *type, uint32_t *cnid, uint32_t *start) {
  uint16_t len = 0;
  const uint8_t *k = bti_key(it, &len);
  if (hfs_fs_is_hfs_plus(v)) {
    if (!k || len < kHFSPlusExtentKeyMaximumLength)
      return false;
    *type = k[hfs_extent_key::forkType];
    *cnid = load_be32(k + hfs_extent_key::fileID);
    *start = load_be32(k + hfs_extent_key::startBlock);
    return true;
  }
  if (!k || len < kHFSExtentKeyMaximumLength)
    return false;
  *type = k[hfs_legacy_extent_key::forkType];
  *cnid = load_be32(k + hfs_legacy_extent_key::fileID);
  *start = load_be16(k + hfs_legacy_extent_key::startBlock);
  return true;
}

// The extents of the overflow record under the iterator; false when its
// data is too short.
bool overflow_extents(const HFSVolume *v, BTreeIterator *it, HFSPlusExtentDescriptor *extents) {
  uint16_t len = 0;
  const uint8_t *d = bti_data(it, &len);
  if (!d || len < v->extents_per_record * (hfs_fs_is_hfs_plus(v) ? 8u : 4u))
    return false;
  for (uint32_t i = 0; i < v->extents_per_record; i++)
    hfs_record_extent_get(v, d, i, &extents[i]);
  return true;
}

int VolumeCheck::mark_fork(uint32_t cnid, uint8_t fork_type, uint64_t total, const HFSPlusExtentDescriptor *first) {
  uint64_t blocks = 0;
  bool full = false;
  if (!mark_record(first, v->extents_per_record, &blocks, &full))
    return inconsistent();
  if (blocks == total)
    return 0;
  if (blocks > total || !full)
    return inconsistent();
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it)
    return HFS_REPORT(HFS_ERR_CREATE_ITERATOR, 0, "Unable to create B-Tree iterator (btree error %d)", bt_error(v->extents_tree));
  int rc = 0;
  bool first_record = true;
  while (blocks < total) {
    // Overflow keys hold 16-bit starts on HFS: a fork that needs more
    // cannot be described.
    if (!hfs_fs_is_hfs_plus(v) && blocks > UINT16_MAX) {
      rc = inconsistent();
      break;
    }
    int found = first_record
                    ? hfs_first_extent_record(v, cnid, fork_type == kRsrcForkType, uint32_t(blocks), it)
                    : hfs_next_extent_record(v, it);
    first_record = false;
    uint8_t type = 0;
    uint32_t id = 0, start = 0;
    HFSPlusExtentDescriptor extents[8] = {};
    if (found < 0 || !overflow_key(v, it, &type, &id, &start) || id != cnid || type != fork_type ||
        start != blocks || !overflow_extents(v, it, extents)) {
      rc = inconsistent();
      break;
    }
    if (!mark_record(extents, v->extents_per_record, &blocks, &full) || blocks > total ||
        (blocks < total && !full)) {
      rc = inconsistent();
      break;
    }
  }
  bti_release(it);
  return rc;
}

int VolumeCheck::mark_bad_blocks() {
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it)
    return HFS_REPORT(HFS_ERR_CREATE_ITERATOR, 0, "Unable to create B-Tree iterator (btree error %d)", bt_error(v->extents_tree));
  uint8_t key[kHFSPlusExtentKeyMaximumLength] = {};
  uint16_t klen;
  if (hfs_fs_is_hfs_plus(v)) {
    store_be32(key + hfs_extent_key::fileID, kHFSBadBlockFileID);
    klen = kHFSPlusExtentKeyMaximumLength;
  } else {
    store_be32(key + hfs_legacy_extent_key::fileID, kHFSBadBlockFileID);
    klen = kHFSExtentKeyMaximumLength;
  }
  // Only the end of the tree ends the walk quietly: a tree that cannot be
  // read further could hide bad blocks.
  auto at_end = [&] { return bti_error(it) == BTI_ERR_END || bti_error(it) == BTI_ERR_EMPTY; };
  int rc = 0;
  if (bti_find_key_or_next(it, key, klen) < 0) {
    if (!at_end())
      rc = inconsistent();
  } else {
    for (;;) {
      uint8_t type = 0;
      uint32_t id = 0, start = 0;
      if (!overflow_key(v, it, &type, &id, &start) || id != kHFSBadBlockFileID || type != kDataForkType)
        break;
      HFSPlusExtentDescriptor extents[8] = {};
      uint64_t blocks = 0;
      bool full = false;
      if (!overflow_extents(v, it, extents) || !mark_record(extents, v->extents_per_record, &blocks, &full)) {
        rc = inconsistent();
        break;
      }
      if (bti_next_unsafe(it) < 0) {
        if (!at_end())
          rc = inconsistent();
        break;
      }
    }
  }
  bti_release(it);
  return rc;
}

// The HFS form of a fork: three 16-bit extents.
void hfs_extents(const uint8_t *disk, HFSPlusExtentDescriptor *extents) {
  for (uint32_t i = 0; i < 3; i++)
    extents[i] = hfs_legacy_extent_get(disk, i);
}

int VolumeCheck::walk_catalog(pbitmap *threads) {
  BTree *t = v->catalog_tree;
  BTreeIterator *it = bti_create(t);
  if (!it)
    return HFS_REPORT(HFS_ERR_CREATE_ITERATOR, 0, "Unable to create B-Tree iterator (btree error %d)", bt_error(t));
  const bool plus = hfs_fs_is_hfs_plus(v);
  int rc = 0;
  auto toggle = [&](uint32_t cnid) {
    if (pbitmap_toggle(threads, cnid) < 0) {
      rc = HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
      return false;
    }
    return true;
  };
  if (bti_goto_first_record_unsafe(it) < 0) {
    // An empty catalog has nothing to pair or mark.
    if (bti_error(it) != BTI_ERR_EMPTY)
      rc = HFS_REPORT(HFS_ERR_FIND_FIRST_CATALOG_RECORD, 0, "Unable to find first record in catalog (iterator error %d, btree error %d)",
                      bti_error(it), bt_error(t));
    bti_release(it);
    return rc;
  }
  for (;;) {
    uint16_t len = 0, klen = 0;
    const uint8_t *r = bti_data(it, &len);
    const uint8_t *k = bti_key(it, &klen);
    if (!r || !k || len < 2) {
      rc = inconsistent();
      break;
    }
    const uint16_t type = hfs_record_type(r);
    if (plus) {
      switch (type) {
      case kHFSPlusFolderRecord:
        if (len < kPlusFolderSize) {
          rc = inconsistent();
          break;
        }
        toggle(load_be32(r + kPlusIDOffset));
        break;
      case kHFSPlusFileRecord: {
        if (len < kPlusFileSize) {
          rc = inconsistent();
          break;
        }
        const uint32_t cnid = load_be32(r + kPlusIDOffset);
        HFSPlusForkData data, rsrc;
        hfs_fork_data_from_disk(&data, r + kPlusDataForkOffset);
        hfs_fork_data_from_disk(&rsrc, r + kPlusRsrcForkOffset);
        if (mark_fork(cnid, kDataForkType, data.totalBlocks, data.extents) < 0 ||
            mark_fork(cnid, kRsrcForkType, rsrc.totalBlocks, rsrc.extents) < 0) {
          rc = -1;
          break;
        }
        toggle(cnid);
        break;
      }
      case kHFSPlusFolderThreadRecord:
      case kHFSPlusFileThreadRecord:
        if (len < kPlusThreadMinSize || klen < hfs_catalog_key::parentID + sizeof(uint32_t)) {
          rc = inconsistent();
          break;
        }
        toggle(load_be32(k + hfs_catalog_key::parentID));
        break;
      default:
        break;
      }
    } else if (type == kHFSFileRecord) {
      if (len < kHFSFileSize) {
        rc = inconsistent();
      } else {
        const uint32_t cnid = load_be32(r + kHFSFileIDOffset);
        HFSPlusExtentDescriptor data[8] = {}, rsrc[8] = {};
        hfs_extents(r + kHFSDataExtentsOffset, data);
        hfs_extents(r + kHFSRsrcExtentsOffset, rsrc);
        const uint32_t bs = v->info.blk_size;
        if (mark_fork(cnid, kDataForkType, load_be32(r + kHFSDataPhysicalOffset) / bs, data) < 0 ||
            mark_fork(cnid, kRsrcForkType, load_be32(r + kHFSRsrcPhysicalOffset) / bs, rsrc) < 0)
          rc = -1;
      }
    }
    if (rc < 0)
      break;
    if (bti_next_unsafe(it) < 0) {
      if (bti_error(it) != BTI_ERR_END)
        rc = HFS_REPORT(HFS_ERR_NEXT_CATALOG_ENTRY, 0, "Unable to move to next catalog entry (iterator error %d, btree error %d)",
                        bti_error(it), bt_error(t));
      break;
    }
  }
  bti_release(it);
  return rc;
}

// An attribute's fork that waits for its extents records.
struct PendingAttribute {
  bool active = false;
  std::vector<uint8_t> key; // as attribute_identity gives it
  uint64_t total = 0;
  uint64_t blocks = 0;
};

// The key without its pad and start block: CNID, name length and name.
std::vector<uint8_t> attribute_identity(const uint8_t *k, uint16_t len) {
  std::vector<uint8_t> id(k + hfs_attr_key::fileID, k + hfs_attr_key::startBlock);
  id.insert(id.end(), k + hfs_attr_key::attrNameLen, k + len);
  return id;
}

void attribute_extents(const uint8_t *disk, HFSPlusExtentDescriptor *extents) {
  for (uint32_t i = 0; i < kAttrExtentsPerRecord; i++) {
    extents[i].startBlock = load_be32(disk + hfs_fork::kExtentSize * i);
    extents[i].blockCount = load_be32(disk + hfs_fork::kExtentSize * i + hfs_fork::kExtentBlockCount);
  }
}

int VolumeCheck::walk_attributes() {
  BTree *t = v->attributes_tree;
  BTreeIterator *it = bti_create(t);
  if (!it)
    return HFS_REPORT(HFS_ERR_CREATE_ITERATOR, 0, "Unable to create B-Tree iterator (btree error %d)", bt_error(t));
  PendingAttribute pending;
  const char *problem = nullptr;
  if (bti_goto_first_record_unsafe(it) < 0) {
    if (bti_error(it) != BTI_ERR_EMPTY)
      problem = "Unable to find first attribute record";
  } else {
    for (;;) {
      uint16_t klen = 0, len = 0;
      const uint8_t *k = bti_key(it, &klen);
      const uint8_t *r = bti_data(it, &len);
      if (!k || klen < kAttrKeyMin || klen > kAttrKeyMax) {
        problem = "Bad attribute key";
        break;
      }
      if (!r || len < hfs_attr_record::recordType + sizeof(uint32_t)) {
        problem = "Bad record size for attribute";
        break;
      }
      const uint32_t type = load_be32(r + hfs_attr_record::recordType);
      if (pending.active && type != kAttrExtents) {
        problem = "Unexpected attribute record type";
        break;
      }
      if (type == kAttrForkData) {
        if (len < kAttrForkDataSize) {
          problem = "Bad record size for attribute";
          break;
        }
        HFSPlusForkData fork;
        hfs_fork_data_from_disk(&fork, r + hfs_attr_record::theFork);
        uint64_t blocks = 0;
        bool full = false;
        if (!mark_record(fork.extents, kAttrExtentsPerRecord, &blocks, &full)) {
          inconsistent();
          problem = "Bad extents in attributes file";
          break;
        }
        if (blocks < fork.totalBlocks) {
          if (!full) {
            problem = "Bad extents in attributes file";
            break;
          }
          pending.active = true;
          pending.key = attribute_identity(k, klen);
          pending.total = fork.totalBlocks;
          pending.blocks = blocks;
        } else if (blocks > fork.totalBlocks) {
          problem = "Bad extents in attributes file";
          break;
        }
      } else if (type == kAttrExtents) {
        if (pending.active) {
          if (attribute_identity(k, klen) != pending.key) {
            problem = "Missing attribute extent record";
            break;
          }
          if (load_be32(k + hfs_attr_key::startBlock) != pending.blocks) {
            problem = "Unexpected attribute start block";
            break;
          }
        }
        if (len < kAttrExtentsSize) {
          problem = "Bad record size for attribute";
          break;
        }
        HFSPlusExtentDescriptor extents[kAttrExtentsPerRecord];
        attribute_extents(r + hfs_attr_record::extents, extents);
        uint64_t blocks = 0;
        bool full = false;
        if (!mark_record(extents, kAttrExtentsPerRecord, &blocks, &full)) {
          inconsistent();
          problem = "Bad extents in attributes file";
          break;
        }
        // Extents that follow no fork-data record are marked and measured
        // against no total.
        if (pending.active) {
          pending.blocks += blocks;
          if (pending.blocks >= pending.total) {
            if (pending.blocks > pending.total) {
              problem = "Bad extents in attributes file";
              break;
            }
            pending.active = false;
          } else if (!full) {
            problem = "Bad extents in attributes file";
            break;
          }
        }
      } else if (type != kAttrInlineData) {
        hfs_log_error("Unknown attribute record type %d", int(type));
      }
      if (bti_next_unsafe(it) < 0) {
        if (bti_error(it) != BTI_ERR_END)
          problem = "Unable to move to next attribute record";
        break;
      }
    }
    if (!problem && pending.active)
      problem = "Missing attribute extent record";
  }
  bti_release(it);
  if (!problem)
    return 0;
  hfs_log_error("%s", problem);
  hfs_log_error("Problem checking attributes file");
  return -1;
}

int VolumeCheck::compare_bitmap(bool *differs, bool *full) {
  *differs = false;
  *full = true;
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  const uint64_t bytes = used.size();
  std::vector<uint8_t> piece(bytes < kPieceBytes ? bytes : kPieceBytes);
  for (uint64_t at = 0; at < bytes; at += piece.size()) {
    const uint64_t n = bytes - at < piece.size() ? bytes - at : piece.size();
    if (hfs_read(alloc, HFSDataFork, int64_t(at), piece.data(), n) != int64_t(n)) {
      if (!hfs_last_error())
        HFS_REPORT(HFS_ERR_READ_DATA, 0, "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                   (unsigned long long)at, (void *)piece.data(), size_t(n));
      return -1;
    }
    // Bits past the last block are nobody's business.
    if (at + n == bytes && num_blks % 8)
      piece[n - 1] = uint8_t((piece[n - 1] & (0xFF00u >> (num_blks % 8))) | (used[bytes - 1] & (0xFFu >> (num_blks % 8))));
    for (uint64_t b = tail_start; b < num_blks; b++) {
      if (b / 8 >= at && b / 8 < at + n && (piece[b / 8 - at] & (0x80 >> (b % 8))))
        used[b / 8] |= uint8_t(0x80 >> (b % 8));
    }
    if (memcmp(piece.data(), used.data() + at, n) != 0)
      *differs = true;
    for (uint64_t i = 0; i < n && *full; i++) {
      const uint8_t all = at + i + 1 == bytes && num_blks % 8 ? uint8_t(0xFF00u >> (num_blks % 8)) : 0xFF;
      if ((piece[i] & all) != all)
        *full = false;
    }
  }
  return 0;
}

int VolumeCheck::write_bitmap() {
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  const uint64_t bytes = used.size();
  // The last byte keeps whatever the disk holds past the last block.
  if (num_blks % 8) {
    uint8_t last = 0;
    if (hfs_read(alloc, HFSDataFork, int64_t(bytes - 1), &last, 1) != 1)
      return -1;
    const uint8_t keep = uint8_t(0xFFu >> (num_blks % 8));
    used[bytes - 1] = uint8_t((used[bytes - 1] & ~keep) | (last & keep));
  }
  for (uint64_t at = 0; at < bytes; at += kPieceBytes) {
    const uint64_t n = bytes - at < kPieceBytes ? bytes - at : kPieceBytes;
    if (hfs_write(alloc, HFSDataFork, int64_t(at), used.data() + at, n) != int64_t(n))
      return -1;
  }
  // The free-space search loaded the old bitmap.
  tb_destroy(v->free_tree);
  v->free_tree = nullptr;
  return 0;
}

int check_volume(VolumeCheck &c) {
  HFSVolume *v = c.v;
  const bool plus = hfs_fs_is_hfs_plus(v);
  c.used.assign((uint64_t(c.num_blks) + 7) / 8, 0);
  if (plus) {
    const uint32_t bs = v->info.blk_size;
    uint64_t boot = (uint64_t(bs) - 1 + 3ull * v->sector_size) / bs;
    if (boot > c.num_blks)
      boot = c.num_blks;
    bitmap_set_bits(c.used.data(), 0, boot);
    uint32_t trailing = hfs_fs_trailing_reserved_blocks(v);
    if (trailing > c.num_blks)
      trailing = c.num_blks;
    // A volume whose length is not a whole number of blocks may keep its
    // alternate header past the last block; the trailing blocks then hold
    // nothing, and either state of their bits is sound.
    if (v->length >= 1024 && uint64_t(c.num_blks) * bs <= v->length - 1024)
      c.tail_start = c.num_blks - trailing;
    else
      bitmap_set_bits(c.used.data(), c.num_blks - trailing, trailing);
    for (int s : {HFS_SPECIAL_ALLOCATION, HFS_SPECIAL_ATTRIBUTES, HFS_SPECIAL_STARTUP}) {
      HFSFile *f = v->special[s];
      if (c.mark_fork(f->cnid, kDataForkType, f->data_fork.totalBlocks, f->data_fork.extents) < 0)
        return -1;
    }
  }
  for (int s : {HFS_SPECIAL_CATALOG, HFS_SPECIAL_EXTENTS}) {
    HFSFile *f = v->special[s];
    if (c.mark_fork(f->cnid, kDataForkType, f->data_fork.totalBlocks, f->data_fork.extents) < 0)
      return -1;
  }
  if (c.mark_bad_blocks() < 0)
    return -1;

  pbitmap *threads = pbitmap_create();
  if (!threads)
    return HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
  int rc = c.walk_catalog(threads);
  if (rc == 0) {
    for (int64_t cnid = pbitmap_find_set(threads, 0, 0); cnid >= 0; cnid = pbitmap_find_set(threads, uint64_t(cnid) + 1, 0))
      hfs_log_error("Thread problem for %llu", (unsigned long long)cnid);
  }
  pbitmap_destroy(threads);
  if (rc < 0)
    return -1;

  if (plus && v->special[HFS_SPECIAL_ATTRIBUTES]->data_fork.totalBlocks) {
    if (hfs_open_attributes_btree(v) < 0 || c.walk_attributes() < 0)
      return -1;
  }

  bool differs = false, full = false;
  if (c.compare_bitmap(&differs, &full) < 0)
    return -1;
  // Hybrid images (an HFS Plus volume sharing its blocks with another
  // filesystem's) mark every block used and count none free: what the
  // files do not own belongs to the other filesystem.  Overlaps and
  // extents outside the volume were refused above all the same.
  if (full && v->info.free_blks == 0)
    return 0;
  const uint64_t free_blocks = c.num_blks - bitmap_count_set_bits(c.used.data(), 0, c.num_blks);
  if (free_blocks != v->info.free_blks) {
    if (!c.repair)
      return inconsistent();
    v->info.free_blks = uint32_t(free_blocks);
    if (hfs_fs_flush_header(v) < 0)
      return -1;
  }
  if (differs) {
    if (!c.repair)
      return inconsistent();
    return c.write_bitmap();
  }
  return 0;
}

} // namespace

int hfs_check_volume(HFSVolume *v, bool repair, bool keep_going) {
  if (!v)
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  // Nothing can be rewritten on a read-only volume: what repair would mend
  // is reported instead of being left unwritten behind a success.
  if (!v->writable)
    repair = false;
  if (bt_check(v->catalog_tree, repair, nullptr, keep_going) != BT_CHECK_CONSISTENT)
    return HFS_REPORT(HFS_ERR_CATALOG_INCONSISTENT, 0, "The catalog btree is inconsistent and needs repair (btree error %d)",
                      bt_error(v->catalog_tree));
  if (bt_check(v->extents_tree, repair, nullptr, keep_going) != BT_CHECK_CONSISTENT)
    return HFS_REPORT(HFS_ERR_EXTENTS_INCONSISTENT, 0, "The extents overflow btree is inconsistent and needs repair (btree error %d)",
                      bt_error(v->extents_tree));
  VolumeCheck c{v, repair, v->info.num_blks, {}, v->info.num_blks};
  hfs_fs_lock_real(v);
  int rc = check_volume(c);
  hfs_fs_unlock_real(v);
  return rc < 0 ? -1 : 0;
}
