// Moving file data inside an open volume: one extent at a time with the
// storage library's block mover, its new place then recorded in the fork
// data, an overflow record or an attribute record; and the relocation of a
// whole fork below the allocation limit, the work of a shrink.
#include <cerrno>
#include <cstring>

#include "libfsutils/block_move.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

bool is_journal_info_file(const HFSFile *f) {
  const HFSVolume *v = f->volume;
  return hfs_fs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask) && f->parent == kHFSRootFolderID &&
         f->name && strcmp(f->name, ".journal_info_block") == 0;
}

bool same_extent(const HFSPlusExtentDescriptor &a, const HFSPlusExtentDescriptor &b) {
  return a.startBlock == b.startBlock && a.blockCount == b.blockCount;
}

uint8_t fork_type(int fork) { return fork == HFSDataFork ? kHFSDataForkType : kHFSResourceForkType; }

// An HFS Plus extent key and record of the extents overflow tree.
using ExtentKey = uint8_t[kHFSPlusExtentKeyMaximumLength];
using ExtentRecord = uint8_t[kHFSPlusExtentRecordSize];

// One overflow record of a fork, read again by its key whenever it is needed:
// splits and moves change records under any iterator held across them.
enum class Lookup { found, absent, failed };

Lookup read_record(HFSVolume *v, uint32_t cnid, int fork, uint32_t start, ExtentRecord &data, int *iterator_error) {
  *iterator_error = 0;
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->extents_tree));
    return Lookup::failed;
  }
  ExtentKey key{};
  key[hfs_extent_key::forkType] = fork_type(fork);
  key[hfs_extent_key::pad] = 0;
  store_be32(key + hfs_extent_key::fileID, cnid);
  store_be32(key + hfs_extent_key::startBlock, start);
  hfs_fs_lock_real(v);
  Lookup answer = Lookup::absent;
  if (bti_find_key_unsafe(it, key, sizeof key, nullptr) >= 0) {
    uint16_t kl = 0, dl = 0;
    const uint8_t *k = bti_key(it, &kl);
    const uint8_t *d = bti_data(it, &dl);
    if (k && kl >= sizeof key && memcmp(k, key, sizeof key) == 0 && d && dl >= sizeof data) {
      memcpy(data, d, sizeof data);
      answer = Lookup::found;
    }
  } else {
    *iterator_error = bti_error(it);
  }
  hfs_fs_unlock_real(v);
  bti_release(it);
  return answer;
}

// The work of relocating one fork.
struct Relocation {
  HFSVolume *v;
  uint32_t cnid;
  int fork;
  uint32_t limit;
  HFSPlusForkData given;
  HFSFile *file = nullptr;
  uint32_t b = 0; // fork block where the extent in hand begins

  enum class Step { next, again, failed };

  bool open_file() {
    if (file)
      return true;
    file = hfs_open_by_cnid(v, cnid, "r+t");
    if (!file) {
      HFS_REPORT(HFS_ERR_MOVE_FILE_FOR_RESIZE, 0, "Unable to move file for resize");
      return false;
    }
    // Its record changes when the file is closed: the leaf stays in memory
    // with the records of the files moved before and after it.
    if (!(file->flags & HFSFF_SPECIAL))
      hfs_hold_catalog_leaf(v, cnid);
    return true;
  }

  // Nodes of a B-tree file larger than a block are never cut: the split
  // rounds down to a node boundary.  A split that would leave the extent as
  // it is (the boundary is the extent's own start) is no split at all.
  int split(const HFSPlusExtentDescriptor &x, uint32_t at, bool *did_split) {
    *did_split = false;
    uint32_t rounded = at;
    BTreeHeaderRecord *own = (file->flags & HFSFF_SPECIAL) && file->btree ? bt_header(file->btree) : nullptr;
    if (own && own->nodeSize > v->info.blk_size) {
      uint32_t per_node = own->nodeSize / v->info.blk_size;
      if (per_node > 1)
        rounded -= rounded % per_node;
    }
    if (rounded <= b || rounded >= b + x.blockCount)
      return 0;
    uint32_t out = 0;
    if (hfs_split_extent(file, fork, at, &out) < 0)
      return -1;
    *did_split = out > b && out < b + x.blockCount;
    return 0;
  }

