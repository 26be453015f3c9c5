// Fork extents, the changing side: appending an extent at the end of a fork
// (lengthening the last one when contiguous, else a free slot, else a new
// overflow record) and trimming a fork back to a block count, giving the
// blocks back to the allocator; growing and shrinking forks with them.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/btree/btrecops.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// Any value other than HFSDataFork yields the resource fork type, so callers must not pass other
// forks expecting a key of their own.
uint8_t fork_type(int fork) { return fork == HFSDataFork ? kHFSDataForkType : kHFSResourceForkType; }

// Keys and records of the extents overflow tree; buffers for the larger,
// HFS Plus, forms.
using ExtentKey = uint8_t[kHFSPlusExtentKeyMaximumLength];
using ExtentRecord = uint8_t[kHFSPlusExtentRecordSize];

// Builds the search key of an overflow record in its on-disk, big-endian form and returns its
// length. `start` is the fork-relative block at which the record's first extent begins. Plain HFS
// stores it in 16 bits, HFS Plus in 32, so the buffer has to fit the larger form.
uint16_t extent_key(const HFSVolume *v, uint8_t *key, int fork, uint32_t file_id, uint32_t start) {
  if (hfs_fs_is_hfs_plus(v)) {
    key[hfs_extent_key::forkType] = fork_type(fork);
    // find_record compares whole keys with memcmp and the callers' buffers start uninitialised, so
    // the pad byte must be set too.
    key[hfs_extent_key::pad] = 0;
    store_be32(key + hfs_extent_key::fileID, file_id);
    store_be32(key + hfs_extent_key::startBlock, start);
    return kHFSPlusExtentKeyMaximumLength;
  }
  key[hfs_legacy_extent_key::forkType] = fork_type(fork);
  store_be32(key + hfs_legacy_extent_key::fileID, file_id);
  store_be16(key + hfs_legacy_extent_key::startBlock, uint16_t(start));
  return kHFSExtentKeyMaximumLength;
}

// Serves both as the length of a newly inserted record and as the least length find_record
// accepts.
uint32_t record_bytes(const HFSVolume *v) { return hfs_fs_is_hfs_plus(v) ? kHFSPlusExtentRecordSize : kHFSExtentRecordSize; }

// Passes a change to the volume's callback, if one is set. As used here, op 0 is a new extent
// (passed twice), 1 a changed one with its new and old form, 2 and 3 a merge, and 4 a split with
// its two pieces. `block` is relative to the fork, not to the volume.
void tell(HFSVolume *v, int op, const HFSPlusExtentDescriptor &n, const HFSPlusExtentDescriptor &o, HFSFile *f,
          int fork, uint32_t block) {
  if (v->extent_changed)
    v->extent_changed(v, op, &n, &o, f->cnid, fork, block, v->extent_changed_context);
}

// Collects the fork's extents in order, those of the fork data first and the overflow records'
// after them. The other functions rely on that: index i below N is a fork data slot, and anything
// from N up lies in an overflow record.
bool all_extents(HFSFile *f, int fork, std::vector<HFSPlusExtentDescriptor> *out) {
  uint32_t count = 64;
  for (;;) {
    out->resize(count);
    uint32_t n = count;
    if (hfs_get_fork_extents(f, fork, out->data(), &n) < 0)
      return false;
    // n goes in as the room available and comes back as the number of extents. With 100 extents
    // the first pass has room for 64, sees 100, and the second pass asks again with room for 100.
    if (n <= count) {
      out->resize(n);
      return true;
    }
    count = n;
  }
}

// Stands an iterator on the overflow record keyed exactly at `start`.
BTreeIterator *find_record(HFSVolume *v, HFSFile *f, int fork, uint32_t start) {
  ExtentKey key;
  uint16_t klen = extent_key(v, key, fork, f->cnid, start);
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->extents_tree));
    return nullptr;
  }
  uint16_t kl = 0, dl = 0;
  const uint8_t *k;
  // A successful search is not taken as an exact match: the key found is read back and compared.
  // The data length is checked here as well, so callers may write any slot of the record without a
  // test of their own. They must release the iterator returned.
  if (bti_find_key_unsafe(it, key, klen, nullptr) < 0 || !(k = bti_key(it, &kl)) || kl < klen ||
      memcmp(k, key, klen) != 0 || !bti_data(it, &dl) || dl < record_bytes(v)) {
    HFS_REPORT(HFS_ERR_FIND_EXTENT_RECORD, 0, "Unable to find extent record for file %2$u (resource fork? %3$u, block %4$u, tree error %1$d)",
               bti_error(it), f->cnid, unsigned(fork != HFSDataFork), start);
    bti_release(it);
    return nullptr;
  }
  return it;
}

// The fork-relative block where the overflow record holding extent i
// begins (i at least N).
uint32_t record_start(const std::vector<HFSPlusExtentDescriptor> &e, uint32_t N, uint32_t i) {
  // Rounds i down to the first extent of its record. With N = 8 and i = 17 that is 8 + 9 / 8 * 8 =
  // 16, so the key is the sum of the first 16 block counts.
  uint32_t first = N + (i - N) / N * N;
  uint32_t s = 0;
  for (uint32_t k = 0; k < first; k++)
    s += e[k].blockCount;
  return s;
}

