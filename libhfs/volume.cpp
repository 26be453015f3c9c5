// The volume handle: opening (header decoding, checks, special files and
// B-trees), the header write, closing, and small queries.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libfsutils/simple-cache.h"
#include "libfsutils/tree-bitmap.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// A classic volume's sectors past its allocation blocks: the alternate
// master directory block and the reserved last sector.
constexpr uint64_t kTrailingSectors = 2;

// This table and the next two are indexed by the HFS_SPECIAL constants, so their entries must stay
// in the same order.
const char *const kSpecialNames[HFS_SPECIAL_COUNT] = {
    ":/Allocation File/:", ":/Extents File/:", ":/Catalog File/:",
    ":/Attributes File/:", ":/Startup File/:", ":/Bad Block File/:",
};
const uint32_t kSpecialIDs[HFS_SPECIAL_COUNT] = {
    kHFSAllocationFileID, kHFSExtentsFileID, kHFSCatalogFileID,
    kHFSAttributesFileID, kHFSStartupFileID, kHFSBadBlockFileID,
};
// Offsets of the special files' fork data in the HFS Plus header (the bad
// block file has none: its extents live in the extents overflow file).
const int kSpecialForkOffsets[HFS_SPECIAL_COUNT] = {
    hfs_vh::allocationFile, hfs_vh::extentsFile, hfs_vh::catalogFile, hfs_vh::attributesFile, hfs_vh::startupFile, -1,
};

// Legacy HFS master directory block fields.
using namespace hfs_mdb;
constexpr int kMDBSize = int(hfs_mdb::kSize);

// Takes one r or w at most, and a + only after it; v and { may stand anywhere. "r+" and "w" both
// make the volume writable, "rw" and "+r" are refused, and a null or empty mode opens for reading
// only.
bool parse_mode(HFSVolume *v, const char *mode) {
  bool r = false, w = false;
  if (!mode)
    return true;
  for (const char *p = mode; *p; p++) {
    switch (*p) {
    case 'r':
      if (r || w)
        return false;
      r = true;
      break;
    case 'w':
      if (r || w)
        return false;
      w = true;
      v->writable = 1;
      break;
    case '+':
      if (!r && !w)
        return false;
      v->writable = 1;
      break;
    case 'v':
      v->mode_verify = true;
      break;
    case '{':
      v->mode_embedded = true;
      break;
    default:
      return false;
    }
  }
  return true;
}

// A classic extent record holds three extents with 16-bit fields; the other five places of the
// fork are not touched.
void hfs_extents_from_disk16(HFSPlusForkData *fork, const uint8_t *disk) {
  for (int i = 0; i < 3; i++) {
    fork->extents[i] = hfs_legacy_extent_get(disk, uint32_t(i));
  }
}

void hfs_extents_to_disk16(const HFSPlusForkData *fork, uint8_t *disk) {
  for (int i = 0; i < 3; i++) {
    hfs_legacy_extent_put(disk, uint32_t(i), fork->extents[i]);
  }
}

// Rounds up to whole blocks, so 1000 bytes in blocks of 512 take 2. A count too large for 32 bits
// is held at the maximum instead of being cut off.
uint32_t blocks_for(uint64_t bytes, uint32_t blk_size) {
  uint64_t b = (bytes + blk_size - 1) / blk_size;
  return b > UINT32_MAX ? UINT32_MAX : uint32_t(b);
}

// Releases everything a failed open made after the provider was set up.
void discard_volume(HFSVolume *v) {
  // Closing the parts may change errno, and fail_open relies on the failed step's value still
  // being there afterwards.
  int saved = errno;
  // The trees go before the special files they read through, and are closed with the discard
  // option because a failed open must not write their changes back.
  if (v->attributes_tree) {
    bt_close_ex(v->attributes_tree, BT_CLOSE_DISCARD);
    v->attributes_tree = nullptr;
  }
  if (v->catalog_tree) {
    bt_close_ex(v->catalog_tree, BT_CLOSE_DISCARD);
    v->catalog_tree = nullptr;
  }
  if (v->extents_tree) {
    bt_close_ex(v->extents_tree, BT_CLOSE_DISCARD);
    v->extents_tree = nullptr;
  }
  // Dropping the write permission here and the dirty flags below keeps the finalizing of the files
  // from writing to a volume that never finished opening.
  v->writable = 0;
  for (auto &f : v->special) {
    if (f) {
      f->btree = nullptr;
      f->flags &= ~HFSFF_DIRTY;
      hfs_file_finalize(f);
      cache_release(&f->header);
      f = nullptr;
    }
  }
  // The journal is released while the provider is still held, as journal_device starts out as the
  // same cache without a reference of its own.
  hfs_journal_release(v);
  if (v->provider)
    cache_release(v->provider);
  pthread_mutex_destroy(&v->mutex);
  free(v);
  errno = saved;
}

} // namespace

// Fork data on disk is big-endian with eight extents in a row; hfs_fork_data_to_disk is the exact
// reverse and must change together with this.
void hfs_fork_data_from_disk(HFSPlusForkData *fork, const uint8_t *d) {
  fork->logicalSize = load_be64(d + hfs_fork::logicalSize);
  fork->clumpSize = load_be32(d + hfs_fork::clumpSize);
  fork->totalBlocks = load_be32(d + hfs_fork::totalBlocks);
  for (int i = 0; i < 8; i++) {
    const uint8_t *e = d + hfs_fork::extents + hfs_fork::kExtentSize * i;
    fork->extents[i].startBlock = load_be32(e);
    fork->extents[i].blockCount = load_be32(e + hfs_fork::kExtentBlockCount);
  }
}

void hfs_fork_data_to_disk(const HFSPlusForkData *fork, uint8_t *d) {
  store_be64(d + hfs_fork::logicalSize, fork->logicalSize);
  store_be32(d + hfs_fork::clumpSize, fork->clumpSize);
  store_be32(d + hfs_fork::totalBlocks, fork->totalBlocks);
  for (int i = 0; i < 8; i++) {
    uint8_t *e = d + hfs_fork::extents + hfs_fork::kExtentSize * i;
    store_be32(e, fork->extents[i].startBlock);
    store_be32(e + hfs_fork::kExtentBlockCount, fork->extents[i].blockCount);
  }
}

