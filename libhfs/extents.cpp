// Fork extents, the read side: listing a fork's extents and mapping a fork
// block to the extent that holds it, through the fork data and the extents
// overflow B-tree.  Every extent read from disk is checked against the
// volume's block count before anyone does I/O with it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// Maps the caller's fork number to the type byte stored in extent keys. Any number other than
// HFSDataFork counts as the resource fork.
uint8_t fork_type(int fork) { return fork == HFSDataFork ? kHFSDataForkType : kHFSResourceForkType; }

// Writes the search key into the caller's buffer in the volume's own layout and answers its
// length. Callers size the buffer for the HFS Plus key, the longer of the two; a legacy key keeps
// only 16 bits of the start block.
uint16_t make_extent_key(const HFSVolume *v, uint8_t *key, uint8_t type, uint32_t file_id, uint32_t start) {
  if (hfs_fs_is_hfs_plus(v)) {
    key[hfs_extent_key::forkType] = type;
    // Callers pass an uninitialized stack buffer, so the pad byte has to be set here.
    key[hfs_extent_key::pad] = 0;
    store_be32(key + hfs_extent_key::fileID, file_id);
    store_be32(key + hfs_extent_key::startBlock, start);
    return kHFSPlusExtentKeyMaximumLength;
  }
  key[hfs_legacy_extent_key::forkType] = type;
  store_be32(key + hfs_legacy_extent_key::fileID, file_id);
  store_be16(key + hfs_legacy_extent_key::startBlock, uint16_t(start));
  return kHFSExtentKeyMaximumLength;
}

// The fork and start block of an overflow key; false for a short key.
bool parse_extent_key(const HFSVolume *v, const uint8_t *key, uint16_t len, uint8_t *type, uint32_t *file_id,
                      uint32_t *start) {
  if (hfs_fs_is_hfs_plus(v)) {
    // On false the outputs are left unset, so callers must test the result before they look at the
    // type, file or start block.
    if (!key || len < kHFSPlusExtentKeyMaximumLength)
      return false;
    *type = key[hfs_extent_key::forkType];
    *file_id = load_be32(key + hfs_extent_key::fileID);
    *start = load_be32(key + hfs_extent_key::startBlock);
    return true;
  }
  if (!key || len < kHFSExtentKeyMaximumLength)
    return false;
  *type = key[hfs_legacy_extent_key::forkType];
  *file_id = load_be32(key + hfs_legacy_extent_key::fileID);
  *start = load_be16(key + hfs_legacy_extent_key::startBlock);
  return true;
}

// The least data length a record must have before its descriptors may be decoded.
uint32_t record_bytes(const HFSVolume *v) { return hfs_fs_is_hfs_plus(v) ? kHFSPlusExtentRecordSize : kHFSExtentRecordSize; }

// Packs both error codes into one number: the iterator's in the high half and, when that is 1, the
// tree's in the low half. Iterator error 1 with tree error 5 gives 0x10005; iterator error 3 gives
// 0x30000. It reads the iterator, so it has to run before bti_release.
int tree_error(BTreeIterator *it, BTree *tree) {
  int e = bti_error(it);
  int code = e << 16;
  if (e == 1)
    code |= bt_error(tree) & 0xFFFF;
  return code;
}

} // namespace

// Neither i nor the record's length is checked here; callers do that first. Legacy descriptors are
// widened to the HFS Plus form, so the rest of the code handles a single type.
void hfs_record_extent_get(const HFSVolume *v, const uint8_t *record, uint32_t i, HFSPlusExtentDescriptor *e) {
  if (hfs_fs_is_hfs_plus(v)) {
    e->startBlock = load_be32(record + hfs_fork::kExtentSize * i);
    e->blockCount = load_be32(record + hfs_fork::kExtentSize * i + hfs_fork::kExtentBlockCount);
  } else {
    *e = hfs_legacy_extent_get(record, i);
  }
}

