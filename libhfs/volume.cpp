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
const int kSpecialForkOffsets[HFS_SPECIAL_COUNT] = {112, 192, 272, 352, 432, -1};

// Legacy HFS master directory block fields.
constexpr int kMDBSize = 162;
enum {
  drSigWord = 0, drCrDate = 2, drLsMod = 6, drAtrb = 10, drNmFls = 12, drVBMSt = 14, drAllocPtr = 16,
  drNmAlBlks = 18, drAlBlkSiz = 20, drClpSiz = 24, drAlBlSt = 28, drNxtCNID = 30, drFreeBks = 34,
  drVN = 36, drVolBkUp = 64, drVSeqNum = 68, drWrCnt = 70, drXTClpSiz = 74, drCTClpSiz = 78,
  drNmRtDirs = 82, drFilCnt = 84, drDirCnt = 88, drFndrInfo = 92, drEmbedSigWord = 124,
  drEmbedExtent = 126, drXTFlSize = 130, drXTExtRec = 134, drCTFlSize = 146, drCTExtRec = 150,
};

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

void hfs_extents_from_disk16(HFSPlusForkData *fork, const uint8_t *disk) {
  for (int i = 0; i < 3; i++) {
    fork->extents[i].startBlock = hfs_be16(disk + 4 * i);
    fork->extents[i].blockCount = hfs_be16(disk + 4 * i + 2);
  }
}

void hfs_extents_to_disk16(const HFSPlusForkData *fork, uint8_t *disk) {
  for (int i = 0; i < 3; i++) {
    hfs_put16(disk + 4 * i, uint16_t(fork->extents[i].startBlock));
    hfs_put16(disk + 4 * i + 2, uint16_t(fork->extents[i].blockCount));
  }
}

uint32_t blocks_for(uint64_t bytes, uint32_t blk_size) {
  uint64_t b = (bytes + blk_size - 1) / blk_size;
  return b > UINT32_MAX ? UINT32_MAX : uint32_t(b);
}

// Releases everything a failed open made after the provider was set up.
void discard_volume(HFSVolume *v) {
  int saved = errno;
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
  hfs_journal_release(v);
  if (v->provider)
    cache_release(v->provider);
  pthread_mutex_destroy(&v->mutex);
  free(v);
  errno = saved;
}

} // namespace

void hfs_fork_data_from_disk(HFSPlusForkData *fork, const uint8_t *d) {
  fork->logicalSize = hfs_be64(d);
  fork->clumpSize = hfs_be32(d + 8);
  fork->totalBlocks = hfs_be32(d + 12);
  for (int i = 0; i < 8; i++) {
    fork->extents[i].startBlock = hfs_be32(d + 16 + 8 * i);
    fork->extents[i].blockCount = hfs_be32(d + 20 + 8 * i);
  }
}

void hfs_fork_data_to_disk(const HFSPlusForkData *fork, uint8_t *d) {
  hfs_put64(d, fork->logicalSize);
  hfs_put32(d + 8, fork->clumpSize);
  hfs_put32(d + 12, fork->totalBlocks);
  for (int i = 0; i < 8; i++) {
    hfs_put32(d + 16 + 8 * i, fork->extents[i].startBlock);
    hfs_put32(d + 20 + 8 * i, fork->extents[i].blockCount);
  }
}

bool hfs_fs_is_hfs_plus(const HFSVolume *v) { return v->info.signature != kHFSSigWord; }

bool hfs_fs_is_wrapper(const HFSVolume *v) {
  return v->info.signature == kHFSSigWord && hfs_be16(v->header + drEmbedSigWord) == kHFSPlusSigWord;
}

uint32_t hfs_fs_trailing_reserved_blocks(const HFSVolume *v) {
  return uint32_t((2ull * v->sector_size + v->info.blk_size - 1) / v->info.blk_size);
}

uint64_t hfs_block_position(const HFSVolume *v, uint64_t block) {
  uint64_t pos = v->offset + block * v->info.blk_size;
  if (!hfs_fs_is_hfs_plus(v))
    pos += uint64_t(v->info.first_alloc_sector) * v->sector_size;
  return pos;
}