// Everything but the classic signature counts as HFS Plus, HFSX included, so the answer has
// meaning only once the header is decoded.
bool hfs_fs_is_hfs_plus(const HFSVolume *v) { return v->info.signature != kHFSSigWord; }

// A wrapper is a classic volume whose master directory block names an embedded HFS Plus volume.
// The header bytes are read directly because hfs_volume_info does not keep this field.
bool hfs_fs_is_wrapper(const HFSVolume *v) {
  return v->info.signature == kHFSSigWord && load_be16(v->header + drEmbedSigWord) == kHFSPlusSigWord;
}

// The last two sectors, rounded up to blocks: with sectors of 512 bytes that is 1 block of 4096,
// or 2 blocks of 512.
uint32_t hfs_fs_trailing_reserved_blocks(const HFSVolume *v) {
  return uint32_t((2ull * v->sector_size + v->info.blk_size - 1) / v->info.blk_size);
}

// HFS Plus counts blocks from the volume's start, classic HFS from its first allocation sector. At
// offset 0, block 3 of 4096 bytes lies at 12288; on a classic volume starting at sector 16 of 512
// bytes it lies at 20480.
uint64_t hfs_block_position(const HFSVolume *v, uint64_t block) {
  uint64_t pos = v->offset + block * v->info.blk_size;
  if (!hfs_fs_is_hfs_plus(v))
    pos += uint64_t(v->info.first_alloc_sector) * v->sector_size;
  return pos;
}

// Fills v->info from the raw header and checks it against the given length. The sector size must
// be set before, and after a false answer the info may be partly filled.
bool hfs_decode_header(HFSVolume *v, uint64_t length) {
  const uint8_t *h = v->header;
  hfs_volume_info &i = v->info;
  // The info is cleared first because a header can be decoded twice, and the classic branch sets
  // other fields than the HFS Plus one.
  i = hfs_volume_info{};
  i.signature = load_be16(h + hfs_vh::signature); // drSigWord of HFS at the same place
  if (i.signature == kHFSPlusSigWord || i.signature == kHFSXSigWord) {
    i.version = load_be16(h + hfs_vh::version);
    i.attributes = load_be32(h + hfs_vh::attributes);
    i.last_mounted_version = load_be32(h + hfs_vh::lastMountedVersion);
    i.journal_info_block = load_be32(h + hfs_vh::journalInfoBlock);
    i.create_date = load_be32(h + hfs_vh::createDate);
    i.modify_date = load_be32(h + hfs_vh::modifyDate);
    i.backup_date = load_be32(h + hfs_vh::backupDate);
    i.check_date = load_be32(h + hfs_vh::checkedDate);
    i.file_count = load_be32(h + hfs_vh::fileCount);
    i.folder_count = load_be32(h + hfs_vh::folderCount);
    i.blk_size = load_be32(h + hfs_vh::blockSize);
    i.num_blks = load_be32(h + hfs_vh::totalBlocks);
    i.free_blks = load_be32(h + hfs_vh::freeBlocks);
    i.next_alloc = load_be32(h + hfs_vh::nextAllocation);
    i.rsrc_clump = load_be32(h + hfs_vh::rsrcClumpSize);
    i.data_clump = load_be32(h + hfs_vh::dataClumpSize);
    i.next_cnid = load_be32(h + hfs_vh::nextCatalogID);
    i.write_count = load_be32(h + hfs_vh::writeCount);
    // Each of the two signatures goes with one version number; any other pairing is refused.
    uint16_t want = i.signature == kHFSPlusSigWord ? kHFSPlusVersion : kHFSXVersion;
    if (i.version != want) {
      HFS_REPORT(HFS_ERR_UNSUPPORTED_VERSION, 0, "Unsupported HFS+ version (drSigWord %04x, version %u)", i.signature, i.version);
      return false;
    }
  } else if (i.signature == kHFSSigWord) {
    i.create_date = load_be32(h + drCrDate);
    i.modify_date = load_be32(h + drLsMod);
    // The classic attributes are 16 bits wide and are widened here, so that the same masks for
    // unmounted and inconsistent serve both formats.
    i.attributes = load_be16(h + drAtrb);
    i.root_file_count = load_be16(h + drNmFls);
    i.next_alloc = load_be16(h + drAllocPtr);
    i.num_blks = load_be16(h + drNmAlBlks);
    i.blk_size = load_be32(h + drAlBlkSiz);
    // The classic header has one clump size, used for both forks; the header write stores
    // data_clump back into it.
    i.data_clump = i.rsrc_clump = load_be32(h + drClpSiz);
    i.first_alloc_sector = load_be16(h + drAlBlSt);
    i.next_cnid = load_be32(h + drNxtCNID);
    i.free_blks = load_be16(h + drFreeBks);
    i.backup_date = load_be32(h + drVolBkUp);
    i.seq_num = load_be16(h + drVSeqNum);
    i.write_count = load_be32(h + drWrCnt);
    i.root_folder_count = load_be16(h + drNmRtDirs);
    i.file_count = load_be32(h + drFilCnt);
    i.folder_count = load_be32(h + drDirCnt);
  } else {
    HFS_REPORT(HFS_ERR_UNRECOGNISED_VOLUME_HEADER, 0, "Unrecognised volume header (drSigWord %04x)", i.signature);
    return false;
  }
  // A block must be at least 512 bytes and a whole number of sectors. This also rejects zero,
  // which later divisions by the block size depend on.
  if (i.blk_size < 512 || i.blk_size % v->sector_size) {
    HFS_REPORT(HFS_ERR_BAD_BLOCK_SIZE, 0, "Bad block size (%u)", i.blk_size);
    return false;
  }
  // The product needs 64 bits: 2097152 blocks of 4096 bytes make 8 GiB, which would be 0 in 32
  // bits.
  uint64_t computed = uint64_t(i.blk_size) * i.num_blks;
  // On a classic volume the sectors before the first allocation block and the two after the last
  // one lie outside the block count.
  if (i.signature == kHFSSigWord)
    computed += (uint64_t(i.first_alloc_sector) + kTrailingSectors) * v->sector_size;
  if (length < computed) {
    HFS_REPORT(HFS_ERR_VOLUME_TOO_SMALL, 0, "Volume size smaller than computed size (size %llu, computed %llu)",
               (unsigned long long)length, (unsigned long long)computed);
    return false;
  }
  return true;
}

