// The catalog, the read side: finding records by parent and name or by CNID
// through thread records, checking record lengths, walking a folder, host
// order copies, paths, and the hard-link private folder.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// UTF-16 name of the file-link private folder: four NULs, "HFS+ Private Data".
const char kPrivateDataName[] = "HFS+ Private Data";
// Four NUL units lead the name.
constexpr uint16_t kPrivateDataLeadingNULs = 4;
// sizeof counts the literal's closing NUL, hence the - 1: 4 + 18 - 1 = 21 units.
constexpr uint16_t kPrivateDataUnits = kPrivateDataLeadingNULs + sizeof kPrivateDataName - 1;
static_assert(kPrivateDataUnits == 21);
// Deepest folder nesting a path is built through before the catalog is
// taken to loop.
constexpr int kMaxPathDepth = 1024;

// Packs two errors into one number for the reports: the iterator's in the upper 16 bits and, when
// that is 1, the tree's in the lower. Iterator error 1 with tree error 8 gives 0x10008; without an
// iterator the answer is 0.
int tree_error(BTreeIterator *it, BTree *tree) {
  int e = it ? bti_error(it) : 0;
  int code = e << 16;
  if (e == 1)
    code |= bt_error(tree) & 0xFFFF;
  return code;
}

// The parent ID sits at a different offset in the two formats, because a legacy key starts with a
// reserved byte.
uint32_t key_parent(const HFSVolume *v, const uint8_t *key) {
  return hfs_fs_is_hfs_plus(v) ? load_be32(key + hfs_catalog_key::parentID)
                               : load_be32(key + hfs_legacy_catalog_key::parentID);
}

// Converts a key's name to UTF-8 with '/' shown as ':'.
size_t key_name_to_utf8(const HFSVolume *v, const uint8_t *key, uint16_t klen, char *out, size_t size) {
  size_t n;
  if (hfs_fs_is_hfs_plus(v)) {
    namespace K = hfs_catalog_key;
    // The stored count is believed only as far as the key reaches: a 12-byte key has room for (12
    // - 6) / 2 = 3 units. A key too short for the fixed part gives an empty name.
    uint16_t units = klen >= K::nodeName ? load_be16(key + K::nodeNameLength) : 0;
    if (klen < K::nodeName + 2u * units)
      units = klen >= K::nodeName ? uint16_t((klen - K::nodeName) / 2) : 0;
    n = utf16_to_utf8(reinterpret_cast<const uint16_t *>(key + K::nodeName), units, out, size, false);
  } else {
    // Rebuilds the name as a Pascal string, one length byte and at most 31 characters, because
    // that is the form pstring_to_utf8 takes.
    uint8_t p[32];
    namespace K = hfs_legacy_catalog_key;
    uint8_t len = klen >= K::nodeName ? key[K::nodeNameLength] : 0;
    if (len > 31)
      len = 31;
    if (klen < K::nodeName + len)
      len = uint8_t(klen >= K::nodeName ? klen - K::nodeName : 0);
    p[0] = len;
    memcpy(p + 1, key + K::nodeName, len);
    n = pstring_to_utf8(p, out, size);
  }
  // Bounded by `size` as well as `n`, so the replacement stays inside the buffer even if the
  // length returned is larger than the buffer.
  for (size_t i = 0; i < n && i < size; i++)
    if (out[i] == '/')
      out[i] = ':';
  return n;
}

// Reads a big-endian field and stores it in host order at the same place; on a big-endian host
// nothing changes. memcpy is used because a field need not be aligned. Applying it twice on a
// little-endian host restores the disk order.
void swap16(uint8_t *r, size_t off) {
  uint16_t v = load_be16(r + off);
  memcpy(r + off, &v, 2);
}
void swap32(uint8_t *r, size_t off) {
  uint32_t v = load_be32(r + off);
  memcpy(r + off, &v, 4);
}
void swap64(uint8_t *r, size_t off) {
  uint64_t v = load_be64(r + off);
  memcpy(r + off, &v, 8);
}

int path_worker(HFSVolume *v, BTreeIterator *it, char *buffer, size_t size, int depth);

} // namespace