bool hfs_decode_header(HFSVolume *v, uint64_t length) {
  const uint8_t *h = v->header;
  hfs_volume_info &i = v->info;
  i = hfs_volume_info{};
  i.signature = hfs_be16(h);
  if (i.signature == kHFSPlusSigWord || i.signature == kHFSXSigWord) {
    i.version = hfs_be16(h + 2);
    i.attributes = hfs_be32(h + 4);
    i.last_mounted_version = hfs_be32(h + 8);
    i.journal_info_block = hfs_be32(h + 12);
    i.create_date = hfs_be32(h + 16);
    i.modify_date = hfs_be32(h + 20);
    i.backup_date = hfs_be32(h + 24);
    i.check_date = hfs_be32(h + 28);
    i.file_count = hfs_be32(h + 32);
    i.folder_count = hfs_be32(h + 36);
    i.blk_size = hfs_be32(h + 40);
    i.num_blks = hfs_be32(h + 44);
    i.free_blks = hfs_be32(h + 48);
    i.next_alloc = hfs_be32(h + 52);
    i.rsrc_clump = hfs_be32(h + 56);
    i.data_clump = hfs_be32(h + 60);
    i.next_cnid = hfs_be32(h + 64);
    i.write_count = hfs_be32(h + 68);
    uint16_t want = i.signature == kHFSPlusSigWord ? kHFSPlusVersion : kHFSXVersion;
    if (i.version != want) {
      HFS_REPORT(6, 0, "Unsupported HFS+ version (drSigWord %04x, version %u)", i.signature, i.version);
      return false;
    }
  } else if (i.signature == kHFSSigWord) {
    i.create_date = hfs_be32(h + drCrDate);
    i.modify_date = hfs_be32(h + drLsMod);
    i.attributes = hfs_be16(h + drAtrb);
    i.root_file_count = hfs_be16(h + drNmFls);
    i.next_alloc = hfs_be16(h + drAllocPtr);
    i.num_blks = hfs_be16(h + drNmAlBlks);
    i.blk_size = hfs_be32(h + drAlBlkSiz);
    i.data_clump = i.rsrc_clump = hfs_be32(h + drClpSiz);
    i.first_alloc_sector = hfs_be16(h + drAlBlSt);
    i.next_cnid = hfs_be32(h + drNxtCNID);
    i.free_blks = hfs_be16(h + drFreeBks);
    i.backup_date = hfs_be32(h + drVolBkUp);
    i.seq_num = hfs_be16(h + drVSeqNum);
    i.write_count = hfs_be32(h + drWrCnt);
    i.root_folder_count = hfs_be16(h + drNmRtDirs);
    i.file_count = hfs_be32(h + drFilCnt);
    i.folder_count = hfs_be32(h + drDirCnt);
  } else {
    HFS_REPORT(5, 0, "Unrecognised volume header (drSigWord %04x)", i.signature);
    return false;
  }
  if (i.blk_size < 512 || i.blk_size % v->sector_size) {
    HFS_REPORT(164, 0, "Bad block size (%u)", i.blk_size);
    return false;
  }
  uint64_t computed = uint64_t(i.blk_size) * i.num_blks;
  if (i.signature == kHFSSigWord)
    computed += (uint64_t(i.first_alloc_sector) + 2) * v->sector_size;
  if (length < computed) {
    HFS_REPORT(7, 0, "Volume size smaller than computed size (size %llu, computed %llu)",
               (unsigned long long)length, (unsigned long long)computed);
    return false;
  }
  return true;
}

BTree *hfs_open_special_btree(HFSFile *file, bt_key_comparator compare) {
  int error = 0;
  BTree *tree = bt_open(&hfs_btree_callbacks, file, compare, &error);
  if (tree)
    file->btree = tree;
  return tree;
}