// The file's link to its tree is set only on success. On failure the answer is null and the
// callers report it in their own words.
BTree *hfs_open_special_btree(HFSFile *file, bt_key_comparator compare) {
  int error = 0;
  BTree *tree = bt_open(&hfs_btree_callbacks, file, compare, &error);
  if (tree)
    file->btree = tree;
  return tree;
}

namespace {

// The steps of hfs_open.  Each answers 0, or the errno the open fails with;
// kKeepErrno: the step's own errno (that of a failed read) stands.  A step
// reports its failure itself.
constexpr int kKeepErrno = -1;

bool is_hfs_signature(uint16_t sig) { return sig == kHFSSigWord || sig == kHFSPlusSigWord || sig == kHFSXSigWord; }

// The header at byte 1024, or on a device of larger sectors in the third
// sector; decoded into v->info.
int read_volume_header(HFSVolume *v, uint64_t length) {
  if (cache_read(v->provider, v->offset + kHFSVolumeHeaderOffset, v->header, kHFSVolumeHeaderSize) < 0) {
    HFS_REPORT(HFS_ERR_READ_VOLUME_HEADER, 0, "Unable to read volume header (errno %d, offset %llu, cklen %u)", errno,
               (unsigned long long)(v->offset + kHFSVolumeHeaderOffset), kHFSVolumeHeaderSize);
    return kKeepErrno;
  }
  // A volume without an HFS signature is not this engine's: the probes try
  // every volume, so that is recorded for the failure's reason but not
  // logged as an error.
  uint16_t sig = load_be16(v->header + hfs_vh::signature);
  if (!is_hfs_signature(sig)) {
    // With sectors of 512 bytes the third sector is byte 1024, which was just read, so a second
    // try makes sense only for other sizes. With 4096 it looks at byte 8192.
    uint32_t sector = cache_sector_length(v->provider);
    if (sector == 512) {
      HFS_REPORT(HFS_ERR_UNRECOGNISED_VOLUME_HEADER, HFS_REPORT_QUIET, "Unrecognised volume header (drSigWord %04x)",
                 sig);
      return EINVAL;
    }
    uint8_t other[kHFSVolumeHeaderSize];
    if (cache_read(v->provider, v->offset + 2ull * sector, other, kHFSVolumeHeaderSize) < 0) {
      HFS_REPORT(HFS_ERR_READ_VOLUME_HEADER, 0, "Unable to read volume header (errno %d, offset %llu, cklen %u)", errno,
                 (unsigned long long)(v->offset + 2ull * sector), kHFSVolumeHeaderSize);
      return kKeepErrno;
    }
    sig = load_be16(other + hfs_vh::signature);
    if (!is_hfs_signature(sig)) {
      HFS_REPORT(HFS_ERR_UNRECOGNISED_VOLUME_HEADER, HFS_REPORT_QUIET, "Unrecognised volume header (drSigWord %04x)",
                 sig);
      return EINVAL;
    }
    memcpy(v->header, other, kHFSVolumeHeaderSize);
    // The size has to change before decoding: the block size check uses it, and later header reads
    // and writes go to twice this size from the volume's start.
    v->sector_size = sector;
  }
  return hfs_decode_header(v, length) ? 0 : EINVAL;
}

// A journaled HFS Plus volume's journal, replayed when it still holds
// transactions and the volume is writable; the header is read again after.
int open_journal(HFSVolume *v, uint64_t length) {
  if (!hfs_fs_is_hfs_plus(v) || !(v->info.attributes & kHFSVolumeJournaledMask))
    return 0;
  if (hfs_journal_open(v) < 0)
    return EINVAL;
  // Without write access nothing was replayed, so the header already decoded still holds.
  if (!v->writable)
    return 0;
  // The same place the header came from: byte 1024 by default, or the third sector when
  // read_volume_header switched to the larger size.
  uint64_t at = v->offset + 2ull * v->sector_size;
  if (cache_read(v->provider, at, v->header, kHFSVolumeHeaderSize) < 0) {
    HFS_REPORT(HFS_ERR_READ_VOLUME_HEADER, 0, "Unable to read volume header (errno %d, offset %llu, cklen %u)", errno,
               (unsigned long long)at, kHFSVolumeHeaderSize);
    return kKeepErrno;
  }
  // A replay can have rewritten the header, so all checks run again. hfs_decode_header reports its
  // own failures; the extra report is for a signature that is no longer HFS Plus.
  if (!hfs_decode_header(v, length) || !hfs_fs_is_hfs_plus(v)) {
    if (hfs_fs_is_hfs_plus(v) == false)
      HFS_REPORT_INCONSISTENT(0);
    return EINVAL;
  }
  return 0;
}

// The file objects of the special files, HFS Plus forks from the header.
int create_special_files(HFSVolume *v) {
  bool plus = hfs_fs_is_hfs_plus(v);
  for (int s = 0; s < HFS_SPECIAL_COUNT; s++) {
    HFSFile *f = hfs_file_create();
    if (!f || !(f->name = strdup(kSpecialNames[s]))) {
      // This file is not yet in v->special, where discard_volume would find it, so it is released
      // here. The ones made earlier are left to discard_volume.
      if (f)
        cache_release(&f->header);
      HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
      return kKeepErrno;
    }
    f->volume = v;
    f->cnid = kSpecialIDs[s];
    f->parent = kHFSRootParentID;
    f->flags = HFSFF_SPECIAL | (v->writable ? HFSFF_WRITABLE : 0);
    // On a classic volume the forks stay unset here; open_extents_tree, size_allocation_file and
    // open_catalog fill in what they need from the header.
    if (plus && kSpecialForkOffsets[s] >= 0)
      hfs_fork_data_from_disk(&f->data_fork, v->header + kSpecialForkOffsets[s]);
    v->special[s] = f;
    hfs_file_register(f);
  }
  return 0;
}

// This tree opens before the catalog, since a fork with more extents than its record can hold
// continues in the overflow file.
int open_extents_tree(HFSVolume *v) {
  bool plus = hfs_fs_is_hfs_plus(v);
  HFSFile *ext = v->special[HFS_SPECIAL_EXTENTS];
  bt_key_comparator extCompare;
  if (!plus) {
    v->extents_per_record = 3;
    ext->data_fork.logicalSize = load_be32(v->header + drXTFlSize);
    ext->data_fork.clumpSize = load_be32(v->header + drXTClpSiz);
    hfs_extents_from_disk16(&ext->data_fork, v->header + drXTExtRec);
    // The classic header gives only a byte size for this file, so the block count is worked out
    // from it.
    ext->data_fork.totalBlocks = blocks_for(ext->data_fork.logicalSize, v->info.blk_size);
    extCompare = hfs_extent_key_compare;
  } else {
    v->extents_per_record = 8;
    extCompare = hfs_plus_extent_key_compare;
  }
  v->extents_tree = hfs_open_special_btree(ext, extCompare);
  if (!v->extents_tree) {
    HFS_REPORT(HFS_ERR_OPEN_EXTENTS_FILE, 0, "Unable to open extents overflow file");
    return EIO;
  }
  hfs_attach_printers(v->extents_tree, plus ? 0 : 1);
  return 0;
}

// The allocation file's logical size: the HFS bitmap rounded up to whole
// sectors; an HFS Plus fork too short for the bitmap grows to its blocks.
int size_allocation_file(HFSVolume *v) {
  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  // One bit for each block, rounded up to bytes: 8 blocks need 1 byte, 9 need 2.
  uint64_t bitmapBytes = (uint64_t(v->info.num_blks) - 1) / 8 + 1;
  if (!hfs_fs_is_hfs_plus(v)) {
    // For 10000 blocks the bitmap takes 1250 bytes, which with sectors of 512 bytes becomes 1536.
    alloc->data_fork.logicalSize =
        ((uint64_t(v->info.num_blks) + 7) / 8 + kHFSSectorSize - 1) / kHFSSectorSize * kHFSSectorSize;
  } else if (alloc->data_fork.logicalSize < bitmapBytes) {
    uint64_t rounded = (bitmapBytes + v->info.blk_size - 1) / v->info.blk_size * v->info.blk_size;
    // The size may grow only over blocks the fork already owns; otherwise reads of the bitmap
    // would run past its extents.
    if (uint64_t(alloc->data_fork.totalBlocks) * v->info.blk_size < rounded) {
      HFS_REPORT_INCONSISTENT(0);
      return EINVAL;
    }
    alloc->data_fork.logicalSize = rounded;
  }
  return 0;
}

// The classic catalog's fork is built from the header in the same way as the extents file's; an
// HFS Plus one was already loaded by create_special_files.
int open_catalog(HFSVolume *v) {
  bool plus = hfs_fs_is_hfs_plus(v);
  HFSFile *cat = v->special[HFS_SPECIAL_CATALOG];
  if (!plus) {
    cat->data_fork.logicalSize = load_be32(v->header + drCTFlSize);
    cat->data_fork.clumpSize = load_be32(v->header + drCTClpSiz);
    hfs_extents_from_disk16(&cat->data_fork, v->header + drCTExtRec);
    cat->data_fork.totalBlocks = blocks_for(cat->data_fork.logicalSize, v->info.blk_size);
  }
  v->catalog_tree = hfs_open_special_btree(cat, plus ? hfs_plus_catalog_key_compare : hfs_catalog_key_compare);
  if (!v->catalog_tree) {
    HFS_REPORT(HFS_ERR_OPEN_CATALOG_FILE, 0, "Unable to open catalog file");
    return EIO;
  }
  hfs_attach_printers(v->catalog_tree, plus ? 2 : 3);
  if (plus) {
    BTreeHeaderRecord *hdr = bt_header(v->catalog_tree);
    // HFS Plus catalog keys have 16-bit lengths, which the tree's header must announce; a tree
    // without the flag would have its keys misread.
    if (!hdr || !(hdr->attributes & BT_BIG_KEYS)) {
      HFS_REPORT_INCONSISTENT(0);
      return EINVAL;
    }
    // An HFSX volume may order names by their binary value. That is recorded in the tree's own
    // header, so the comparator can be changed only after opening, and it must be done before the
    // first lookup.
    if (v->info.signature == kHFSXSigWord && hdr->keyCompareType == kHFSBinaryCompare)
      bt_set_key_comparator(v->catalog_tree, hfsx_catalog_key_compare);
  }
  return 0;
}

// Attribute extents (the "system.xattrextents" attribute of the root
// parent) are not supported.
int refuse_attribute_extents(HFSVolume *v) {
  if (!hfs_fs_is_hfs_plus(v) || !v->special[HFS_SPECIAL_ATTRIBUTES]->data_fork.totalBlocks)
    return 0;
  // The answer has three cases: negative is an error, zero means the attribute is absent, and
  // above zero means it exists and the volume is refused.
  int found = hfs_find_attr(v, kHFSRootParentID, "system.xattrextents", nullptr);
  if (found < 0)
    return EIO;
  if (found > 0) {
    HFS_REPORT(HFS_ERR_ATTRIBUTE_EXTENTS, 0, "Attribute extents are unsupported");
    return ENOTSUP;
  }
  return 0;
}

// A volume that was not unmounted cleanly may be damaged: it is checked
// before anything changes it, unless its journal vouches for it.
int check_if_needed(HFSVolume *v) {
  if (!v->writable)
    return 0;
  const bool plus = hfs_fs_is_hfs_plus(v);
  // Only the unmounted bit set together with the inconsistent bit clear counts as a clean state;
  // the other three combinations call for a check.
  const uint32_t state = v->info.attributes & (kHFSVolumeUnmountedMask | kHFSVolumeInconsistentMask);
  // A journal excuses an HFS Plus volume from the check, but not a classic one, whose attributes
  // don't carry that meaning.
  const bool needs_check = state != kHFSVolumeUnmountedMask && (!plus || !(v->info.attributes & kHFSVolumeJournaledMask));
  if ((v->mode_verify || needs_check) && hfs_check_volume(v, false, false) < 0) {
    // A wrapper opened for its embedded volume is only a way in, and hfs_open closes it straight
    // after, so its faults are logged and passed over.
    if (!(v->mode_embedded && hfs_fs_is_wrapper(v)))
      return EINVAL;
    hfs_log_error("hfs: ignoring inconsistencies in wrapper\n");
  }
  return 0;
}

// A writable volume is marked in use, on the disk now rather than when the
// cache next writes back: a volume left open by a crash must not look
// cleanly unmounted.
int mark_in_use(HFSVolume *v) {
  if (!v->writable)
    return 0;
  v->info.attributes &= ~kHFSVolumeUnmountedMask;
  if (hfs_fs_is_hfs_plus(v)) {
    v->info.attributes &= ~kHFSVolumeInconsistentMask;
    // A journaled volume inside a container keeps the last mounted version it had; other HFS Plus
    // volumes get this engine's.
    if (!(v->container_offset && (v->info.attributes & kHFSVolumeJournaledMask)))
      v->info.last_mounted_version = kHFSLastMountedVersion;
  }
  v->info.attributes |= kHFSVolumeInconsistentMask;
  // Both steps are needed: the first puts the header into the cache, the second sends the cache to
  // the device.
  if (hfs_fs_flush_header(v) < 0 || cache_flush(v->provider) < 0)
    return kKeepErrno;
  return 0;
}

// Quotas, the metadata zone and the hot files; none of them fails the open.
void find_optional_parts(HFSVolume *v) {
  int found = 0;
  BTreeIterator *q = hfs_catalog_lookup(v, kHFSRootFolderID, ".quota.user", nullptr, &found);
  if (q)
    bti_release(q);
  if (!found) {
    // The group file is looked up only when the user file is absent, as either of them is enough
    // to set has_quota.
    q = hfs_catalog_lookup(v, kHFSRootFolderID, ".quota.group", nullptr, &found);
    if (q)
      bti_release(q);
  }
  v->has_quota = found != 0;

  // The zone comes first because its hot file size decides whether the hot files are opened.
  hfs_compute_metadata_zone(v);
  if (v->metadata_zone[HFS_ZONE_HOTFILE_SIZE] && hfs_hotfiles_open(v) < 0)
    hfs_log_error("Unable to open hot files B-Tree; the hot files B-Tree may be damaged.");
}

// The private folders of file and directory hard links.
int find_private_folders(HFSVolume *v) {
  BTreeIterator *pd = hfs_find_private_data_folder(v);
  if (pd) {
    uint16_t len = 0;
    const uint8_t *rec = bti_data(pd, &len);
    // The length has to cover the folder ID only. Without such a folder file_links_folder stays
    // zero, and hfs_unlink then does not look for an iNode.
    if (rec && len >= offsetof(HFSPlusCatalogFolder, folderID) + 4)
      v->file_links_folder = load_be32(rec + offsetof(HFSPlusCatalogFolder, folderID));
    bti_release(pd);
  }
  if (!hfs_fs_is_hfs_plus(v))
    return 0;
  int found = 0;
  // The carriage return at the end is part of the folder's name, and without it the lookup would
  // miss.
  BTreeIterator *dd = hfs_catalog_lookup(v, kHFSRootFolderID, ".HFS+ Private Directory Data\r", nullptr, &found);
  if (dd && found) {
    uint16_t len = 0;
    const uint8_t *rec = bti_data(dd, &len);
    if (!rec || len < sizeof(HFSPlusCatalogFolder)) {
      bti_release(dd);
      HFS_REPORT_INCONSISTENT(0);
      return EINVAL;
    }
    v->dir_links_folder = load_be32(rec + offsetof(HFSPlusCatalogFolder, folderID));
  }
  if (dd)
    bti_release(dd);
  return 0;
}

// The steps up to the volume's own use of it, in order; the first failure
// ends them.
int open_volume(HFSVolume *v, uint64_t length) {
  // The order matters: the header tells whether there is a journal, replaying it may change the
  // header, the special files take their forks from the final header, and the trees open on those
  // files.
  if (int failure = read_volume_header(v, length))
    return failure;
  if (int failure = open_journal(v, length))
    return failure;
  if (int failure = create_special_files(v))
    return failure;
  if (int failure = open_extents_tree(v))
    return failure;
  if (int failure = size_allocation_file(v))
    return failure;
  if (int failure = open_catalog(v))
    return failure;
  if (int failure = refuse_attribute_extents(v))
    return failure;
  // The check comes last because it works on a volume whose trees are open, and nothing has been
  // written by these steps except a journal replay.
  return check_if_needed(v);
}

// Ends a failed open: the volume's parts are discarded and errno is set.
HFSVolume *fail_open(HFSVolume *v, int failure) {
  // discard_volume frees v, so neither it nor its parts may be used after this.
  discard_volume(v);
  if (failure != kKeepErrno)
    errno = failure;
  return nullptr;
}

} // namespace