void hfs_record_extent_set(const HFSVolume *v, uint8_t *record, uint32_t i, const HFSPlusExtentDescriptor *e) {
  if (hfs_fs_is_hfs_plus(v)) {
    store_be32(record + hfs_fork::kExtentSize * i, e->startBlock);
    store_be32(record + hfs_fork::kExtentSize * i + hfs_fork::kExtentBlockCount, e->blockCount);
  } else {
    hfs_legacy_extent_put(record, i, *e);
  }
}

bool hfs_extent_in_volume(HFSVolume *v, const HFSPlusExtentDescriptor *e, uint32_t cnid) {
  // The sum is taken in 64 bits because a start of 0xFFFFFFFF with a count of 2 would wrap to 1 in
  // 32 bits and pass. An extent that ends exactly at the last block is accepted.
  if (uint64_t(e->startBlock) + e->blockCount <= v->info.num_blks)
    return true;
  HFS_REPORT_INCONSISTENT(0);
  (void)cnid;
  // Set after the report, so that nothing done while reporting can replace the errno the caller
  // sees.
  errno = EIO;
  return false;
}

// The name alone is not enough: the volume must be HFS Plus, be marked as journaled, and hold the
// file in its root folder. A ".journal" in another folder is an ordinary file.
bool hfs_is_journal_file(const HFSFile *f) {
  const HFSVolume *v = f->volume;
  return hfs_fs_is_hfs_plus(v) && (v->info.attributes & kHFSVolumeJournaledMask) && f->parent == kHFSRootFolderID &&
         f->name && strcmp(f->name, ".journal") == 0;
}

// A volume has one hook, so a second call replaces the first along with its context.
void hfs_set_extent_hook(HFSVolume *v, hfs_extent_hook hook, void *user_data) {
  v->extent_changed = hook;
  v->extent_changed_context = user_data;
}

// On entry *count is the room in out; on success it becomes the number of extents in the fork,
// even if fewer were copied. With room for 4 and a fork of 10, four are copied and *count is 10. A
// null out just counts. On a failure *count is left alone.
int hfs_get_fork_extents(HFSFile *f, int fork, HFSPlusExtentDescriptor *out, uint32_t *count) {
  HFSVolume *v = f->volume;
  hfs_fs_lock_real(v);
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  uint32_t cap = out ? *count : 0;
  uint32_t seen = 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < v->extents_per_record && sum < fd->totalBlocks; i++) {
    const HFSPlusExtentDescriptor &e = fd->extents[i];
    if (!e.blockCount)
      break;
    if (seen < cap)
      out[seen] = e;
    seen++;
    sum += e.blockCount;
  }
  // The fork data does not cover the whole fork, so the rest must be in the overflow tree. The
  // extents file is kept out because the tree would have to search itself to find its own blocks.
  if (sum < fd->totalBlocks && f->cnid != kHFSExtentsFileID) {
    BTreeIterator *it = bti_create(v->extents_tree);
    if (!it) {
      hfs_fs_unlock_real(v);
      return HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
                        bt_error(v->extents_tree));
    }
    uint8_t key[kHFSPlusExtentKeyMaximumLength];
    uint8_t type = fork_type(fork);
    // An overflow record is keyed by the first fork block it covers. If the fork data accounts for
    // 100 blocks, the next record starts at 100.
    uint16_t klen = make_extent_key(v, key, type, f->cnid, uint32_t(sum));
    bool ok = bti_find_key_unsafe(it, key, klen, nullptr) >= 0;
    while (ok && sum < fd->totalBlocks) {
      uint16_t kl = 0, dl = 0;
      const uint8_t *k = bti_key(it, &kl);
      const uint8_t *d = bti_data(it, &dl);
      uint8_t t;
      uint32_t id, start;
      // The order of the tests matters: id and t have values only once the key has been parsed. A
      // record of another file or fork means this fork has no more.
      if (!d || dl < record_bytes(v) || !parse_extent_key(v, k, kl, &t, &id, &start) || id != f->cnid || t != type)
        break;
      bool empty = false;
      for (uint32_t i = 0; i < v->extents_per_record && sum < fd->totalBlocks; i++) {
        HFSPlusExtentDescriptor e;
        hfs_record_extent_get(v, d, i, &e);
        if (!e.blockCount) {
          // A record whose very first extent is empty adds no blocks, so the walk stops there
          // instead of going on to the next record.
          empty = i == 0;
          break;
        }
        if (seen < cap)
          out[seen] = e;
        seen++;
        sum += e.blockCount;
      }
      if (empty || sum >= fd->totalBlocks)
        break;
      ok = bti_next_unsafe(it) >= 0;
    }
    int terr = tree_error(it, v->extents_tree);
    bti_release(it);
    if (sum < fd->totalBlocks) {
      hfs_fs_unlock_real(v);
      // sum is the first block without an extent. The tree error is passed as argument 1, though
      // the text shows the block first, because the report keeps argument 1 as its value.
      return HFS_REPORT(HFS_ERR_FIND_BLOCK_EXTENT, HFS_REPORT_BTREE_HEX,
                        "Unable to find the extent for block %2$u of file with CNID %3$u, fork %6$u (tree error %1$d, "
                        "total blocks %4$u, extents %5$u)",
                        terr, unsigned(sum), f->cnid, fd->totalBlocks, seen, unsigned(fork));
    }
  } else if (sum < fd->totalBlocks) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_FIND_BLOCK_EXTENT, HFS_REPORT_BTREE_HEX,
                      "Unable to find the extent for block %2$u of file with CNID %3$u, fork %6$u (tree error %1$d, "
                      "total blocks %4$u, extents %5$u)",
                      0, unsigned(sum), f->cnid, fd->totalBlocks, seen, unsigned(fork));
  }
  *count = seen;
  hfs_fs_unlock_real(v);
  return 0;
}