// Rewrites extent i of the fork (fork data or overflow record).
bool set_extent(HFSFile *f, int fork, const std::vector<HFSPlusExtentDescriptor> &e, uint32_t i,
                const HFSPlusExtentDescriptor &value, bool delete_if_first_empty) {
  HFSVolume *v = f->volume;
  uint32_t N = v->extents_per_record;
  // Fork data is changed in memory and flagged for a later write; extents beyond it are changed in
  // the tree right away.
  if (i < N) {
    hfs_file_fork(f, fork)->extents[i] = value;
    f->flags |= HFSFF_DIRTY;
    return true;
  }
  // `e` must still match the stored extents before this record, since their block counts make up
  // its key.
  uint32_t start = record_start(e, N, i);
  BTreeIterator *it = find_record(v, f, fork, start);
  if (!it)
    return false;
  // With N = 8, extent 17 sits in slot 1 of the record that begins with extent 16.
  uint32_t slot = (i - N) % N;
  // Trimming works from the end of the fork, so when the first slot empties the later slots are
  // empty already and the whole record can go.
  if (slot == 0 && value.blockCount == 0 && delete_if_first_empty) {
    BTreePathEntry path[BT_MAX_PATH] = {};
    ExtentKey key;
    uint16_t klen = extent_key(v, key, fork, f->cnid, start);
    // The record is searched again because find_record keeps no path, and the deletion needs one.
    bool ok = bti_find_key_unsafe(it, key, klen, path) >= 0 && bti_delete_record_unsafe(it, path) >= 0;
    if (!ok)
      HFS_REPORT(HFS_ERR_DELETE_EXTENT_RECORD, 0, "Unable to delete extent record of file %u (resource fork? %u, iterator error %d, btree error %d)",
                 f->cnid, unsigned(fork != HFSDataFork), bti_error(it), bt_error(v->extents_tree));
    bti_release(it);
    return ok;
  }
  uint16_t dl = 0;
  auto *d = const_cast<uint8_t *>(bti_data(it, &dl));
  hfs_record_extent_set(v, d, slot, &value);
  bti_mark_dirty(it);
  bti_release(it);
  return true;
}

} // namespace

// Adds blocks the caller has already allocated to the end of a fork and raises totalBlocks,
// leaving logicalSize alone. On -1 the blocks still belong to the caller; hfs_resize_fork frees
// them then. With no_overflow set, the extent must fit in the fork data or the call fails.
int hfs_append_extent(HFSFile *f, int fork, const HFSPlusExtentDescriptor *ext, bool no_overflow) {
  HFSVolume *v = f->volume;
  uint32_t N = v->extents_per_record;
  hfs_fs_lock_real(v);
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  std::vector<HFSPlusExtentDescriptor> e;
  // The bad block file skips the fork data, and `e` stays empty for it, so each append to it
  // inserts a record of its own.
  bool bad_blocks = f->cnid == kHFSBadBlockFileID;
  if (!bad_blocks) {
    uint32_t sum = 0, k = 0;
    // Counts the used slots in k and their blocks in sum. If sum reaches totalBlocks the fork has
    // no overflow records: slots of 10 and 20 blocks with a total of 30 give k = 2 and sum = 30.
    while (k < N && sum < fd->totalBlocks && fd->extents[k].blockCount) {
      sum += fd->extents[k].blockCount;
      k++;
    }
    if (sum >= fd->totalBlocks) {
      // The new blocks follow the last extent on the disk, as an extent {100, 20} is followed by
      // block 120, so lengthening it saves a slot.
      if (k > 0 && fd->extents[k - 1].startBlock + fd->extents[k - 1].blockCount == ext->startBlock) {
        HFSPlusExtentDescriptor old = fd->extents[k - 1];
        fd->extents[k - 1].blockCount += ext->blockCount;
        fd->totalBlocks += ext->blockCount;
        f->flags |= HFSFF_DIRTY;
        // sum was taken before the growth, so this difference is the fork block where the
        // lengthened extent begins.
        tell(v, 1, fd->extents[k - 1], old, f, fork, sum - old.blockCount);
        return done(0);
      }
      if (k < N) {
        fd->extents[k] = *ext;
        fd->totalBlocks += ext->blockCount;
        f->flags |= HFSFF_DIRTY;
        tell(v, 0, *ext, *ext, f, fork, sum);
        return done(0);
      }
    }
    // The fork data is full: the extents file has no overflow records.
    if (f->cnid == kHFSExtentsFileID || no_overflow)
      return done(-1);
    if (!all_extents(f, fork, &e))
      return done(-1);
  }
  uint32_t M = uint32_t(e.size());
  if (bad_blocks && M == 0) {
    // Bad blocks live in overflow records only: start from one.
  } else if (M > N) {
    // The fork already reaches into overflow records. With N = 8 and 10 extents, the last is
    // number 9 in slot 1 of its record, and slot 2 is free.
    uint32_t last = M - 1;
    uint32_t rstart = record_start(e, N, last);
    uint32_t slot = (last - N) % N;
    if (e[last].startBlock + e[last].blockCount == ext->startBlock) {
      HFSPlusExtentDescriptor grown = {e[last].startBlock, e[last].blockCount + ext->blockCount};
      if (!set_extent(f, fork, e, last, grown, false))
        return done(-1);
      fd->totalBlocks += ext->blockCount;
      f->flags |= HFSFF_DIRTY;
      // totalBlocks already includes the new blocks, so the whole grown length is taken off to get
      // the extent's start: 50 blocks ending in an extent of 10, grown by 5, give 55 - 15 = 40.
      tell(v, 1, grown, e[last], f, fork, fd->totalBlocks - grown.blockCount);
      return done(0);
    }
    // When the last slot is taken the code falls through to a new record.
    if (slot + 1 < N) {
      BTreeIterator *it = find_record(v, f, fork, rstart);
      if (!it)
        return done(-1);
      uint16_t dl = 0;
      auto *d = const_cast<uint8_t *>(bti_data(it, &dl));
      hfs_record_extent_set(v, d, slot + 1, ext);
      bti_mark_dirty(it);
      bti_release(it);
      uint32_t at = fd->totalBlocks;
      fd->totalBlocks += ext->blockCount;
      f->flags |= HFSFF_DIRTY;
      tell(v, 0, *ext, *ext, f, fork, at);
      return done(0);
    }
  }
  // A new record keyed at the fork's end.
  ExtentKey key;
  // The new extent begins where the fork now ends, so the present block total is the record's key.
  uint32_t at = fd->totalBlocks;
  uint16_t klen = extent_key(v, key, fork, f->cnid, at);
  // Unused slots must be zero, because a block count of 0 marks the end of the extents in a
  // record.
  ExtentRecord data = {};
  hfs_record_extent_set(v, data, 0, ext);
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->extents_tree));
    return done(-1);
  }
  BTreePathEntry path[BT_MAX_PATH] = {};
  // The search fills the path at which the record is inserted. An empty tree makes it fail with
  // BTI_ERR_EMPTY, which is no obstacle to inserting the first record.
  if ((bti_find_key(it, key, klen, path) < 0 && bti_error(it) != BTI_ERR_EMPTY) ||
      bti_insert_record_unsafe(it, path, key, klen, data, uint16_t(record_bytes(v))) < 0) {
    HFS_REPORT(HFS_ERR_INSERT_EXTENT_RECORD, 0, "Unable to insert new extent record for file %u (resource fork? %u, new block %u, btree error %d)",
               f->cnid, unsigned(fork != HFSDataFork), at, bt_error(v->extents_tree));
    bti_release(it);
    return done(-1);
  }
  bti_release(it);
  // The total grows only once the record is in the tree, so a failed insert leaves the fork as it
  // was.
  fd->totalBlocks += ext->blockCount;
  f->flags |= HFSFF_DIRTY;
  tell(v, 0, *ext, *ext, f, fork, at);
  return done(0);
}