// Builds the handle, runs the steps of open_volume, then marks a writable volume in use and looks
// for its optional parts. On success the caller owns the handle and ends it with hfs_fs_close;
// null means failure.
HFSVolume *hfs_open(cache *provider, uint64_t offset, uint64_t container_offset, uint64_t length,
                    const char *mode) {
  if (!provider) {
    HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
    errno = EINVAL;
    return nullptr;
  }
  // The zeroed memory matters: discard_volume tells by null pointers which parts were never made.
  auto *v = static_cast<HFSVolume *>(calloc(1, sizeof(HFSVolume)));
  if (!v) {
    HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
    return nullptr;
  }
  if (mode)
    snprintf(v->mode, sizeof v->mode, "%s", mode);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The volume lock nests: hfs_fs_flush holds it while hfs_fs_flush_header takes it again, which
  // would hang with a plain mutex.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&v->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc) {
    free(v);
    HFS_REPORT(HFS_ERR_MUTEX_INIT, 0, "Unable to initialise mutex (errno %d)", rc);
    return nullptr;
  }
  // Either way the handle ends up owning one reference, given back by hfs_fs_close or
  // discard_volume. The caller keeps its own.
  if (is_simple_cache(provider)) {
    v->provider = cache_retain(provider);
  } else {
    v->provider = simple_cache_create_with_options(provider, nullptr);
    if (!v->provider) {
      int saved = errno;
      pthread_mutex_destroy(&v->mutex);
      free(v);
      HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
      errno = saved;
      return nullptr;
    }
  }
  v->journal_device = v->provider;
  v->offset = offset;
  v->container_offset = container_offset;
  v->length = length;
  // A starting value; read_volume_header replaces it when the header turns up in the third sector
  // of a device with larger sectors.
  v->sector_size = kHFSSectorSize;

  // From here on every failure leaves through fail_open.
  if (!parse_mode(v, mode)) {
    HFS_REPORT(HFS_ERR_BAD_OPEN_MODE, 0, "Bad mode flags in hfs_open()");
    return fail_open(v, EINVAL);
  }
  if (int failure = open_volume(v, length))
    return fail_open(v, failure);

  // A wrapper opened for its embedded volume gives way to that volume.
  if (v->mode_embedded && hfs_fs_is_wrapper(v)) {
    // The embedded volume opens while the wrapper is still there to supply its header and
    // provider. It holds its own reference to the provider, so the wrapper can then be closed, and
    // errno is kept in case the result is null.
    HFSVolume *embedded = hfs_fs_open_embedded(v, mode);
    int saved = errno;
    hfs_fs_close(v);
    errno = saved;
    return embedded;
  }

  if (int failure = mark_in_use(v))
    return fail_open(v, failure);
  find_optional_parts(v);
  // The volume is in use now: a failure closes it as the caller would.
  if (int failure = find_private_folders(v)) {
    // The volume is already marked in use on disk, so it needs the full close, which can mark it
    // unmounted again; fail_open would leave it looking like a crash.
    hfs_fs_close(v);
    errno = failure;
    return nullptr;
  }
  return v;
}

