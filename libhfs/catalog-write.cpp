// The catalog, the write side: inserting folder, file and thread records.
#include <cerrno>
#include <cstring>

#include "libfsutils/btree/btrecops.h"
#include "libfsutils/unicode.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// Threads are keyed with an empty name, so hfs_catalog_insert must know them before it builds the
// key.
bool is_thread_type(uint16_t type) {
  return type == kHFSPlusFolderThreadRecord || type == kHFSPlusFileThreadRecord || type == kHFSFolderThreadRecord ||
         type == kHFSFileThreadRecord;
}

} // namespace

// Inserts a zeroed record that has just its type (and an HFSX folder's count flag) set, and
// returns an iterator on it; the caller fills in the rest and releases the iterator. For a thread,
// `parent` is the object's own CNID and `name` merely determines the size. No lock is taken here.
BTreeIterator *hfs_catalog_insert(HFSVolume *v, uint32_t parent, const char *name, uint16_t type, int *exists) {
  if (exists)
    *exists = 0;
  BTreeHeaderRecord *hdr = bt_header(v->catalog_tree);
  if (!hdr) {
    HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)", bt_error(v->catalog_tree));
    return nullptr;
  }
  bool plus = hfs_fs_is_hfs_plus(v);
  uint8_t key[kHFSCatalogKeyFixedLength + 2 * 256];
  uint16_t klen = hfs_catalog_make_key(v, key, parent, is_thread_type(type) ? nullptr : name);
  uint16_t len;
  switch (type) {
  case kHFSPlusFolderRecord: len = hfs_folder::kSize; break;
  case kHFSPlusFileRecord: len = hfs_file::kSize; break;
  case kHFSPlusFolderThreadRecord:
  case kHFSPlusFileThreadRecord: {
    // The thread's fixed part and the name as the key holds it.
    uint8_t named[hfs_catalog_key::nodeName + 2 * 256];
    // The key length less the key's fixed part is the name in bytes, after the same conversion and
    // cutting as in a real key. "abc" makes a thread of 10 + 6 = 16 bytes.
    len = uint16_t(hfs_thread::nodeName + (hfs_catalog_make_key(v, named, parent, name) - hfs_catalog_key::nodeName));
    break;
  }
  case kHFSFolderRecord: len = hfs_legacy_folder::kSize; break;
  case kHFSFileRecord: len = hfs_legacy_file::kSize; break;
  case kHFSFolderThreadRecord:
  case kHFSFileThreadRecord: len = hfs_legacy_thread::kSize; break;
  default: return nullptr;
  }
  // HFS Plus types lie below 0x100 and legacy types from 0x100 up, so a type of the other format
  // is refused here.
  if (plus != (type < 0x100))
    return nullptr;
  // The largest record is a thread with a full name: 10 + 2 * 255 = 520 bytes.
  uint8_t record[520] = {};
  store_be16(record + hfs_folder::recordType, type);
  if (type == kHFSPlusFolderRecord && v->info.signature == kHFSXSigWord)
    store_be16(record + hfs_folder::flags, kHFSHasFolderCountMask);
  BTreeIterator *it = bti_create(v->catalog_tree);
  if (!it) {
    HFS_REPORT(HFS_ERR_CREATE_ITERATOR, HFS_REPORT_BTREE_DECIMAL, "Unable to create B-Tree iterator (btree error %d)",
               bt_error(v->catalog_tree));
    return nullptr;
  }
  BTreePathEntry path[BT_MAX_PATH] = {};
  bool empty = false;
  // `path` keeps the route down to the insertion point, which the insert below needs. An empty
  // tree also ends the search with an error, but is a valid place to insert.
  if (bti_find_key(it, key, klen, path) < 0) {
    if (bti_error(it) != BTI_ERR_EMPTY) {
      HFS_REPORT(HFS_ERR_FIND_INSERT_POINT, 0,
                 "Unable to find the insertion point for new catalog entry (iterator error %d, btree error %d)",
                 bti_error(it), bt_error(v->catalog_tree));
      bti_release(it);
      return nullptr;
    }
    empty = true; // a new volume's first record
  }
  uint16_t fl = 0;
  const uint8_t *fk = empty ? nullptr : bti_key(it, &fl);
  // The search may stop on a neighbouring record, so only an equal key means a duplicate. A caller
  // that passed `exists` learns of it there and no error is reported.
  if (fk && bt_compare_keys(v->catalog_tree, key, klen, fk, fl) == 0) {
    if (exists)
      *exists = 1;
    else
      HFS_REPORT(HFS_ERR_ENTRY_EXISTS, 0, "Attempted to insert a catalog entry matches one that already exists (parent %u, type %u)",
                 parent, unsigned(type));
    bti_release(it);
    return nullptr;
  }
  if (bti_insert_record_unsafe(it, path, key, klen, record, len) < 0) {
    HFS_REPORT(HFS_ERR_INSERT_CATALOG_RECORD, 0, "Unable to insert new catalog record (iterator error %d, btree error %d)", bti_error(it),
               bt_error(v->catalog_tree));
    bti_release(it);
    return nullptr;
  }
  // Splits may have moved the record: stand on it again.
  if (bti_find_key_unsafe(it, key, klen, nullptr) < 0 || !(fk = bti_key(it, &fl)) ||
      bt_compare_keys(v->catalog_tree, key, klen, fk, fl) != 0) {
    HFS_REPORT(HFS_ERR_INSERT_CATALOG_RECORD, 0, "Unable to insert new catalog record (iterator error %d, btree error %d)", bti_error(it),
               bt_error(v->catalog_tree));
    bti_release(it);
    return nullptr;
  }
  // The caller is about to write into the record, so its node has to be written back.
  bti_mark_dirty(it);
  return it;
}