HFSVolume *hfs_open(cache *provider, uint64_t offset, uint64_t container_offset, uint64_t length,
                    const char *mode) {
  if (!provider) {
    HFS_REPORT(173, 0, "Invalid arguments");
    errno = EINVAL;
    return nullptr;
  }
  auto *v = static_cast<HFSVolume *>(calloc(1, sizeof(HFSVolume)));
  if (!v) {
    HFS_REPORT(1, 0, "Out of memory");
    return nullptr;
  }
  if (mode)
    snprintf(v->mode, sizeof v->mode, "%s", mode);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(&v->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc) {
    free(v);
    HFS_REPORT(2, 0, "Unable to initialise mutex (errno %d)", rc);
    return nullptr;
  }
  if (is_simple_cache(provider)) {
    v->provider = cache_retain(provider);
  } else {
    v->provider = simple_cache_create_with_options(provider, nullptr);
    if (!v->provider) {
      int saved = errno;
      pthread_mutex_destroy(&v->mutex);
      free(v);
      HFS_REPORT(1, 0, "Out of memory");
      errno = saved;
      return nullptr;
    }
  }
  v->journal_device = v->provider;
  v->offset = offset;
  v->container_offset = container_offset;
  v->length = length;
  v->sector_size = 512;

  if (!parse_mode(v, mode)) {
    HFS_REPORT(3, 0, "Bad mode flags in hfs_open()");
    discard_volume(v);
    errno = EINVAL;
    return nullptr;
  }

  if (cache_read(v->provider, offset + 1024, v->header, 512) < 0) {
    HFS_REPORT(4, 0, "Unable to read volume header (errno %d, offset %llu, cklen %u)", errno,
               (unsigned long long)(offset + 1024), 512u);
    discard_volume(v);
    return nullptr;
  }
  uint16_t sig = hfs_be16(v->header);
  if (sig != kHFSSigWord && sig != kHFSPlusSigWord && sig != kHFSXSigWord) {
    uint32_t sector = cache_sector_length(v->provider);
    if (sector == 512) {
      HFS_REPORT(5, 0, "Unrecognised volume header (drSigWord %04x)", sig);
      discard_volume(v);
      errno = EINVAL;
      return nullptr;
    }
    uint8_t other[512];
    if (cache_read(v->provider, offset + 2ull * sector, other, 512) < 0) {
      HFS_REPORT(4, 0, "Unable to read volume header (errno %d, offset %llu, cklen %u)", errno,
                 (unsigned long long)(offset + 2ull * sector), 512u);
      discard_volume(v);
      return nullptr;
    }
    sig = hfs_be16(other);
    if (sig != kHFSSigWord && sig != kHFSPlusSigWord && sig != kHFSXSigWord) {
      HFS_REPORT(5, 0, "Unrecognised volume header (drSigWord %04x)", sig);
      discard_volume(v);
      errno = EINVAL;
      return nullptr;
    }
    memcpy(v->header, other, 512);
    v->sector_size = sector;
  }
  if (!hfs_decode_header(v, length)) {
    discard_volume(v);
    errno = EINVAL;
    return nullptr;
  }
  bool plus = hfs_fs_is_hfs_plus(v);

  if (plus && (v->info.attributes & kHFSVolumeJournaledMask)) {
    // Replays a journal that still holds transactions when writable.
    if (hfs_journal_open(v) < 0) {
      discard_volume(v);
      errno = EINVAL;
      return nullptr;
    }
    if (v->writable) {
      uint64_t at = offset + 2ull * v->sector_size;
      if (cache_read(v->provider, at, v->header, 512) < 0) {
        HFS_REPORT(4, 0, "Unable to read volume header (errno %d, offset %llu, cklen %u)", errno,
                   (unsigned long long)at, 512u);
        discard_volume(v);
        return nullptr;
      }
      if (!hfs_decode_header(v, length) || !hfs_fs_is_hfs_plus(v)) {
        if (hfs_fs_is_hfs_plus(v) == false)
          HFS_REPORT(29, 0, "Volume is inconsistent and needs repair");
        discard_volume(v);
        errno = EINVAL;
        return nullptr;
      }
    }
  }

  for (int s = 0; s < HFS_SPECIAL_COUNT; s++) {
    HFSFile *f = hfs_file_create();
    if (!f || !(f->name = strdup(kSpecialNames[s]))) {
      if (f)
        cache_release(&f->header);
      HFS_REPORT(1, 0, "Out of memory");
      discard_volume(v);
      return nullptr;
    }
    f->volume = v;
    f->cnid = kSpecialIDs[s];
    f->parent = kHFSRootParentID;
    f->flags = HFSFF_SPECIAL | (v->writable ? HFSFF_WRITABLE : 0);
    if (plus && kSpecialForkOffsets[s] >= 0)
      hfs_fork_data_from_disk(&f->data_fork, v->header + kSpecialForkOffsets[s]);
    v->special[s] = f;
    hfs_file_register(f);
  }

  HFSFile *ext = v->special[HFS_SPECIAL_EXTENTS];
  bt_key_comparator extCompare;
  if (!plus) {
    v->extents_per_record = 3;
    ext->data_fork.logicalSize = hfs_be32(v->header + drXTFlSize);
    ext->data_fork.clumpSize = hfs_be32(v->header + drXTClpSiz);
    hfs_extents_from_disk16(&ext->data_fork, v->header + drXTExtRec);
    ext->data_fork.totalBlocks = blocks_for(ext->data_fork.logicalSize, v->info.blk_size);
    extCompare = hfs_extent_key_compare;
  } else {
    v->extents_per_record = 8;
    extCompare = hfs_plus_extent_key_compare;
  }
  v->extents_tree = hfs_open_special_btree(ext, extCompare);
  if (!v->extents_tree) {
    HFS_REPORT(27, 0, "Unable to open extents overflow file");
    discard_volume(v);
    errno = EIO;
    return nullptr;
  }
  hfs_attach_printers(v->extents_tree, plus ? 0 : 1);

  HFSFile *alloc = v->special[HFS_SPECIAL_ALLOCATION];
  uint64_t bitmapBytes = (uint64_t(v->info.num_blks) - 1) / 8 + 1;
  if (!plus) {
    alloc->data_fork.logicalSize = ((uint64_t(v->info.num_blks) + 7) / 8 + 511) / 512 * 512;
  } else if (alloc->data_fork.logicalSize < bitmapBytes) {
    uint64_t rounded = (bitmapBytes + v->info.blk_size - 1) / v->info.blk_size * v->info.blk_size;
    if (uint64_t(alloc->data_fork.totalBlocks) * v->info.blk_size < rounded) {
      HFS_REPORT(29, 0, "Volume is inconsistent and needs repair");
      discard_volume(v);
      errno = EINVAL;
      return nullptr;
    }
    alloc->data_fork.logicalSize = rounded;
  }

  HFSFile *cat = v->special[HFS_SPECIAL_CATALOG];
  if (!plus) {
    cat->data_fork.logicalSize = hfs_be32(v->header + drCTFlSize);
    cat->data_fork.clumpSize = hfs_be32(v->header + drCTClpSiz);
    hfs_extents_from_disk16(&cat->data_fork, v->header + drCTExtRec);
    cat->data_fork.totalBlocks = blocks_for(cat->data_fork.logicalSize, v->info.blk_size);
  }
  v->catalog_tree = hfs_open_special_btree(cat, plus ? hfs_plus_catalog_key_compare : hfs_catalog_key_compare);
  if (!v->catalog_tree) {
    HFS_REPORT(28, 0, "Unable to open catalog file");
    discard_volume(v);
    errno = EIO;
    return nullptr;
  }
  hfs_attach_printers(v->catalog_tree, plus ? 2 : 3);
  if (plus) {
    BTreeHeaderRecord *hdr = bt_header(v->catalog_tree);
    if (!hdr || !(hdr->attributes & BT_BIG_KEYS)) {
      HFS_REPORT(29, 0, "Volume is inconsistent and needs repair");
      discard_volume(v);
      errno = EINVAL;
      return nullptr;
    }
    if (v->info.signature == kHFSXSigWord && hdr->keyCompareType == 0xBC)
      bt_set_key_comparator(v->catalog_tree, hfsx_catalog_key_compare);
  }

  if (plus && v->special[HFS_SPECIAL_ATTRIBUTES]->data_fork.totalBlocks) {
    int found = hfs_find_attr(v, kHFSRootParentID, "system.xattrextents", nullptr);
    if (found < 0) {
      discard_volume(v);
      errno = EIO;
      return nullptr;
    }
    if (found > 0) {
      HFS_REPORT(160, 0, "Attribute extents are unsupported");
      discard_volume(v);
      errno = ENOTSUP;
      return nullptr;
    }
  }

  // A volume that was not unmounted cleanly may be damaged: it is checked
  // before anything changes it, unless its journal vouches for it.
  if (v->writable) {
    const uint32_t state = v->info.attributes & (kHFSVolumeUnmountedMask | kHFSVolumeInconsistentMask);
    const bool needs_check = state != kHFSVolumeUnmountedMask && (!plus || !(v->info.attributes & kHFSVolumeJournaledMask));
    if ((v->mode_verify || needs_check) && hfs_check_volume(v, false, false) < 0) {
      if (!(v->mode_embedded && hfs_fs_is_wrapper(v))) {
        discard_volume(v);
        errno = EINVAL;
        return nullptr;
      }
      hfs_log_error("hfs: ignoring inconsistencies in wrapper\n");
    }
  }

  if (v->mode_embedded && hfs_fs_is_wrapper(v)) {
    HFSVolume *embedded = hfs_fs_open_embedded(v, mode);
    int saved = errno;
    hfs_fs_close(v);
    errno = saved;
    return embedded;
  }

  if (v->writable) {
    v->info.attributes &= ~kHFSVolumeUnmountedMask;
    if (plus) {
      v->info.attributes &= ~kHFSVolumeInconsistentMask;
      if (!(v->container_offset && (v->info.attributes & kHFSVolumeJournaledMask)))
        v->info.last_mounted_version = kHFSLastMountedVersion;
    }
    v->info.attributes |= kHFSVolumeInconsistentMask;
    // The in-use mark goes to the disk now, not when the cache next writes
    // back: a volume left open by a crash must not look cleanly unmounted.
    if (hfs_fs_flush_header(v) < 0 || cache_flush(v->provider) < 0) {
      discard_volume(v);
      return nullptr;
    }
  }

  int found = 0;
  BTreeIterator *q = hfs_catalog_lookup(v, kHFSRootFolderID, ".quota.user", nullptr, &found);
  if (q)
    bti_release(q);
  if (!found) {
    q = hfs_catalog_lookup(v, kHFSRootFolderID, ".quota.group", nullptr, &found);
    if (q)
      bti_release(q);
  }
  v->has_quota = found != 0;

  hfs_compute_metadata_zone(v);
  if (v->metadata_zone[HFS_ZONE_HOTFILE_SIZE] && hfs_hotfiles_open(v) < 0)
    hfs_log_error("Unable to open hot files B-Tree; the hot files B-Tree may be damaged.");

  BTreeIterator *pd = hfs_find_private_data_folder(v);
  if (pd) {
    uint16_t len = 0;
    const uint8_t *rec = bti_data(pd, &len);
    if (rec && len >= 12)
      v->file_links_folder = hfs_be32(rec + 8);
    bti_release(pd);
  }
  if (plus) {
    found = 0;
    BTreeIterator *dd = hfs_catalog_lookup(v, kHFSRootFolderID, ".HFS+ Private Directory Data\r", nullptr, &found);
    if (dd && found) {
      uint16_t len = 0;
      const uint8_t *rec = bti_data(dd, &len);
      if (!rec || len < 88) {
        bti_release(dd);
        HFS_REPORT(29, 0, "Volume is inconsistent and needs repair");
        hfs_fs_close(v);
        errno = EINVAL;
        return nullptr;
      }
      v->dir_links_folder = hfs_be32(rec + 8);
    }
    if (dd)
      bti_release(dd);
  }
  return v;
}

