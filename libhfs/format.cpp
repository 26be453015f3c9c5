// Formatting new volumes: completing and checking a format request, the
// space a new volume needs, and writing HFS Plus, HFSX and legacy HFS
// volumes (headers, empty B-trees, bitmap, root folder, journal files).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/btree/btnode.h"
#include "libfsutils/btree/btrecops.h"
#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {
using namespace hfs_mdb;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Catalog and extents clump sizes (MiB) of volumes above 1 GiB.
const uint16_t kCatalogClumpMiB[15] = {4, 6, 8, 11, 14, 19, 25, 34, 45, 60, 80, 107, 144, 192, 256};
// Both clump tables are indexed by table_index: entry 0 serves volumes below 2 GiB, and entry 14
// everything from 16 TiB up.
const uint16_t kExtentsClumpMiB[15] = {4, 4, 4, 5, 5, 6, 7, 8, 9, 11, 14, 16, 20, 25, 32};

// Zero is refused explicitly, because the bit test alone would accept it.
bool is_power_of_two(uint64_t x) { return x && !(x & (x - 1)); }

bool fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Logs the message and returns false, so a check can log and reject in one return statement.
bool fail(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  hfs_log_error_v(format, ap);
  va_end(ap);
  return false;
}

// Blocks at the start that hold the boot blocks and the volume header (the
// first byte after the header is 1536), and at the end that hold the
// alternate header (the last 1024 bytes of the volume).
constexpr uint64_t kHeaderAreaEnd = kHFSVolumeHeaderOffset + kHFSVolumeHeaderSize;
// Rounds up, so a partly covered block counts as taken: 3 blocks of 512 bytes, 2 of 1024, and 1 of
// 4096 or more.
uint32_t leading_blocks(uint32_t block_size) { return uint32_t((kHeaderAreaEnd + block_size - 1) / block_size); }
// Counts whole blocks touched by the last 1024 bytes. For 1 MiB this gives 2 blocks of 512 bytes
// or 1 of 4096. When the size is no multiple of the block size, the alternate header may lie
// wholly in the leftover bytes, and the result is 0: 1 MiB plus 2048 bytes with 4096-byte blocks
// has n = 256 and first = 256.
uint32_t trailing_blocks(uint64_t size, uint32_t block_size) {
  uint64_t n = size / block_size;
  uint64_t first = (size - kHFSAlternateHeaderFromEnd) / block_size;
  return first < n ? uint32_t(n - first) : 0;
}

// The index is the bit length of the size counted in 2 GiB units, so it grows by one with each
// doubling. For 500 GiB, x is 250, which has 8 bits, and entry 8 of the catalog table is 45 MiB.
uint64_t table_index(uint64_t size) {
  uint64_t x = size >> 31, bits = 0;
  while (x) {
    bits++;
    x >>= 1;
  }
  // The tables have 15 entries, so larger volumes share the last one.
  return bits > 14 ? 14 : bits;
}

// Callers test for a negative result; errno goes into the report, so nothing may run between the
// failed write and the report.
int write_bytes(cache *c, uint64_t at, const void *bytes, size_t length) {
  if (cache_write(c, at, bytes, length) < 0)
    return HFS_REPORT(HFS_ERR_WRITE_DATA, 0, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                      (unsigned long long)at, bytes, length);
  return 0;
}

int zero_bytes(cache *c, uint64_t at, uint64_t length) {
  if (cache_zero(c, at, length) < 0) {
    // Zeroing has no source buffer, so this one-byte array only supplies a pointer for the
    // report's buffer field.
    static const uint8_t none[1] = {};
    return HFS_REPORT(HFS_ERR_WRITE_DATA, 0, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
                      (unsigned long long)at, (const void *)none, size_t(length));
  }
  return 0;
}

// Encodings below 48 use their own number as the bit. 152 and 140 would not fit a 64-bit map, so
// they take bits 48 and 49. Other values give no bit, which also keeps the shift within range.
uint64_t encodings_bit(int32_t encoding) {
  if (encoding >= 0 && encoding < 48)
    return 1ull << encoding;
  if (encoding == 152)
    return 1ull << 48;
  if (encoding == 140)
    return 1ull << 49;
  return 0;
}

// Describes a fork held in one extent. The logical size covers all its blocks, and the
// multiplication is widened to 64 bits before it is stored.
void put_fork(uint8_t *d, uint32_t start, uint32_t blocks, uint32_t block_size) {
  HFSPlusForkData f{};
  f.logicalSize = uint64_t(blocks) * block_size;
  f.clumpSize = blocks * block_size;
  f.totalBlocks = blocks;
  f.extents[0] = {start, blocks};
  hfs_fork_data_to_disk(&f, d);
}

// The five dates of a new folder or file record (the folder and file
// records share their places).
void set_record_dates(uint8_t *record, uint32_t now) {
  // One loop serves both record kinds only while the first and last dates sit at equal offsets,
  // which this assertion checks. The loop then steps through the consecutive 4-byte dates between
  // them.
  static_assert(hfs_folder::createDate == hfs_file::createDate && hfs_folder::backupDate == hfs_file::backupDate);
  for (size_t at = hfs_file::createDate; at <= hfs_file::backupDate; at += sizeof(uint32_t))
    store_be32(record + at, now);
}

// The file record of a journal file in the root folder, with its thread.
bool create_journal_file(HFSVolume *v, const char *name, uint32_t cnid, uint32_t start, uint32_t blocks,
                         uint64_t bytes) {
  // The thread goes in first, and the file record's thread flag below relies on it. If the second
  // insert fails, the thread stays behind, so the caller has to abandon the volume.
  if (hfs_catalog_insert_thread(v, kHFSRootFolderID, cnid, name, kHFSPlusFileThreadRecord) < 0)
    return false;
  BTreeIterator *it = hfs_catalog_insert(v, kHFSRootFolderID, name, kHFSPlusFileRecord, nullptr);
  if (!it)
    return false;
  uint16_t len = 0;
  // The iterator points at the new record inside its node, so the fields are filled in place. That
  // is why the node must be marked dirty before the iterator is released.
  auto *r = const_cast<uint8_t *>(bti_data(it, &len));
  uint32_t now = hfs_time_now();
  store_be16(r + hfs_file::flags, kHFSThreadExistsMask);
  store_be32(r + hfs_file::fileID, cnid);
  set_record_dates(r, now);
  r[hfs_file::bsdInfo + hfs_bsd::ownerFlags] = kHFSOwnerFlagNoDump;
  store_be16(r + hfs_file::bsdInfo + hfs_bsd::fileMode, kHFSFileModeRegular);
  // Type and creator are four characters in reading order, so they are copied as bytes with no
  // byte swapping.
  memcpy(r + hfs_file::userInfo + hfs_finfo::fileType, "jrnl", 4);
  memcpy(r + hfs_file::userInfo + hfs_finfo::fileCreator, "hfs+", 4);
  store_be16(r + hfs_file::userInfo + hfs_finfo::finderFlags, kHFSFinderInvisible | kHFSFinderNameLocked);
  HFSPlusForkData f{};
  f.logicalSize = bytes;
  f.clumpSize = v->info.blk_size;
  f.totalBlocks = blocks;
  // For a journal on another device the caller passes zero start, blocks and bytes, which leaves
  // the file with an empty fork.
  f.extents[0] = {start, blocks};
  hfs_fork_data_to_disk(&f, r + hfs_file::dataFork);
  bti_mark_dirty(it);
  bti_release(it);
  return true;
}