  // Steps for the extent in hand, `x`, of fork block b.  `fork_data_index`
  // is its index in the fork data, or -1 when it comes from an overflow
  // record; `current` reads the slot again after a change.
  template <typename Current> Step handle(HFSPlusExtentDescriptor x, int fork_data_index, Current current) {
    if (uint64_t(x.startBlock) + x.blockCount <= limit) {
      b += x.blockCount;
      return Step::next;
    }
    if (!file) {
      if (!open_file())
        return Step::failed;
      if (fork_data_index >= 0 && !same_extent(hfs_file_fork(file, fork)->extents[fork_data_index], x)) {
        HFS_REPORT_INCONSISTENT(0);
        return Step::failed;
      }
    }
    if (!hfs_extent_in_volume(v, &x, cnid))
      return Step::failed;
    HFSPlusForkData *fd = hfs_file_fork(file, fork);
    bool full_extents_file = cnid == kHFSExtentsFileID && fd->extents[7].blockCount != 0;
    if (x.startBlock < limit && !full_extents_file) {
      bool did = false;
      if (split(x, b + (limit - x.startBlock), &did) < 0)
        return Step::failed;
      if (did) {
        HFSPlusExtentDescriptor kept{};
        if (!current(&kept))
          return Step::failed;
        b += kept.blockCount;
        return Step::next;
      }
    }
    HFSPlusExtentDescriptor new_extent{0, x.blockCount};
    if (hfs_find_free_extent(v, &new_extent, true) < 0)
      return Step::failed;
    HFSVolume *vol = v;
    HFS_ASSERT(new_extent.startBlock + new_extent.blockCount <= vol->alloc_limit);
    if (new_extent.blockCount < x.blockCount) {
      bool did = false;
      if (split(x, b + new_extent.blockCount, &did) < 0)
        return Step::failed;
      if (did)
        return Step::again;
      HFS_REPORT(HFS_ERR_MOVE_NEEDS_DEFRAGMENT, 0, "Not enough contiguous space to move file (defragmentation required)");
      return Step::failed;
    }
    if (hfs_allocate_extent(v, &new_extent) < 0)
      return Step::failed;
    if (hfs_move_extent(file, fork, nullptr, &x, &new_extent, uint8_t(BM_VERIFY_WRITES), nullptr, nullptr) < 0) {
      int saved = errno;
      hfs_free_extent(v, &new_extent);
      errno = saved;
      return Step::failed;
    }
    if (hfs_free_extent(v, &x) < 0)
      return Step::failed;
    b += x.blockCount;
    return Step::next;
  }

  int fork_data_pass(bool *all_used) {
    *all_used = true;
    for (int i = 0; i < 8;) {
      HFSPlusExtentDescriptor x = file ? hfs_file_fork(file, fork)->extents[i] : given.extents[i];
      if (x.blockCount == 0) {
        *all_used = false;
        return 0;
      }
      Step s = handle(x, i, [&](HFSPlusExtentDescriptor *now) {
        *now = hfs_file_fork(file, fork)->extents[i];
        return true;
      });
      if (s == Step::failed)
        return -1;
      if (s == Step::next)
        i++;
    }
    // A split may have filled the fork data after it was read.
    const HFSPlusForkData &fd = file ? *hfs_file_fork(file, fork) : given;
    *all_used = fd.extents[7].blockCount != 0;
    return 0;
  }

  int overflow_pass(uint32_t total) {
    for (bool first = true; b < total; first = false) {
      uint32_t start = b;
      ExtentRecord data;
      int error = 0;
      Lookup l = read_record(v, cnid, fork, start, data, &error);
      if (l == Lookup::failed)
        return -1;
      if (l == Lookup::absent) {
        if (first)
          return HFS_REPORT(HFS_ERR_LOCATE_EXTENT_RECORD, 0,
                            "Unable to locate extent for file %u (resource fork? %u, start block %u, length %u, "
                            "iterator error %d, btree error %d)",
                            cnid, unsigned(fork != HFSDataFork), start, total - start, error,
                            bt_error(v->extents_tree));
        if (error && error != BTI_ERR_END && error != BTI_ERR_EMPTY)
          return HFS_REPORT(HFS_ERR_NEXT_EXTENT_RECORD, 0,
                            "Unable to proceed to next extent record for file %u (resource fork? %u, curblock %u, "
                            "iterator error %d, btree error %d)",
                            cnid, unsigned(fork != HFSDataFork), start, error, bt_error(v->extents_tree));
        return 0; // the record of another fork, or one keyed elsewhere, ends the walk
      }
      for (uint32_t j = 0; j < 8;) {
        HFSPlusExtentDescriptor x{};
        hfs_record_extent_get(v, data, j, &x);
        if (x.blockCount == 0)
          break;
        auto current = [&](HFSPlusExtentDescriptor *now) {
          int e = 0;
          if (read_record(v, cnid, fork, start, data, &e) != Lookup::found) {
            HFS_REPORT(HFS_ERR_LOCATE_EXTENT_RECORD, 0,
                       "Unable to locate extent for file %u (resource fork? %u, start block %u, length %u, "
                       "iterator error %d, btree error %d)",
                       cnid, unsigned(fork != HFSDataFork), start, x.blockCount, e, bt_error(v->extents_tree));
            return false;
          }
          hfs_record_extent_get(v, data, j, now);
          return true;
        };
        Step s = handle(x, -1, current);
        if (s == Step::failed)
          return -1;
        if (s == Step::next)
          j++;
        // The record as it is now: moves and splits rewrite it.
        HFSPlusExtentDescriptor ignored{};
        if (j < 8 && !current(&ignored))
          return -1;
      }
    }
    return 0;
  }
};

} // namespace