// Builds a search key and returns its length without the key length field. A null name gives the
// empty name, which is the key of a thread record and the start of a folder. The buffer must hold
// the fixed part plus the name, so 8 bytes do for a null name.
uint16_t hfs_catalog_make_key(const HFSVolume *v, uint8_t *key, uint32_t parent, const char *name) {
  if (hfs_fs_is_hfs_plus(v)) {
    store_be32(key + hfs_catalog_key::parentID, parent);
    uint16_t units[256];
    size_t n = name ? utf8_to_utf16(name, UTF8_NUL_TERMINATED, units, 255, false) : 0;
    for (size_t i = 0; i < n; i++) {
      // The units are already in disk order, so a colon is the byte pair 0, ':'. It becomes a
      // slash, the reverse of what key_name_to_utf8 does: "a:b" is stored as "a/b".
      auto *u = reinterpret_cast<uint8_t *>(&units[i]);
      if (u[0] == 0 && u[1] == ':')
        u[1] = '/';
    }
    store_be16(key + hfs_catalog_key::nodeNameLength, uint16_t(n));
    memcpy(key + hfs_catalog_key::nodeName, units, 2 * n);
    return uint16_t(hfs_catalog_key::nodeName + 2 * n);
  }
  key[0] = 0;
  store_be32(key + hfs_legacy_catalog_key::parentID, parent);
  uint8_t bytes[31];
  // Legacy names are MacRoman and limited to 31 bytes; the same exchange of colon and slash
  // applies.
  size_t n = name ? utf8_to_macroman(name, bytes, 31) : 0;
  for (size_t i = 0; i < n; i++)
    if (bytes[i] == ':')
      bytes[i] = '/';
  key[hfs_legacy_catalog_key::nodeNameLength] = uint8_t(n);
  memcpy(key + hfs_legacy_catalog_key::nodeName, bytes, n);
  return uint16_t(hfs_legacy_catalog_key::nodeName + n);
}

// Checks the record under the iterator against the length its type demands, so that callers can
// read the fixed fields afterwards. `wanted` = 0 accepts each known type; unknown types are
// refused.
bool hfs_catalog_record_valid(HFSVolume *v, BTreeIterator *it, uint16_t wanted) {
  uint16_t len = 0;
  const uint8_t *rec = bti_data(it, &len);
  if (!rec || len < 2)
    return false;
  uint16_t type = hfs_record_type(rec);
  if (wanted && type != wanted)
    return false;
  (void)v;
  switch (type) {
  case kHFSPlusFolderRecord: return len == hfs_folder::kSize;
  case kHFSPlusFileRecord: return len == hfs_file::kSize;
  case kHFSPlusFolderThreadRecord:
  // The size of an HFS Plus thread depends on its name, so just the fixed part is required.
  // Whoever reads the name must still check its length against the record.
  case kHFSPlusFileThreadRecord: return len >= hfs_thread::nodeName;
  case kHFSFolderRecord: return len == hfs_legacy_folder::kSize;
  case kHFSFileRecord: return len == hfs_legacy_file::kSize;
  case kHFSFolderThreadRecord:
  case kHFSFileThreadRecord: return len == hfs_legacy_thread::kSize;
  }
  return false;
}

// Finds a record by parent and name, or with a null name the thread of CNID `parent`. Without
// `found` a miss returns null. With it, a miss returns the iterator where the search stopped and
// sets *found to 0, so the caller must test both. The caller releases the iterator.
BTreeIterator *hfs_catalog_lookup(HFSVolume *v, uint32_t parent, const char *name, BTreePathEntry *path, int *found) {
  if (found)
    *found = 0;
  uint8_t key[6 + 2 * 256];
  uint16_t klen = hfs_catalog_make_key(v, key, parent, name);
  BTreeIterator *it = bti_create(v->catalog_tree);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->catalog_tree));
    return nullptr;
  }
  // A path is of use only while the tree stays unchanged, so a caller that passes one must already
  // hold the lock. Otherwise the lock is held for the search alone.
  if (!path)
    hfs_fs_lock_real(v);
  int rc = bti_find_key_unsafe(it, key, klen, path);
  if (!path)
    hfs_fs_unlock_real(v);
  if (rc < 0) {
    // Searching an empty tree is treated as an ordinary miss and not as a damaged file.
    if (bti_error(it) == BTI_ERR_EMPTY)
      HFS_REPORT(HFS_ERR_FIND_ENTRY_IN_PARENT, HFS_REPORT_QUIET, "Unable to find the catalog entry for file with parent %1$u", parent);
    else
      HFS_REPORT(HFS_ERR_SEARCH_SYSTEM_FILE, HFS_REPORT_BTREE_HEX, "Problem searching system file (error %x, id %u)",
                 tree_error(it, v->catalog_tree), parent);
    bti_release(it);
    return nullptr;
  }
  uint16_t fl = 0;
  const uint8_t *fk = bti_key(it, &fl);
  // A search that succeeds may still stand on a neighbouring record; only comparing the keys shows
  // whether the entry exists.
  if (!fk || bt_compare_keys(v->catalog_tree, key, klen, fk, fl) != 0) {
    if (found)
      return it;
    bti_release(it);
    HFS_REPORT(HFS_ERR_FIND_ENTRY_IN_PARENT, HFS_REPORT_QUIET, "Unable to find the catalog entry for file with parent %1$u", parent);
    return nullptr;
  }
  if (!hfs_catalog_record_valid(v, it, 0)) {
    bti_release(it);
    HFS_REPORT_INCONSISTENT(0);
    return nullptr;
  }
  if (found)
    *found = 1;
  return it;
}