// Copies v->info and the special files' forks into the raw header and writes it to both of its
// places. Fields that are not decoded keep the bytes that were read. The data goes to the cache
// only; callers flush that themselves.
int hfs_fs_flush_header(HFSVolume *v) {
  if (!v->writable)
    return 0;
  hfs_volume_info &i = v->info;
  i.write_count += 1;
  // The allocation hint may not point into the reserved end. With 1000 blocks of 4096 bytes and
  // sectors of 512, block 999 is reserved, so a hint of 999 starts again at 0.
  if (i.next_alloc >= i.num_blks - hfs_fs_trailing_reserved_blocks(v))
    i.next_alloc = 0;
  uint8_t *h = v->header;
  bool plus = hfs_fs_is_hfs_plus(v);
  if (plus) {
    store_be16(h + hfs_vh::signature, i.signature);
    store_be16(h + hfs_vh::version, i.version);
    store_be32(h + hfs_vh::attributes, i.attributes);
    store_be32(h + hfs_vh::lastMountedVersion, i.last_mounted_version);
    store_be32(h + hfs_vh::journalInfoBlock, i.journal_info_block);
    store_be32(h + hfs_vh::createDate, i.create_date);
    store_be32(h + hfs_vh::modifyDate, i.modify_date);
    store_be32(h + hfs_vh::backupDate, i.backup_date);
    store_be32(h + hfs_vh::checkedDate, i.check_date);
    store_be32(h + hfs_vh::fileCount, i.file_count);
    store_be32(h + hfs_vh::folderCount, i.folder_count);
    store_be32(h + hfs_vh::blockSize, i.blk_size);
    store_be32(h + hfs_vh::totalBlocks, i.num_blks);
    store_be32(h + hfs_vh::freeBlocks, i.free_blks);
    store_be32(h + hfs_vh::nextAllocation, i.next_alloc);
    store_be32(h + hfs_vh::rsrcClumpSize, i.rsrc_clump);
    store_be32(h + hfs_vh::dataClumpSize, i.data_clump);
    store_be32(h + hfs_vh::nextCatalogID, i.next_cnid);
    store_be32(h + hfs_vh::writeCount, i.write_count);
  } else {
    store_be16(h + drSigWord, i.signature);
    store_be32(h + drCrDate, i.create_date);
    store_be32(h + drLsMod, i.modify_date);
    // Several classic fields are 16 bits wide on disk but kept in 32 here, so they are narrowed on
    // the way out.
    store_be16(h + drAtrb, uint16_t(i.attributes));
    store_be16(h + drNmFls, i.root_file_count);
    store_be16(h + drAllocPtr, uint16_t(i.next_alloc));
    store_be16(h + drNmAlBlks, uint16_t(i.num_blks));
    store_be32(h + drAlBlkSiz, i.blk_size);
    store_be32(h + drClpSiz, i.data_clump);
    store_be16(h + drAlBlSt, i.first_alloc_sector);
    store_be32(h + drNxtCNID, i.next_cnid);
    store_be16(h + drFreeBks, uint16_t(i.free_blks));
    store_be32(h + drVolBkUp, i.backup_date);
    store_be16(h + drVSeqNum, i.seq_num);
    store_be32(h + drWrCnt, i.write_count);
    store_be16(h + drNmRtDirs, i.root_folder_count);
    store_be32(h + drFilCnt, i.file_count);
    store_be32(h + drDirCnt, i.folder_count);
  }
  hfs_fs_lock_real(v);
  size_t bytes = kHFSVolumeHeaderSize;
  if (!plus) {
    // A classic header describes only the extents and catalog files, each with a size, a clump
    // size and three extents.
    HFSFile *ext = v->special[HFS_SPECIAL_EXTENTS];
    HFSFile *cat = v->special[HFS_SPECIAL_CATALOG];
    store_be32(h + drXTFlSize, uint32_t(ext->data_fork.logicalSize));
    store_be32(h + drXTClpSiz, ext->data_fork.clumpSize);
    hfs_extents_to_disk16(&ext->data_fork, h + drXTExtRec);
    store_be32(h + drCTFlSize, uint32_t(cat->data_fork.logicalSize));
    store_be32(h + drCTClpSiz, cat->data_fork.clumpSize);
    hfs_extents_to_disk16(&cat->data_fork, h + drCTExtRec);
    // Only the master directory block itself is written for a classic volume, not the whole header
    // buffer.
    bytes = kMDBSize;
  } else {
    for (int s = 0; s < HFS_SPECIAL_COUNT; s++)
      if (kSpecialForkOffsets[s] >= 0)
        hfs_fork_data_to_disk(&v->special[s]->data_fork, h + kSpecialForkOffsets[s]);
  }
  uint64_t primary = v->offset + 2ull * v->sector_size;
  // The copy lies two sectors before the end: on a volume of 1048576 bytes with sectors of 512 it
  // goes to byte 1047552 from the start.
  uint64_t alternate = v->offset + v->length - 2ull * v->sector_size;
  // If pending moves can't be synced, neither header is written and the old ones stay on disk.
  if (hfs_sync_moves(v) < 0) {
    hfs_fs_unlock_real(v);
    return -1;
  }
  // The primary is written first; if that fails, the alternate is left as it was.
  for (uint64_t at : {primary, alternate}) {
    if (cache_write(v->provider, at, h, bytes) < 0) {
      HFS_REPORT(HFS_ERR_WRITE_VOLUME_HEADER, 0, "Unable to write volume header (errno %d, offset %llu, buffer %p, bytes %lu)", errno,
                 (unsigned long long)at, (void *)h, (unsigned long)bytes);
      hfs_fs_unlock_real(v);
      return -1;
    }
  }
  // The forks of these files are now in the header, so they no longer count as changed. On a
  // failure above the flags stay set.
  for (auto *f : v->special)
    if (f)
      f->flags &= ~HFSFF_DIRTY;
  hfs_fs_unlock_real(v);
  return 0;
}

