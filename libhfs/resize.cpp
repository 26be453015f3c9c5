// Resizing a plain HFS Plus or HFSX volume in place: growing gives the new
// blocks to the allocator; shrinking first moves everything below the new
// end (the compaction: every file's forks, the special files, then the
// attribute extents), then cuts the bitmap.  Both end by giving the journal
// its default size, writing the headers and opening the volume again.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "libfsutils/btree/btreadfast.h"
#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"
#include "libhfs/hfs_wrapped.h"

namespace {

// Upper bound on a new block count. hfs_fs_resize compares the 64-bit quotient with it before
// narrowing to 32 bits.
constexpr uint32_t kMaxBlocks = 0xFFFFFC00u;
// Progress value sent when a phase starts and no fraction is known; known fractions run from 0 to
// 10000.
constexpr uint32_t kIndeterminate = 0xFFFFFFFFu;

void report(hfs_progress_fn progress, void *context, uint32_t phase, uint32_t value) {
  if (progress)
    progress(phase, value, context);
}

// Shared by the catalog walk and the attribute walk, so `seen` runs on from one to the other
// against a `total` that counts the leaf records of both trees.
struct CompactionProgress {
  uint64_t total = 0;
  uint64_t seen = 0;
  uint64_t step = 1;
  uint64_t next = 0;
  HFSVolume *volume = nullptr;
  hfs_progress_fn progress = nullptr;
  void *context = nullptr;
};

// Reports when `seen` reaches `next`, which then moves on by `step`. With total 5000 and step 5,
// record 1 reports 2 (1 * 10000 / 5000), record 5 reports 10, record 10 reports 20. The value is
// capped because a walk may meet more records than the tree headers counted.
void count_record(CompactionProgress *p) {
  p->seen++;
  if (!p->progress || p->total == 0 || p->seen < p->next)
    return;
  uint64_t value = p->seen * 10000 / p->total;
  p->progress(1, uint32_t(value > 10000 ? 10000 : value), p->context);
  p->next += p->step;
}

// Clears the bitmap bits [from, to) as they lie on the disk, whatever they
// held: bits past the last block are nobody's until the volume grows.  A
// piece at a time, however far the volume grows.
int clear_bitmap_bits(HFSVolume *v, uint32_t from, uint32_t to) {
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  constexpr uint64_t kPieceBits = 65536 * 8;
  std::vector<uint8_t> bytes;
  for (uint64_t at = from; at < to;) {
    // Pieces end on multiples of 64 KiB of bitmap, so the buffer stays within 65536 bytes and
    // later pieces start on a byte boundary.
    uint64_t end = std::min<uint64_t>(to, (at / kPieceBits + 1) * kPieceBits);
    uint64_t first = at / 8, last = (end - 1) / 8;
    bytes.resize(last - first + 1);
    // The bytes are read before they are changed because the first and last may hold bits outside
    // the range. For blocks 10 to 19, bytes 0 to 2 are rewritten while bits 0-9 and 20-23 keep
    // their values.
    if (hfs_read(alloc, HFSDataFork, int64_t(first), bytes.data(), bytes.size()) != int64_t(bytes.size()))
      return -1;
    // The lowest block of a byte is its highest bit: block 10 is mask 0x20 of byte 1.
    for (uint64_t b = at; b < end; b++)
      bytes[b / 8 - first] &= uint8_t(~(0x80u >> (b % 8)));
    if (hfs_write(alloc, HFSDataFork, int64_t(first), bytes.data(), bytes.size()) != int64_t(bytes.size()))
      return -1;
    at = end;
  }
  return 0;
}

// One bit per block, rounded up to bytes and then to whole blocks: 100000 blocks need 12500 bytes,
// which with 4096-byte blocks becomes 16384.
uint64_t bitmap_bytes_for(uint32_t blocks, uint32_t block_size) {
  uint64_t bytes = (uint64_t(blocks) + 7) / 8;
  return (bytes + block_size - 1) / block_size * block_size;
}

// Grows the allocation file to cover B blocks and hands the blocks from A
// to B to the allocator: afterwards num_blks is B and the free count is the
// clear bits below B.
int grow_allocation(HFSVolume *v, uint32_t B) {
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  HFSPlusForkData &fd = alloc->data_fork;
  uint32_t bs = v->info.blk_size, A = v->info.num_blks;
  uint64_t bytes = bitmap_bytes_for(B, bs);
  uint32_t wanted = uint32_t(bytes / bs);
  HFSPlusExtentDescriptor more{0, 0};
  // Bits in blocks the allocation file gains are zeroed with them.
  uint64_t zeroed_from = uint64_t(fd.totalBlocks) * bs * 8;
  if (wanted > fd.totalBlocks) {
    more.blockCount = wanted - fd.totalBlocks;
    if (hfs_find_free_extent(v, &more, false) < 0) {
      // No room in the old blocks: the blocks right after what the old
      // bitmap covers, which the new one will.
      more.startBlock = uint32_t(fd.logicalSize * 8 < A ? A : fd.logicalSize * 8);
      // The extent must also stay clear of the blocks reserved at the new end, which the caller
      // marks used afterwards.
      if (uint64_t(more.startBlock) + more.blockCount > B - hfs_fs_trailing_reserved_blocks(v))
        return -1;
    }
    // Zeroed before it joins the file, since stale contents would otherwise read as blocks in use.
    if (cache_zero(v->provider, hfs_block_position(v, more.startBlock), uint64_t(more.blockCount) * bs) < 0)
      return HFS_REPORT(HFS_ERR_ZERO_ALLOCATION_FILE, 0, "Unable to zero extended allocation file");
    if (hfs_append_extent(alloc, HFSDataFork, &more, false) < 0)
      return HFS_REPORT(HFS_ERR_APPEND_EXTENT, 0, "Unable to append extent to file %u (resource fork? %u, start block %u, block count %u)",
                        alloc->cnid, 0u, more.startBlock, more.blockCount);
  }
  if (bytes > fd.logicalSize)
    fd.logicalSize = bytes;
  fd.clumpSize = fd.totalBlocks * bs;
  alloc->flags |= HFSFF_DIRTY;
  // The count follows the bits: B − A new clear bits, whatever the bitmap's
  // own length in bits (counting that as well would count them twice).
  v->info.num_blks = B;
  // Clears just the bits the old bitmap blocks already held past A. With A = 30000, B = 100000 and
  // a bitmap of one 4096-byte block (32768 bits), that is 30000 to 32767; the later bits lie in
  // the blocks zeroed above. The inner maximum makes the range empty when the old bitmap ends
  // before A.
  if (clear_bitmap_bits(v, A, uint32_t(std::min<uint64_t>(B, std::max<uint64_t>(A, zeroed_from)))) < 0) {
    // The old count is restored so that the caller can mark the old tail used again in a volume of
    // the old size.
    v->info.num_blks = A;
    return -1;
  }
  v->info.free_blks += B - A;
  // Marked last: the extent may lie past A, in blocks that joined the volume with the new count,
  // and marking it before the clearing could have its bits wiped again.
  if (more.blockCount && hfs_allocate_extent(v, &more) < 0)
    return -1;
  return 0;
}

// Cuts the allocation file down to what B blocks need.
int shrink_allocation(HFSVolume *v, uint32_t B) {
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  HFSPlusForkData &fd = alloc->data_fork;
  uint32_t bs = v->info.blk_size;
  uint64_t bytes = bitmap_bytes_for(B, bs);
  uint32_t wanted = uint32_t(bytes / bs);
  // A bitmap that already fits in the wanted blocks keeps its extents, and just its sizes are set
  // below.
  if (fd.totalBlocks > wanted && hfs_truncate_fork_extents(alloc, HFSDataFork, wanted) < 0)
    return HFS_REPORT(HFS_ERR_TRUNCATE_EXTENTS, 0,
                      "Unable to truncate extents of file %u (resource fork? %u, current size %u blocks, wanted size "
                      "%u blocks)",
                      alloc->cnid, 0u, fd.totalBlocks, wanted);
  fd.logicalSize = bytes;
  fd.clumpSize = fd.totalBlocks * bs;
  alloc->flags |= HFSFF_DIRTY;
  return 0;
}

// Closes the volume and opens it again at the same place with the same mode. Everything needed is
// copied out first, and a reference of its own keeps the provider alive across the close. On
// failure the result is null and the old volume is gone all the same.
HFSVolume *reopen(HFSVolume *v) {
  cache *provider = cache_retain(v->provider);
  uint64_t offset = v->offset, container = v->container_offset, length = v->length;
  char mode[sizeof v->mode];
  memcpy(mode, v->mode, sizeof mode);
  mode[sizeof mode - 1] = 0;
  hfs_fs_close(v);
  HFSVolume *again = hfs_open(provider, offset, container, length, mode);
  int saved = errno;
  cache_release(provider);
  errno = saved;
  return again;
}

// The common way out after an error: it closes the volume and returns null, so the caller must not
// touch the volume again. The errno of the failure survives the close.
HFSVolume *fail_resize(HFSVolume *v) {
  hfs_fs_set_alloc_limit(v, 0);
  int saved = errno;
  hfs_fs_close(v);
  errno = saved;
  return nullptr;
}

// Marks or frees the reserved blocks at the end of a volume of `blocks` blocks: with 1000 blocks
// and a reserve of 2, blocks 998 and 999. `blocks` must not be less than the reserve, or the
// subtraction wraps.
bool mark_trailing(HFSVolume *v, uint32_t blocks, bool used) {
  uint32_t T = hfs_fs_trailing_reserved_blocks(v);
  HFSPlusExtentDescriptor tail{blocks - T, T};
  return (used ? hfs_allocate_extent(v, &tail) : hfs_free_extent(v, &tail)) == 0;
}

// The search stops below the reserved tail; those blocks are marked used and would otherwise hide
// the last block holding real data.
int last_used(HFSVolume *v, uint32_t *last) {
  uint32_t T = hfs_fs_trailing_reserved_blocks(v);
  return hfs_find_last_used_block(v, last, v->info.num_blks - T, nullptr, nullptr);
}

} // namespace