// Moves `it` from a thread record to the folder or file record the thread names. Returns 0 when
// that record has the thread's key and the matching type. After a failure the iterator may stand
// elsewhere, and it still belongs to the caller.
int hfs_catalog_follow_thread(HFSVolume *v, BTreeIterator *it, BTreePathEntry *path, uint32_t cnid) {
  uint16_t len = 0;
  const uint8_t *rec = bti_data(it, &len);
  if (!rec || len < 2)
    return HFS_REPORT_INCONSISTENT(0);
  // The thread must be of the volume's own format. Its kind also fixes what it may lead to: a file
  // thread to a file record, a folder thread to a folder record.
  uint16_t type = hfs_record_type(rec);
  bool plus = hfs_fs_is_hfs_plus(v);
  uint16_t wanted;
  if (plus && type == kHFSPlusFileThreadRecord)
    wanted = kHFSPlusFileRecord;
  else if (plus && type == kHFSPlusFolderThreadRecord)
    wanted = kHFSPlusFolderRecord;
  else if (!plus && type == kHFSFileThreadRecord)
    wanted = kHFSFileRecord;
  else if (!plus && type == kHFSFolderThreadRecord)
    wanted = kHFSFolderRecord;
  else
    return HFS_REPORT_INCONSISTENT(0);
  uint8_t key[6 + 2 * 256];
  uint16_t klen;
  uint32_t parent;
  if (plus) {
    if (len < hfs_thread::nodeName)
      return HFS_REPORT_INCONSISTENT(0);
    parent = load_be32(rec + hfs_thread::parentID);
    uint16_t units = load_be16(rec + hfs_thread::nodeNameLength);
    // Limits the name twice: to 255 units, so that it fits `key`, and to the bytes the record
    // really has.
    if (units > 255 || hfs_thread::nodeName + 2u * units > len)
      return HFS_REPORT_INCONSISTENT(0);
    // The name is copied in its stored form. Going through UTF-8 and hfs_catalog_make_key would
    // stop at a NUL, and the private folder's name begins with four.
    store_be32(key + hfs_catalog_key::parentID, parent);
    store_be16(key + hfs_catalog_key::nodeNameLength, units);
    memcpy(key + hfs_catalog_key::nodeName, rec + hfs_thread::nodeName, 2u * units);
    klen = uint16_t(hfs_catalog_key::nodeName + 2 * units);
  } else {
    if (len < hfs_legacy_thread::kSize)
      return HFS_REPORT_INCONSISTENT(0);
    parent = load_be32(rec + hfs_legacy_thread::parentID);
    uint8_t n = rec[hfs_legacy_thread::nodeName] > 31 ? 31 : rec[hfs_legacy_thread::nodeName];
    key[hfs_legacy_catalog_key::reserved] = 0;
    store_be32(key + hfs_legacy_catalog_key::parentID, parent);
    key[hfs_legacy_catalog_key::nodeNameLength] = n;
    memcpy(key + hfs_legacy_catalog_key::nodeName, rec + hfs_legacy_thread::nodeName + 1, n);
    klen = uint16_t(hfs_legacy_catalog_key::nodeName + n);
  }
  // The thread's name is needed for the diagnostic after the search moved.
  uint8_t thread_key[6 + 2 * 256];
  memcpy(thread_key, key, klen);
  if (bti_find_key(it, key, klen, path) < 0)
    return HFS_REPORT(HFS_ERR_FIND_RECORD_FROM_THREAD, HFS_REPORT_BTREE_HEX,
                      "Unable to locate the catalog record for cnid %2$u based on its thread record (btree error %1$x)",
                      tree_error(it, v->catalog_tree), cnid);
  uint16_t dl = 0, fl = 0;
  if (!bti_data(it, &dl))
    return HFS_REPORT(HFS_ERR_RECORD_DATA, 0, "Unable to get the data from the catalog record for cnid %u", cnid);
  const uint8_t *fk = bti_key(it, &fl);
  // Both tests are needed: the search may have stopped on a neighbour, and a record with the right
  // key may be of the wrong type or length.
  if (fk && bt_compare_keys(v->catalog_tree, thread_key, klen, fk, fl) == 0) {
    if (hfs_catalog_record_valid(v, it, wanted))
      return 0;
    return HFS_REPORT_INCONSISTENT(0);
  }
  // This search serves the log alone. It goes through the parent folder for a record with the
  // wanted CNID and prints its name beside the thread's; the call fails whatever it finds.
  if (plus) {
    hfs_fs_lock_real(v);
    BTreeIterator *scan = hfs_catalog_first_in_folder_unsafe(v, parent, true);
    // The guard ends the walk after 100000 records, so a leaf chain that runs in a circle cannot
    // hold the lock forever.
    for (int guard = 0; scan && guard < 100000; guard++) {
      uint16_t kl = 0, rl = 0;
      const uint8_t *k = bti_key(scan, &kl);
      const uint8_t *r = bti_data(scan, &rl);
      if (!k || kl < kHFSCatalogKeyFixedLength || load_be32(k + hfs_catalog_key::parentID) != parent)
        break;
      static_assert(hfs_folder::folderID == hfs_file::fileID);
      if (r && rl >= hfs_file::fileID + sizeof(uint32_t) &&
          (hfs_record_type(r) == kHFSPlusFolderRecord || hfs_record_type(r) == kHFSPlusFileRecord) &&
          load_be32(r + hfs_file::fileID) == cnid) {
        // 255 units of at most 3 UTF-8 bytes each and a NUL make 766.
        char found_name[766], thread_name[766];
        key_name_to_utf8(v, k, kl, found_name, sizeof found_name);
        key_name_to_utf8(v, thread_key, klen, thread_name, sizeof thread_name);
        hfs_log_error("Thread record doesn't match: %s != %s (parent %u)", found_name, thread_name, parent);
        break;
      }
      if (bti_next_unsafe(scan) < 0)
        break;
    }
    if (scan)
      bti_release(scan);
    hfs_fs_unlock_real(v);
  }
  // The search itself worked and merely found another key, so there is no tree error to report and
  // 0 is passed.
  return HFS_REPORT(HFS_ERR_FIND_RECORD_FROM_THREAD, HFS_REPORT_BTREE_HEX,
                    "Unable to locate the catalog record for cnid %2$u based on its thread record (btree error %1$x)",
                    0, cnid);
}

