// Folders: creating and deleting them, and the HFSX folder counts.
#include <cerrno>
#include <cstring>

#include "libfsutils/btree/btrecops.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

// Adds delta to a folder's count of subfolders. For kHFSRootParentID the count lives in the volume
// info in memory; otherwise it is a field of the folder's catalog record, which is touched on HFSX
// volumes only, so other volumes return 0 unchanged. hfs_mkdir and hfs_rmdir reach this through
// the two wrappers below while they already hold the volume lock, so that lock must allow nested
// taking.
int hfs_folder_adjust_folder_count(HFSVolume *v, uint32_t folder, int delta) {
  if (folder == kHFSRootParentID) {
    v->info.root_folder_count = uint16_t(int(v->info.root_folder_count) + delta);
    return 0;
  }
  if (v->info.signature != kHFSXSigWord)
    return 0;
  hfs_fs_lock_real(v);
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, folder, nullptr, false);
  if (!it) {
    hfs_fs_unlock_real(v);
    return -1;
  }
  uint16_t len = 0;
  auto *d = const_cast<uint8_t *>(bti_data(it, &len));
  // The length is checked before the flags and folderCount fields are read, so a short or foreign
  // record is reported as an inconsistency and not edited.
  if (!d || len < hfs_folder::kSize || load_be16(d + hfs_folder::recordType) != kHFSPlusFolderRecord) {
    bti_release(it);
    hfs_fs_unlock_real(v);
    return HFS_REPORT_INCONSISTENT(0);
  }
  // A folder without this flag keeps no count; it is left alone and the call still succeeds.
  if (load_be16(d + hfs_folder::flags) & kHFSHasFolderCountMask) {
    uint32_t n = load_be32(d + hfs_folder::folderCount);
    // The count stops at zero instead of wrapping: with delta -1, a count of 5 becomes 4 and a
    // count of 0 stays 0.
    store_be32(d + hfs_folder::folderCount, delta < 0 && n < uint32_t(-delta) ? 0 : uint32_t(int64_t(n) + delta));
    bti_mark_dirty(it);
  }
  bti_release(it);
  hfs_fs_unlock_real(v);
  return 0;
}

int hfs_folder_increment_folder_count(HFSVolume *v, uint32_t folder) {
  return hfs_folder_adjust_folder_count(v, folder, +1);
}

int hfs_folder_decrement_folder_count(HFSVolume *v, uint32_t folder) {
  return hfs_folder_adjust_folder_count(v, folder, -1);
}

namespace {

// Writes the folder record, its thread record and the parent's new counts, in that order. It
// undoes nothing when a step fails; hfs_mkdir rolls back or marks the volume damaged.
int make_folder(HFSVolume *v, uint32_t parent, const char *name, uint32_t *out) {
  BTreeIterator *it = hfs_catalog_insert(v, parent, name, kHFSPlusFolderRecord, nullptr);
  if (!it)
    return -1;
  // The ID is drawn after the record is inserted and tested once the iterator is released, so a
  // zero ID still passes through the release below.
  uint32_t cnid = hfs_fs_next_cnid(v);
  uint16_t len = 0;
  auto *r = const_cast<uint8_t *>(bti_data(it, &len));
  uint32_t now = hfs_time_now();
  store_be16(r + hfs_folder::bsdInfo + hfs_bsd::fileMode, 0x41FF);
  store_be32(r + hfs_folder::folderID, cnid);
  store_be32(r + hfs_folder::createDate, now);
  store_be32(r + hfs_folder::contentModDate, now);
  store_be32(r + hfs_folder::accessDate, now);
  store_be32(r + hfs_folder::backupDate, now);
  bti_mark_dirty(it);
  bti_release(it);
  if (!cnid)
    return HFS_REPORT(HFS_ERR_CREATE_ALLOCATE_CNID, 0, "Unable to allocate a new catalog node ID whilst trying to create a new file");
  // Set before the remaining steps, so the caller may rely on the value only when the whole call
  // returns 0.
  if (out)
    *out = cnid;
  // The thread record is keyed by the new folder's own ID; hfs_rmdir later looks it up by that ID
  // with no name.
  if (hfs_catalog_insert_thread(v, parent, cnid, name, kHFSPlusFolderThreadRecord) != 0)
    return -1;
  if (hfs_folder_increment_folder_count(v, parent) < 0)
    return -1;
  BTreeIterator *p = hfs_catalog_lookup_cnid(v, parent, nullptr, true);
  if (!p)
    return HFS_REPORT(HFS_ERR_INCREASE_VALENCE, 0, "Unable to locate the containing folder %u to increase its valence", parent);
  auto *d = const_cast<uint8_t *>(bti_data(p, &len));
  if (!d || len < sizeof(HFSPlusCatalogFolder)) {
    bti_release(p);
    return HFS_REPORT_INCONSISTENT(0);
  }
  // Valence counts the entries in the parent, and hfs_rmdir refuses a folder whose valence is not
  // zero.
  store_be32(d + hfs_folder::valence, load_be32(d + hfs_folder::valence) + 1);
  // Three adjacent 4-byte fields, at offsets 16, 20 and 24, take the same time as the new folder's
  // dates.
  for (int off = 16; off <= 24; off += 4)
    store_be32(d + off, now);
  bti_mark_dirty(p);
  bti_release(p);
  // Raised last, after the steps that can fail.
  v->info.folder_count += 1;
  return 0;
}

} // namespace