namespace {

// One step of a truncation: the fork's last extent (the last of `e`, which
// holds the fork's extents in order and ends at `*total`) loses its blocks
// from `blocks` on; an overflow record whose first extent empties goes.
bool hfs_trim_last_extent(HFSFile *f, HFSPlusForkData *fd, uint32_t blocks, std::vector<HFSPlusExtentDescriptor> &e,
                          uint32_t *total) {
  HFSVolume *v = f->volume;
  // The fork is told from the address of its data, so fd must point into f itself and not to a
  // copy.
  int fork = fd == &f->data_fork ? HFSDataFork : HFSRsrcFork;
  uint32_t i = uint32_t(e.size() - 1);
  HFSPlusExtentDescriptor old = e[i];
  uint32_t start = *total - old.blockCount;
  HFSPlusExtentDescriptor kept = old, freed = old;
  // Either the whole extent goes or just its tail. For blocks = 25, a total of 30 and a last
  // extent {200, 10}, start is 20, so {200, 5} is kept and {205, 5} is freed. With blocks = 20 or
  // less the extent goes entirely.
  if (start >= blocks) {
    kept = {0, 0};
  } else {
    kept.blockCount = blocks - start;
    freed = {old.startBlock + kept.blockCount, old.blockCount - kept.blockCount};
  }
  if (hfs_free_extent(v, &freed) < 0)
    return false;
  // `e` still holds the old extent here; it is brought up to date further down, once the stored
  // form has changed.
  if (!set_extent(f, fork, e, i, kept, true))
    return false;
  *total = start + kept.blockCount;
  fd->totalBlocks = *total;
  f->flags |= HFSFF_DIRTY;
  tell(v, 1, kept, old, f, fork, start);
  // The list has to follow the stored extents, since the next step takes its last entry and
  // derives record keys from it.
  if (kept.blockCount == 0)
    e.pop_back();
  else
    e[i] = kept;
  return true;
}

} // namespace

// Cuts a fork back to at most `blocks` blocks and frees the rest; a fork that is already short
// enough is left alone. logicalSize is not changed here, so the caller has to set a length that
// fits.
int hfs_truncate_fork_extents(HFSFile *f, int fork, uint32_t blocks) {
  HFSVolume *v = f->volume;
  hfs_fs_lock_real(v);
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  if (fd->totalBlocks <= blocks)
    return done(0);
  std::vector<HFSPlusExtentDescriptor> e;
  if (!all_extents(f, fork, &e))
    return done(-1);
  // The running end of the fork comes from the extents themselves and is handed from step to step,
  // so the extents need not be summed again.
  uint32_t total = 0;
  for (auto &x : e)
    total += x.blockCount;
  // Works backwards, one extent per pass; the last pass may shorten an extent instead of removing
  // it.
  while (!e.empty() && fd->totalBlocks > blocks)
    if (!hfs_trim_last_extent(f, fd, blocks, e, &total))
      return done(-1);
  return done(0);
}

namespace {

// Writes zeros over [from, to) of a fork whose length already covers it.
bool zero_range(HFSFile *f, int fork, uint64_t from, uint64_t to) {
  static const uint8_t zeros[65536] = {};
  for (uint64_t at = from; at < to;) {
    // At most 64 KiB per write: 150000 bytes go out as 65536, 65536 and 18928.
    uint64_t n = to - at < sizeof zeros ? to - at : sizeof zeros;
    // A short write counts as a failure too.
    if (hfs_write(f, fork, int64_t(at), zeros, n) != int64_t(n))
      return false;
    at += n;
  }
  return true;
}

} // namespace