// Finds a folder or file by its CNID in two searches: first its thread, then the record the thread
// names. `path`, if given, ends up describing the second. The caller releases the iterator.
BTreeIterator *hfs_catalog_lookup_cnid(HFSVolume *v, uint32_t cnid, BTreePathEntry *path, bool quiet) {
  // hfs_catalog_lookup takes the lock again when there is no path, so the lock must allow nesting.
  // Holding it here keeps the thread and its record consistent between the two searches.
  hfs_fs_lock_real(v);
  BTreeIterator *it = hfs_catalog_lookup(v, cnid, nullptr, path, nullptr);
  if (it) {
    if (hfs_catalog_follow_thread(v, it, path, cnid) < 0) {
      bti_release(it);
      it = nullptr;
    }
    hfs_fs_unlock_real(v);
    return it;
  }
  // Legacy files may exist without a thread, so each leaf record is tried in turn. This costs a
  // walk over the whole catalog and looks at file records only, not at folders.
  if (!hfs_fs_is_hfs_plus(v)) {
    it = bti_create(v->catalog_tree);
    if (it && bti_goto_first_record_unsafe(it) >= 0) {
      do {
        uint16_t len = 0;
        const uint8_t *rec = bti_data(it, &len);
        if (rec && len == hfs_legacy_file::kSize && hfs_record_type(rec) == kHFSFileRecord &&
            load_be32(rec + hfs_legacy_file::fileID) == cnid) {
          hfs_fs_unlock_real(v);
          return it;
        }
      } while (bti_next_unsafe(it) >= 0);
    }
    if (it)
      bti_release(it);
  }
  // `quiet` silences just this last message; the steps before it may already have reported their
  // own.
  if (!quiet)
    HFS_REPORT(HFS_ERR_FIND_THREAD, HFS_REPORT_EXPECTED, "Unable to locate thread record for cnid %u", cnid);
  hfs_fs_unlock_real(v);
  return nullptr;
}

// Returns an iterator on the folder's first record, which is its thread if it has one and
// otherwise its first child. The caller must hold the lock and later release the iterator.
BTreeIterator *hfs_catalog_first_in_folder_unsafe(HFSVolume *v, uint32_t folder, bool quiet) {
  // With an empty name the key is its 6-byte fixed part in either format.
  uint8_t key[8];
  uint16_t klen = hfs_catalog_make_key(v, key, folder, nullptr);
  BTreeIterator *it = bti_create(v->catalog_tree);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->catalog_tree));
    return nullptr;
  }
  // The empty name sorts before the others, so "this key or the next" is the start of the folder.
  // The next record can belong to another folder, for example parent 21 when 20 has none, and so
  // the parent is compared.
  if (bti_find_key_or_next(it, key, klen) >= 0) {
    uint16_t kl = 0;
    const uint8_t *k = bti_key(it, &kl);
    if (k && kl >= kHFSCatalogKeyFixedLength && key_parent(v, k) == folder)
      return it;
  }
  if (!quiet)
    HFS_REPORT(HFS_ERR_FIND_FIRST_IN_FOLDER, 0, "Unable to locate the first catalog entry in the folder %u (iterator error %d, btree error %d)",
               folder, bti_error(it), bt_error(v->catalog_tree));
  bti_release(it);
  return nullptr;
}