// Lays the volume out from O in this order: leading blocks, bitmap, journal info block and journal
// if wanted, extents tree, catalog tree, free space, trailing blocks. Headers and trees are
// written straight through the cache. The volume is then opened, and the bitmap and catalog
// records go through the engine. Parameters must already be completed, since clumps, node sizes
// and block counts are used as they stand. Returns an open volume, or null.
HFSVolume *create_plus(cache *c, uint64_t O, uint64_t S, const hfs_format_parameters *p) {
  uint32_t B = p->block_size;
  uint32_t N = p->total_blocks;
  uint32_t t = p->bitmap_clump, u = p->extents_clump, w = p->catalog_clump;
  bool journaled = p->flags & HFS_FORMAT_JOURNALED;
  // A non-empty UUID selects a journal on another device. Only the journal info block then takes
  // space on this volume.
  bool external = journaled && p->journalDeviceUUID[0];
  uint32_t lead = leading_blocks(B);
  uint32_t trail = trailing_blocks(S, B);
  uint32_t jblocks = journaled && !external ? uint32_t(p->journal_size / B) : 0;
  uint32_t now = hfs_time_now();

  // P1: boot blocks, header area and the alternate header area.
  if (zero_bytes(c, O, uint64_t(lead) * B) < 0 || zero_bytes(c, O + S - kHFSAlternateHeaderFromEnd, kHFSAlternateHeaderFromEnd) < 0)
    return nullptr;
  // P3: the special files, each one extent, past the header.
  uint32_t alloc_start = lead;
  // Both stay 0 without a journal, and the header then stores 0 as its journal info block.
  uint32_t jib_block = 0, journal_start = 0;
  uint32_t next = alloc_start + t;
  // Worked layout for 1 GiB with 4096-byte blocks, default clumps and an internal 8 MiB journal:
  // bitmap at blocks 1 to 8, info block at 9, journal from 10, extents tree from 2058, catalog
  // from 4106, and used_end at 6154.
  if (journaled) {
    jib_block = next++;
    journal_start = next;
    next += jblocks;
  }
  uint32_t ext_start = next;
  uint32_t cat_start = ext_start + u;
  uint32_t used_end = cat_start + w;
  // This must pass before the header is filled in, because the free block count N - used_end -
  // trail is unsigned and would wrap. In the 1 GiB example it is 262144 - 6154 - 1 = 255989.
  if (uint64_t(used_end) + trail > N) {
    HFS_REPORT(HFS_ERR_NO_CONTIGUOUS_SPACE, 0, "Insufficient contiguous free space on volume (need %u blocks)", used_end + trail);
    return nullptr;
  }
  // P2: the header.
  uint8_t h[kHFSVolumeHeaderSize] = {};
  bool hfsx = p->type == HFS_FORMAT_HFSX;
  store_be16(h + hfs_vh::signature, hfsx ? kHFSXSigWord : kHFSPlusSigWord);
  store_be16(h + hfs_vh::version, hfsx ? kHFSXVersion : kHFSPlusVersion);
  store_be32(h + hfs_vh::attributes,
             kHFSUnusedNodeFixMask | kHFSVolumeUnmountedMask | (journaled ? kHFSVolumeJournaledMask : 0));
  // A journaled volume records a different last-mounted version, matching the journaled bit in the
  // attributes.
  store_be32(h + hfs_vh::lastMountedVersion, journaled ? kHFSJMountVersion : kHFSLastMountedVersion);
  store_be32(h + hfs_vh::journalInfoBlock, jib_block);
  // The creation date is kept in local time, as the HFS Plus format requires, unlike the other
  // dates here, which use the shared now value.
  store_be32(h + hfs_vh::createDate, hfs_local_time_now());
  store_be32(h + hfs_vh::modifyDate, now);
  store_be32(h + hfs_vh::backupDate, now);
  store_be32(h + hfs_vh::checkedDate, now);
  store_be32(h + hfs_vh::blockSize, B);
  store_be32(h + hfs_vh::totalBlocks, N);
  store_be32(h + hfs_vh::freeBlocks, N - used_end - trail);
  // The allocation hint skips ten catalog clumps beyond the used area, leaving the catalog room to
  // grow in one piece, but only when free space exceeds that gap. With a 2048-block catalog and
  // 255989 free blocks, it moves from 6154 to 26634.
  uint32_t next_alloc = used_end;
  if (uint64_t(w) * 10 < N - used_end - trail)
    next_alloc += 10 * w;
  store_be32(h + hfs_vh::nextAllocation, next_alloc);
  store_be32(h + hfs_vh::rsrcClumpSize, p->rsrc_clump * B);
  store_be32(h + hfs_vh::dataClumpSize, p->data_clump * B);
  // The two IDs after first_cnid are set aside here for the journal files that are created at the
  // end. With first_cnid 16, the header says 18, and the files get 16 and 17.
  store_be32(h + hfs_vh::nextCatalogID, p->first_cnid + (journaled ? 2 : 0));
  // Bit 0, Mac Roman, is set whatever encoding was asked for.
  store_be64(h + hfs_vh::encodingsBitmap, 1ull | encodings_bit(p->encoding));
  put_fork(h + hfs_vh::allocationFile, alloc_start, t, B);
  put_fork(h + hfs_vh::extentsFile, ext_start, u, B);
  put_fork(h + hfs_vh::catalogFile, cat_start, w, B);
  // P5: header and alternate.
  if (write_bytes(c, O + kHFSVolumeHeaderOffset, h, kHFSVolumeHeaderSize) < 0 ||
      write_bytes(c, O + S - kHFSAlternateHeaderFromEnd, h, kHFSVolumeHeaderSize) < 0)
    return nullptr;
  // P6: the empty B-trees.
  uint8_t cmp = hfsx && (p->flags & HFS_FORMAT_CASE_SENSITIVE) ? kHFSBinaryCompare : kHFSCaseFolding;
  // Only the catalog has variable-length index keys and a key comparison type; the extents tree
  // passes 0 for the latter. Each tree fills its whole clump, so the lengths match the forks
  // stored in the header.
  if (hfs_write_empty_btree(c, O + uint64_t(cat_start) * B, uint64_t(w) * B, p->catalog_node_size,
                            BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS, kHFSPlusCatalogKeyMaximumLength, cmp) < 0 ||
      hfs_write_empty_btree(c, O + uint64_t(ext_start) * B, uint64_t(u) * B, p->extents_node_size, BT_BIG_KEYS,
                            kHFSPlusExtentKeyMaximumLength, 0) < 0)
    return nullptr;
  // P7: the journal info block.
  if (journaled) {
    JournalInfoBlock jib{};
    // An external journal is recorded by UUID at offset 0 of its device, and that device is
    // cleared and flushed here. Failing to find or clear it fails the whole format.
    if (external) {
      jib.flags = kJIJournalNeedInitMask;
      snprintf(jib.ext_jnl_uuid, sizeof jib.ext_jnl_uuid, "%s", p->journalDeviceUUID);
      jib.offset = 0;
      jib.size = p->journal_size;
      cache *dev = cache_for_partition_uuid(p->journalDeviceUUID, 1);
      bool ok = dev != nullptr;
      if (ok) {
        uint64_t dsize = cache_size(dev);
        // A journal under 1 MiB is cleared completely. For a larger one, the first and last 512
        // KiB of the device are cleared, and the test for at least 1 MiB keeps the subtraction
        // from wrapping.
        if (p->journal_size < MiB)
          ok = cache_zero(dev, 0, p->journal_size) >= 0;
        else
          ok = dsize >= MiB && cache_zero(dev, 0, 512 * KiB) >= 0 && cache_zero(dev, dsize - 512 * KiB, 512 * KiB) >= 0;
        ok = ok && cache_flush(dev) >= 0;
        // The host hands out the cache and its bottom provider, one
        // reference each, as for the journal itself.
        cache *bottom = cache_bottom_provider(dev);
        // When the device is its own bottom provider there is just one reference to drop, so the
        // pointers are compared before releasing both. This happens ahead of the error return, so
        // a failure leaks neither.
        if (bottom && bottom != dev)
          cache_release(bottom);
        cache_release(dev);
      }
      if (!ok) {
        HFS_REPORT(HFS_ERR_JOURNAL_DEVICE, 0, "Unable to access journal device");
        return nullptr;
      }
    } else {
      jib.flags = kJIJournalInFSMask | kJIJournalNeedInitMask;
      // The journal starts in the block right after the info block. The offset is in bytes from
      // the start of the volume, not of the provider: with the info block at 9 and 4096-byte
      // blocks it is 40960.
      jib.offset = uint64_t(jib_block + 1) * B;
      jib.size = p->journal_size;
    }
    // The record is padded with zeros to a full allocation block, so no old disk contents remain
    // behind it.
    std::vector<uint8_t> block(B, 0);
    hfs_journal_info_to_disk(&jib, block.data());
    if (write_bytes(c, O + uint64_t(jib_block) * B, block.data(), B) < 0)
      return nullptr;
  }
  // The headers and trees must be out before the volume is opened below, since opening relies on
  // them.
  if (cache_flush(c) < 0) {
    HFS_REPORT(HFS_ERR_WRITE_DATA, 0, "Unable to write data (errno %d, offset %llu, buffer %p, bytes %zu)", errno,
               (unsigned long long)O, (void *)h, size_t(0));
    return nullptr;
  }
  // P8: the bitmap, through the engine.
  HFSVolume *v = hfs_open(c, O, 0, S, "w");
  if (!v)
    return nullptr;
  // From here on a failure leaves a half-built volume. It is marked damaged before the close, so
  // that the close already sees the flag. Callers must drop the volume lock first.
  auto give_up = [&] {
    v->damaged = true;
    hfs_fs_close(v);
    return nullptr;
  };
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  std::vector<uint8_t> zeros(64 * KiB, 0);
  // The bitmap's blocks have not been cleared yet and may hold old data. The file is zeroed in
  // pieces of at most 64 KiB, the last one shorter: a 32768-byte bitmap takes one pass.
  for (uint64_t at = 0; at < alloc->data_fork.logicalSize; at += zeros.size()) {
    uint64_t n = alloc->data_fork.logicalSize - at < zeros.size() ? alloc->data_fork.logicalSize - at : zeros.size();
    if (hfs_write(alloc, HFSDataFork, int64_t(at), zeros.data(), n) != int64_t(n))
      return give_up();
  }
  // The count restarts at all blocks free, to agree with the bitmap just cleared. The two extents
  // allocated next, the used front and the alternate header's tail, replace the figure taken from
  // the header.
  v->info.free_blks = N;
  HFSPlusExtentDescriptor used = {0, used_end};
  HFSPlusExtentDescriptor tail = {N - trail, trail};
  if (hfs_allocate_extent(v, &used) < 0 || hfs_allocate_extent(v, &tail) < 0 || hfs_fs_flush_header(v) < 0)
    return give_up();
  // P9: the root folder, its thread, and the journal files.
  hfs_fs_lock_real(v);
  const char *name = p->volume_name;
  // The root folder is filed under the root parent ID, with the volume name as its name; this is
  // where an HFS Plus volume keeps its name.
  BTreeIterator *it = hfs_catalog_insert(v, kHFSRootParentID, name, kHFSPlusFolderRecord, nullptr);
  if (!it) {
    // Each way out of the locked section unlocks before give_up closes the volume.
    hfs_fs_unlock_real(v);
    return give_up();
  }
  uint16_t len = 0;
  auto *r = const_cast<uint8_t *>(bti_data(it, &len));
  // The valence counts the folder's items, here the two journal files inserted further down.
  store_be32(r + hfs_folder::valence, journaled ? 2 : 0);
  store_be32(r + hfs_folder::folderID, kHFSRootFolderID);
  set_record_dates(r, now);
  // Without this flag, owner, group and mode are not written. With it, only the permission bits of
  // the caller's mode are kept, and the directory type is added.
  if (p->flags & HFS_FORMAT_SET_OWNER) {
    store_be32(r + hfs_folder::bsdInfo + hfs_bsd::ownerID, p->owner_id);
    store_be32(r + hfs_folder::bsdInfo + hfs_bsd::groupID, p->group_id);
    store_be16(r + hfs_folder::bsdInfo + hfs_bsd::fileMode,
               uint16_t((p->mode & kHFSFileModePermissionMask) | kHFSFileModeDirectory));
  }
  bti_mark_dirty(it);
  bti_release(it);
  bool ok = hfs_catalog_insert_thread(v, kHFSRootParentID, kHFSRootFolderID, name, kHFSPlusFolderThreadRecord) == 0;
  if (ok && journaled) {
    // The header was written with the counter already two ahead, so the journal files take the two
    // IDs just below it, and the counter need not move.
    uint32_t id = v->info.next_cnid;
    uint32_t jstart = external ? 0 : journal_start;
    ok = create_journal_file(v, ".journal", id - 2, jstart, external ? 0 : jblocks, external ? 0 : p->journal_size) &&
         create_journal_file(v, ".journal_info_block", id - 1, jib_block, 1, B);
    // The records were inserted directly, so the file count is set by hand to match the root
    // folder's valence.
    if (ok)
      v->info.file_count = 2;
  }
  hfs_fs_unlock_real(v);
  if (!ok)
    return give_up();
  // The volume ID is set before the flush so that it is written with the rest, and the provider's
  // cache is invalidated only after that flush.
  hfs_fs_new_volume_id(v);
  hfs_fs_flush(v);
  cache_invalidate(v->provider);
  return v;
}