// Works from the inside out: open files hand over their metadata, the trees write their nodes, the
// header follows with the current counts, and the cache goes to the device last.
void hfs_fs_flush(HFSVolume *v) {
  if (!v->writable)
    return;
  hfs_fs_lock_real(v);
  hfs_release_held_leaves(v);
  for (HFSFile *f = v->open_files; f; f = f->list_next)
    hfs_file_flush_metadata(f);
  for (BTree *t : {v->extents_tree, v->catalog_tree, v->attributes_tree, v->hotfile_tree})
    if (t)
      bt_flush(t);
  hfs_fs_flush_header(v);
  cache_flush(v->provider);
  hfs_fs_unlock_real(v);
}

HFSVolume *hfs_fs_open_embedded(HFSVolume *w, const char *mode) {
  if (!hfs_fs_is_wrapper(w)) {
    HFS_REPORT(HFS_ERR_NOT_WRAPPER, 0, "Not a wrapper volume");
    errno = EINVAL;
    return nullptr;
  }
  // Start and count are 16-bit values in the wrapper's allocation blocks, widened so that the sums
  // below can't overflow.
  uint64_t start = load_be16(w->header + drEmbedExtent + offsetof(HFSExtentDescriptor, startBlock));
  uint64_t count = load_be16(w->header + drEmbedExtent + offsetof(HFSExtentDescriptor, blockCount));
  // With the wrapper at 0, a first allocation sector of 16, sectors of 512 and blocks of 4096, a
  // start block of 10 gives 8192 + 40960 = 49152.
  uint64_t offset = w->offset + uint64_t(w->info.first_alloc_sector) * w->sector_size + start * w->info.blk_size;
  uint64_t length = count * w->info.blk_size;
  // The embedded extent comes from disk: it must lie inside the wrapper's
  // allocation blocks and inside the wrapper's partition.
  if (count == 0 || start + count > w->info.num_blks || offset < w->offset ||
      offset + length > w->offset + w->length) {
    HFS_REPORT_INCONSISTENT(0);
    errno = EINVAL;
    return nullptr;
  }
  // The wrapper's own offset becomes the container offset, which mark_in_use later tests. The new
  // handle is independent of w.
  return hfs_open(w->provider, offset, w->offset, length, mode);
}

