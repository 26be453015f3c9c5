// The bitmap of allocation blocks in use, for the partition map's display
// and the movers: the allocation file itself, or only the blocks of the
// volume's metadata.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/bitmap.h"
#include "libhfs/hfs_internal.h"
#include "libhfs/hfs_move.h"

namespace {

// The reserved bytes at each end of a volume: boot blocks and header at the
// start, the alternate header and the spare sector at the end.
constexpr uint64_t kReservedEndBytes = 1536;
// The first guess at a fork's extent count.
constexpr uint32_t kExtentListStart = 4096;

// Marks an extent of blocks; false when it does not lie inside the bitmap.
bool mark(used_bitmap *out, uint64_t start, uint64_t count) {
  if (start > out->length || count > out->length - start) {
    HFS_REPORT_INCONSISTENT(0);
    return false;
  }
  if (count)
    bitmap_set_bits(out->bitmap, start, count);
  return true;
}

bool mark_fork(HFSFile *file, used_bitmap *out) {
  if (!file)
    return true;
  std::vector<HFSPlusExtentDescriptor> extents(kExtentListStart);
  uint32_t count = uint32_t(extents.size());
  if (hfs_get_fork_extents(file, HFSDataFork, extents.data(), &count) < 0)
    return false;
  if (count > extents.size()) {
    extents.resize(count);
    if (hfs_get_fork_extents(file, HFSDataFork, extents.data(), &count) < 0)
      return false;
  }
  for (uint32_t i = 0; i < count && i < extents.size(); i++)
    if (!mark(out, extents[i].startBlock, extents[i].blockCount))
      return false;
  return true;
}

// The journal's place counts from the volume's start (the info block's
// offset), never from the provider's: the handle's journal_offset also holds
// the volume's own offset.  An external journal leaves only its info block.
bool mark_journal(HFSVolume *v, used_bitmap *out) {
  if (!hfs_fs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask))
    return true;
  if (!mark(out, v->info.journal_info_block, 1))
    return false;
  if (!(v->jib.flags & kJIJournalInFSMask))
    return true;
  const uint64_t bs = out->blockSize;
  uint64_t end;
  if (__builtin_add_overflow(v->jib.offset, v->jib.size, &end)) {
    HFS_REPORT_INCONSISTENT(0);
    return false;
  }
  uint64_t first = v->jib.offset / bs;
  uint64_t last = (end + bs - 1) / bs;
  if (last < first) {
    HFS_REPORT_INCONSISTENT(0);
    return false;
  }
  return mark(out, first, last - first);
}

bool mark_metadata(HFSVolume *v, used_bitmap *out) {
  uint64_t ends = (kReservedEndBytes + out->blockSize - 1) / out->blockSize;
  if (ends > out->length)
    ends = out->length;
  if (!mark(out, 0, ends) || !mark(out, out->length - ends, ends))
    return false;
  for (int s : {HFS_SPECIAL_ALLOCATION, HFS_SPECIAL_CATALOG, HFS_SPECIAL_EXTENTS, HFS_SPECIAL_ATTRIBUTES,
                HFS_SPECIAL_BADBLOCKS})
    if (!mark_fork(v->special[s], out))
      return false;
  if (v->hotfile_tree && !mark_fork(v->hotfile_file, out))
    return false;
  return mark_journal(v, out);
}

} // namespace

int hfs_fs_get_used_bitmap(HFSVolume *volume, used_bitmap *out, uint32_t options) {
  if (!volume || !out) {
    errno = EINVAL;
    return -1;
  }
  *out = used_bitmap{};
  out->sectorSize = volume->sector_size;
  HFSVolume *work = volume;
  HFSVolume *embedded = nullptr;
  bool ok = true;
  if (hfs_fs_is_wrapper(volume)) {
    embedded = hfs_fs_open_embedded(volume, "r");
    if (!embedded) {
      *out = used_bitmap{};
      return -1;
    }
    work = embedded;
    uint64_t start = load_be16(volume->header + hfs_mdb::kEmbedStartBlock);
    out->offset = start * volume->info.blk_size / volume->sector_size + volume->info.first_alloc_sector;
  } else if (!hfs_fs_is_hfs_plus(volume)) {
    out->offset = volume->info.first_alloc_sector;
  }
  out->free = work->info.free_blks;
  out->blockSize = work->info.blk_size;
  out->length = work->info.num_blks;
  out->bitmap_bytes = (out->length + 7) / 8;
  out->bitmap = static_cast<uint8_t *>(calloc(1, out->bitmap_bytes ? out->bitmap_bytes : 1));
  if (!out->bitmap) {
    HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    ok = false;
  } else if (!(options & HFS_USED_BITMAP_METADATA_ONLY)) {
    ok = !out->bitmap_bytes || hfs_read(work->special[HFS_SPECIAL_ALLOCATION], HFSDataFork, 0, out->bitmap,
                                        out->bitmap_bytes) == int64_t(out->bitmap_bytes);
    if (!ok)
      HFS_REPORT_INCONSISTENT(0);
  } else {
    ok = mark_metadata(work, out);
  }
  int saved = errno;
  if (embedded)
    hfs_fs_close(embedded);
  if (!ok) {
    used_bitmap_release(out);
    *out = used_bitmap{};
    errno = saved ? saved : EIO;
    return -1;
  }
  return 0;
}