// Turns a move's progress into phase 3 values out of 10000. A total of zero is skipped, as it
// would divide by zero, and the result is 0 whatever happens.
int hfs_resize_move_progress(uint64_t total, uint64_t done, void *context) {
  auto *c = static_cast<hfs_resize_progress_context *>(context);
  if (c && c->progress && total)
    c->progress(3, uint32_t(done * 10000 / total), c->context);
  return 0;
}

// Called for the catalog's leaf records: file records have both forks relocated, other records are
// just counted. A result of -1 makes the walk fail.
int hfs_resize_catalog_callback(BTreeIterator *iterator, void *context) {
  auto *p = static_cast<CompactionProgress *>(context);
  count_record(p);
  uint16_t len = 0;
  const uint8_t *rec = bti_data(iterator, &len);
  if (!rec || len < 2 || hfs_record_type(rec) != kHFSPlusFileRecord)
    return 0;
  if (len < hfs_file::kSize) {
    HFS_REPORT_INCONSISTENT(0);
    return -1;
  }
  // Both forks are taken from a copy, so the second relocation does not depend on the iterator's
  // buffer staying unchanged during the first.
  uint8_t copy[hfs_file::kSize];
  memcpy(copy, rec, sizeof copy);
  uint32_t cnid = load_be32(copy + hfs_file::fileID);
  if (hfs_relocate_extents(p->volume, cnid, HFSDataFork, copy + hfs_file::dataFork, false) < 0 ||
      hfs_relocate_extents(p->volume, cnid, HFSRsrcFork, copy + hfs_file::resourceFork, false) < 0)
    return -1;
  return 0;
}