// Writes back what is pending, marks a writable volume unmounted and frees the handle. A null
// handle is ignored.
void hfs_fs_close(HFSVolume *v) {
  if (!v)
    return;
  // Closing while the lock is held would free the volume under its user, so the program stops
  // instead.
  if (v->lockcount) {
    fprintf(stderr, "%s:%d: assertion failed: !volume->lockcount\n", __FILE__, __LINE__);
    abort();
  }
  hfs_fs_lock_real(v);
  hfs_release_held_leaves(v);
  hfs_hotfiles_close(v);
  // Files the caller forgot are finalized while the trees are still open. hfs_file_finalize has to
  // take each one off the list, or this loop would not end.
  if (v->open_files) {
    fputs("hfs: leaked files!\n", stderr);
    while (v->open_files)
      hfs_file_finalize(v->open_files);
  }
  // The extents tree goes last, since the other trees' files may have extents recorded in it. The
  // flush is done separately from the close so that its failure can be noted in damaged.
  for (BTree **t : {&v->attributes_tree, &v->catalog_tree, &v->extents_tree}) {
    if (*t) {
      if (v->writable && bt_flush(*t) < 0)
        v->damaged = true;
      bt_close(*t);
      *t = nullptr;
    }
  }
  // The trees are gone, so the files must not keep pointers to them when they are finalized below.
  for (auto *f : v->special)
    if (f)
      f->btree = nullptr;
  if (hfs_journal_close(v) < 0)
    v->damaged = true;
  // The data goes out before the header that calls the volume clean, and a failure here still
  // counts as damage in time for it.
  if (cache_flush(v->provider) < 0)
    v->damaged = true;
  if (v->writable) {
    // A change that failed half-way may have left records behind: such a
    // volume stays marked inconsistent for the check to find.
    v->info.attributes |= kHFSVolumeUnmountedMask;
    if (!v->damaged)
      v->info.attributes &= ~kHFSVolumeInconsistentMask;
    hfs_fs_flush_header(v);
    cache_flush(v->provider);
    // After the last header write nothing more may be written, and finalizing the special files
    // comes next.
    v->writable = 0;
  }
  // These files have to live until now because hfs_fs_flush_header reads their forks.
  for (auto &f : v->special) {
    if (f) {
      hfs_file_finalize(f);
      cache_release(&f->header);
      f = nullptr;
    }
  }
  tb_destroy(v->free_tree);
  v->free_tree = nullptr;
  // The mutex is unlocked first, since destroying a locked one is undefined.
  hfs_fs_unlock_real(v);
  pthread_mutex_destroy(&v->mutex);
  int saved = errno;
  cache_release(v->provider);
  errno = saved;
  free(v);
}