// Covers the first search with the lock. A caller that goes on to walk with the iterator needs the
// lock for the steps that follow as well.
BTreeIterator *hfs_catalog_first_in_folder(HFSVolume *v, uint32_t folder, bool quiet) {
  hfs_fs_lock_real(v);
  BTreeIterator *it = hfs_catalog_first_in_folder_unsafe(v, folder, quiet);
  hfs_fs_unlock_real(v);
  return it;
}

// Tries the remembered parent and name first and falls back on the CNID when they no longer lead
// to a record.
BTreeIterator *hfs_catalog_lookup_file(HFSFile *f) {
  HFSVolume *v = f->volume;
  // CNIDs 3 to 8 belong to the volume's own files, which the volume header describes. The bad
  // block file, 5, is let through this test.
  if (f->cnid >= kHFSExtentsFileID && f->cnid <= kHFSAttributesFileID && f->cnid != kHFSBadBlockFileID) {
    HFS_REPORT(HFS_ERR_SPECIAL_FILE_NO_ENTRY, 0, "Special files do not have catalog entries (cnid %u)", f->cnid);
    return nullptr;
  }
  int found = 0;
  // `found` is passed so that a miss is told apart from a hit; the iterator a miss returns stands
  // on some other record and is released.
  BTreeIterator *it = hfs_catalog_lookup(v, f->parent, f->name, nullptr, &found);
  if (it && found)
    return it;
  if (it)
    bti_release(it);
  hfs_log_error("unable to find file %u (\"%s\" in %u)... trying for cnid", f->cnid, f->name ? f->name : "", f->parent);
  return hfs_catalog_lookup_cnid(v, f->cnid, nullptr, false);
}

// Calls back for each folder and file record directly inside `folder`, in key order and with the
// lock held. The name and record are valid during the call only. A negative answer stops the walk
// and becomes the result; a folder without records gives 0.
int hfs_catalog_enumerate_folder_content(HFSVolume *v, uint32_t folder, hfs_folder_callback callback, void *context) {
  hfs_fs_lock_real(v);
  BTreeIterator *it = hfs_catalog_first_in_folder_unsafe(v, folder, true);
  if (!it) {
    hfs_fs_unlock_real(v);
    return 0;
  }
  bool plus = hfs_fs_is_hfs_plus(v);
  size_t cap = 0;
  char *name = nullptr;
  int result = 0;
  do {
    uint16_t kl = 0, dl = 0;
    const uint8_t *k = bti_key(it, &kl);
    const uint8_t *d = bti_data(it, &dl);
    // Records of one folder are neighbours, so the first one with another parent ends the walk.
    if (!k || kl < kHFSCatalogKeyFixedLength || key_parent(v, k) != folder)
      break;
    // `continue` still runs the loop condition and so moves on to the next record. The upper limit
    // keeps the record within `copy`.
    if (!d || dl < 2 || dl > kHFSCatalogRecordMaximumLength)
      continue;
    uint16_t type = hfs_record_type(d);
    // Passes over thread records, above all the folder's own, which stands at the front.
    if (type != kHFSPlusFolderRecord && type != kHFSPlusFileRecord && type != kHFSFolderRecord &&
        type != kHFSFileRecord)
      continue;
    size_t need;
    if (plus) {
      uint16_t units = load_be16(k + hfs_catalog_key::nodeNameLength);
      if (kl < hfs_catalog_key::nodeName + 2u * units)
        units = uint16_t((kl - hfs_catalog_key::nodeName) / 2);
      // The empty name belongs to threads, so a folder or file that has one means a damaged
      // catalog.
      if (!units) {
        result = HFS_REPORT_INCONSISTENT(0);
        break;
      }
      need = utf16_to_utf8_len(reinterpret_cast<const uint16_t *>(k + hfs_catalog_key::nodeName), units) + 1;
    } else {
      const uint8_t length = k[hfs_legacy_catalog_key::nodeNameLength];
      if (!length) {
        result = HFS_REPORT_INCONSISTENT(0);
        break;
      }
      // An upper bound for the converted name, so no measuring pass is needed: 31 characters ask
      // for 187 bytes.
      need = 6u * length + 1;
    }
    if (need > cap) {
      // The buffer only grows and is used again for the next record. When realloc fails the old
      // block stays in `name` and is freed after the loop.
      char *n = static_cast<char *>(realloc(name, need));
      if (!n) {
        result = HFS_REPORT(HFS_ERR_NO_MEMORY, 0, "Out of memory");
        break;
      }
      name = n;
      cap = need;
    }
    key_name_to_utf8(v, k, kl, name, cap);
    // The conversion works on a copy, because the node in memory has to stay in disk order. The
    // zeros fill the part a shorter record does not reach.
    uint8_t copy[kHFSCatalogRecordMaximumLength] = {};
    memcpy(copy, d, dl);
    hfs_catalog_record_to_host(copy);
    int rc = callback(name, copy, context);
    if (rc < 0) {
      result = rc;
      break;
    }
  } while (bti_next_unsafe(it) >= 0);
  free(name);
  bti_release(it);
  hfs_fs_unlock_real(v);
  return result;
}