// Lays out a classic volume: boot blocks, master directory block, bitmap, then allocation blocks
// holding the extents tree, the catalog tree and free space, with the alternate block in the
// second-to-last sector. Block numbers count from first_sector, not from the start of the volume.
// The root folder is added once the volume opens. Returns an open volume, or null.
HFSVolume *create_legacy(cache *c, uint64_t O, uint64_t S, const hfs_format_parameters *p) {
  uint32_t B = p->block_size;
  if (zero_bytes(c, O, kHFSBootBlocksSize) < 0 || zero_bytes(c, O + S - kHFSSectorSize, kHFSSectorSize) < 0)
    return nullptr;
  uint64_t blocks = S / B;
  // The bitmap is sized for S / B blocks, slightly more than will exist, because the real count
  // depends on where the bitmap ends. For 100 MiB with 2048-byte blocks, 51200 blocks need 13
  // bitmap sectors, so blocks start at sector 16 and M comes to 51195.
  uint32_t first_sector =
      uint32_t(kHFSBitmapStartSector + (blocks + kHFSBitsPerBitmapSector - 1) / kHFSBitsPerBitmapSector);
  uint64_t M = (S - uint64_t(first_sector) * kHFSSectorSize - kHFSAlternateHeaderFromEnd) / B;
  // The master directory block stores the block count in 16 bits.
  if (M > 0xFFFF)
    M = 0xFFFF;
  uint32_t xt = p->extents_clump, ct = p->catalog_clump;
  if (xt + ct > M) {
    HFS_REPORT(HFS_ERR_NO_CONTIGUOUS_SPACE, 0, "Insufficient contiguous free space on volume (need %u blocks)", xt + ct);
    return nullptr;
  }
  uint8_t m[kHFSVolumeHeaderSize] = {};
  uint32_t now = hfs_local_time_now();
  store_be16(m + drSigWord, kHFSSigWord);
  store_be32(m + drCrDate, now);
  store_be32(m + drLsMod, now);
  store_be16(m + drAtrb, uint16_t(kHFSVolumeUnmountedMask));
  store_be16(m + drVBMSt, kHFSBitmapStartSector);
  store_be16(m + drNmAlBlks, uint16_t(M));
  store_be32(m + drAlBlkSiz, B);
  store_be32(m + drClpSiz, B * p->data_clump);
  store_be16(m + drAlBlSt, uint16_t(first_sector));
  store_be32(m + drNxtCNID, p->first_cnid);
  store_be16(m + drFreeBks, uint16_t(M - xt - ct));
  uint8_t name[hfs_mdb::kMaxVolumeName];
  size_t n = utf8_to_encoding(p->volume_name, name, sizeof name, text_encoding(p->encoding < 0 ? 0 : p->encoding));
  // A name that cannot be converted to the requested encoding gives length 0, and Mac Roman is
  // tried instead.
  if (n == 0 && p->volume_name[0])
    n = utf8_to_macroman(p->volume_name, name, sizeof name);
  // The name is stored as a length byte followed by the characters, without a terminator.
  m[drVN] = uint8_t(n);
  memcpy(m + drVN + 1, name, n);
  store_be32(m + drXTClpSiz, B * xt);
  store_be32(m + drCTClpSiz, B * ct);
  memcpy(m + hfs_mdb::kEncodingHint, "enc", 3);
  m[hfs_mdb::kEncodingHintValue] = uint8_t(p->encoding < 0 ? 0 : p->encoding);
  store_be32(m + drXTFlSize, B * xt);
  // The extents tree takes blocks from 0 and the catalog follows directly at xt. The remaining
  // extent slots stay zero from the array's initialisation.
  store_be16(m + drXTExtRec, 0);
  store_be16(m + drXTExtRec + offsetof(HFSExtentDescriptor, blockCount), uint16_t(xt));
  store_be32(m + drCTFlSize, B * ct);
  store_be16(m + drCTExtRec, uint16_t(xt));
  store_be16(m + drCTExtRec + offsetof(HFSExtentDescriptor, blockCount), uint16_t(ct));
  if (write_bytes(c, O + kHFSVolumeHeaderOffset, m, kHFSVolumeHeaderSize) < 0 ||
      write_bytes(c, O + S - kHFSAlternateHeaderFromEnd, m, kHFSVolumeHeaderSize) < 0)
    return nullptr;
  // The bitmap: the two B-tree files in use, everything else free.
  uint64_t sectors = (M + kHFSBitsPerBitmapSector - 1) / kHFSBitsPerBitmapSector;
  std::vector<uint8_t> bitmap(sectors * kHFSSectorSize, 0);
  // The highest bit of each byte stands for the lowest block. Two trees of 400 blocks fill the
  // first 100 bytes with 0xFF.
  for (uint32_t b = 0; b < xt + ct; b++)
    bitmap[b / 8] |= uint8_t(0x80 >> (b % 8));
  if (write_bytes(c, O + uint64_t(kHFSBitmapStartSector) * kHFSSectorSize, bitmap.data(), bitmap.size()) < 0)
    return nullptr;
  uint64_t data = O + uint64_t(first_sector) * kHFSSectorSize;
  // Classic HFS B-trees have 512-byte nodes.
  if (hfs_write_empty_btree(c, data, uint64_t(xt) * B, kHFSLegacyNodeSize, 0, kHFSExtentKeyMaximumLength, 0) < 0 ||
      hfs_write_empty_btree(c, data + uint64_t(xt) * B, uint64_t(ct) * B, kHFSLegacyNodeSize, 0,
                            kHFSCatalogKeyMaximumLength, 0) < 0)
    return nullptr;
  if (cache_flush(c) < 0)
    return nullptr;
  HFSVolume *v = hfs_open(c, O, 0, S, "w");
  if (!v)
    return nullptr;
  // This function takes the volume lock itself, so it is called unlocked. On failure the volume is
  // marked damaged before it is closed.
  if (hfs_create_legacy_root_folder(v, p->volume_name) != 0) {
    v->damaged = true;
    hfs_fs_close(v);
    return nullptr;
  }
  hfs_fs_new_volume_id(v);
  hfs_fs_flush(v);
  cache_invalidate(v->provider);
  return v;
}

} // namespace