int hfs_extent_move_progress(uint64_t total_sectors, uint64_t done_sectors, void *move_context) {
  auto *c = static_cast<hfs_extent_move_context *>(move_context);
  uint32_t per = c->sectors_per_block ? c->sectors_per_block : 1;
  return c->progress(total_sectors / per, uint32_t(done_sectors / per), c->context) == 1 ? 1 : 0;
}

int hfs_move_extent(HFSFile *f, int fork, const char *attribute_name, const HFSPlusExtentDescriptor *old_extent,
                    const HFSPlusExtentDescriptor *new_extent, uint8_t mover_flags, hfs_extent_progress_fn progress,
                    void *context) {
  HFSVolume *v = f->volume;
  HFS_ASSERT(old_extent && new_extent && old_extent->blockCount != 0 &&
             old_extent->blockCount == new_extent->blockCount && new_extent->startBlock < v->info.num_blks &&
             v->info.num_blks - new_extent->startBlock >= new_extent->blockCount);
  hfs_debug_print(2, "hfs_move_extent (<file %u: %s>, %s, <extent %u, %u>, <extent %u, %u>)", f->cnid,
                  f->name ? f->name : "", fork == HFSDataFork ? "HFSDataFork" : "HFSRsrcFork", old_extent->startBlock,
                  old_extent->blockCount, new_extent->startBlock, new_extent->blockCount);
  // The old extent comes from the disk: one reaching past the volume would
  // copy bytes from beyond it into the file.
  if (!hfs_extent_in_volume(v, old_extent, f->cnid))
    return -1;
  uint32_t bs = v->info.blk_size;
  uint32_t sector = v->sector_size;
  if (!sector || bs % sector)
    sector = bs;
  uint64_t from = hfs_block_position(v, old_extent->startBlock);
  uint64_t to = hfs_block_position(v, new_extent->startBlock);
  uint64_t sectors = uint64_t(old_extent->blockCount) * bs / sector;

  hfs_fs_lock_real(v);
  // Both journal files: the journal's place is written in the info block
  // and the info block's in the header, and the journal is read again from
  // there once the move is recorded.
  bool journal = attribute_name == nullptr && (hfs_is_journal_file(f) || is_journal_info_file(f));
  if (journal) {
    hfs_debug_print(2, "move: we're moving the journal");
    if (hfs_journal_flush(v) < 0) {
      hfs_fs_unlock_real(v);
      hfs_log_error("unable to flush journal whilst trying to move it");
      return -1;
    }
  }
  // Nodes changed in memory go to the old place first, so the copy is whole.
  if (f->btree && attribute_name == nullptr && bt_flush(f->btree) < 0) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)", bt_error(f->btree));
  }
  hfs_debug_print(2, "move: block move %llu x %lu %llu => %llu", (unsigned long long)sectors, (unsigned long)sector,
                  (unsigned long long)(from / sector), (unsigned long long)(to / sector));
  uint32_t flags = uint32_t(mover_flags) | BM_RESTORE_ON_FAILURE;
  // The journal is read again from its new place at once: its move is
  // synced by the mover.  Other moves are synced before the next metadata
  // write (hfs_sync_moves).
  if (!journal)
    flags |= BM_CALLER_SYNCS;
  if ((hfs_option_flags & HFS_OPTION_NO_COPY_MOVES) && f->parent != kHFSRootParentID &&
      f->parent != kHFSRootFolderID)
    flags |= BM_NO_COPY;
  hfs_fs_unlock_real(v);

  hfs_extent_move_context move{bs / sector, progress, context};
  // Moves the caller syncs and nobody watches go in pieces
  // (block_move_pieces); a move that syncs itself goes whole, with its one
  // sync, and so does one with a progress callback, which keeps the
  // contiguous mover's reports (an extent walk closes with its own).
  block_move_pieces pieces = block_move_pieces_make(nullptr, nullptr, sectors, sector);
  const bool paced = (flags & BM_CALLER_SYNCS) && !progress;
  if (cache_move_sectors(v->provider, sector, from, to, sectors, flags, paced ? block_move_pieces_walk : nullptr,
                         paced ? &pieces : nullptr, progress ? hfs_extent_move_progress : nullptr,
                         progress ? &move : nullptr) < 0) {
    int e = errno;
    if (e == ECANCELED)
      HFS_REPORT(HFS_ERR_BLOCK_MOVE_CANCELLED, HFS_REPORT_QUIET, "Disk block move cancelled by user");
    else
      HFS_REPORT(HFS_ERR_BLOCK_MOVE, 0, "Disk block move failed (errno %d, from %llu, to %llu, blocks %llu, size %u)", e,
                 (unsigned long long)(from / sector), (unsigned long long)(to / sector), (unsigned long long)sectors,
                 sector);
    errno = e;
    return -1;
  }

  hfs_fs_lock_real(v);
  if (!journal)
    v->moves_unsynced = true;
  int rc = attribute_name ? hfs_update_attr_extent(v, f->cnid, attribute_name, old_extent, new_extent)
                          : hfs_update_extent(f, fork, old_extent, new_extent);
  if (rc != 0) {
    hfs_fs_unlock_real(v);
    return -1;
  }
  if (journal && hfs_journal_reopen(v) < 0) {
    hfs_log_error("unable to re-enable the journal after moving it");
    hfs_fs_unlock_real(v);
    return -1;
  }
  hfs_fs_unlock_real(v);
  return 0;
}