// Moves the attribute extents that reach past the limit. A fork data record and an extents record
// each carry up to eight extents and are handled on their own as the walk meets them, so no chain
// is followed from one to the next.
int hfs_resize_attr_callback(BTreeIterator *iterator, void *context) {
  auto *p = static_cast<CompactionProgress *>(context);
  HFSVolume *v = p->volume;
  count_record(p);
  uint16_t kl = 0, dl = 0;
  const uint8_t *key = bti_key(iterator, &kl);
  const uint8_t *rec = bti_data(iterator, &dl);
  // Checks the fixed part of the key. The name's own length is checked further down, once an
  // extent has to move.
  if (!key || kl < hfs_attr_key::attrName || kl > kHFSPlusAttrKeyMaximumLength) {
    hfs_log_error("Bad attribute key");
    return -1;
  }
  if (!rec || dl < hfs_attr_record::recordType + sizeof(uint32_t))
    return HFS_REPORT_INCONSISTENT(0);
  uint32_t type = load_be32(rec + hfs_attr_record::recordType);
  HFSPlusExtentDescriptor extents[8] = {};
  if (type == kHFSPlusAttrInlineData)
    return 0;
  if (type == kHFSPlusAttrForkData) {
    if (dl < hfs_attr_record::kForkDataSize)
      return HFS_REPORT_INCONSISTENT(0);
    HFSPlusForkData fd;
    hfs_fork_data_from_disk(&fd, rec + hfs_attr_record::theFork);
    memcpy(extents, fd.extents, sizeof extents);
  } else if (type == kHFSPlusAttrExtents) {
    if (dl < hfs_attr_record::kExtentsSize)
      return HFS_REPORT_INCONSISTENT(0);
    for (int i = 0; i < 8; i++) {
      const uint8_t *x = rec + hfs_attr_record::extents + hfs_fork::kExtentSize * i;
      extents[i] = {load_be32(x), load_be32(x + hfs_fork::kExtentBlockCount)};
    }
  } else {
    // An unknown record does not stop the walk. If it owns blocks past the new end, the last-used
    // check that closes the compaction still refuses the shrink.
    hfs_log_error("Unknown attribute record type %d", int(type));
    return 0;
  }
  uint32_t cnid = load_be32(key + hfs_attr_key::fileID);
  uint32_t limit = v->alloc_limit ? v->alloc_limit : v->info.num_blks;
  HFSFile *file = nullptr;
  // Room for 127 UTF-16 units at up to three UTF-8 bytes each, 381 bytes, and the terminator.
  char name[128 * 3 + 1];
  bool named = false;
  int rc = 0;
  for (int i = 0; i < 8 && rc == 0; i++) {
    HFSPlusExtentDescriptor x = extents[i];
    if (x.blockCount == 0)
      break;
    // An extent may end exactly at the limit: with limit 1000, 990+10 stays and 991+10 moves. One
    // that straddles the limit is moved whole, not split as a file fork's extent can be.
    if (uint64_t(x.startBlock) + x.blockCount <= limit)
      continue;
    // The file is opened at the first extent that has to move, then kept for the rest of the
    // record.
    if (!file && !(file = hfs_open_by_cnid(v, cnid, "r+t"))) {
      rc = HFS_REPORT(HFS_ERR_MOVE_FILE_FOR_RESIZE, 0, "Unable to move file for resize");
      break;
    }
    // The new place must be one free run of the full length; without one the shrink fails, even if
    // enough blocks are free in total.
    HFSPlusExtentDescriptor moved{0, x.blockCount};
    if (hfs_allocate_contiguous(v, &moved) < 0) {
      rc = HFS_REPORT(HFS_ERR_MOVE_NEEDS_DEFRAGMENT, 0, "Not enough contiguous space to move file (defragmentation required)");
      break;
    }
    if (!named) {
      uint16_t units = load_be16(key + hfs_attr_key::attrNameLen);
      // The length comes from the disk: it must fit both the name buffer and the key actually
      // read. The blocks just allocated are given back before leaving.
      if (units > 127 || hfs_attr_key::attrName + 2u * units > kl) {
        hfs_free_extent(v, &moved);
        rc = HFS_REPORT_INCONSISTENT(0);
        break;
      }
      std::vector<uint16_t> text(units);
      memcpy(text.data(), key + hfs_attr_key::attrName, 2u * units);
      utf16_to_utf8(text.data(), units, name, sizeof name, false);
      named = true;
    }
    // The old blocks are freed after the move has been recorded. If the move fails, the new blocks
    // go back instead, with errno kept from the failure.
    if (hfs_move_extent(file, HFSAttrFork, name, &x, &moved, uint8_t(BM_VERIFY_WRITES), nullptr, nullptr) < 0) {
      int saved = errno;
      hfs_free_extent(v, &moved);
      errno = saved;
      rc = -1;
      break;
    }
    if (hfs_free_extent(v, &x) < 0)
      rc = -1;
  }
  if (file)
    hfs_close(file);
  return rc;
}