// Grows or shrinks a fork.  New bytes read as zeros: the blocks a fork gains
// and the tail of its last block are zeroed before the length covers them.
// A growth that runs out of space (93) leaves an ordinary file the blocks it
// got, its length covering them; a special file gets back what it had.
int hfs_resize_fork(HFSFile *f, int fork, uint64_t length, bool no_overflow) {
  HFSVolume *v = f->volume;
  uint32_t bs = v->info.blk_size;
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  // Rounds up to whole blocks, so 4097 bytes in blocks of 4096 need 2. The result is kept in 64
  // bits so that the test below can refuse a count that does not fit the 32-bit block fields.
  uint64_t wanted64 = (length + bs - 1) / bs;
  if (wanted64 > UINT32_MAX) {
    errno = EFBIG;
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  }
  uint32_t wanted = uint32_t(wanted64);
  hfs_fs_lock_real(v);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  // Both old sizes are kept so that a failed growth can be taken back.
  uint64_t old_length = fd->logicalSize;
  uint32_t old_blocks = fd->totalBlocks;
  bool out_of_space = false;
  if (wanted > fd->totalBlocks) {
    // Each pass adds one extent, and what is still needed is worked out anew, so several smaller
    // extents can make up the growth.
    while (fd->totalBlocks < wanted) {
      uint32_t need = wanted - fd->totalBlocks;
      HFSPlusExtentDescriptor e{0, need};
      // Contiguous growth first, else the search from the roving pointer.
      std::vector<HFSPlusExtentDescriptor> list;
      bool placed = false;
      if (fd->totalBlocks && all_extents(f, fork, &list) && !list.empty()) {
        const HFSPlusExtentDescriptor &last = list.back();
        uint64_t after = uint64_t(last.startBlock) + last.blockCount;
        // Tries the full need right after the last extent, then halves it: a need of 10 tries 10,
        // 5, 2 and 1 blocks. What is placed here lets hfs_append_extent lengthen the last extent
        // instead of using a new slot.
        for (uint32_t try_count = need; try_count && !placed && after + try_count <= v->info.num_blks;
             try_count = try_count > 1 ? try_count / 2 : 0) {
          HFSPlusExtentDescriptor c{uint32_t(after), try_count};
          if (hfs_test_extent_free(v, &c) == 0) {
            e = c;
            placed = true;
          }
        }
      }
      if (!placed && hfs_find_free_extent(v, &e, true) < 0) {
        out_of_space = true;
        break;
      }
      // The blocks are marked as used before the fork refers to them.
      if (hfs_allocate_extent(v, &e) < 0)
        break;
      if (hfs_append_extent(f, fork, &e, no_overflow) < 0) {
        HFS_REPORT(HFS_ERR_APPEND_EXTENT, 0, "Unable to append extent to file %u (resource fork? %u, start block %u, block count %u)",
                   f->cnid, unsigned(fork != HFSDataFork), e.startBlock, e.blockCount);
        // The fork does not list these blocks, so they must be given back here or nothing would
        // own them.
        hfs_free_extent(v, &e);
        break;
      }
      // Moves the roving pointer past the new extent, so the next search starts behind it.
      v->info.next_alloc = e.startBlock + e.blockCount;
    }
    if (fd->totalBlocks < wanted) {
      uint32_t got = fd->totalBlocks - old_blocks;
      if (f->flags & HFSFF_SPECIAL) {
        // A special file's length is its B-tree's node count or its
        // bitmap's coverage, which the caller changes only on success:
        // what was got goes back.
        hfs_truncate_fork_extents(f, fork, old_blocks);
      } else if (got) {
        // An ordinary file keeps the blocks it got and its length grows
        // to cover them, zeroed first like any other growth.
        uint64_t allocated = uint64_t(fd->totalBlocks) * bs;
        // zero_range writes through hfs_write and needs a length that already covers the range, so
        // the length is raised first and put back if the zeroing fails.
        fd->logicalSize = allocated;
        if (!zero_range(f, fork, old_length, allocated)) {
          fd->logicalSize = old_length;
          hfs_truncate_fork_extents(f, fork, old_blocks);
          return done(-1);
        }
        f->flags |= HFSFF_DIRTY;
      }
      if (out_of_space)
        HFS_REPORT(HFS_ERR_EXTEND_OUT_OF_SPACE, 0, "Out of disk space during extend of file %u (resource fork? %u, wanted %u blocks, got %u)",
                   f->cnid, unsigned(fork != HFSDataFork), wanted - old_blocks, got);
      // The result is -1 even when an ordinary file has kept some of the growth; the caller has to
      // look at the fork's sizes to learn how much.
      return done(-1);
    }
  }
  if (length > old_length && !(f->flags & HFSFF_SPECIAL)) {
    // Zero what the new length exposes, before it is exposed.
    fd->logicalSize = length;
    // Starting at the old length also clears the unused tail of the block that used to be the
    // last.
    if (!zero_range(f, fork, old_length, length)) {
      fd->logicalSize = old_length;
      hfs_truncate_fork_extents(f, fork, old_blocks);
      return done(-1);
    }
  }
  fd->logicalSize = length;
  f->flags |= HFSFF_DIRTY;
  // The length is lowered before the blocks go, so it does not reach past them. Special files keep
  // their surplus blocks here.
  if (wanted < fd->totalBlocks && !(f->flags & HFSFF_SPECIAL) && hfs_truncate_fork_extents(f, fork, wanted) < 0) {
    v->damaged = true;
    return done(-1);
  }
  return done(0);
}