int hfs_sync_moves(HFSVolume *v) {
  if (!v->moves_unsynced)
    return 0;
  if (cache_sync(v->provider) < 0)
    return HFS_REPORT(HFS_ERR_FSYNC, 0, "fsync() failed (errno %d)", errno);
  v->moves_unsynced = false;
  return 0;
}

void hfs_hold_catalog_leaf(HFSVolume *v, uint32_t cnid) {
  if (!v->catalog_tree)
    return;
  hfs_fs_lock_real(v);
  int saved = errno;
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, true);
  uint8_t *leaf = it ? bti_node_buffer(it) : nullptr;
  bool held = false;
  for (uint32_t i = 0; leaf && i < v->held_leaf_count; i++)
    held = held || v->held_leaves[i] == leaf;
  if (leaf && !held) {
    if (v->held_leaf_count == HFS_HELD_LEAVES)
      hfs_release_held_leaves(v);
    bt_retain_buffer(v->catalog_tree, leaf);
    v->held_leaves[v->held_leaf_count++] = leaf;
  }
  if (it)
    bti_release(it);
  errno = saved;
  hfs_fs_unlock_real(v);
}

void hfs_release_held_leaves(HFSVolume *v) {
  hfs_fs_lock_real(v);
  for (uint32_t i = 0; i < v->held_leaf_count; i++)
    bt_release_buffer(v->catalog_tree, v->held_leaves[i]);
  v->held_leaf_count = 0;
  hfs_fs_unlock_real(v);
}

int hfs_relocate_extents(HFSVolume *v, uint32_t cnid, int fork, const void *fork_data, bool host_order) {
  HFS_ASSERT(fork == HFSDataFork || fork == HFSRsrcFork);
  Relocation r{v, cnid, fork, 0, {}};
  // No limit set: nothing lies beyond it.
  r.limit = v->alloc_limit && v->alloc_limit < v->info.num_blks ? v->alloc_limit : v->info.num_blks;
  if (host_order)
    r.given = *static_cast<const HFSPlusForkData *>(fork_data);
  else
    hfs_fork_data_from_disk(&r.given, static_cast<const uint8_t *>(fork_data));
  uint32_t total = r.given.totalBlocks;
  auto finish = [&](int rc) {
    if (r.file) {
      int saved = errno;
      hfs_close(r.file);
      errno = saved;
    }
    return rc;
  };
  bool all_used = false;
  if (r.fork_data_pass(&all_used) < 0)
    return finish(-1);
  if (all_used && cnid != kHFSExtentsFileID && r.b < total && r.overflow_pass(total) < 0)
    return finish(-1);
  if (r.b != total)
    return finish(HFS_REPORT_INCONSISTENT(0));
  return finish(0);
}