// Returns 0 when the thread was made and -2 when one was already there; other failures are
// reported.
int hfs_catalog_insert_thread(HFSVolume *v, uint32_t parent, uint32_t cnid, const char *name, uint16_t type) {
  int exists = 0;
  // Held until the record is filled, so that nobody sees a thread without its parent and name.
  hfs_fs_lock_real(v);
  // A thread is keyed by the object's own CNID; the parent goes into the record body below.
  BTreeIterator *it = hfs_catalog_insert(v, cnid, name, type, &exists);
  if (!it) {
    hfs_fs_unlock_real(v);
    if (exists)
      return -2;
    return HFS_REPORT(HFS_ERR_CREATE_RECORD_FOR_THREAD, 0,
                      "Unable to create a new catalog record whilst trying to create a thread record (parent %u, cnid "
                      "%u, type %u)",
                      parent, cnid, unsigned(type));
  }
  uint16_t len = 0;
  // Points straight into the node's buffer. The fields are written in place, which is why the
  // iterator is marked dirty afterwards.
  auto *rec = const_cast<uint8_t *>(bti_data(it, &len));
  if (hfs_fs_is_hfs_plus(v)) {
    store_be32(rec + hfs_thread::parentID, parent);
    uint8_t named[hfs_catalog_key::nodeName + 2 * 256];
    uint16_t klen = hfs_catalog_make_key(v, named, parent, name);
    // Turns the key length back into units: "abc" gives a 12-byte key, and (12 - 6) / 2 = 3. The
    // count is then limited to the room the record was created with.
    uint16_t units = uint16_t((klen - hfs_catalog_key::nodeName) / 2);
    uint16_t room = uint16_t((len - hfs_thread::nodeName) / 2);
    if (units > room)
      units = room;
    store_be16(rec + hfs_thread::nodeNameLength, units);
    memcpy(rec + hfs_thread::nodeName, named + hfs_catalog_key::nodeName, 2u * units);
  } else {
    store_be32(rec + hfs_legacy_thread::parentID, parent);
    uint8_t named[hfs_legacy_catalog_key::nodeName + 31];
    hfs_catalog_make_key(v, named, parent, name);
    const uint8_t length = named[hfs_legacy_catalog_key::nodeNameLength];
    // A legacy thread holds its name as a length byte followed by up to 31 bytes; the unused rest
    // keeps the zeros from the insert.
    rec[hfs_legacy_thread::nodeName] = length;
    memcpy(rec + hfs_legacy_thread::nodeName + 1, named + hfs_legacy_catalog_key::nodeName, length);
  }
  bti_mark_dirty(it);
  bti_release(it);
  hfs_fs_unlock_real(v);
  return 0;
}