// The records go in together or not at all: a failure half-way leaves no
// folder without its thread or count.
int hfs_mkdir(HFSVolume *v, uint32_t parent, const char *name, uint32_t *cnid) {
  if (!hfs_fs_is_hfs_plus(v))
    return HFS_REPORT(HFS_ERR_NOT_SUPPORTED, 0, "Operation not supported");
  hfs_fs_lock_real(v);
  // Inside a caller's transaction this call neither commits nor rolls back; the outcome of the
  // whole belongs to the caller.
  bool own = !hfs_in_transaction(v);
  if (own)
    hfs_begin_transaction(v);
  // The counters in v->info live in memory, so they are copied here and put back by hand after the
  // rollback.
  hfs_volume_info saved = v->info;
  int rc = make_folder(v, parent, name, cnid);
  if (own) {
    if (rc < 0) {
      hfs_rollback_transaction(v);
      v->info = saved;
    } else {
      hfs_commit_transaction(v);
    }
  } else if (rc < 0) {
    // The caller's transaction may still commit the half-made folder, so the volume is marked
    // damaged.
    v->damaged = true;
  }
  hfs_fs_unlock_real(v);
  return rc;
}

// Removes an empty folder from an HFS or HFS Plus catalog: first the folder record, then its
// thread, then the parent's counts and the attributes. It opens no transaction of its own.
int hfs_rmdir(HFSVolume *v, uint32_t parent, const char *name) {
  hfs_fs_lock_real(v);
  // The argument is evaluated before the call, so errors are reported while the lock is still
  // held.
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  if (!bt_header(v->catalog_tree))
    return done(HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)", bt_error(v->catalog_tree)));
  bool plus = hfs_fs_is_hfs_plus(v);
  // The lookup fills the path from the tree's root to the record, which the deletion below needs.
  BTreePathEntry path[BT_MAX_PATH] = {};
  int found = 0;
  BTreeIterator *it = hfs_catalog_lookup(v, parent, name, path, &found);
  if (!it || !found) {
    if (it)
      bti_release(it);
    return done(HFS_REPORT(HFS_ERR_FOLDER_NOT_FOUND, 0, "Folder not found (parent CNID %u)", parent));
  }
  uint16_t len = 0;
  const uint8_t *r = bti_data(it, &len);
  // A record too short to hold a type gets type 0 and is refused by the next test.
  uint16_t type = r && len >= 2 ? hfs_record_type(r) : 0;
  if (type != (plus ? kHFSPlusFolderRecord : kHFSFolderRecord) || len < (plus ? 88 : 70)) {
    bti_release(it);
    return done(HFS_REPORT(HFS_ERR_RMDIR_NOT_FOLDER, 0, "Attempt to rmdir() something in CNID %u that isn't a folder.", parent));
  }
  // ID and valence are read now because the record they sit in is about to be deleted.
  uint32_t cnid = plus ? load_be32(r + hfs_folder::folderID) : load_be32(r + hfs_legacy_folder::folderID);
  uint32_t valence = plus ? load_be32(r + hfs_folder::valence) : load_be16(r + hfs_legacy_folder::valence);
  if (valence) {
    bti_release(it);
    return done(HFS_REPORT(HFS_ERR_FOLDER_NOT_EMPTY, 0, "Folder with CNID %u is not empty", cnid));
  }
  int rc = bti_delete_record_unsafe(it, path);
  bti_release(it);
  if (rc < 0)
    return done(-1);
  // From here a failure leaves records behind: keep the volume marked.
  int tf = 0;
  BTreePathEntry tpath[BT_MAX_PATH] = {};
  BTreeIterator *t = hfs_catalog_lookup(v, cnid, nullptr, tpath, &tf);
  const uint8_t *td = t && tf ? bti_data(t, &len) : nullptr;
  if (!td || hfs_record_type(td) != (plus ? kHFSPlusFolderThreadRecord : kHFSFolderThreadRecord)) {
    if (t)
      bti_release(t);
    v->damaged = true;
    return done(HFS_REPORT(HFS_ERR_FOLDER_NO_THREAD, 0, "Cannot find a thread record for folder with CNID %u", cnid));
  }
  rc = bti_delete_record_unsafe(t, tpath);
  bti_release(t);
  if (rc < 0) {
    v->damaged = true;
    return done(-1);
  }
  BTreeIterator *p = hfs_catalog_lookup_cnid(v, parent, nullptr, true);
  auto *d = p ? const_cast<uint8_t *>(bti_data(p, &len)) : nullptr;
  if (!d || len < (plus ? 88 : 70)) {
    if (p)
      bti_release(p);
    v->damaged = true;
    return done(HFS_REPORT(HFS_ERR_DECREASE_VALENCE, 0,
                           "Unable to locate the containing folder %u to decrease its valence whilst trying to delete "
                           "a new file",
                           parent));
  }
  uint32_t now = hfs_time_now();
  if (plus) {
    uint32_t val = load_be32(d + hfs_folder::valence);
    // The parent's valence stays at zero if it was already there.
    store_be32(d + hfs_folder::valence, val ? val - 1 : 0);
    for (int off = 16; off <= 24; off += 4)
      store_be32(d + off, now);
  } else {
    uint16_t val = load_be16(d + hfs_legacy_folder::valence);
    store_be16(d + hfs_legacy_folder::valence, uint16_t(val ? val - 1 : 0));
    // Plain HFS keeps its dates in local time, hence the different clock.
    store_be32(d + hfs_legacy_folder::modifyDate, hfs_local_time_now());
  }
  bti_mark_dirty(p);
  bti_release(p);
  if (v->info.folder_count)
    v->info.folder_count -= 1;
  rc = hfs_folder_decrement_folder_count(v, parent);
  // Attributes are found by the folder's ID, which is why cnid was kept.
  hfs_delete_all_attrs_with_cnid(v, cnid);
  return done(rc);
}
