// Attributes: opening the attributes B-tree on first use, its
// key order, finding an attribute and iterating a node's attributes;
// moving and updating the extents of an attribute's fork.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libfsutils/btree/btrecops.h"
#include "libhfs/hfs_internal.h"

namespace {

int tree_error(BTreeIterator *it, BTree *tree) {
  int e = bti_error(it);
  int code = e << 16;
  if (e == 1)
    code |= bt_error(tree) & 0xFFFF;
  return code;
}

} // namespace

void hfs_attr_key_print(const void *bytes, uint16_t length) {
  auto *k = static_cast<const uint8_t *>(bytes);
  if (length < hfs_attr_key::attrName)
    return;
  uint16_t units = load_be16(k + hfs_attr_key::attrNameLen);
  if (hfs_attr_key::attrName + 2u * units > length)
    units = uint16_t((length - hfs_attr_key::attrName) / 2);
  char name[382];
  utf16_to_utf8(reinterpret_cast<const uint16_t *>(k + hfs_attr_key::attrName), units, name, sizeof name, false);
  fprintf(stderr, "{ %u, %u, %s }", load_be32(k + hfs_attr_key::fileID), load_be32(k + hfs_attr_key::startBlock), name);
}

void hfs_attr_record_print(const void *bytes, uint16_t length) {
  auto *r = static_cast<const uint8_t *>(bytes);
  if (length < hfs_attr_record::attrData || load_be32(r + hfs_attr_record::recordType) != kHFSPlusAttrInlineData) {
    fprintf(stderr, "Unsupported type: %u\n", length >= sizeof(uint32_t) ? load_be32(r + hfs_attr_record::recordType) : 0);
    return;
  }
  uint32_t size = load_be32(r + hfs_attr_record::attrSize);
  if (size > uint32_t(length - hfs_attr_record::attrData))
    size = uint32_t(length - hfs_attr_record::attrData);
  const uint8_t *d = r + hfs_attr_record::attrData;
  char text[17];
  for (uint32_t i = 0; i < size; i += 16) {
    if (i)
      fputs("\t\t", stderr);
    uint32_t n = size - i < 16 ? size - i : 16;
    for (uint32_t j = 0; j < 16; j++) {
      if (j < n)
        fprintf(stderr, "%02x ", d[i + j]);
      else
        fputs("   ", stderr);
      text[j] = j < n ? (d[i + j] < 0x20 ? '.' : char(d[i + j])) : ' ';
    }
    text[16] = 0;
    fprintf(stderr, "%s\n", text);
  }
}

namespace {

// Positions on the first record at or after (cnid, "", 0).  0 with the
// iterator (or none when there is no record), -1 on failure.
int position_first(HFSVolume *v, uint32_t cnid, BTreeIterator **out) {
  *out = nullptr;
  uint8_t key[hfs_attr_key::attrName];
  hfs_attr_make_key(key, cnid, "");
  BTreeIterator *it = bti_create(v->attributes_tree);
  if (!it)
    return HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
                      bt_error(v->attributes_tree));
  if (bti_find_key_or_next(it, key, sizeof key) < 0) {
    int e = bti_error(it);
    if (e == BTI_ERR_EMPTY || e == BTI_ERR_END) {
      bti_release(it);
      return 0;
    }
    HFS_REPORT(HFS_ERR_SEARCH_SYSTEM_FILE, HFS_REPORT_BTREE_HEX, "Problem searching system file (error %x, id %u)",
               tree_error(it, v->attributes_tree), kHFSAttributesFileID);
    bti_release(it);
    return -1;
  }
  *out = it;
  return 0;
}

} // namespace

int hfs_open_attributes_btree(HFSVolume *v) {
  if (v->attributes_tree)
    return 0;
  HFSFile *f = hfs_fs_is_hfs_plus(v) ? v->special[HFS_SPECIAL_ATTRIBUTES] : nullptr;
  if (!f || !f->data_fork.totalBlocks)
    return HFS_REPORT(HFS_ERR_OPEN_ATTRIBUTES_FILE, HFS_REPORT_QUIET, "Unable to open attributes file");
  v->attributes_tree = hfs_open_special_btree(f, hfs_attr_key_compare);
  if (!v->attributes_tree)
    return HFS_REPORT(HFS_ERR_OPEN_ATTRIBUTES_FILE, 0, "Unable to open attributes file");
  bt_set_printers(v->attributes_tree, hfs_attr_key_print, hfs_attr_record_print);
  return 0;
}