// Deletes the chain of overflow records from the one keyed at `start` until `end` is reached.
// `start` must be the exact key of a record. Neither the fork data nor totalBlocks changes, and no
// blocks are freed unless per_extent does so; hfs_split_extent and hfs_collapse_extents pass
// nullptr because they store the same blocks again.
int hfs_delete_extent_records(HFSFile *f, int fork, uint32_t start, uint32_t end,
                              void (*per_extent)(HFSVolume *, const HFSPlusExtentDescriptor *, uint32_t)) {
  HFSVolume *v = f->volume;
  uint32_t N = v->extents_per_record;
  hfs_fs_lock_real(v);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  // Numbers the extents across all the records visited, counting from 0 at the first one, not from
  // the start of the fork.
  uint32_t index = 0;
  while (start < end) {
    BTreeIterator *it = find_record(v, f, fork, start);
    if (!it)
      return done(-1);
    uint16_t dl = 0;
    const uint8_t *d = bti_data(it, &dl);
    // Adding up the block counts gives the key of the next record, so this has to be done before
    // the record is deleted.
    uint32_t next = start;
    for (uint32_t i = 0; i < N; i++, index++) {
      HFSPlusExtentDescriptor x{};
      hfs_record_extent_get(v, d, i, &x);
      if (x.blockCount == 0)
        break;
      if (per_extent) {
        per_extent(v, &x, index);
        // A removed extent is announced as a change to a length of 0 at the same start, and only
        // when the caller supplied per_extent.
        HFSPlusExtentDescriptor gone{x.startBlock, 0};
        tell(v, 1, gone, x, f, fork, next);
      }
      next += x.blockCount;
    }
    BTreePathEntry path[BT_MAX_PATH] = {};
    ExtentKey key;
    uint16_t klen = extent_key(v, key, fork, f->cnid, start);
    // find_record gives no path, so the key is searched once more to get the one the deletion
    // needs.
    if (bti_find_key_unsafe(it, key, klen, path) < 0 || bti_delete_record_unsafe(it, path) < 0) {
      HFS_REPORT(HFS_ERR_DELETE_EXTENT_RECORD, 0, "Unable to delete extent record of file %u (resource fork? %u, iterator error %d, btree error %d)",
                 f->cnid, unsigned(fork != HFSDataFork), bti_error(it), bt_error(v->extents_tree));
      bti_release(it);
      return done(-1);
    }
    bti_release(it);
    if (next == start) // an empty record ends the chain; do not loop on it
      break;
    start = next;
  }
  return done(0);
}

// Points one extent of a fork at a new place of the same length. It changes the references and
// copies no file data. The old extent must match a stored one exactly in start and length; part of
// an extent is not found. The fork data is searched first, then the overflow records.
int hfs_update_extent(HFSFile *f, int fork, const HFSPlusExtentDescriptor *old_ext,
                      const HFSPlusExtentDescriptor *new_ext) {
  HFS_ASSERT(fork == HFSDataFork || fork == HFSRsrcFork);
  HFS_ASSERT(old_ext && new_ext && old_ext->blockCount == new_ext->blockCount);
  HFSVolume *v = f->volume;
  uint32_t N = v->extents_per_record;
  hfs_debug_print(2, "hfs_update_extent (<file %u: %s>, %s, <extent %u, %u>, <extent %u, %u>)", f->cnid,
                  f->name ? f->name : "", fork == HFSDataFork ? "data" : "resource", old_ext->startBlock,
                  old_ext->blockCount, new_ext->startBlock, new_ext->blockCount);
  hfs_fs_lock_real(v);
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  auto missing = [&]() {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_LOCATE_EXTENT, 0, "Unable to locate extent for file %u (resource fork? %u, start block %u, length %u)",
                      f->cnid, unsigned(fork != HFSDataFork), old_ext->startBlock, old_ext->blockCount);
  };
  if (fd->totalBlocks == 0)
    return missing();
  uint32_t at = 0;
  for (uint32_t i = 0; i < N && at < fd->totalBlocks; i++) {
    HFSPlusExtentDescriptor &x = fd->extents[i];
    hfs_debug_print(2, "update: (%u) %u, %u @ %u", i, x.startBlock, x.blockCount, at);
    // An empty slot before totalBlocks is reached means the extent cannot be found.
    if (x.blockCount == 0)
      return missing();
    if (x.startBlock == old_ext->startBlock && x.blockCount == old_ext->blockCount) {
      // On a journaled volume the two journal files in the root folder are also referred to from
      // outside the catalog, by where their first extent starts. Moving that extent has to move
      // the outside reference as well.
      bool journaled = hfs_fs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask) && i == 0 &&
                       f->parent == kHFSRootFolderID && f->name;
      x = *new_ext;
      f->flags |= HFSFF_DIRTY;
      if (journaled && strcmp(f->name, ".journal_info_block") == 0) {
        uint32_t was = v->info.journal_info_block;
        v->info.journal_info_block = new_ext->startBlock;
        // The volume header names this block, so it is written at once; if that fails, both the
        // header field and the extent go back to their old values.
        if (hfs_fs_flush_header(v) < 0) {
          v->info.journal_info_block = was;
          x = *old_ext;
          hfs_fs_unlock_real(v);
          hfs_log_error("unable to flush volume header whilst trying to move the journal info block");
          return -1;
        }
        hfs_debug_print(2, "update: moved journal info block");
      } else if (journaled && strcmp(f->name, ".journal") == 0) {
        uint64_t was = v->jib.offset;
        // The journal's offset is in bytes from the start of the volume: block 100 with 4096-byte
        // blocks gives 409600.
        v->jib.offset = uint64_t(new_ext->startBlock) * v->info.blk_size;
        uint8_t info[hfs_jib::kSize];
        hfs_journal_info_to_disk(&v->jib, info);
        // The write goes through the provider, so the volume's own offset is added to reach the
        // absolute position.
        uint64_t where = v->offset + uint64_t(v->info.journal_info_block) * v->info.blk_size;
        // hfs_sync_moves has to succeed before the info block naming the new place is written. If
        // either fails, the old offset and extent are restored.
        if (hfs_sync_moves(v) < 0 || cache_write(v->provider, where, info, sizeof info) < 0) {
          v->jib.offset = was;
          x = *old_ext;
          hfs_fs_unlock_real(v);
          hfs_log_error("unable to write journal info block whilst trying to move the journal");
          return -1;
        }
        // This one is absolute, unlike jib.offset, and changes only after the info block was
        // written.
        v->journal_offset = v->jib.offset + v->offset;
        hfs_debug_print(2, "update: moved journal");
      }
      hfs_fs_unlock_real(v);
      tell(v, 1, *new_ext, *old_ext, f, fork, at);
      return 0;
    }
    at += x.blockCount;
  }
  // If the fork data already covers the whole fork there is nowhere left to look, and the extents
  // file has no overflow records of its own.
  if (at >= fd->totalBlocks || f->cnid == kHFSExtentsFileID)
    return missing();
  // The overflow records, from where the fork data ends.
  std::vector<HFSPlusExtentDescriptor> e;
  if (!all_extents(f, fork, &e)) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_LOCATE_EXTENT_RECORD, 0,
                      "Unable to locate extent for file %u (resource fork? %u, start block %u, length %u, iterator "
                      "error %d, btree error %d)",
                      f->cnid, unsigned(fork != HFSDataFork), old_ext->startBlock, old_ext->blockCount, 0,
                      bt_error(v->extents_tree));
  }
  // The first loop ended with `at` at the end of the fork data, which is where extent N begins.
  uint32_t block = at;
  for (uint32_t i = N; i < e.size(); i++) {
    hfs_debug_print(2, "update: (%u) %u, %u @ %u", i, e[i].startBlock, e[i].blockCount, block);
    if (e[i].startBlock == old_ext->startBlock && e[i].blockCount == old_ext->blockCount) {
      if (!set_extent(f, fork, e, i, *new_ext, false)) {
        hfs_fs_unlock_real(v);
        return -1;
      }
      hfs_fs_unlock_real(v);
      tell(v, 1, *new_ext, *old_ext, f, fork, block);
      return 0;
    }
    block += e[i].blockCount;
  }
  hfs_fs_unlock_real(v);
  return HFS_REPORT(HFS_ERR_LOCATE_EXTENT_RECORD, 0,
                    "Unable to locate extent for file %u (resource fork? %u, start block %u, length %u, iterator "
                    "error %d, btree error %d)",
                    f->cnid, unsigned(fork != HFSDataFork), old_ext->startBlock, old_ext->blockCount, 6,
                    bt_error(v->extents_tree));
}