// Copies a folder or file record, in host order and padded with zeros, and returns 0. On failure
// it returns -1 and leaves `record` untouched. A thread record, which is what a null name finds,
// is refused.
int hfs_catalog_get_record(HFSVolume *v, uint32_t parent, const char *name, uint8_t record[kHFSCatalogRecordMaximumLength],
                           bool quiet) {
  hfs_fs_lock_real(v);
  int found = 0;
  BTreeIterator *it = hfs_catalog_lookup(v, parent, name, nullptr, &found);
  int rc = -1;
  if (it && found) {
    uint16_t len = 0;
    const uint8_t *d = bti_data(it, &len);
    uint16_t type = d && len >= 2 ? hfs_record_type(d) : 0;
    if (type == kHFSPlusFolderRecord || type == kHFSPlusFileRecord || type == kHFSFolderRecord ||
        type == kHFSFileRecord) {
      // This report is made even with `quiet`, because the record exists and does not fit.
      if (len > kHFSCatalogRecordMaximumLength) {
        HFS_REPORT(HFS_ERR_RECORD_TOO_LARGE, 0, "Catalog record too large for buffer (parent CNID %u)", parent);
      } else {
        memset(record, 0, kHFSCatalogRecordMaximumLength);
        memcpy(record, d, len);
        hfs_catalog_record_to_host(record);
        rc = 0;
      }
    } else if (!quiet) {
      HFS_REPORT(HFS_ERR_RECORD_DATA, 0, "Unable to get the data from the catalog record for cnid %u", parent);
    }
  } else if (!quiet) {
    HFS_REPORT(HFS_ERR_RECORD_DATA, 0, "Unable to get the data from the catalog record for cnid %u", parent);
  }
  if (it)
    bti_release(it);
  hfs_fs_unlock_real(v);
  return rc;
}