uint16_t hfs_attr_make_key(uint8_t *key, uint32_t cnid, const char *name) {
  store_be16(key, 0);
  store_be32(key + hfs_attr_key::fileID, cnid);
  store_be32(key + hfs_attr_key::startBlock, 0);
  uint16_t units[128];
  size_t n = name ? utf8_to_utf16(name, UTF8_NUL_TERMINATED, units, 127, false) : 0;
  store_be16(key + hfs_attr_key::attrNameLen, uint16_t(n));
  memcpy(key + hfs_attr_key::attrName, units, 2 * n);
  return uint16_t(hfs_attr_key::attrName + 2 * n);
}

int hfs_attr_key_compare(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *) {
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  uint32_t ix = load_be32(x + hfs_attr_key::fileID), iy = load_be32(y + hfs_attr_key::fileID);
  if (ix != iy)
    return ix < iy ? -1 : 1;
  constexpr uint32_t kName = hfs_attr_key::attrName;
  uint32_t ux = load_be16(x + hfs_attr_key::attrNameLen), uy = load_be16(y + hfs_attr_key::attrNameLen);
  if (a_len >= kName && kName + 2u * ux > a_len)
    ux = (a_len - kName) / 2;
  if (b_len >= kName && kName + 2u * uy > b_len)
    uy = (b_len - kName) / 2;
  uint32_t n = ux < uy ? ux : uy;
  for (uint32_t i = 0; i < n; i++) {
    uint16_t p = load_be16(x + kName + 2 * i), q = load_be16(y + kName + 2 * i);
    if (p != q)
      return p < q ? -1 : 1;
  }
  if (ux != uy)
    return ux < uy ? -1 : 1;
  uint32_t sx = load_be32(x + hfs_attr_key::startBlock), sy = load_be32(y + hfs_attr_key::startBlock);
  return sx < sy ? -1 : sx > sy ? 1 : 0;
}

int hfs_find_attr(HFSVolume *v, uint32_t cnid, const char *name, BTreeIterator **out) {
  if (out)
    *out = nullptr;
  if (hfs_open_attributes_btree(v) < 0)
    return -1;
  uint8_t key[hfs_attr_key::attrName + 2 * 128];
  uint16_t klen = hfs_attr_make_key(key, cnid, name);
  BTreeIterator *it = bti_create(v->attributes_tree);
  if (!it)
    return HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
                      bt_error(v->attributes_tree));
  if (bti_find_key(it, key, klen, nullptr) < 0) {
    if (bti_error(it) == BTI_ERR_EMPTY) {
      bti_release(it);
      return 0;
    }
    HFS_REPORT(HFS_ERR_SEARCH_SYSTEM_FILE, HFS_REPORT_BTREE_HEX, "Problem searching system file (error %x, id %u)",
               tree_error(it, v->attributes_tree), kHFSAttributesFileID);
    bti_release(it);
    return -1;
  }
  uint16_t fl = 0;
  const uint8_t *fk = bti_key(it, &fl);
  if (fk && fl >= klen && hfs_attr_key_compare(key, klen, fk, fl, nullptr) == 0) {
    if (out)
      *out = it;
    else
      bti_release(it);
    return 1;
  }
  bti_release(it);
  return 0;
}

int hfs_delete_all_attrs_with_cnid(HFSVolume *v, uint32_t cnid) {
  if (!hfs_fs_is_hfs_plus(v) || !v->special[HFS_SPECIAL_ATTRIBUTES] ||
      !v->special[HFS_SPECIAL_ATTRIBUTES]->data_fork.totalBlocks)
    return 0;
  if (hfs_open_attributes_btree(v) < 0)
    return -1;
  hfs_fs_lock_real(v);
  int rc = 0;
  std::vector<uint8_t> last;
  for (;;) {
    BTreeIterator *it = nullptr;
    if (position_first(v, cnid, &it) < 0) {
      rc = -1;
      break;
    }
    if (!it)
      break; // nothing at or after the key
    uint16_t kl = 0;
    const uint8_t *k = bti_key(it, &kl);
    HFS_ASSERT_TEXT(k != nullptr, "pfound_key");
    if (kl < hfs_attr_key::attrName) {
      bti_release(it);
      rc = HFS_REPORT_INCONSISTENT(0);
      break;
    }
    if (load_be32(k + hfs_attr_key::fileID) != cnid) {
      bti_release(it);
      break; // the CNID has no more records
    }
    std::vector<uint8_t> key(k, k + kl);
    bti_release(it);
    // A deletion that answered success but left its record in place would
    // find the same key again: the tree is damaged.
    if (key == last) {
      rc = HFS_REPORT_INCONSISTENT(0);
      break;
    }
    if (bt_delete_record_unsafe(v->attributes_tree, key.data(), uint16_t(key.size())) < 0) {
      rc = HFS_REPORT(HFS_ERR_DELETE_ATTRIBUTE_RECORD, HFS_REPORT_BTREE_DECIMAL, "Unable to delete record in attributes file (error %x)",
                      bt_error(v->attributes_tree));
      break;
    }
    last = std::move(key);
  }
  hfs_fs_unlock_real(v);
  return rc;
}