// Answers the whole extent that holds the block, plus the block's distance from the extent's
// start. With extents of 10 and 5 blocks, block 12 gives the second extent and offset 2. offset
// may be null. On failure neither output is written.
int hfs_map_file_block(HFSFile *f, int fork, uint32_t block, HFSPlusExtentDescriptor *out, uint32_t *offset) {
  HFSVolume *v = f->volume;
  hfs_fs_lock_real(v);
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  // Drops the lock before reporting. The iterator is not known here, so callers release it first.
  auto fail = [&](int terr) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_FIND_BLOCK_EXTENT, HFS_REPORT_BTREE_HEX,
                      "Unable to find the extent for block %2$u of file with CNID %3$u, fork %6$u (tree error %1$d, "
                      "total blocks %4$u, extents %5$u)",
                      terr, block, f->cnid, fd->totalBlocks, 0u, unsigned(fork));
  };
  // Both ways of finding an extent end here, so none is handed out before it has been checked
  // against the volume. start is the fork block at which e begins.
  auto found = [&](const HFSPlusExtentDescriptor &e, uint64_t start) {
    if (!hfs_extent_in_volume(v, &e, f->cnid)) {
      hfs_fs_unlock_real(v);
      return -1;
    }
    *out = e;
    if (offset)
      *offset = uint32_t(block - start);
    hfs_fs_unlock_real(v);
    return 0;
  };
  if (block >= fd->totalBlocks)
    return fail(0);
  uint64_t start = 0;
  for (uint32_t i = 0; i < v->extents_per_record; i++) {
    const HFSPlusExtentDescriptor &e = fd->extents[i];
    if (!e.blockCount)
      break;
    if (block >= start && block < start + e.blockCount)
      return found(e, start);
    start += e.blockCount;
  }
  if (f->cnid == kHFSExtentsFileID)
    return fail(0);
  BTreeIterator *it = bti_create(v->extents_tree);
  if (!it) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
                      bt_error(v->extents_tree));
  }
  uint8_t key[kHFSPlusExtentKeyMaximumLength];
  uint8_t type = fork_type(fork);
  // The key holds the wanted block, which usually lies inside a record rather than at its start,
  // so the search may land on a neighbour.
  uint16_t klen = make_extent_key(v, key, type, f->cnid, block);
  int terr = 0;
  if (bti_find_key_unsafe(it, key, klen, nullptr) < 0) {
    terr = tree_error(it, v->extents_tree);
    bti_release(it);
    return fail(terr);
  }
  {
    uint16_t kl = 0;
    const uint8_t *k = bti_key(it, &kl);
    uint8_t t;
    uint32_t id, s;
    // Landing on a later record, or on another fork's, means the wanted one may be just before.
    // With records starting at 100 and 180, a search for 150 that lands on 180 steps back to 100.
    if (!k || !parse_extent_key(v, k, kl, &t, &id, &s) || id != f->cnid || t != type || s > block) {
      if (bti_prev_unsafe(it) < 0) {
        terr = tree_error(it, v->extents_tree);
        bti_release(it);
        return fail(terr);
      }
    }
  }
  // Each record of the fork adds at least one block, so the walk ends.
  for (;;) {
    uint16_t kl = 0, dl = 0;
    const uint8_t *k = bti_key(it, &kl);
    const uint8_t *d = bti_data(it, &dl);
    uint8_t t;
    uint32_t id, s;
    if (!d || dl < record_bytes(v) || !parse_extent_key(v, k, kl, &t, &id, &s) || id != f->cnid || t != type ||
        s > block)
      break;
    // run is the fork block at which the next extent begins, counted from the record's own key
    // rather than from the fork data.
    uint64_t run = s;
    for (uint32_t i = 0; i < v->extents_per_record; i++) {
      HFSPlusExtentDescriptor e;
      hfs_record_extent_get(v, d, i, &e);
      if (!e.blockCount)
        break;
      if (block >= run && block < run + e.blockCount) {
        bti_release(it);
        return found(e, run);
      }
      run += e.blockCount;
    }
    // run == s means the record added no blocks; leaving here keeps the rule that each step moves
    // forward. The walk also ends once the fork's total is covered or there is no next record.
    if (run >= fd->totalBlocks || run == s || bti_next_unsafe(it) < 0)
      break;
  }
  terr = tree_error(it, v->extents_tree);
  bti_release(it);
  return fail(terr);
}