int hfs_fs_flush_header(HFSVolume *v) {
  if (!v->writable)
    return 0;
  hfs_volume_info &i = v->info;
  i.write_count += 1;
  if (i.next_alloc >= i.num_blks - hfs_fs_trailing_reserved_blocks(v))
    i.next_alloc = 0;
  uint8_t *h = v->header;
  bool plus = hfs_fs_is_hfs_plus(v);
  if (plus) {
    hfs_put16(h, i.signature);
    hfs_put16(h + 2, i.version);
    hfs_put32(h + 4, i.attributes);
    hfs_put32(h + 8, i.last_mounted_version);
    hfs_put32(h + 12, i.journal_info_block);
    hfs_put32(h + 16, i.create_date);
    hfs_put32(h + 20, i.modify_date);
    hfs_put32(h + 24, i.backup_date);
    hfs_put32(h + 28, i.check_date);
    hfs_put32(h + 32, i.file_count);
    hfs_put32(h + 36, i.folder_count);
    hfs_put32(h + 40, i.blk_size);
    hfs_put32(h + 44, i.num_blks);
    hfs_put32(h + 48, i.free_blks);
    hfs_put32(h + 52, i.next_alloc);
    hfs_put32(h + 56, i.rsrc_clump);
    hfs_put32(h + 60, i.data_clump);
    hfs_put32(h + 64, i.next_cnid);
    hfs_put32(h + 68, i.write_count);
  } else {
    hfs_put16(h + drSigWord, i.signature);
    hfs_put32(h + drCrDate, i.create_date);
    hfs_put32(h + drLsMod, i.modify_date);
    hfs_put16(h + drAtrb, uint16_t(i.attributes));
    hfs_put16(h + drNmFls, i.root_file_count);
    hfs_put16(h + drAllocPtr, uint16_t(i.next_alloc));
    hfs_put16(h + drNmAlBlks, uint16_t(i.num_blks));
    hfs_put32(h + drAlBlkSiz, i.blk_size);
    hfs_put32(h + drClpSiz, i.data_clump);
    hfs_put16(h + drAlBlSt, i.first_alloc_sector);
    hfs_put32(h + drNxtCNID, i.next_cnid);
    hfs_put16(h + drFreeBks, uint16_t(i.free_blks));
    hfs_put32(h + drVolBkUp, i.backup_date);
    hfs_put16(h + drVSeqNum, i.seq_num);
    hfs_put32(h + drWrCnt, i.write_count);
    hfs_put16(h + drNmRtDirs, i.root_folder_count);
    hfs_put32(h + drFilCnt, i.file_count);
    hfs_put32(h + drDirCnt, i.folder_count);
  }
  hfs_fs_lock_real(v);
  size_t bytes = 512;
  if (!plus) {
    HFSFile *ext = v->special[HFS_SPECIAL_EXTENTS];
    HFSFile *cat = v->special[HFS_SPECIAL_CATALOG];
    hfs_put32(h + drXTFlSize, uint32_t(ext->data_fork.logicalSize));
    hfs_put32(h + drXTClpSiz, ext->data_fork.clumpSize);
    hfs_extents_to_disk16(&ext->data_fork, h + drXTExtRec);
    hfs_put32(h + drCTFlSize, uint32_t(cat->data_fork.logicalSize));
    hfs_put32(h + drCTClpSiz, cat->data_fork.clumpSize);
    hfs_extents_to_disk16(&cat->data_fork, h + drCTExtRec);
    bytes = kMDBSize;
  } else {
    for (int s = 0; s < HFS_SPECIAL_COUNT; s++)
      if (kSpecialForkOffsets[s] >= 0)
        hfs_fork_data_to_disk(&v->special[s]->data_fork, h + kSpecialForkOffsets[s]);
  }
  uint64_t primary = v->offset + 2ull * v->sector_size;
  uint64_t alternate = v->offset + v->length - 2ull * v->sector_size;
  for (uint64_t at : {primary, alternate}) {
    if (cache_write(v->provider, at, h, bytes) < 0) {
      HFS_REPORT(31, 0, "Unable to write volume header (errno %d, offset %llu, buffer %p, bytes %lu)", errno,
                 (unsigned long long)at, (void *)h, (unsigned long)bytes);
      hfs_fs_unlock_real(v);
      return -1;
    }
  }
  for (auto *f : v->special)
    if (f)
      f->flags &= ~HFSFF_DIRTY;
  hfs_fs_unlock_real(v);
  return 0;
}