int hfs_attr_iter(HFSVolume *v, uint32_t cnid, hfs_attr_iter_handle **out) {
  *out = nullptr;
  if (!hfs_fs_is_hfs_plus(v) || !v->special[HFS_SPECIAL_ATTRIBUTES]->data_fork.totalBlocks ||
      hfs_open_attributes_btree(v) < 0)
    return -1;
  BTreeIterator *it = nullptr;
  if (position_first(v, cnid, &it) < 0)
    return -1;
  if (it) {
    uint16_t kl = 0;
    const uint8_t *k = bti_key(it, &kl);
    if (!k || kl < hfs_attr_key::attrName) {
      bti_release(it);
      return HFS_REPORT_INCONSISTENT(0);
    }
    if (load_be32(k + hfs_attr_key::fileID) != cnid) {
      bti_release(it);
      it = nullptr;
    }
  }
  auto *h = static_cast<hfs_attr_iter_handle *>(calloc(1, sizeof(hfs_attr_iter_handle)));
  if (!h) {
    if (it)
      bti_release(it);
    return HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
  }
  h->cnid = cnid;
  h->iterator = it;
  *out = h;
  return 0;
}

int hfs_attr_iter_next(hfs_attr_iter_handle *h, BTreeIterator **out) {
  *out = nullptr;
  if (!h->started) {
    h->started = true;
    *out = h->iterator;
    return 0;
  }
  if (!h->iterator)
    return HFS_REPORT(HFS_ERR_INVALID_ARGUMENTS, 0, "Invalid arguments");
  BTreeIterator *it = h->iterator;
  BTree *tree = it->tree;
  void *client = bt_client(tree);
  HFSVolume *v = static_cast<HFSFile *>(client)->volume;
  hfs_fs_lock_real(v);
  int rc = bti_next_unsafe(it);
  hfs_fs_unlock_real(v);
  if (rc < 0) {
    int e = bti_error(it);
    bti_release(it);
    h->iterator = nullptr;
    if (e == BTI_ERR_END)
      return 0;
    return HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_HEX, "BTree error (%d)", bt_error(tree));
  }
  uint16_t kl = 0;
  const uint8_t *k = bti_key(it, &kl);
  if (!k || kl < hfs_attr_key::attrName)
    return HFS_REPORT_INCONSISTENT(0);
  if (load_be32(k + hfs_attr_key::fileID) != h->cnid) {
    bti_release(it);
    h->iterator = nullptr;
    return 0;
  }
  *out = it;
  return 0;
}

void hfs_attr_iter_free(hfs_attr_iter_handle *h) {
  if (!h)
    return;
  if (h->iterator)
    bti_release(h->iterator);
  free(h);
}

int hfs_update_attr_extent(HFSVolume *v, uint32_t cnid, const char *name, const HFSPlusExtentDescriptor *old_ext,
                           const HFSPlusExtentDescriptor *new_ext) {
  hfs_fs_lock_real(v);
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  BTreeIterator *it = nullptr;
  int found = hfs_find_attr(v, cnid, name, &it);
  if (found < 0)
    return done(-1);
  if (found == 0)
    return done(HFS_REPORT(HFS_ERR_ATTRIBUTE_NOT_FOUND, 0, "Unable to find attribute"));
  uint8_t key[hfs_attr_key::attrName + 2 * 128];
  uint16_t klen = hfs_attr_make_key(key, cnid, name);
  uint32_t block = 0;
  for (bool first = true;; first = false) {
    uint16_t dl = 0;
    auto *d = const_cast<uint8_t *>(bti_data(it, &dl));
    uint32_t type = first ? kHFSPlusAttrForkData : kHFSPlusAttrExtents;
    uint32_t at = first ? hfs_attr_record::theFork + hfs_fork::extents : hfs_attr_record::extents;
    uint32_t least = first ? hfs_attr_record::kForkDataSize : hfs_attr_record::kExtentsSize;
    if (!d || dl < least || load_be32(d + hfs_attr_record::recordType) != type) {
      bti_release(it);
      return done(HFS_REPORT_INCONSISTENT(0));
    }
    for (uint32_t i = 0; i < 8; i++) {
      uint8_t *x = d + at + hfs_fork::kExtentSize * i;
      HFSPlusExtentDescriptor e{load_be32(x), load_be32(x + hfs_fork::kExtentBlockCount)};
      if (e.blockCount == 0) {
        bti_release(it);
        return done(HFS_REPORT(HFS_ERR_ATTRIBUTE_NOT_FOUND, 0, "Unable to find attribute"));
      }
      if (e.startBlock == old_ext->startBlock && e.blockCount == old_ext->blockCount) {
        store_be32(x, new_ext->startBlock);
        store_be32(x + hfs_fork::kExtentBlockCount, new_ext->blockCount);
        bti_mark_dirty(it);
        bti_release(it);
        if (v->extent_changed)
          v->extent_changed(v, 1, new_ext, old_ext, cnid, 2, block, v->extent_changed_context);
        return done(0);
      }
      block += e.blockCount;
    }
    // The next record must be this attribute's extents record at `block`.
    store_be32(key + hfs_attr_key::startBlock, block);
    uint16_t fl = 0;
    const uint8_t *fk = bti_next_unsafe(it) == 0 ? bti_key(it, &fl) : nullptr;
    if (!fk || fl < klen || hfs_attr_key_compare(key, klen, fk, fl, nullptr) != 0) {
      bti_release(it);
      return done(HFS_REPORT(HFS_ERR_ATTRIBUTE_NOT_FOUND, 0, "Unable to find attribute"));
    }
  }
}