// Puts the caller's iterator on a record of the given file and fork. The start block of the record
// found is not compared, so a caller that needs it must read the key. The iterator stays the
// caller's on failure too.
int hfs_first_extent_record(HFSVolume *v, uint32_t file_id, bool resource, uint32_t start_block, BTreeIterator *it) {
  uint8_t key[kHFSPlusExtentKeyMaximumLength];
  uint16_t klen = make_extent_key(v, key, resource ? 0xFF : 0x00, file_id, start_block);
  hfs_fs_lock_real(v);
  int rc = bti_find_key_unsafe(it, key, klen, nullptr);
  hfs_fs_unlock_real(v);
  if (rc < 0)
    return -1;
  uint16_t kl = 0;
  const uint8_t *k = bti_key(it, &kl);
  uint8_t t;
  uint32_t id, s;
  if (!parse_extent_key(v, k, kl, &t, &id, &s) || id != file_id || t != (resource ? 0xFF : 0x00)) {
    // Marks the end, so that the caller can tell "no such record" from a failed read by asking the
    // iterator.
    bti_set_error(it, BTI_ERR_END);
    return -1;
  }
  return 0;
}

int hfs_next_extent_record(HFSVolume *v, BTreeIterator *it) {
  uint16_t kl = 0;
  const uint8_t *k = bti_key(it, &kl);
  uint8_t t0;
  uint32_t id0, s0;
  // The file and fork are noted before moving, because afterwards the iterator shows the next
  // record's key. The iterator must already stand on a record.
  if (!parse_extent_key(v, k, kl, &t0, &id0, &s0))
    return -1;
  hfs_fs_lock_real(v);
  int rc = bti_next_unsafe(it);
  hfs_fs_unlock_real(v);
  if (rc < 0)
    return -1;
  k = bti_key(it, &kl);
  uint8_t t;
  uint32_t id, s;
  if (!parse_extent_key(v, k, kl, &t, &id, &s) || id != id0 || t != t0) {
    bti_set_error(it, BTI_ERR_END);
    return -1;
  }
  return 0;
}