// Inserts the root folder record and then its thread, under the volume lock. Returns 0 only when
// both succeed. If the thread fails, the folder record is not removed, so the caller must discard
// the volume.
int hfs_create_legacy_root_folder(HFSVolume *volume, const char *name) {
  hfs_fs_lock_real(volume);
  bool ok = false;
  BTreeIterator *it = hfs_catalog_insert(volume, kHFSRootParentID, name, kHFSFolderRecord, nullptr);
  if (it) {
    uint16_t len = 0;
    auto *r = const_cast<uint8_t *>(bti_data(it, &len));
    store_be32(r + hfs_legacy_folder::folderID, kHFSRootFolderID);
    // Both dates are copied from the volume's creation date, so the root folder agrees with the
    // volume instead of reading the clock again.
    store_be32(r + hfs_legacy_folder::createDate, volume->info.create_date);
    store_be32(r + hfs_legacy_folder::modifyDate, volume->info.create_date);
    bti_mark_dirty(it);
    bti_release(it);
    ok = hfs_catalog_insert_thread(volume, kHFSRootParentID, kHFSRootFolderID, name, kHFSFolderThreadRecord) == 0;
  }
  hfs_fs_unlock_real(volume);
  return ok ? 0 : -1;
}

// Writes a tree without records: the header node, as many map nodes as the node count needs, and
// zeros for the remaining nodes. Root, depth and leaf links stay zero in the header record.
// Returns 0, or a negative value after reporting.
int hfs_write_empty_btree(cache *provider, uint64_t offset, uint64_t length, uint32_t node_size, uint32_t attributes,
                          uint16_t max_key_length, uint8_t compare_type) {
  // The upper limit also keeps the node size within the header's 16-bit field, which 65536 would
  // overflow. At least one node must fit, for the header.
  if (!is_power_of_two(node_size) || node_size < 512 || node_size > 32768 || length < node_size) {
    errno = EINVAL;
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  }
  uint64_t T64 = length / node_size;
  if (T64 > UINT32_MAX) {
    errno = EINVAL;
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  }
  uint32_t T = uint32_t(T64);
  uint64_t header_bits = uint64_t(node_size - BT_HEADER_NODE_OVERHEAD) * 8;
  // Rounding down to a multiple of 32 bits gives each map record a whole number of 4-byte words.
  uint64_t bits_per_map = bt_map_node_bits(node_size) / 32 * 32;
  // Map nodes are needed only when the header node's own map is too short, and the count rounds
  // up. A 1 MiB tree with 512-byte nodes has 2048 nodes, which exactly fill the header's 2048
  // bits, so it needs none.
  uint32_t maps = T > header_bits ? uint32_t((T - header_bits + bits_per_map - 1) / bits_per_map) : 0;
  std::vector<uint8_t> node(node_size, 0);
  uint8_t *d = node.data();
  bt_node_set_flink(d, maps ? 1 : 0);
  d[BT_DESC_KIND] = uint8_t(BT_HEADER_NODE);
  bt_node_set_num_records(d, BT_HEADER_NODE_RECORDS);
  BTreeHeaderRecord header{};
  header.nodeSize = uint16_t(node_size);
  header.maxKeyLength = max_key_length;
  header.totalNodes = T;
  // The header node and the map nodes are in use; the rest are free.
  header.freeNodes = T - 1 - maps;
  // The clump size field is 32 bits wide, so a larger length is capped instead of truncated.
  header.clumpSize = uint32_t(length > UINT32_MAX ? UINT32_MAX : length);
  header.btreeType = 0;
  header.keyCompareType = compare_type;
  header.attributes = attributes;
  bt_header_to_bytes(&header, d + BT_HEADER_RECORD_OFFSET);
  uint8_t *map = d + BT_HEADER_MAP_OFFSET;
  // Marks node 0 and the map nodes, which directly follow it, as used. Without map nodes this sets
  // one bit, 0x80 in the first byte. The second condition keeps the loop inside the header's map.
  for (uint32_t b = 0; b <= maps && b < header_bits; b++)
    map[b / 8] |= uint8_t(0x80 >> (b % 8));
  // The offsets of the header, user data and map records, and of the free
  // space after them, from the end of the node.
  bt_node_set_offset(d, node_size, 0, BT_HEADER_RECORD_OFFSET);
  bt_node_set_offset(d, node_size, 1, BT_USER_DATA_OFFSET);
  bt_node_set_offset(d, node_size, 2, BT_HEADER_MAP_OFFSET);
  // The free space offset points at the offset table itself, four 2-byte entries, so the map
  // record takes up the rest of the node. In a 4096-byte node it ends at 4088.
  bt_node_set_offset(d, node_size, BT_HEADER_NODE_RECORDS, node_size - 2 * (BT_HEADER_NODE_RECORDS + 1));
  if (write_bytes(provider, offset, d, node_size) < 0)
    return -1;
  // Map nodes past the header's map; their own bits start all clear, which
  // is right: nodes past the header's map are free.
  for (uint32_t i = 1; i <= maps; i++) {
    std::fill(node.begin(), node.end(), 0);
    // Map nodes form a chain in node order that starts at the header's forward link; the last one
    // links to 0.
    bt_node_set_flink(d, i < maps ? i + 1 : 0);
    d[BT_DESC_KIND] = uint8_t(BT_MAP_NODE);
    bt_node_set_num_records(d, 1);
    uint32_t bytes = uint32_t(bits_per_map / 8);
    // The map record follows the descriptor, as the header record does.
    bt_node_set_offset(d, node_size, 0, BT_HEADER_RECORD_OFFSET);
    bt_node_set_offset(d, node_size, 1, BT_HEADER_RECORD_OFFSET + bytes);
    if (write_bytes(provider, offset + uint64_t(i) * node_size, d, node_size) < 0)
      return -1;
  }
  // The unused nodes are cleared so that old disk contents cannot pass for nodes. Bytes beyond the
  // last whole node are left as they were.
  uint64_t rest = uint64_t(maps + 1) * node_size;
  if (rest < uint64_t(T) * node_size && zero_bytes(provider, offset + rest, uint64_t(T) * node_size - rest) < 0)
    return -1;
  return 0;
}