// Turns a folder or file record from disk order to host order in place; other types are left as
// they are. It must run once per copy, since on a little-endian host a second run would read a
// swapped type.
void hfs_catalog_record_to_host(uint8_t *r) {
  // Inside Finder information: a folder's window rectangle, flags, place
  // and view, and a file's flags, place and folder, are 16-bit fields; the
  // extended information (DXInfo, FXInfo) starts with 8 bytes that differ
  // by kind, then a 16-bit script and flags pair, a 16-bit comment and a
  // 32-bit put-away folder.
  constexpr size_t kExtendedScript = 8, kExtendedComment = 10, kExtendedPutAway = 12;
  constexpr size_t kFolderScrollEnd = 4; // DXInfo: the scroll position's two 16-bit fields
  uint16_t type = hfs_record_type(r);
  switch (type) {
  case kHFSPlusFolderRecord:
  case kHFSPlusFileRecord: {
    static_assert(hfs_folder::userInfo == hfs_file::userInfo && hfs_folder::finderInfo == hfs_file::finderInfo &&
                  hfs_folder::textEncoding == hfs_file::textEncoding && hfs_folder::bsdInfo == hfs_file::bsdInfo);
    // The type is swapped along with the rest, so the code below goes by the value read before.
    swap16(r, hfs_folder::recordType);
    swap16(r, hfs_folder::flags);
    // The valence (or reserved word), the ID, the five dates and the owner
    // and group.
    for (size_t off = hfs_folder::valence; off < hfs_folder::bsdInfo + hfs_bsd::adminFlags; off += 4)
      swap32(r, off);
    // The admin and owner flags in front of the mode are single bytes, which is why the loop above
    // stops there.
    swap16(r, hfs_folder::bsdInfo + hfs_bsd::fileMode);
    swap32(r, hfs_folder::bsdInfo + hfs_bsd::special);
    const size_t finder = hfs_folder::finderInfo;
    if (type == kHFSPlusFolderRecord) {
      // The folder's first Finder block consists of 16-bit fields throughout.
      for (size_t off = hfs_folder::userInfo; off < finder; off += 2)
        swap16(r, off);
      for (size_t off = finder; off < finder + kFolderScrollEnd; off += 2)
        swap16(r, off);
      swap32(r, finder + kFolderScrollEnd); // the open chain
    } else {
      swap32(r, hfs_file::userInfo + hfs_finfo::fileType);
      swap32(r, hfs_file::userInfo + hfs_finfo::fileCreator);
      // Runs across the border from the first Finder block into the second, up to the script
      // field, as the fields on both sides are 16 bits wide.
      for (size_t off = hfs_file::userInfo + hfs_finfo::finderFlags; off < finder + kExtendedScript; off += 2)
        swap16(r, off);
    }
    swap16(r, finder + kExtendedScript);
    swap16(r, finder + kExtendedComment);
    swap32(r, finder + kExtendedPutAway);
    swap32(r, hfs_folder::textEncoding);
    swap32(r, hfs_folder::folderCount); // a file's reserved word
    if (type == kHFSPlusFileRecord) {
      for (size_t fork : {hfs_file::dataFork, hfs_file::resourceFork}) {
        swap64(r, fork + hfs_fork::logicalSize);
        // After the 64-bit size a fork holds 32-bit fields only: clump size, block count and the
        // extent pairs.
        for (size_t off = fork + hfs_fork::clumpSize; off < fork + sizeof(HFSPlusForkDataLayout); off += 4)
          swap32(r, off);
      }
    }
    break;
  }
  case kHFSFolderRecord:
    // The two bytes are exchanged as one word, so a folder's type reads as 0x0100 in the host's
    // order.
    swap16(r, 0); // the record type and its reserved byte
    swap16(r, hfs_legacy_folder::flags);
    swap16(r, hfs_legacy_folder::valence);
    // The ID and the three dates.
    for (size_t off = hfs_legacy_folder::folderID; off < hfs_legacy_folder::userInfo; off += 4)
      swap32(r, off);
    // Finder and extended Finder information, all 16-bit here.
    for (size_t off = hfs_legacy_folder::userInfo; off < hfs_legacy_folder::reserved2; off += 2)
      swap16(r, off);
    for (size_t off = hfs_legacy_folder::reserved2; off < hfs_legacy_folder::kSize; off += 4)
      swap32(r, off);
    break;
  case kHFSFileRecord: {
    namespace F = hfs_legacy_file;
    swap16(r, 0); // the record type and its reserved byte
    swap32(r, F::userInfo + hfs_finfo::fileType);
    swap32(r, F::userInfo + hfs_finfo::fileCreator);
    // As with HFS Plus files, the type and creator are 32-bit and the fields from the flags up to
    // the file ID are 16-bit.
    for (size_t off = F::userInfo + hfs_finfo::finderFlags; off < F::fileID; off += 2)
      swap16(r, off);
    swap32(r, F::fileID);
    swap16(r, F::dataStartBlock);
    swap32(r, F::dataLogicalSize);
    swap32(r, F::dataPhysicalSize);
    swap16(r, F::rsrcStartBlock);
    swap32(r, F::rsrcLogicalSize);
    swap32(r, F::rsrcPhysicalSize);
    swap32(r, F::createDate);
    swap32(r, F::modifyDate);
    swap32(r, F::backupDate);
    // The extended information: four 16-bit words, the script and flags
    // bytes left alone, the comment and the put-away folder.
    for (size_t off = F::finderInfo; off < F::finderInfo + kExtendedScript; off += 2)
      swap16(r, off);
    swap16(r, F::finderInfo + kExtendedComment);
    swap32(r, F::finderInfo + kExtendedPutAway);
    swap16(r, F::clumpSize);
    // Both forks' three extents of two 16-bit fields.
    for (size_t off = F::dataExtents; off < F::reserved2; off += 2)
      swap16(r, off);
    swap32(r, F::reserved2);
    break;
  }
  }
}