// Empties the space above the new end without changing the volume's size; the caller cuts it
// afterwards. File forks go first, then the special files, then the attribute extents if blocks
// are still in the way. Returns 0 once the last used block fits below the new tail.
int hfs_compact_for_shrink(HFSVolume *volume, uint32_t new_blocks, hfs_progress_fn progress, void *context) {
  uint32_t T = hfs_fs_trailing_reserved_blocks(volume);
  // Moving data cannot reduce the number of used blocks: with 1000 blocks and 300 free, 700 are in
  // use and a shrink to 600 is refused at once.
  if (volume->info.num_blks - volume->info.free_blks > new_blocks)
    return HFS_REPORT(HFS_ERR_SHRINK_NO_ROOM, 0, "The volume does not have enough room to shrink to that size.");
  uint32_t last = 0;
  if (last_used(volume, &last) < 0)
    return -1;
  // The last used block must lie below the new reserved tail. For 1000 blocks and a reserve of 2,
  // block 997 fits (999 < 1000) and 998 does not.
  if (uint64_t(last) + T < new_blocks)
    return 0;
  // Keeps the limit below from becoming zero, which means no limit, or from wrapping.
  if (new_blocks <= T)
    return HFS_REPORT(HFS_ERR_BLOCK_COUNT_TOO_SMALL, 0,
                      "New block count %u is too small to contain file system data (need at least %u)", new_blocks,
                      last);
  report(progress, context, 1, kIndeterminate);
  // From here on this limit is the boundary the relocations move data below. Later exits go
  // through `done`, which lifts it again.
  hfs_fs_set_alloc_limit(volume, new_blocks - T);
  auto done = [&](int rc) {
    // The catalog leaves the relocations held (hfs_hold_catalog_leaf) go
    // out now, after the one sync of the moved data, before the shrink
    // writes the header that names the new end.
    hfs_release_held_leaves(volume);
    // A failed flush turns success into failure but does not replace an earlier error.
    if (volume->catalog_tree && bt_flush(volume->catalog_tree) < 0 && rc == 0)
      rc = HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)", bt_error(volume->catalog_tree));
    hfs_fs_set_alloc_limit(volume, 0);
    return rc;
  };
  // If the tree cannot be opened its walk is skipped, and the last-used check decides whether the
  // shrink can go on.
  if (!volume->attributes_tree)
    hfs_open_attributes_btree(volume);
  CompactionProgress p;
  p.volume = volume;
  p.progress = progress;
  p.context = context;
  if (BTreeHeaderRecord *h = bt_header(volume->catalog_tree))
    p.total += h->leafRecords;
  if (volume->attributes_tree)
    if (BTreeHeaderRecord *h = bt_header(volume->attributes_tree))
      p.total += h->leafRecords;
  // Rounded up, so both walks together make about a thousand reports at most: 2500 records give a
  // step of 3.
  p.step = (p.total + 999) / 1000;
  if (p.step == 0)
    p.step = 1;
  // The fast walk reads the nodes from the disk.
  bt_flush(volume->catalog_tree);
  int64_t value = 0;
  if (bt_read_fast(volume->catalog_tree, hfs_resize_catalog_callback, &p, &value, false) < 0) {
    int e = bt_error(volume->catalog_tree);
    // Error 11 is passed on without a further report, 12 is reported as a failed read with `value`
    // as its errno, and the rest as a damaged catalog.
    if (e == 11)
      return done(-1);
    if (e == 12)
      return done(HFS_REPORT(HFS_ERR_READ_DATA, 0, "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)", int(value),
                             0ull, nullptr, size_t(0)));
    return done(HFS_REPORT(HFS_ERR_CATALOG_INCONSISTENT, HFS_REPORT_BTREE_DECIMAL,
                           "The catalog btree is inconsistent and needs repair (btree error %d)", e));
  }
  // The catalog walk is over by now, so the catalog's own blocks do not move while it is being
  // read.
  for (int s : {HFS_SPECIAL_CATALOG, HFS_SPECIAL_EXTENTS, HFS_SPECIAL_ALLOCATION, HFS_SPECIAL_ATTRIBUTES,
                HFS_SPECIAL_STARTUP}) {
    HFSFile *f = volume->special[s];
    if (!f)
      continue;
    // A copy, because relocation rewrites the fork data of the open file as it goes. It is in host
    // order, unlike the catalog records.
    HFSPlusForkData fd = f->data_fork;
    if (hfs_relocate_extents(volume, f->cnid, HFSDataFork, &fd, true) < 0)
      return done(-1);
  }
  if (last_used(volume, &last) < 0)
    return done(-1);
  if (uint64_t(last) + T < new_blocks) {
    report(progress, context, 1, 10000);
    return done(0);
  }
  if (volume->attributes_tree) {
    bt_flush(volume->attributes_tree);
    if (bt_read_fast(volume->attributes_tree, hfs_resize_attr_callback, &p, &value, false) < 0) {
      int e = bt_error(volume->attributes_tree);
      if (e == 11)
        return done(-1);
      if (e == 12)
        return done(HFS_REPORT(HFS_ERR_READ_DATA, 0, "Unable to read data (errno %d, offset %llu, buffer %p, bytes %zu)",
                               int(value), 0ull, nullptr, size_t(0)));
      return done(HFS_REPORT_INCONSISTENT(0));
    }
  }
  if (last_used(volume, &last) < 0)
    return done(-1);
  if (uint64_t(last) + T < new_blocks) {
    report(progress, context, 1, 10000);
    return done(0);
  }
  return done(HFS_REPORT(HFS_ERR_BLOCK_COUNT_TOO_SMALL, 0,
                         "New block count %u is too small to contain file system data (need at least %u)", new_blocks,
                         last));
}