// Makes an extent boundary at fork block `split` without moving any data. With out_split given, a
// split that is not allowed there is moved down, or to 0 for none, and the block used is reported;
// without it such a split is an error. The returned value may therefore be lower than the one
// asked for.
int hfs_split_extent(HFSFile *f, int fork, uint32_t split, uint32_t *out_split) {
  HFSVolume *v = f->volume;
  uint32_t N = v->extents_per_record;
  if (fork == 2) {
    if (out_split) {
      *out_split = 0;
      return 0;
    }
    return HFS_REPORT(HFS_ERR_SPLIT_ATTRIBUTE_EXTENTS, 0, "Splitting attribute extents is not supported");
  }
  if (!v->extents_tree || !bt_header(v->extents_tree))
    return HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)",
                      v->extents_tree ? bt_error(v->extents_tree) : 0);
  BTreeHeaderRecord *own = (f->flags & HFSFF_SPECIAL) && f->btree ? bt_header(f->btree) : nullptr;
  // A B-tree node larger than a block must not be divided between extents. With 8192-byte nodes
  // and 4096-byte blocks there are 2 blocks per node, so a split at 5 moves down to 4.
  if (own && own->nodeSize > v->info.blk_size) {
    uint32_t per_node = own->nodeSize / v->info.blk_size;
    if (per_node > 1 && split % per_node) {
      if (!out_split)
        return HFS_REPORT(HFS_ERR_SPLIT_BTREE_FILE, 0, "Unable to split b-tree file (%u) within node", f->cnid);
      split -= split % per_node;
    }
  } else if (hfs_is_journal_file(f)) {
    if (!out_split)
      return HFS_REPORT(HFS_ERR_JOURNAL_FRAGMENTED, 0, "The journal file must remain unfragmented");
    split = 0;
  }
  if (out_split)
    *out_split = split;
  // Block 0 is where the first extent begins, so there is nothing to cut.
  if (split == 0)
    return 0;
  hfs_fs_lock_real(v);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  std::vector<HFSPlusExtentDescriptor> e;
  if (!all_extents(f, fork, &e))
    return done(-1);
  // Finds the extent i that holds the split block and its start s. With extents of 10 and 20
  // blocks, a split at 15 gives i = 1 and s = 10.
  uint32_t i = 0, s = 0;
  while (i < e.size() && !(s <= split && split < s + e[i].blockCount))
    s += e[i++].blockCount;
  if (i == e.size())
    return done(HFS_REPORT(HFS_ERR_FIND_EXTENT_RECORD, 0,
                           "Unable to find extent record for file %2$u (resource fork? %3$u, block %4$u, tree error %1$d)",
                           0, f->cnid, unsigned(fork != HFSDataFork), split));
  // A boundary is already there.
  if (s == split)
    return done(0);
  // The extents file must fit in its N fork data slots, and a split would need one more.
  if (f->cnid == kHFSExtentsFileID && e.size() >= N) {
    if (out_split) {
      *out_split = 0;
      return done(0);
    }
    return done(HFS_REPORT(HFS_ERR_EXTENTS_FILE_FRAGMENTED, 0, "The extents file cannot be fragmented further"));
  }
  uint32_t old_count = uint32_t(e.size());
  // An extent {100, 20} cut at offset 5 becomes {100, 5} and {105, 15}. The list grows by one, so
  // later extents move up one slot and may cross into the next record.
  uint32_t offset = split - s;
  HFSPlusExtentDescriptor second{e[i].startBlock + offset, e[i].blockCount - offset};
  HFSPlusExtentDescriptor first{e[i].startBlock, offset};
  e[i].blockCount = offset;
  e.insert(e.begin() + i + 1, second);
  uint32_t M = uint32_t(e.size());
  // The first index after the record that holds extent i, capped at the end of the list. With N =
  // 8, i = 3 gives 8 and i = 8 gives 16. Extents from here on need records with new keys.
  uint32_t R0 = (i + 1 + N - 1) / N * N;
  if (R0 > M)
    R0 = M;
  // The fork-relative start of every extent.
  std::vector<uint32_t> at(M + 1, 0);
  // at[k] becomes the key of a record that begins with extent k, and at[M] is the fork's total
  // block count.
  for (uint32_t k = 0; k < M; k++)
    at[k + 1] = at[k] + e[k].blockCount;
  // Old record R0 began where the old extent R0 did: the split pieces
  // stand for one old extent, so that is new extent R0 + 1.
  uint32_t old_r0_start = R0 < old_count ? at[R0 + 1] : at[M];
  bool old_records_beyond = old_count > R0;
  // From here the tree changes in several steps, so a failure rolls them back together. The fork
  // data in memory is changed only after the new records are in.
  hfs_begin_transaction(v);
  auto fail = [&](int rc) {
    hfs_rollback_transaction(v);
    return done(rc);
  };
  // Old records from R0 on are keyed at block starts that move by the split;
  // delete them first (the new records are keyed afresh below).
  if (old_records_beyond && old_r0_start < at[M] &&
      hfs_delete_extent_records(f, fork, old_r0_start, at[M], nullptr) < 0)
    return fail(-1);
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it)
    return fail(HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
                           bt_error(v->extents_tree)));
  // The first N extents belong to the fork data, so no record starts below N. With 8 extents and N
  // = 8, a split of number 3 gives M = 9, and one new record is made for extent 8.
  for (uint32_t r = R0 < N ? N : R0; r < M; r += N) {
    ExtentKey key;
    ExtentRecord data = {};
    uint16_t klen = extent_key(v, key, fork, f->cnid, at[r]);
    for (uint32_t k = r; k < M && k < r + N; k++)
      hfs_record_extent_set(v, data, k - r, &e[k]);
    BTreePathEntry path[BT_MAX_PATH] = {};
    int found = bti_find_key(it, key, klen, path);
    if (found < 0 && bti_error(it) != BTI_ERR_EMPTY) {
      bti_release(it);
      return fail(HFS_REPORT(HFS_ERR_INSERT_EXTENT_RECORD, 0,
                             "Unable to insert new extent record for file %u (resource fork? %u, new block %u, "
                             "btree error %d)",
                             f->cnid, unsigned(fork != HFSDataFork), at[r], bt_error(v->extents_tree)));
    }
    if (bti_insert_record_unsafe(it, path, key, klen, data, uint16_t(record_bytes(v))) < 0) {
      // The key exists: overwrite that record in place.
      uint16_t kl = 0, dl = 0;
      // The search may land on a neighbouring record, so the key is compared before anything is
      // overwritten.
      const uint8_t *k = bti_find_key_unsafe(it, key, klen, nullptr) >= 0 ? bti_key(it, &kl) : nullptr;
      auto *d = k && kl >= klen && memcmp(k, key, klen) == 0 ? const_cast<uint8_t *>(bti_data(it, &dl)) : nullptr;
      if (!d || dl < record_bytes(v)) {
        bti_release(it);
        return fail(HFS_REPORT(HFS_ERR_EXTENTS_INCONSISTENT, HFS_REPORT_BTREE_HEX,
                               "The extents overflow btree is inconsistent and needs repair (btree error %d)",
                               bt_error(v->extents_tree)));
      }
      memcpy(d, data, record_bytes(v));
      bti_mark_dirty(it);
    }
  }
  bti_release(it);
  // The entries from i up to R0 stay in the record that holds extent i.
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  if (i < N) {
    // Extents before i have not changed. Slots past the end of the list are cleared so that they
    // read as unused.
    for (uint32_t k = i; k < N; k++)
      fd->extents[k] = k < M ? e[k] : HFSPlusExtentDescriptor{0, 0};
    f->flags |= HFSFF_DIRTY;
  } else {
    // The record holding extent i begins at or before i, so its start block, and with it its key,
    // is not affected by the split. The extent pushed out of its last slot is already stored in
    // the record written for R0.
    uint32_t rec = N + (i - N) / N * N;
    BTreeIterator *r = find_record(v, f, fork, at[rec]);
    if (!r)
      return fail(-1);
    uint16_t dl = 0;
    auto *d = const_cast<uint8_t *>(bti_data(r, &dl));
    for (uint32_t k = i; k < rec + N; k++) {
      HFSPlusExtentDescriptor x = k < M ? e[k] : HFSPlusExtentDescriptor{0, 0};
      hfs_record_extent_set(v, d, k - rec, &x);
    }
    bti_mark_dirty(r);
    bti_release(r);
  }
  tell(v, 4, first, second, f, fork, split);
  hfs_commit_transaction(v);
  return done(0);
}