// ---- Accessors ------------------------------------------------------------------

const hfs_volume_info *hfs_fs_info(const HFSVolume *v) { return &v->info; }
// These bytes are as last read or flushed; changes to the info show up here only after
// hfs_fs_flush_header.
const uint8_t *hfs_fs_header_bytes(const HFSVolume *v) { return v->header; }
uint16_t hfs_fs_signature(const HFSVolume *v) { return v->info.signature; }
uint16_t hfs_fs_version(const HFSVolume *v) { return v->info.version; }
uint32_t hfs_fs_block_size(const HFSVolume *v) { return v->info.blk_size; }
uint32_t hfs_fs_total_blocks(const HFSVolume *v) { return v->info.num_blks; }
uint32_t hfs_fs_free_blocks(const HFSVolume *v) { return v->info.free_blks; }
bool hfs_fs_is_journaled(const HFSVolume *v) { return (v->info.attributes & kHFSVolumeJournaledMask) != 0; }
// Points into the handle, so it is valid only until the volume is closed.
const JournalInfoBlock *hfs_fs_journal_info(const HFSVolume *v) { return &v->jib; }
// This may be a cache that hfs_open put around the caller's provider. No reference is added, so
// the caller must retain it to keep it beyond the volume.
cache *hfs_fs_provider(const HFSVolume *v) { return v->provider; }
uint64_t hfs_fs_offset(const HFSVolume *v) { return v->offset; }
uint64_t hfs_fs_length(const HFSVolume *v) { return v->length; }
uint32_t hfs_fs_sector_size(const HFSVolume *v) { return v->sector_size; }
// An index outside the table gives null instead of reading past it.
HFSFile *hfs_fs_special_file(const HFSVolume *v, int which) {
  return which >= 0 && which < HFS_SPECIAL_COUNT ? v->special[which] : nullptr;
}
BTree *hfs_fs_catalog_btree(const HFSVolume *v) { return v->catalog_tree; }
BTree *hfs_fs_extents_btree(const HFSVolume *v) { return v->extents_tree; }
BTree *hfs_fs_attributes_btree(const HFSVolume *v) { return v->attributes_tree; }
BTree *hfs_fs_hotfile_btree(const HFSVolume *v) { return v->hotfile_tree; }
uint32_t hfs_fs_file_links_folder(const HFSVolume *v) { return v->file_links_folder; }
uint32_t hfs_fs_dir_links_folder(const HFSVolume *v) { return v->dir_links_folder; }
uint32_t hfs_fs_attributes(const HFSVolume *v) { return v->info.attributes; }
uint32_t hfs_fs_file_count(const HFSVolume *v) { return v->info.file_count; }
uint32_t hfs_fs_folder_count(const HFSVolume *v) { return v->info.folder_count; }
// Zero also stands for a catalog tree or header that is not there, so it does not always name a
// comparison type.
uint8_t hfs_fs_catalog_key_compare_type(const HFSVolume *v) {
  const BTreeHeaderRecord *header = v->catalog_tree ? bt_header(v->catalog_tree) : nullptr;
  return header ? header->keyCompareType : 0;
}
// Gives the extent in the wrapper's own blocks; a volume that is not a wrapper gives a start and
// count of zero.
HFSPlusExtentDescriptor hfs_fs_embedded_extent(const HFSVolume *v) {
  if (!hfs_fs_is_wrapper(v))
    return {0, 0};
  return hfs_legacy_extent_get(v->header + drEmbedExtent, 0);
}
// HFS Plus blocks begin at the volume's start, so the answer there is always zero.
uint16_t hfs_fs_first_alloc_sector(const HFSVolume *v) { return hfs_fs_is_hfs_plus(v) ? 0 : v->info.first_alloc_sector; }
HFSVolume *hfs_file_volume(const HFSFile *f) { return f->volume; }
uint32_t hfs_file_cnid(const HFSFile *f) { return f->cnid; }
cache *hfs_file_cache(HFSFile *f) { return &f->header; }
// Changes the handle only, until the next header write. The format tests read this signature, so
// hfs_fs_is_hfs_plus follows it at once, and comparators already chosen for the trees stay as they
// are.
void hfs_fs_set_signature(HFSVolume *v, uint16_t signature, uint16_t version) {
  v->info.signature = signature;
  v->info.version = version;
}
// Hands out the place of the pointer so that the caller can put another tree there; whatever it
// holds at the end is flushed and closed by hfs_fs_close.
BTree **hfs_fs_catalog_btree_slot(HFSVolume *v) { return &v->catalog_tree; }
