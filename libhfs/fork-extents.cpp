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

namespace {

uint8_t fork_type(int fork) { return fork == HFSDataFork ? 0x00 : 0xFF; }

uint16_t extent_key(const HFSVolume *v, uint8_t *key, int fork, uint32_t file_id, uint32_t start) {
  if (hfs_fs_is_hfs_plus(v)) {
    key[0] = fork_type(fork);
    key[1] = 0;
    hfs_put32(key + 2, file_id);
    hfs_put32(key + 6, start);
    return 10;
  }
  key[0] = fork_type(fork);
  hfs_put32(key + 1, file_id);
  hfs_put16(key + 5, uint16_t(start));
  return 7;
}

uint32_t record_bytes(const HFSVolume *v) { return hfs_fs_is_hfs_plus(v) ? 64 : 12; }

void tell(HFSVolume *v, int op, const HFSPlusExtentDescriptor &n, const HFSPlusExtentDescriptor &o, HFSFile *f,
          int fork, uint32_t block) {
  if (v->extent_changed)
    v->extent_changed(v, op, &n, &o, f->cnid, fork, block, v->extent_changed_context);
}

bool all_extents(HFSFile *f, int fork, std::vector<HFSPlusExtentDescriptor> *out) {
  uint32_t count = 64;
  for (;;) {
    out->resize(count);
    uint32_t n = count;
    if (hfs_get_fork_extents(f, fork, out->data(), &n) < 0)
      return false;
    if (n <= count) {
      out->resize(n);
      return true;
    }
    count = n;
  }
}

// Stands an iterator on the overflow record keyed exactly at `start`.
BTreeIterator *find_record(HFSVolume *v, HFSFile *f, int fork, uint32_t start) {
  uint8_t key[10];
  uint16_t klen = extent_key(v, key, fork, f->cnid, start);
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it) {
    HFS_REPORT(63, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->extents_tree));
    return nullptr;
  }
  uint16_t kl = 0, dl = 0;
  const uint8_t *k;
  if (bti_find_key_unsafe(it, key, klen, nullptr) < 0 || !(k = bti_key(it, &kl)) || kl < klen ||
      memcmp(k, key, klen) != 0 || !bti_data(it, &dl) || dl < record_bytes(v)) {
    HFS_REPORT(72, 0, "Unable to find extent record for file %2$u (resource fork? %3$u, block %4$u, tree error %1$d)",
               bti_error(it), f->cnid, unsigned(fork != HFSDataFork), start);
    bti_release(it);
    return nullptr;
  }
  return it;
}