// Completes the parameters in place, taking zero in most size fields as a request for the default,
// and rejects combinations that cannot be built. Order matters: the wrapper fixes the block size
// and usable size U, the block size feeds the clump and journal defaults, and these feed the final
// space check. Fields may already have changed when it returns false. The check argument turns on
// the comparison with the real size.
bool initialise_hfs_plus_format_parameters(uint64_t size, hfs_format_parameters *parameters, bool check) {
  if (!parameters)
    return fail("null argument to hfs_fs_compute_format_size ()");
  if (parameters->type > 2)
    return fail("bad filesystem type %u in hfs_fs_create()", parameters->type);
  bool legacy = parameters->type == HFS_FORMAT_HFS;
  if (legacy && (parameters->flags & HFS_FORMAT_WRAPPED))
    return fail("unable to wrap legacy HFS filesystems");
  if ((parameters->flags & HFS_FORMAT_CASE_SENSITIVE) && parameters->type != HFS_FORMAT_HFSX)
    return fail("case sensitive filesystems must use HFSX");
  uint64_t U = size;
  if (parameters->flags & HFS_FORMAT_WRAPPED) {
    if (parameters->type == HFS_FORMAT_HFSX)
      return fail("HFSX filesystems never have a wrapper");
    if (!parameters->partition_block_size)
      return fail("need partition block size to create wrapper");
    if (hfs_compute_wrapper_geometry(size, hfs_default_block_size(size), parameters->partition_block_size,
                                     &parameters->wrapper) < 0)
      return fail("unable to create wrapper for HFS filesystem");
    // The wrapper's geometry overrides a block size given by the caller. All later defaults work
    // from the embedded volume's size, not the full one.
    parameters->block_size = parameters->wrapper.embedded_block_size;
    U = uint64_t(parameters->wrapper.embedded_count) * parameters->wrapper.wrapper_block_size;
  }
  bool journaled = parameters->flags & HFS_FORMAT_JOURNALED;
  if (journaled) {
    if (legacy)
      return fail("unable to journal legacy HFS filesystems");
    if (parameters->journal_size > 512 * MiB)
      return fail("journal size too large (>512MB)");
  }
  // The default name is a string literal, so the stored pointer stays valid after this function
  // returns.
  if (!parameters->volume_name || !*parameters->volume_name)
    parameters->volume_name = "untitled";
  size_t name_len = strlen(parameters->volume_name);
  if (legacy && name_len > 27)
    return fail("volume names for legacy HFS filesystems must be %u characters or less in length", 27u);
  if (!legacy && name_len > 255)
    return fail("volume names for HFS filesystems must be %u characters or less in length", 255u);
  if (!legacy) {
    // The limit that counts is in UTF-16 units, so the name is converted as well as measured in
    // bytes. A result of no units is refused too.
    uint16_t units[256];
    size_t count = utf8_to_utf16(parameters->volume_name, name_len, units, 256, false);
    if (count == 0 || count > 255)
      return fail("volume names for HFS filesystems must be %u characters or less in length", 255u);
  }
  if (legacy && U > 0x4000000000ull && !(hfs_option_flags & HFS_OPTION_LARGE_LEGACY_HFS))
    return fail("legacy HFS filesystems must be <= 256GB in size");
  // IDs up to 15 are reserved by the format; zero asks for the usual first user ID.
  if (parameters->first_cnid == 0)
    parameters->first_cnid = kHFSFirstUserCatalogNodeID;
  else if (parameters->first_cnid <= 15)
    return fail("first catalog node ID must be > %u", 15u);
  if (parameters->encoding < 0)
    parameters->encoding = 0; // Mac Roman: this system keeps no encoding hint
  if (parameters->encoding >= 48 && parameters->encoding != 140 && parameters->encoding != 152)
    return fail("string encoding value %u out of range; must be below 48, %u or %u", unsigned(parameters->encoding),
                152u, 140u);
  uint32_t sector = parameters->partition_block_size ? parameters->partition_block_size : 512;
  if (legacy) {
    // Divides the volume into at most 65535 blocks: the size over 65536, rounded down to a
    // multiple of 512, plus 512. For 100 MiB, 1600 becomes 1536 and then 2048, which gives 51200
    // blocks.
    if (!parameters->block_size)
      parameters->block_size = uint32_t(((U >> 16) & ~uint64_t(0x1FF)) + 512);
    uint32_t B = parameters->block_size;
    // A caller's block size must be a multiple of 512 that keeps the block
    // count within the 16-bit field.
    // A caller's block size must be a multiple of 512 (and of the sector)
    // that keeps the block count within the 16-bit field.
    if (B < 512 || B % 512 || B % sector || U / B > 0xFFFF)
      return fail("allocation block size %u cannot hold a legacy HFS volume of %llu bytes", B,
                  (unsigned long long)U);
    // For legacy volumes these clumps, and the tree clumps below, are set whatever the caller
    // passed in.
    parameters->data_clump = B > 256 * KiB ? 1 : 4;
    parameters->rsrc_clump = 4;
    uint64_t clump;
    if (U <= 64 * KiB)
      clump = 4ull * B;
    else if (B >= MiB)
      clump = B;
    else
      clump = U / 128 < MiB ? U / 128 : MiB;
    // Cut down to whole blocks, then raised to at least one block. For 100 MiB with 2048-byte
    // blocks, U / 128 is 819200 bytes, or 400 blocks for each tree.
    clump = clump / B * B;
    if (clump < 512)
      clump = 512;
    if (clump < B)
      clump = B;
    parameters->catalog_clump = parameters->extents_clump = uint32_t(clump / B);
    parameters->total_blocks = uint32_t(U / B);
    parameters->journal_size = 0;
  } else {
    if (!parameters->block_size)
      parameters->block_size = hfs_default_block_size(U);
    uint32_t B = parameters->block_size;
    if (!is_power_of_two(B) || B < 512 || B % sector || U / B > 0xFFFFFFFFull)
      return fail("allocation block size %u cannot hold an HFS Plus volume of %llu bytes", B,
                  (unsigned long long)U);
    if (journaled) {
      if (!parameters->journal_size) {
        HFS_ASSERT(!parameters->journalDeviceUUID[0]);
        // 512 KiB below 128 MiB, otherwise 8 MiB plus 8 MiB for each full 100 GiB, up to 512 MiB.
        // The division comes first on purpose: 1 TiB holds ten full steps and gets 88 MiB.
        parameters->journal_size = U < 128 * MiB ? 512 * KiB : U / (100 * GiB) * 8 * MiB + 8 * MiB;
        if (parameters->journal_size > 512 * MiB)
          parameters->journal_size = 512 * MiB;
      }
      uint64_t minimum = 512 * KiB;
      // The floor rises with the square of the sector size: 4096-byte sectors give 1 MiB, while
      // 512-byte sectors give 16 KiB and leave the 512 KiB floor in force.
      uint64_t dev = uint64_t(parameters->partition_block_size) * parameters->partition_block_size / 16;
      if (dev > minimum)
        minimum = dev;
      if (parameters->journal_size < minimum)
        parameters->journal_size = minimum;
      // The journal occupies whole allocation blocks, so its size is rounded down, but never to
      // zero.
      parameters->journal_size = parameters->journal_size / B * B;
      if (parameters->journal_size < B)
        parameters->journal_size = B;
    } else {
      parameters->journal_size = 0;
    }
    // 64 KiB expressed in blocks and rounded up: 16 blocks of 4096 bytes, or 1 block when blocks
    // are larger than 64 KiB.
    if (!parameters->data_clump)
      parameters->data_clump = uint32_t((64 * KiB + B - 1) / B);
    if (!parameters->rsrc_clump)
      parameters->rsrc_clump = uint32_t((64 * KiB + B - 1) / B);
    if (!parameters->catalog_node_size)
      parameters->catalog_node_size = U < GiB || B < 4096 ? 4096 : 8192;
    if (!parameters->extents_node_size)
      parameters->extents_node_size = 4096;
    if (!parameters->attributes_node_size)
      parameters->attributes_node_size = 4096;
    for (uint32_t ns : {parameters->catalog_node_size, parameters->extents_node_size, parameters->attributes_node_size})
      if (!is_power_of_two(ns) || ns < 512 || ns > 32768)
        return fail("B-tree node size %u must be a power of two from 512 to 32768", ns);
    // Up to 1 GiB a tree gets 1/128 of the volume, but at least eight nodes; above that the table
    // decides. 100 MiB with 4096-byte blocks gives 819200 bytes, or 200 blocks. 500 GiB gives the
    // catalog 45 MiB, or 11520 blocks.
    auto default_clump = [&](uint32_t node, const uint16_t *table) {
      uint64_t bytes;
      if (U <= GiB) {
        bytes = U / 128;
        if (bytes < 8ull * node)
          bytes = 8ull * node;
      } else {
        bytes = uint64_t(table[table_index(U)]) * MiB;
      }
      // Block and node sizes are both powers of two, so a multiple of the larger is a multiple of
      // both, and the clump holds whole blocks and whole nodes.
      uint64_t unit = B > node ? B : node;
      bytes = bytes < unit ? unit : bytes / unit * unit;
      return uint32_t(bytes / B);
    };
    if (!parameters->catalog_clump)
      parameters->catalog_clump = default_clump(parameters->catalog_node_size, kCatalogClumpMiB);
    else if (uint64_t(parameters->catalog_clump) * B % parameters->catalog_node_size) {
      HFS_REPORT(HFS_ERR_CATALOG_CLUMP, 0,
                 "Catalog file clump size must be a multiple of node size (clump size %u, node size %u)",
                 parameters->catalog_clump * B, parameters->catalog_node_size);
      return false;
    }
    if (!parameters->extents_clump)
      parameters->extents_clump = default_clump(parameters->extents_node_size, kExtentsClumpMiB);
    else if (uint64_t(parameters->extents_clump) * B % parameters->extents_node_size) {
      HFS_REPORT(HFS_ERR_EXTENTS_CLUMP, 0,
                 "Extents file clump size must be a multiple of node size (clump size %u, node size %u)",
                 parameters->extents_clump * B, parameters->extents_node_size);
      return false;
    }
    // Zero is accepted here and stays zero, since create_plus writes no attributes file.
    if (parameters->attributes_clump && uint64_t(parameters->attributes_clump) * B % parameters->attributes_node_size) {
      HFS_REPORT(HFS_ERR_ATTRIBUTES_CLUMP, 0,
                 "Attribute file clump size must be a multiple of node size (clump size %u, node size %u)",
                 parameters->attributes_clump * B, parameters->attributes_node_size);
      return false;
    }
    parameters->total_blocks = uint32_t(U / B);
    // One bit per block, rounded up to bytes and then to blocks: 262144 blocks need 32768 bytes,
    // or 8 blocks of 4096.
    uint32_t minimum = uint32_t(((uint64_t(parameters->total_blocks) + 7) / 8 + B - 1) / B);
    if (!parameters->bitmap_clump)
      parameters->bitmap_clump = minimum;
    else if (parameters->bitmap_clump < minimum) {
      HFS_REPORT(HFS_ERR_BITMAP_CLUMP, 0,
                 "Allocation bitmap clump size too small (clump size %u blocks, minimum %u blocks)",
                 parameters->bitmap_clump, minimum);
      return false;
    }
  }
  // The search for the minimum size passes false, because it starts from sizes far too small to
  // hold the result.
  if (!check)
    return true;
  int64_t need = hfs_fs_compute_format_size(size, parameters);
  return need >= 0 && uint64_t(need) <= size;
}