// Prints the data fork's extents to stderr and marks those that disagree with the fork's total. It
// works on HFS Plus volumes only and changes nothing.
void hfs_dump_file_extents(HFSVolume *v, uint32_t cnid) {
  if (!hfs_fs_is_hfs_plus(v))
    return;
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, true);
  if (!it)
    return;
  uint16_t len = 0;
  const uint8_t *r = bti_data(it, &len);
  if (!r || len < hfs_file::kSize || load_be16(r + hfs_file::recordType) != kHFSPlusFileRecord) {
    bti_release(it);
    return;
  }
  HFSPlusForkData fd;
  // Decoded into a local before the release, since r points at data got from the iterator.
  hfs_fork_data_from_disk(&fd, r + hfs_file::dataFork);
  bti_release(it);
  uint64_t counted = 0;
  // counted is the number of blocks listed so far. With a total of 10 and extents of 6 and 6, the
  // second prints "(!= 4!)", as only 4 were missing. Once the total is reached, any extent that is
  // not zero is marked too.
  auto print = [&](const HFSPlusExtentDescriptor &e) {
    if (counted >= fd.totalBlocks) {
      if (e.startBlock || e.blockCount)
        fprintf(stderr, "  %u, %u (!= 0!)\n", e.startBlock, e.blockCount);
      return;
    }
    uint64_t missing = fd.totalBlocks - counted;
    if (!e.blockCount)
      fprintf(stderr, "  %u, %u (== 0!)\n", e.startBlock, e.blockCount);
    else if (e.blockCount > missing)
      fprintf(stderr, "  %u, %u (!= %u!)\n", e.startBlock, e.blockCount, unsigned(missing));
    else
      fprintf(stderr, "  %u, %u\n", e.startBlock, e.blockCount);
    counted += e.blockCount;
  };
  for (const auto &e : fd.extents)
    print(e);
  hfs_fs_lock_real(v);
  BTreeIterator *x = bti_create(v->extents_tree);
  uint8_t key[kHFSPlusExtentKeyMaximumLength];
  uint16_t klen = make_extent_key(v, key, kHFSDataForkType, cnid, 0);
  // Start block 0 sorts ahead of the fork's overflow records, so the search comes to the first of
  // them whatever its start.
  if (x && bti_find_key_or_next(x, key, klen) >= 0) {
    do {
      uint16_t kl = 0, dl = 0;
      const uint8_t *k = bti_key(x, &kl);
      const uint8_t *d = bti_data(x, &dl);
      uint8_t t;
      uint32_t id, start;
      if (!d || dl < kHFSPlusExtentRecordSize || !parse_extent_key(v, k, kl, &t, &id, &start) || id != cnid ||
          t != kHFSDataForkType)
        break;
      // If 100 blocks are listed so far and the record's key says 120, this prints "120 != 100".
      // The listing still goes on, to show the rest.
      if (start != counted)
        fprintf(stderr, "  incorrect start_block (%u != %u)!\n", start, unsigned(counted));
      // The count of 8 holds because legacy volumes were turned away at the top.
      for (uint32_t i = 0; i < 8; i++) {
        HFSPlusExtentDescriptor e;
        hfs_record_extent_get(v, d, i, &e);
        print(e);
      }
    } while (bti_next_unsafe(x) >= 0);
  }
  if (x)
    bti_release(x);
  hfs_fs_unlock_real(v);
  if (counted < fd.totalBlocks)
    fprintf(stderr, "  missing %u blocks!\n", unsigned(fd.totalBlocks - counted));
}