// The fork-relative block where the overflow record holding extent i
// begins (i at least N).
uint32_t record_start(const std::vector<HFSPlusExtentDescriptor> &e, uint32_t N, uint32_t i) {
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
  if (i < N) {
    hfs_file_fork(f, fork)->extents[i] = value;
    f->flags |= HFSFF_DIRTY;
    return true;
  }
  uint32_t start = record_start(e, N, i);
  BTreeIterator *it = find_record(v, f, fork, start);
  if (!it)
    return false;
  uint32_t slot = (i - N) % N;
  if (slot == 0 && value.blockCount == 0 && delete_if_first_empty) {
    BTreePathEntry path[BT_MAX_PATH] = {};
    uint8_t key[10];
    uint16_t klen = extent_key(v, key, fork, f->cnid, start);
    bool ok = bti_find_key_unsafe(it, key, klen, path) >= 0 && bti_delete_record_unsafe(it, path) >= 0;
    if (!ok)
      HFS_REPORT(73, 0, "Unable to delete extent record of file %u (resource fork? %u, iterator error %d, btree error %d)",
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
  bool bad_blocks = f->cnid == kHFSBadBlockFileID;
  if (!bad_blocks) {
    uint32_t sum = 0, k = 0;
    while (k < N && sum < fd->totalBlocks && fd->extents[k].blockCount) {
      sum += fd->extents[k].blockCount;
      k++;
    }
    if (sum >= fd->totalBlocks) {
      if (k > 0 && fd->extents[k - 1].startBlock + fd->extents[k - 1].blockCount == ext->startBlock) {
        HFSPlusExtentDescriptor old = fd->extents[k - 1];
        fd->extents[k - 1].blockCount += ext->blockCount;
        fd->totalBlocks += ext->blockCount;
        f->flags |= HFSFF_DIRTY;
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
    uint32_t last = M - 1;
    uint32_t rstart = record_start(e, N, last);
    uint32_t slot = (last - N) % N;
    if (e[last].startBlock + e[last].blockCount == ext->startBlock) {
      HFSPlusExtentDescriptor grown = {e[last].startBlock, e[last].blockCount + ext->blockCount};
      if (!set_extent(f, fork, e, last, grown, false))
        return done(-1);
      fd->totalBlocks += ext->blockCount;
      f->flags |= HFSFF_DIRTY;
      tell(v, 1, grown, e[last], f, fork, fd->totalBlocks - grown.blockCount);
      return done(0);
    }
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
  uint8_t key[10];
  uint32_t at = fd->totalBlocks;
  uint16_t klen = extent_key(v, key, fork, f->cnid, at);
  uint8_t data[64] = {};
  hfs_record_extent_set(v, data, 0, ext);
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it) {
    HFS_REPORT(63, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->extents_tree));
    return done(-1);
  }
  BTreePathEntry path[BT_MAX_PATH] = {};
  if ((bti_find_key(it, key, klen, path) < 0 && bti_error(it) != BTI_ERR_EMPTY) ||
      bti_insert_record_unsafe(it, path, key, klen, data, uint16_t(record_bytes(v))) < 0) {
    HFS_REPORT(69, 0, "Unable to insert new extent record for file %u (resource fork? %u, new block %u, btree error %d)",
               f->cnid, unsigned(fork != HFSDataFork), at, bt_error(v->extents_tree));
    bti_release(it);
    return done(-1);
  }
  bti_release(it);
  fd->totalBlocks += ext->blockCount;
  f->flags |= HFSFF_DIRTY;
  tell(v, 0, *ext, *ext, f, fork, at);
  return done(0);
}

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
  uint32_t total = 0;
  for (auto &x : e)
    total += x.blockCount;
  while (!e.empty() && fd->totalBlocks > blocks) {
    uint32_t i = uint32_t(e.size() - 1);
    HFSPlusExtentDescriptor old = e[i];
    uint32_t start = total - old.blockCount;
    HFSPlusExtentDescriptor kept = old, freed = old;
    if (start >= blocks) {
      kept = {0, 0};
    } else {
      kept.blockCount = blocks - start;
      freed = {old.startBlock + kept.blockCount, old.blockCount - kept.blockCount};
    }
    if (hfs_free_extent(v, &freed) < 0)
      return done(-1);
    if (!set_extent(f, fork, e, i, kept, true))
      return done(-1);
    total = start + kept.blockCount;
    fd->totalBlocks = total;
    f->flags |= HFSFF_DIRTY;
    tell(v, 1, kept, old, f, fork, start);
    if (kept.blockCount == 0)
      e.pop_back();
    else
      e[i] = kept;
  }
  return done(0);
}

// Grows or shrinks a fork.  New bytes read as zeros: the blocks a fork gains
// and the tail of its last block are zeroed before the length covers them,
// and a failed growth gives back what it took and keeps the length.
int hfs_resize_fork(HFSFile *f, int fork, uint64_t length, bool no_overflow) {
  HFSVolume *v = f->volume;
  uint32_t bs = v->info.blk_size;
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  uint64_t wanted64 = (length + bs - 1) / bs;
  if (wanted64 > UINT32_MAX) {
    errno = EFBIG;
    return HFS_REPORT(173, 0, "Invalid arguments");
  }
  uint32_t wanted = uint32_t(wanted64);
  hfs_fs_lock_real(v);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  uint64_t old_length = fd->logicalSize;
  uint32_t old_blocks = fd->totalBlocks;
  if (wanted > fd->totalBlocks) {
    while (fd->totalBlocks < wanted) {
      uint32_t need = wanted - fd->totalBlocks;
      HFSPlusExtentDescriptor e{0, need};
      // Contiguous growth first, else the search from the roving pointer.
      std::vector<HFSPlusExtentDescriptor> list;
      bool placed = false;
      if (fd->totalBlocks && all_extents(f, fork, &list) && !list.empty()) {
        const HFSPlusExtentDescriptor &last = list.back();
        uint64_t after = uint64_t(last.startBlock) + last.blockCount;
        for (uint32_t try_count = need; try_count && !placed && after + try_count <= v->info.num_blks;
             try_count = try_count > 1 ? try_count / 2 : 0) {
          HFSPlusExtentDescriptor c{uint32_t(after), try_count};
          if (hfs_test_extent_free(v, &c) == 0) {
            e = c;
            placed = true;
          }
        }
      }
      if (!placed && hfs_find_free_extent(v, &e, true) < 0)
        break;
      if (hfs_allocate_extent(v, &e) < 0)
        break;
      if (hfs_append_extent(f, fork, &e, no_overflow) < 0) {
        hfs_free_extent(v, &e);
        break;
      }
      v->info.next_alloc = e.startBlock + e.blockCount;
    }
    if (fd->totalBlocks < wanted) {
      hfs_truncate_fork_extents(f, fork, old_blocks);
      return done(-1);
    }
  }
  if (length > old_length && !(f->flags & HFSFF_SPECIAL)) {
    // Zero what the new length exposes, before it is exposed.
    fd->logicalSize = length;
    static const uint8_t zeros[65536] = {};
    for (uint64_t at = old_length; at < length;) {
      uint64_t n = length - at < sizeof zeros ? length - at : sizeof zeros;
      if (hfs_write(f, fork, int64_t(at), zeros, n) != int64_t(n)) {
        fd->logicalSize = old_length;
        hfs_truncate_fork_extents(f, fork, old_blocks);
        return done(-1);
      }
      at += n;
    }
  }
  fd->logicalSize = length;
  f->flags |= HFSFF_DIRTY;
  if (wanted < fd->totalBlocks && !(f->flags & HFSFF_SPECIAL) && hfs_truncate_fork_extents(f, fork, wanted) < 0) {
    v->damaged = true;
    return done(-1);
  }
  return done(0);
}