// Takes over the volume: on failure it is closed and the result is null, and on success the result
// may be a newly opened volume. Callers must go on with the returned pointer alone.
HFSVolume *hfs_fs_resize(HFSVolume *volume, uint64_t new_length, hfs_progress_fn progress, void *context,
                         uint32_t flags, uint32_t partition_block_size) {
  if (!hfs_fs_is_hfs_plus(volume)) {
    if (hfs_fs_is_wrapper(volume))
      return hfs_fs_resize_wrapped(volume, new_length, progress, context, flags, partition_block_size);
    HFS_REPORT(HFS_ERR_RESIZE_LEGACY, 0, "Cannot resize legacy HFS volumes");
    errno = ENOTSUP;
    return fail_resize(volume);
  }
  uint64_t provider_size = cache_size(volume->provider);
  // The offset is tested first so that the subtraction cannot wrap, and subtracting avoids
  // overflow in offset + new_length.
  if (volume->offset > provider_size || new_length > provider_size - volume->offset) {
    HFS_REPORT(HFS_ERR_SECTOR_COUNT_TOO_LARGE, 0, "New sector count is too large (count %llu, max %llu)",
               (unsigned long long)new_length,
               (unsigned long long)(provider_size > volume->offset ? provider_size - volume->offset : 0));
    return fail_resize(volume);
  }
  uint32_t bs = volume->info.blk_size;
  // Rounds down: 10000000 bytes in 4096-byte blocks make 2441 blocks, with 1664 bytes left over at
  // the end.
  uint64_t B64 = new_length / bs;
  if (B64 > kMaxBlocks) {
    HFS_REPORT(HFS_ERR_TOO_MANY_BLOCKS, 0, "Resize would result in more than 4bn blocks");
    return fail_resize(volume);
  }
  uint32_t B = uint32_t(B64), A = volume->info.num_blks;
  uint32_t T = hfs_fs_trailing_reserved_blocks(volume);
  if (B <= T + 1) {
    HFS_REPORT(HFS_ERR_BLOCK_COUNT_TOO_SMALL, 0,
               "New block count %u is too small to contain file system data (need at least %u)", B,
               A - volume->info.free_blks);
    return fail_resize(volume);
  }
  // The length can still differ by less than a block, so it is stored and the header written; no
  // blocks change hands and the same volume is returned.
  if (B == A) {
    volume->length = new_length;
    if (hfs_fs_flush_header(volume) < 0)
      return fail_resize(volume);
    return volume;
  }
  if (B > A) {
    // The old tail becomes ordinary space, and the new tail is marked once the bitmap covers it.
    // If growing fails, the old tail is marked again.
    if (!mark_trailing(volume, A, false))
      return fail_resize(volume);
    report(progress, context, 5, kIndeterminate);
    if (grow_allocation(volume, B) < 0) {
      hfs_log_error("unable to grow allocation file for resize");
      mark_trailing(volume, A, true);
      return fail_resize(volume);
    }
    volume->length = new_length;
    volume->info.num_blks = B;
    if (!mark_trailing(volume, B, true))
      return fail_resize(volume);
    HFSFile *catalog = volume->special[HFS_SPECIAL_CATALOG];
    // From one byte over 500 MiB, the catalog's clump size is raised to at least 1 MiB.
    if (uint64_t(B) * bs >= 0x1F400001ull && catalog && catalog->data_fork.clumpSize < 0x100000) {
      catalog->data_fork.clumpSize = 0x100000;
      catalog->flags |= HFSFF_DIRTY;
    }
  } else {
    report(progress, context, 0, kIndeterminate);
    if (hfs_compact_for_shrink(volume, B, progress, context) != 0)
      return fail_resize(volume);
    report(progress, context, 6, kIndeterminate);
    // Freed after the compaction, whose searches leave out the tail of the old size.
    if (!mark_trailing(volume, A, false))
      return fail_resize(volume);
    if (shrink_allocation(volume, B) < 0) {
      hfs_log_error("unable to shrink allocation file for resize");
      mark_trailing(volume, A, true);
      return fail_resize(volume);
    }
    volume->length = new_length;
    // The blocks cut off are all free by now, through the compaction and the release of the old
    // tail, so the free count falls by their full number: from 1000 to 800 blocks it loses 200.
    volume->info.free_blks -= A - B;
    volume->info.num_blks = B;
    // These blocks are free because the compaction left nothing in use from B - T upwards.
    if (!mark_trailing(volume, B, true))
      return fail_resize(volume);
  }
  // A journal that cannot be resized is logged and does not fail the resize.
  if ((volume->info.attributes & kHFSVolumeJournaledMask) && hfs_journal_resize(volume, 0) < 0)
    hfs_log_error("unable to resize journal during resize");
  if (hfs_fs_flush_header(volume) < 0)
    return fail_resize(volume);
  return reopen(volume);
}