// Joins extents that follow each other both in the fork and on the disk. No blocks move or change
// owner; only the list gets shorter. The overflow chain is deleted and rebuilt because merging
// changes which extents start a record.
int hfs_collapse_extents(HFSFile *f, int fork) {
  HFSVolume *v = f->volume;
  uint32_t N = v->extents_per_record;
  hfs_fs_lock_real(v);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  // An empty fork, or one whose first extent covers it entirely, has nothing to merge.
  if (fd->totalBlocks == 0 || fd->extents[0].blockCount >= fd->totalBlocks)
    return done(0);
  std::vector<HFSPlusExtentDescriptor> e;
  if (!all_extents(f, fork, &e))
    return done(-1);
  // Within each record, an extent absorbs the ones after it that follow it
  // on the disk.
  struct Merge {
    // The merged extent is copied as it stood right after this step, so a run of merges is
    // reported as one that grows from entry to entry.
    HFSPlusExtentDescriptor merged, absorbed;
    // The fork block where the merged extent begins.
    uint32_t block;
  };
  std::vector<Merge> merges;
  std::vector<HFSPlusExtentDescriptor> m;
  uint32_t old_count = uint32_t(e.size()), block = 0, merged_start = 0;
  for (uint32_t i = 0; i < old_count; i++) {
    // An extent that opened an old record (i a multiple of N) is not joined to the one before it,
    // even if the two touch on the disk.
    bool same_record = i % N != 0 && !m.empty();
    // For {10, 5}, {15, 5}, {40, 2} the second starts at 10 + 5 and is absorbed, the third is not,
    // which leaves {10, 10}, {40, 2}.
    if (same_record && m.back().startBlock + m.back().blockCount == e[i].startBlock) {
      m.back().blockCount += e[i].blockCount;
      merges.push_back({m.back(), e[i], merged_start});
    } else {
      m.push_back(e[i]);
      merged_start = block;
    }
    block += e[i].blockCount;
  }
  if (m.size() == e.size())
    return done(0);
  hfs_debug_print(1, "collapse: merged %u extents:", unsigned(old_count - m.size()));
  // Rewrite the records: the old chain goes, the merged list is stored
  // again in records of N keyed by their start blocks.
  uint32_t old_start = 0;
  // The old chain's first key is the block where the fork data ended, so it is summed from the old
  // list and not from the merged one.
  for (uint32_t k = 0; k < N && k < old_count; k++)
    old_start += e[k].blockCount;
  // With no per_extent function the records go but their blocks stay allocated, since the merged
  // list still uses them.
  if (old_count > N && hfs_delete_extent_records(f, fork, old_start, fd->totalBlocks, nullptr) < 0)
    return done(HFS_REPORT(HFS_ERR_DELETE_EXTENTS_CHAIN, 0,
                           "Unable to delete original extents chain during collapse of file %u (resource fork? %u, "
                           "oldCurBlock %u, endBlock %u)",
                           f->cnid, unsigned(fork != HFSDataFork), old_start, fd->totalBlocks));
  uint32_t M = uint32_t(m.size());
  std::vector<uint32_t> at(M + 1, 0);
  // The merged list has its own start blocks, and the new records are keyed by these.
  for (uint32_t k = 0; k < M; k++)
    at[k + 1] = at[k] + m[k].blockCount;
  for (uint32_t r = N; r < M; r += N) {
    hfs_debug_print(1, "refill: at block %u", at[r]);
    ExtentKey key;
    ExtentRecord data = {};
    uint16_t klen = extent_key(v, key, fork, f->cnid, at[r]);
    for (uint32_t k = r; k < M && k < r + N; k++)
      hfs_record_extent_set(v, data, k - r, &m[k]);
    BTreeIterator *it = bti_create(v->extents_tree);
    if (!it)
      return done(HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
                             bt_error(v->extents_tree)));
    BTreePathEntry path[BT_MAX_PATH] = {};
    if ((bti_find_key(it, key, klen, path) < 0 && bti_error(it) != BTI_ERR_EMPTY) ||
        bti_insert_record_unsafe(it, path, key, klen, data, uint16_t(record_bytes(v))) < 0) {
      HFS_REPORT(HFS_ERR_INSERT_EXTENT_RECORD, 0, "Unable to insert new extent record for file %u (resource fork? %u, new block %u, btree error %d)",
                 f->cnid, unsigned(fork != HFSDataFork), at[r], bt_error(v->extents_tree));
      bti_release(it);
      // The old chain is already deleted and this function opens no transaction, so the fork's
      // extents are no longer complete in the tree.
      v->damaged = true;
      return done(-1);
    }
    bti_release(it);
  }
  // The slots left over by the merge are cleared, or they would still describe absorbed extents.
  for (uint32_t k = 0; k < N; k++)
    fd->extents[k] = k < M ? m[k] : HFSPlusExtentDescriptor{0, 0};
  f->flags |= HFSFF_DIRTY;
  if (hfs_file_flush_metadata(f) < 0)
    return done(HFS_REPORT(HFS_ERR_COLLAPSE_FLUSH, 0, "Unable to flush file metadata during collapse (file %u, resource fork? %u)",
                           f->cnid, unsigned(fork != HFSDataFork)));
  // The callback hears of the merges only after the metadata was flushed. Op 3 marks the final
  // merge when the fork has become a single extent; the other merges are sent as 2.
  for (size_t k = 0; k < merges.size(); k++)
    tell(v, M == 1 && k + 1 == merges.size() ? 3 : 2, merges[k].merged, merges[k].absorbed, f, fork, merges[k].block);
  return done(0);
}
