// HFSFile: an open file or special file with both forks in memory, itself a
// storage-library cache object; reading and writing forks, the registry of
// open files, flushing fork data back to the catalog, finalizing.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// The cast relies on the cache header lying at the very start of HFSFile.
HFSFile *as_file(cache *c) { return reinterpret_cast<HFSFile *>(c); }

int hfs_file_cache_read(cache *c, uint64_t offset, void *buffer, uint64_t length) {
  int64_t n = hfs_read(as_file(c), HFSDataFork, int64_t(offset), buffer, length);
  // The cache callback is all or nothing. hfs_read cuts a request at the fork's end, so 512 bytes
  // at offset 600 of a 1000-byte fork yields 400 and counts as an I/O error here.
  if (n < 0 || uint64_t(n) != length) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// A write past the end is not short: hfs_write grows the fork first.
int hfs_file_cache_write(cache *c, uint64_t offset, const void *buffer, uint64_t length) {
  int64_t n = hfs_write(as_file(c), HFSDataFork, int64_t(offset), buffer, length);
  if (n < 0 || uint64_t(n) != length) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int hfs_file_cache_size(cache *c, uint64_t *size, uint32_t *sector_length) {
  HFSFile *f = as_file(c);
  if (size)
    *size = f->data_fork.logicalSize;
  // A file not yet tied to a volume has no block size to give, so 512 stands in.
  if (sector_length)
    *sector_length = f->volume ? f->volume->info.blk_size : 512;
  return 0;
}

int hfs_file_cache_set_size(cache *c, uint64_t size) {
  HFSFile *f = as_file(c);
  if (hfs_set_fork_length(f, HFSDataFork, size, (f->flags & HFSFF_NO_OVERFLOW) != 0, true) < 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void hfs_file_cache_finalize(cache *c) {
  HFSFile *f = as_file(c);
  if (f->volume) {
    // Another thread may have found the file in the volume's table and
    // retained it since the last release began: then it lives on.
    HFSVolume *v = f->volume;
    hfs_fs_lock_real(v);
    // A count above 1 means someone besides the reference being dropped holds the file. The test
    // and the removal from the table happen under one lock, so no lookup can come in between.
    if (rt_get_retain_count(c) <= 1)
      hfs_file_finalize(f);
    hfs_fs_unlock_real(v);
  } else {
    // Without a volume there is no table entry or catalog record to deal with, only the name.
    free(f->name);
    f->name = nullptr;
  }
}

// Legacy HFS has no attributes or startup file, so these CNIDs are refused before any block is
// looked up.
bool is_hfs_only_missing(const HFSFile *f) {
  return !hfs_fs_is_hfs_plus(f->volume) && (f->cnid == kHFSAttributesFileID || f->cnid == kHFSStartupFileID);
}

// On legacy HFS the bitmap lies outside the allocation blocks, so it is read and written at a
// position of its own instead of through extents.
bool is_hfs_bitmap(const HFSFile *f) {
  return !hfs_fs_is_hfs_plus(f->volume) && f->cnid == kHFSAllocationFileID;
}

uint64_t hfs_bitmap_position(const HFSVolume *v) {
  // drVBMSt counts sectors from the volume's start. With 512-byte sectors, a value of 3 and a
  // volume at offset 0, the bitmap begins at byte 1536.
  return v->offset + uint64_t(load_be16(v->header + hfs_mdb::drVBMSt)) * v->sector_size;
}

// The legacy HFS bitmap (drVBMSt from the MDB) must lie inside the volume.
bool hfs_bitmap_in_volume(const HFSFile *f) {
  const HFSVolume *v = f->volume;
  // Measured from the volume's start, without v->offset, because v->length is measured that way
  // too.
  uint64_t start = uint64_t(load_be16(v->header + hfs_mdb::drVBMSt)) * v->sector_size;
  return start + f->data_fork.logicalSize <= v->length;
}

// Reads or writes [offset, offset + length) of a fork, one provider call per
// extent run.  Extents come from disk and are checked against the volume
// before any I/O.
int64_t transfer(HFSFile *f, int fork, int64_t offset, void *buffer, uint64_t length, bool writing) {
  HFSVolume *v = f->volume;
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  uint32_t bs = v->info.blk_size;
  uint64_t done = 0;
  auto *bytes = static_cast<uint8_t *>(buffer);
  // Each pass handles one run. With 4096-byte blocks, position 10000 is block 2, byte 1808; if one
  // block is left in the extent, the run is 2288 bytes and the next pass begins at 12288. A
  // failure in a later run returns the error, although the earlier runs are already done.
  while (done < length) {
    uint64_t pos = uint64_t(offset) + done;
    uint64_t block = pos / bs;
    HFSPlusExtentDescriptor ext;
    uint32_t within = 0;
    // The range test comes before the cast: a block number above 32 bits would otherwise wrap and
    // map to a different block.
    if (block > UINT32_MAX || hfs_map_file_block(f, fork, uint32_t(block), &ext, &within) < 0) {
      if (writing)
        return HFS_REPORT(HFS_ERR_WRITE_EXTENT, 0, "Unable to locate extent of file %u (resource fork? %u) for write of logical block %u",
                          f->cnid, unsigned(fork != HFSDataFork), unsigned(block));
      return HFS_REPORT(HFS_ERR_READ_EXTENT, 0, "Unable to locate extent of file %u (resource fork? %u) for read of logical block %u",
                        f->cnid, unsigned(fork != HFSDataFork), unsigned(block));
    }
    uint64_t in_block = pos % bs;
    uint64_t run = uint64_t(ext.blockCount - within) * bs - in_block;
    if (run > length - done)
      run = length - done;
    uint64_t at = hfs_block_position(v, uint64_t(ext.startBlock) + within) + in_block;
    // The bitmap names no place of data: only other writes wait for moves.
    bool ready = !writing || f->cnid == kHFSAllocationFileID || hfs_sync_moves(v) == 0;
    // If the pending moves cannot be synced, nothing is written and the failure takes the same
    // path as a failed write.
    int rc = !ready ? -1
             : writing ? cache_write(v->provider, at, bytes + done, run)
                       : cache_read(v->provider, at, bytes + done, run);
    if (rc < 0) {
      if (writing)
        return HFS_REPORT(HFS_ERR_WRITE_DATA, 0, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                          (unsigned long long)at, (void *)(bytes + done), size_t(run));
      return HFS_REPORT(HFS_ERR_READ_DATA, 0, "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                        (unsigned long long)at, (void *)(bytes + done), size_t(run));
    }
    done += run;
  }
  (void)fd;
  return int64_t(length);
}

} // namespace

// Lets an open file serve as a cache in its own right. The callbacks work on the data fork only;
// the resource fork is reached through hfs_read and hfs_write.
cache_fns hfs_file_fns = {
    .runtime_class = {.class_name = "HFSFile"},
    .read = hfs_file_cache_read,
    .write = hfs_file_cache_write,
    .get_size = hfs_file_cache_size,
    .set_size = hfs_file_cache_set_size,
    .finalize = hfs_file_cache_finalize,
};

// The pointer leads into the file object, so changes made through it are changes to the open file.
HFSPlusForkData *hfs_file_fork(HFSFile *f, int fork) { return fork == HFSDataFork ? &f->data_fork : &f->rsrc_fork; }

// Answers the number of bytes read, which is smaller than asked for when the request crosses the
// fork's end, and 0 at or beyond it. A negative offset or a length of 2 GiB or more is refused
// without a report.
int64_t hfs_read(HFSFile *f, int fork, int64_t offset, void *buffer, uint64_t length) {
  if (offset < 0 || length >= (1ull << 31))
    return -1;
  if (is_hfs_only_missing(f))
    return HFS_REPORT(HFS_ERR_NO_LEGACY_SPECIAL_FILE, 0, "There is no attributes or startup file on HFS");
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  if (uint64_t(offset) >= fd->logicalSize)
    return 0;
  // Cannot go below zero, since an offset at or past the end has already returned.
  if (length > fd->logicalSize - uint64_t(offset))
    length = fd->logicalSize - uint64_t(offset);
  if (is_hfs_bitmap(f)) {
    // The bitmap's start comes from the header on disk, so its range is checked before any I/O.
    if (!hfs_bitmap_in_volume(f))
      return HFS_REPORT_INCONSISTENT(0);
    uint64_t at = hfs_bitmap_position(f->volume) + uint64_t(offset);
    if (cache_read(f->volume->provider, at, buffer, length) < 0)
      return HFS_REPORT(HFS_ERR_READ_DATA, 0, "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                        (unsigned long long)at, buffer, size_t(length));
    return int64_t(length);
  }
  return transfer(f, fork, offset, buffer, length, false);
}

int64_t hfs_write(HFSFile *f, int fork, int64_t offset, const void *buffer, uint64_t length) {
  if (offset < 0 || length >= (1ull << 31))
    return -1;
  if (is_hfs_only_missing(f))
    return HFS_REPORT(HFS_ERR_NO_LEGACY_SPECIAL_FILE, 0, "There is no attributes or startup file on HFS");
  // Both the volume and this file must have been opened for writing.
  if (!f->volume->writable || !(f->flags & HFSFF_WRITABLE))
    return HFS_REPORT(HFS_ERR_WRITE_READ_ONLY_FILE, 0, "Attempt to write to file %u opened as read only (resource fork? %u)", f->cnid,
                      unsigned(fork != HFSDataFork));
  HFSPlusForkData *fd = hfs_file_fork(f, fork);
  // The fork grows before the data is written, because transfer can only write to blocks that
  // already have an extent. The sum cannot overflow, given the limits on offset and length above.
  if (uint64_t(offset) + length > fd->logicalSize) {
    uint64_t cur = fd->logicalSize;
    if (hfs_set_fork_length(f, fork, uint64_t(offset) + length, (f->flags & HFSFF_NO_OVERFLOW) != 0, true) < 0)
      return HFS_REPORT(HFS_ERR_GROW_FILE, 0, "Unable to grow file %u for write (resource fork? %u, current len %llu, required len %llu)",
                        f->cnid, unsigned(fork != HFSDataFork), (unsigned long long)cur,
                        (unsigned long long)(uint64_t(offset) + length));
  }
  if (is_hfs_bitmap(f)) {
    if (!hfs_bitmap_in_volume(f))
      return HFS_REPORT_INCONSISTENT(0);
    uint64_t at = hfs_bitmap_position(f->volume) + uint64_t(offset);
    if (cache_write(f->volume->provider, at, buffer, length) < 0)
      return HFS_REPORT(HFS_ERR_WRITE_DATA, 0, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                        (unsigned long long)at, buffer, size_t(length));
    return int64_t(length);
  }
  // transfer serves both directions through one pointer type; when writing, it only reads from the
  // buffer.
  return transfer(f, fork, offset, const_cast<void *>(buffer), length, true);
}

// Gives back blocks beyond the logical size, rounded up to whole blocks. With 4096-byte blocks,
// 5000 bytes need 2, so a fork of 8 is cut to 2. False means nothing was trimmed or a step failed;
// in the second case the data fork may already be shorter.
bool hfs_trim_extra(HFSFile *f) {
  HFS_ASSERT_TEXT(f->flags & HFSFF_WRITABLE, "file->flags & HFSFF_WRITABLE");
  if (f->flags & HFSFF_SPECIAL)
    return false;
  HFSVolume *v = f->volume;
  uint64_t bs = v->info.blk_size;
  bool trimmed = false;
  hfs_fs_lock_real(v);
  for (int fork : {HFSDataFork, HFSRsrcFork}) {
    HFSPlusForkData *fd = hfs_file_fork(f, fork);
    uint64_t needed = (fd->logicalSize + bs - 1) / bs;
    if (fd->totalBlocks <= needed)
      continue;
    if (hfs_truncate_fork_extents(f, fork, uint32_t(needed)) < 0) {
      hfs_fs_unlock_real(v);
      return false;
    }
    // Without this mark the flush would skip the file, and the catalog would still list the blocks
    // that were given back.
    f->flags |= HFSFF_DIRTY;
    trimmed = true;
  }
  hfs_fs_unlock_real(v);
  return trimmed;
}

int hfs_set_fork_length(HFSFile *f, int fork, uint64_t length, bool no_overflow, bool) {
  HFSVolume *v = f->volume;
  hfs_fs_lock_real(v);
  if (!v->writable || !(f->flags & HFSFF_WRITABLE)) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_WRITE_READ_ONLY_FILE, 0, "Attempt to write to file %u opened as read only (resource fork? %u)", f->cnid,
                      unsigned(fork != HFSDataFork));
  }
  // The legacy bitmap has a fixed place and size, so it can no more be resized than the two files
  // HFS lacks.
  if (!hfs_fs_is_hfs_plus(v) && (f->cnid == kHFSAllocationFileID || f->cnid == kHFSAttributesFileID ||
                                 f->cnid == kHFSStartupFileID)) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_NO_LEGACY_SPECIAL_FILE, 0, "There is no attributes or startup file on HFS");
  }
  // Growth allocates and zeroes; shrinking gives the blocks back.
  int rc = hfs_resize_fork(f, fork, length, no_overflow);
  hfs_fs_unlock_real(v);
  return rc;
}

int hfs_file_flush_metadata(HFSFile *f) {
  HFSVolume *v = f->volume;
  if (!v || !v->writable || !(f->flags & HFSFF_DIRTY))
    return 0;
  // The forks of special files are recorded in the volume header and not in the catalog.
  if (f->flags & HFSFF_SPECIAL)
    return hfs_fs_flush_header(v);
  hfs_fs_lock_real(v);
  bool plus = hfs_fs_is_hfs_plus(v);
  BTreeIterator *it = bti_create(v->catalog_tree);
  bool ok = false;
  // The remembered node and record number save a search, but records shift as the tree changes.
  // The position is used only if the record there still has the right type, a sufficient length
  // and this file's ID.
  if (it && bti_goto_record(it, f->catalog_node, f->catalog_record) >= 0) {
    uint16_t len = 0;
    const uint8_t *rec = bti_data(it, &len);
    if (rec && plus && len >= hfs_file::kSize && hfs_record_type(rec) == kHFSPlusFileRecord &&
        load_be32(rec + hfs_file::fileID) == f->cnid)
      ok = true;
    if (rec && !plus && len >= hfs_legacy_file::kSize && hfs_record_type(rec) == kHFSFileRecord &&
        load_be32(rec + hfs_legacy_file::fileID) == f->cnid)
      ok = true;
  }
  if (!ok) {
    if (it)
      bti_release(it);
    // The shortcut failed, so the record is searched for in the catalog.
    it = hfs_catalog_lookup_file(f);
  }
  if (!it) {
    hfs_fs_unlock_real(v);
    return HFS_REPORT(HFS_ERR_FLUSH_FIND_ENTRY, 0, "Unable to find catalog entry for file %u for metadata flush", f->cnid);
  }
  uint16_t len = 0;
  // The record is edited in place in the iterator's data, hence the cast. The changes reach the
  // tree through bti_mark_dirty, which must come before the release.
  auto *rec = const_cast<uint8_t *>(bti_data(it, &len));
  if (plus && rec && len >= hfs_file::kSize) {
    hfs_fork_data_to_disk(&f->data_fork, rec + hfs_file::dataFork);
    hfs_fork_data_to_disk(&f->rsrc_fork, rec + hfs_file::resourceFork);
    // Owner, group and mode are written only when the file carries them; otherwise the record
    // keeps what it has.
    if (f->flags & HFSFF_BSD_INFO) {
      uint8_t *bsd = rec + hfs_file::bsdInfo;
      store_be32(bsd + hfs_bsd::ownerID, f->owner_id);
      store_be32(bsd + hfs_bsd::groupID, f->group_id);
      store_be16(bsd + hfs_bsd::fileMode, f->file_mode);
    }
  } else if (rec && len >= hfs_legacy_file::kSize) {
    uint32_t bs = v->info.blk_size;
    store_be32(rec + hfs_legacy_file::dataLogicalSize, uint32_t(f->data_fork.logicalSize));
    // Legacy records store the physical size in bytes, not blocks: 10 blocks of 2048 give 20480.
    store_be32(rec + hfs_legacy_file::dataPhysicalSize, f->data_fork.totalBlocks * bs);
    store_be32(rec + hfs_legacy_file::rsrcLogicalSize, uint32_t(f->rsrc_fork.logicalSize));
    store_be32(rec + hfs_legacy_file::rsrcPhysicalSize, f->rsrc_fork.totalBlocks * bs);
    // A legacy catalog record has room for three extents per fork; further ones belong to the
    // overflow tree.
    for (int i = 0; i < 3; i++) {
      hfs_legacy_extent_put(rec + hfs_legacy_file::dataExtents, i, f->data_fork.extents[i]);
      hfs_legacy_extent_put(rec + hfs_legacy_file::rsrcExtents, i, f->rsrc_fork.extents[i]);
    }
  }
  bti_mark_dirty(it);
  bti_release(it);
  f->flags &= ~HFSFF_DIRTY;
  hfs_fs_unlock_real(v);
  return 0;
}

void hfs_close(HFSFile *f) {
  if (!f)
    return;
  // Kept in a local because the release may free f while the unlock still needs the volume. The
  // flush and the finalizer take the same lock again, so it must allow nested locking by one
  // thread.
  HFSVolume *v = f->volume;
  hfs_fs_lock_real(v);
  hfs_file_flush_metadata(f);
  // The release can change errno, so the value left by the flush is kept for the caller.
  int saved = errno;
  cache_release(&f->header);
  errno = saved;
  hfs_fs_unlock_real(v);
}

HFSFile *hfs_file_create() {
  return reinterpret_cast<HFSFile *>(cache_create_instance(&hfs_file_fns, sizeof(HFSFile)));
}

void hfs_file_register(HFSFile *f) {
  // Linking a file twice would break both lists, so the flag makes a second call do nothing.
  if (f->flags & HFSFF_REGISTERED)
    return;
  HFSVolume *v = f->volume;
  // The low byte of the CNID picks the chain: 0x110 and 0x210 share bucket 0x10. New files go to
  // the front.
  HFSFile **bucket = &v->file_table[f->cnid & 0xFF];
  f->table_next = *bucket;
  f->table_prev = nullptr;
  if (*bucket)
    (*bucket)->table_prev = f;
  *bucket = f;
  // Special files can be found by CNID but stay out of the list of open files.
  if (!(f->flags & HFSFF_SPECIAL)) {
    f->list_next = v->open_files;
    f->list_prev = nullptr;
    if (v->open_files)
      v->open_files->list_prev = f;
    v->open_files = f;
  }
  f->flags |= HFSFF_REGISTERED;
}

// The caller owns the added reference. No lock is taken here, so the caller must hold the volume
// lock; otherwise the file could be finalized between the match and the retain.
HFSFile *hfs_find_open_file(HFSVolume *v, uint32_t cnid) {
  for (HFSFile *f = v->file_table[cnid & 0xFF]; f; f = f->table_next)
    if (f->cnid == cnid) {
      cache_retain(&f->header);
      return f;
    }
  return nullptr;
}

void hfs_file_finalize(HFSFile *f) {
  HFSVolume *v = f->volume;
  hfs_fs_lock_real(v);
  // The flag is set before any work, so a second or nested call returns at once.
  if (f->flags & HFSFF_FINALIZED) {
    hfs_fs_unlock_real(v);
    return;
  }
  f->flags |= HFSFF_FINALIZED;
  // Allocation beyond the logical sizes goes back, unless the opener asked
  // for it to stay ('t').
  if ((f->flags & HFSFF_WRITABLE) && v->writable && !(f->flags & (HFSFF_SPECIAL | HFSFF_KEEP_EXTRA)))
    hfs_trim_extra(f);
  // Without a previous entry the file is the head of its chain, so the bucket itself must move on.
  // The same holds for the open-files list.
  if (f->flags & HFSFF_REGISTERED) {
    if (f->table_prev)
      f->table_prev->table_next = f->table_next;
    else
      v->file_table[f->cnid & 0xFF] = f->table_next;
    if (f->table_next)
      f->table_next->table_prev = f->table_prev;
    if (!(f->flags & HFSFF_SPECIAL)) {
      if (f->list_prev)
        f->list_prev->list_next = f->list_next;
      else
        v->open_files = f->list_next;
      if (f->list_next)
        f->list_next->list_prev = f->list_prev;
    }
    f->flags &= ~HFSFF_REGISTERED;
  }
  // Comes after the trim, which may have marked the file dirty, so the catalog gets the final
  // extents.
  hfs_file_flush_metadata(f);
  hfs_fs_unlock_real(v);
  free(f->name);
  f->name = nullptr;
}

// Doubles the block size from 4096 until the block count is at most 0xFFFFFC00, which fits 32
// bits. For 16 TiB, 4096 would give 2^32 blocks, so the answer is 8192.
uint32_t hfs_default_block_size(uint64_t size) {
  uint64_t bs = 4096;
  while (size / bs > 0xFFFFFC00ull)
    bs *= 2;
  return uint32_t(bs);
}