// Checking also fills in the defaults, so the caller's parameters are changed.
bool hfs_fs_validate_format_parameters(uint64_t size, hfs_format_parameters *parameters) {
  return initialise_hfs_plus_format_parameters(size, parameters, true);
}

// Returns the bytes that the layout needs, or -1. It expects completed parameters: a zero block
// size is refused, and zero clumps would simply count as nothing.
int64_t hfs_fs_compute_format_size(uint64_t size, const hfs_format_parameters *parameters) {
  if (!parameters) {
    hfs_log_error("null argument to hfs_fs_compute_format_size ()");
    return -1;
  }
  // A wrapped volume's own size is its embedded extent; the wrapper's
  // blocks in front of it and the sectors around them come on top.
  uint64_t wrapper_overhead = 0;
  if (parameters->flags & HFS_FORMAT_WRAPPED) {
    if (!parameters->partition_block_size) {
      hfs_log_error("need partition block size to create wrapper");
      return -1;
    }
    const hfs_wrapper_geometry &g = parameters->wrapper;
    // The embedded start is in wrapper blocks, so it is converted to sectors before the wrapper's
    // first allocation sector is added.
    wrapper_overhead =
        (uint64_t(g.embedded_start) * (g.wrapper_block_size / kHFSSectorSize) + g.first_alloc_sector) * kHFSSectorSize +
        kHFSAlternateHeaderFromEnd;
    size = uint64_t(g.embedded_count) * g.wrapper_block_size;
  }
  uint64_t B = parameters->block_size;
  if (!B)
    return -1;
  if (parameters->type == HFS_FORMAT_HFS) {
    // In sectors: the B-tree files, the bitmap, and the boot blocks, both
    // master directory blocks and the reserved last sector.
    uint64_t k = B / kHFSSectorSize;
    // Continuing the 100 MiB example, k is 4 and the bitmap takes 13 sectors, so the total is 800
    // * 4 + 13 + 5 = 3218 sectors.
    uint64_t bitmap_sectors = ((size / kHFSSectorSize) / k + kHFSBitsPerBitmapSector - 1) / kHFSBitsPerBitmapSector;
    return int64_t(((uint64_t(parameters->catalog_clump) + parameters->extents_clump) * k + bitmap_sectors + 5) *
                   kHFSSectorSize);
  }
  // The blocks before the first special file and the alternate header's
  // blocks, plus one.
  uint64_t blocks = uint64_t(parameters->bitmap_clump) + parameters->catalog_clump + parameters->extents_clump +
                    leading_blocks(uint32_t(B)) +
                    (size >= kHFSAlternateHeaderFromEnd ? trailing_blocks(size, uint32_t(B)) : kHFSAlternateHeaderFromEnd / B) + 1;
  // The info block is counted for both journal kinds, the journal itself only when it lives on
  // this volume. The 1 GiB example needs 4107 + 2049 = 6156 blocks.
  if (parameters->flags & HFS_FORMAT_JOURNALED)
    blocks += (parameters->journalDeviceUUID[0] ? 0 : parameters->journal_size / B) + 1;
  return int64_t(wrapper_overhead + blocks * B);
}