namespace {
struct AttrMoveProgress {
  int (*fn)(uint64_t, uint64_t, void *);
  void *context;
  uint64_t sectors_per_block;
};
} // namespace

int hfs_attr_move_progress(uint64_t total, uint64_t done, void *context) {
  auto *p = static_cast<AttrMoveProgress *>(context);
  return p->fn(total / p->sectors_per_block, done / p->sectors_per_block, p->context) == 1 ? 1 : 0;
}

int hfs_move_attr_extent(HFSVolume *v, uint32_t cnid, const char *name, const HFSPlusExtentDescriptor *old_ext,
                         const HFSPlusExtentDescriptor *new_ext, uint32_t flags,
                         int (*progress)(uint64_t, uint64_t, void *), void *context) {
  if (old_ext && new_ext)
    hfs_debug_print(2, "hfs_move_attr_extent (<attr %u: %s>, <extent %u, %u>, <extent %u, %u>)", cnid,
                    name ? name : "", old_ext->startBlock, old_ext->blockCount, new_ext->startBlock,
                    new_ext->blockCount);
  HFS_ASSERT_TEXT(old_ext && new_ext && old_ext->blockCount && old_ext->blockCount == new_ext->blockCount &&
                      new_ext->startBlock < v->info.num_blks &&
                      (v->info.num_blks - new_ext->startBlock >= new_ext->blockCount),
                  "extent && newExtent && extent->blockCount && extent->blockCount == newExtent->blockCount && "
                  "newExtent->startBlock < volume->info.num_blks && (volume->info.num_blks - newExtent->startBlock "
                  ">= newExtent->blockCount)");
  uint32_t bs = v->info.blk_size;
  uint64_t from = v->offset + uint64_t(old_ext->startBlock) * bs;
  uint64_t to = v->offset + uint64_t(new_ext->startBlock) * bs;
  uint64_t length = uint64_t(old_ext->blockCount) * bs;
  uint32_t sector = cache_sector_length(v->provider);
  if (!sector || bs % sector)
    sector = bs;
  hfs_fs_lock_real(v);
  hfs_debug_print(2, "move: block move %llu x %lu %llu => %llu", (unsigned long long)(length / sector),
                  (unsigned long)sector, (unsigned long long)(from / sector), (unsigned long long)(to / sector));
  uint32_t options = hfs_option_flags;
  hfs_fs_unlock_real(v);
  uint32_t mover = flags | BM_RESTORE_ON_FAILURE;
  if (options & 4)
    mover |= BM_NO_COPY;
  AttrMoveProgress p{progress, context, bs / sector};
  if (cache_move_sectors(v->provider, sector, from, to, length / sector, mover, nullptr, nullptr,
                         progress ? hfs_attr_move_progress : nullptr, progress ? &p : nullptr) < 0) {
    if (errno == ECANCELED)
      return HFS_REPORT(HFS_ERR_BLOCK_MOVE_CANCELLED, HFS_REPORT_QUIET, "Disk block move cancelled by user");
    return HFS_REPORT(HFS_ERR_BLOCK_MOVE, 0, "Disk block move failed (errno %d, from %llu, to %llu, blocks %llu, size %u)", errno,
                      (unsigned long long)old_ext->startBlock, (unsigned long long)new_ext->startBlock,
                      (unsigned long long)old_ext->blockCount, bs);
  }
  hfs_fs_lock_real(v);
  int rc = hfs_update_attr_extent(v, cnid, name, old_ext, new_ext);
  hfs_fs_unlock_real(v);
  return rc;
}