namespace {

// Writes the path from the top down by recursion: the parent's path is put in the buffer first and
// this object's name is appended on the way back. Returns 0 when the full path fitted; after a
// failure the buffer may hold part of it.
int path_worker(HFSVolume *v, BTreeIterator *it, char *buffer, size_t size, int depth) {
  // Parent IDs come from disk and could form a circle, so the depth is limited.
  if (depth > kMaxPathDepth)
    return HFS_REPORT_INCONSISTENT(0);
  BTreeIterator *link = nullptr;
  // A hard-linked object lives in a private folder under an internal name. Its path is therefore
  // that of its first link, and an object without one has no path to give.
  if (hfs_in_file_link_folder(v, it) || hfs_in_dir_link_folder(v, it)) {
    uint32_t first = hfs_in_file_link_folder(v, it) ? hfs_file_inode_first_link(v, it) : hfs_dir_inode_first_link(v, it);
    if (!first)
      return HFS_REPORT(HFS_ERR_PATH_IN_PRIVATE_FOLDER, 0, "Unable to get path because object is in a private folder");
    link = hfs_catalog_lookup_cnid(v, first, nullptr, true);
    if (!link)
      return -1;
    // From here on the link stands in for the object. It is released at the end through `link`;
    // the iterator passed in stays the caller's.
    it = link;
  }
  int rc = -1;
  uint16_t kl = 0, dl = 0;
  const uint8_t *k = bti_key(it, &kl);
  const uint8_t *d = bti_data(it, &dl);
  uint16_t type = d && dl >= 2 ? hfs_record_type(d) : 0;
  // Just the HFS Plus types are handled here, so a legacy record ends with the message and -1.
  if (type != kHFSPlusFolderRecord && type != kHFSPlusFileRecord) {
    fprintf(stderr, "hfs_get_filesystem_path: record type 0x%0x unsupported\n", type);
  } else if (k && kl >= hfs_catalog_key::nodeName && load_be16(k + hfs_catalog_key::nodeNameLength) <= 255 &&
             hfs_catalog_key::nodeName + 2u * load_be16(k + hfs_catalog_key::nodeNameLength) <= kl) {
    char name[766];
    key_name_to_utf8(v, k, kl, name, sizeof name);
    uint32_t parent = load_be32(k + hfs_catalog_key::parentID);
    // A parent that is the root folder ends the recursion; this writes the first part of the path
    // with its leading slash.
    if (parent == kHFSRootFolderID) {
      // snprintf answers the length it wanted, so a value of `size` or more means that the name
      // was cut and the path is refused.
      if (snprintf(buffer, size, "/%s", name) < int(size))
        rc = 0;
    } else {
      BTreeIterator *up = hfs_catalog_lookup_cnid(v, parent, nullptr, true);
      if (up) {
        if (path_worker(v, up, buffer, size, depth + 1) == 0) {
          size_t used = strlen(buffer);
          // Counts the slash and the closing NUL: "/Users" followed by "ab" needs 6 + 1 + 2 + 1 =
          // 10 bytes.
          if (used + 1 + strlen(name) + 1 <= size) {
            buffer[used] = '/';
            strcpy(buffer + used + 1, name);
            rc = 0;
          }
        }
        bti_release(up);
      }
    }
  }
  if (link)
    bti_release(link);
  return rc;
}

} // namespace

// Even an empty string needs one byte, so a buffer of size 0 is refused before anything is
// written.
int hfs_get_filesystem_path_internal(HFSVolume *v, BTreeIterator *it, char *buffer, size_t size) {
  if (!size)
    return -1;
  return path_worker(v, it, buffer, size, 0);
}

// Finds the object by its CNID, builds its path and releases the iterator. Returns 0, or a
// negative value if the object or one of its parents cannot be found or the buffer is too small.
int hfs_get_filesystem_path(HFSVolume *v, uint32_t cnid, char *buffer, size_t size) {
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, cnid, nullptr, false);
  if (!it)
    return -1;
  int rc = hfs_get_filesystem_path_internal(v, it, buffer, size);
  bti_release(it);
  return rc;
}

// For callers that already stand on the record; the iterator is neither moved nor released.
int hfs_get_filesystem_path_for_iterator(HFSVolume *v, BTreeIterator *it, char *buffer, size_t size) {
  return hfs_get_filesystem_path_internal(v, it, buffer, size);
}

// Returns an iterator on the folder's record, which the caller releases, or null. A volume without
// the folder is a normal case and is not reported.
BTreeIterator *hfs_find_private_data_folder(HFSVolume *v) {
  if (!hfs_fs_is_hfs_plus(v))
    return nullptr;
  // Built by hand, because hfs_catalog_make_key takes a NUL-terminated string and would see an
  // empty name. The array has exactly the key's length, 6 + 2 * 21 = 48 bytes, so sizeof serves as
  // the key length below.
  uint8_t key[hfs_catalog_key::nodeName + 2 * kPrivateDataUnits];
  store_be32(key + hfs_catalog_key::parentID, kHFSRootFolderID);
  store_be16(key + hfs_catalog_key::nodeNameLength, kPrivateDataUnits);
  uint8_t *name = key + hfs_catalog_key::nodeName;
  memset(name, 0, 2 * kPrivateDataLeadingNULs);
  for (size_t i = 0; i < sizeof kPrivateDataName - 1; i++)
    store_be16(name + 2 * (kPrivateDataLeadingNULs + i), uint16_t(kPrivateDataName[i]));
  BTreeIterator *it = bti_create(v->catalog_tree);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->catalog_tree));
    return nullptr;
  }
  if (bti_find_key(it, key, sizeof key, nullptr) >= 0) {
    uint16_t kl = 0;
    const uint8_t *k = bti_key(it, &kl);
    // The search may stop on a neighbour, so the folder counts as found only if the keys are
    // equal.
    if (k && bt_compare_keys(v->catalog_tree, key, sizeof key, k, kl) == 0)
      return it;
  }
  bti_release(it);
  return nullptr;
}