// The space needed depends on defaults that themselves depend on the size, so this feeds each
// result back in until it repeats. Returns that size, or -1 if parameters are rejected or 64
// rounds do not settle it.
int64_t hfs_fs_compute_minimum_format_size(const hfs_format_parameters *parameters) {
  if (!parameters) {
    hfs_log_error("null argument to hfs_fs_compute_format_size ()");
    return -1;
  }
  uint64_t size = 1;
  for (int round = 0; round < 64; round++) {
    // Each round starts from a fresh copy, because completed fields would otherwise stay fixed at
    // the defaults of the previous size.
    hfs_format_parameters copy = *parameters;
    if (!initialise_hfs_plus_format_parameters(size, &copy, false))
      return -1;
    int64_t need = hfs_fs_compute_format_size(size, &copy);
    if (need < 0)
      return -1;
    if (uint64_t(need) == size)
      return need;
    size = uint64_t(need);
  }
  return -1;
}

// Completes the caller's parameters, builds a wrapper if asked, formats the volume and returns it
// freshly opened. Returns null on failure; the disk may already have been partly written by then,
// since nothing is rolled back.
HFSVolume *hfs_fs_create(cache *provider, uint64_t offset, uint64_t size, hfs_format_parameters *parameters) {
  if (!provider || !parameters) {
    hfs_log_error("null arguments to hfs_fs_create()");
    errno = EINVAL;
    return nullptr;
  }
  if (!initialise_hfs_plus_format_parameters(size, parameters, true)) {
    HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    // Set after the report, so the caller sees this value even if reporting touched errno.
    errno = EINVAL;
    return nullptr;
  }
  uint64_t at = offset, formatted_size = size;
  if (parameters->flags & HFS_FORMAT_WRAPPED) {
    HFSVolume *w = hfs_build_wrapper(provider, offset, size, parameters->volume_name,
                                     parameters->wrapper.embedded_block_size, parameters->partition_block_size);
    if (!w)
      return nullptr;
    // The embedded volume goes where the wrapper's master directory block
    // says it is.
    uint64_t start = load_be16(w->header + kEmbedStartBlock), count = load_be16(w->header + kEmbedBlockCount);
    // Block numbers count from the wrapper's first allocation sector, so its offset is added
    // before the embedded start. Both results are taken from the wrapper before it is closed.
    at = offset + uint64_t(w->info.first_alloc_sector) * kHFSSectorSize + start * w->info.blk_size;
    formatted_size = count * w->info.blk_size;
    hfs_fs_close(w);
  }
  HFSVolume *v = parameters->type == HFS_FORMAT_HFS ? create_legacy(provider, at, formatted_size, parameters)
                                                    : create_plus(provider, at, formatted_size, parameters);
  if (!v)
    return nullptr;
  // The volume is closed and opened again from the original offset and full size, so a wrapped
  // volume is entered through its wrapper, not at the embedded position.
  hfs_fs_close(v);
  return hfs_open(provider, offset, 0, size, "{wv");
}