void hfs_fs_flush(HFSVolume *v) {
  if (!v->writable)
    return;
  hfs_fs_lock_real(v);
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
    HFS_REPORT(30, 0, "Not a wrapper volume");
    errno = EINVAL;
    return nullptr;
  }
  uint64_t start = hfs_be16(w->header + drEmbedExtent);
  uint64_t count = hfs_be16(w->header + drEmbedExtent + 2);
  uint64_t offset = w->offset + uint64_t(w->info.first_alloc_sector) * w->sector_size + start * w->info.blk_size;
  uint64_t length = count * w->info.blk_size;
  // The embedded extent comes from disk: it must lie inside the wrapper's
  // allocation blocks and inside the wrapper's partition.
  if (count == 0 || start + count > w->info.num_blks || offset < w->offset ||
      offset + length > w->offset + w->length) {
    HFS_REPORT(29, 0, "Volume is inconsistent and needs repair");
    errno = EINVAL;
    return nullptr;
  }
  return hfs_open(w->provider, offset, w->offset, length, mode);
}

void hfs_fs_close(HFSVolume *v) {
  if (!v)
    return;
  if (v->lockcount) {
    fprintf(stderr, "%s:%d: assertion failed: !volume->lockcount\n", __FILE__, __LINE__);
    abort();
  }
  hfs_fs_lock_real(v);
  hfs_hotfiles_close(v);
  if (v->open_files) {
    fputs("hfs: leaked files!\n", stderr);
    while (v->open_files)
      hfs_file_finalize(v->open_files);
  }
  for (BTree **t : {&v->attributes_tree, &v->catalog_tree, &v->extents_tree}) {
    if (*t) {
      if (v->writable && bt_flush(*t) < 0)
        v->damaged = true;
      bt_close(*t);
      *t = nullptr;
    }
  }
  for (auto *f : v->special)
    if (f)
      f->btree = nullptr;
  if (hfs_journal_close(v) < 0)
    v->damaged = true;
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
    v->writable = 0;
  }
  for (auto &f : v->special) {
    if (f) {
      hfs_file_finalize(f);
      cache_release(&f->header);
      f = nullptr;
    }
  }
  tb_destroy(v->free_tree);
  v->free_tree = nullptr;
  hfs_fs_unlock_real(v);
  pthread_mutex_destroy(&v->mutex);
  int saved = errno;
  cache_release(v->provider);
  errno = saved;
  free(v);
}

// ---- Accessors ------------------------------------------------------------------

const hfs_volume_info *hfs_fs_info(const HFSVolume *v) { return &v->info; }
const uint8_t *hfs_fs_header_bytes(const HFSVolume *v) { return v->header; }
uint16_t hfs_fs_signature(const HFSVolume *v) { return v->info.signature; }
uint16_t hfs_fs_version(const HFSVolume *v) { return v->info.version; }
uint32_t hfs_fs_block_size(const HFSVolume *v) { return v->info.blk_size; }
uint32_t hfs_fs_total_blocks(const HFSVolume *v) { return v->info.num_blks; }
uint32_t hfs_fs_free_blocks(const HFSVolume *v) { return v->info.free_blks; }
bool hfs_fs_is_journaled(const HFSVolume *v) { return (v->info.attributes & kHFSVolumeJournaledMask) != 0; }
const JournalInfoBlock *hfs_fs_journal_info(const HFSVolume *v) { return &v->jib; }
cache *hfs_fs_provider(const HFSVolume *v) { return v->provider; }
uint64_t hfs_fs_offset(const HFSVolume *v) { return v->offset; }
uint64_t hfs_fs_length(const HFSVolume *v) { return v->length; }
uint32_t hfs_fs_sector_size(const HFSVolume *v) { return v->sector_size; }
HFSFile *hfs_fs_special_file(const HFSVolume *v, int which) {
  return which >= 0 && which < HFS_SPECIAL_COUNT ? v->special[which] : nullptr;
}
BTree *hfs_fs_catalog_btree(const HFSVolume *v) { return v->catalog_tree; }
BTree *hfs_fs_extents_btree(const HFSVolume *v) { return v->extents_tree; }
BTree *hfs_fs_attributes_btree(const HFSVolume *v) { return v->attributes_tree; }
BTree *hfs_fs_hotfile_btree(const HFSVolume *v) { return v->hotfile_tree; }
uint32_t hfs_fs_file_links_folder(const HFSVolume *v) { return v->file_links_folder; }
uint32_t hfs_fs_dir_links_folder(const HFSVolume *v) { return v->dir_links_folder; }
HFSVolume *hfs_file_volume(const HFSFile *f) { return f->volume; }
uint32_t hfs_file_cnid(const HFSFile *f) { return f->cnid; }
cache *hfs_file_cache(HFSFile *f) { return &f->header; }
