// Deleting and renaming catalog entries: the record, its thread, the
// valences of the folders involved, the hard-link iNode behind a file link,
// the forks' blocks and the file's attributes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/btree/btrecops.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"

namespace {

// Lowers or raises a folder's valence and sets its dates (lock held).
bool change_valence(HFSVolume *v, uint32_t folder, int delta, bool folder_entry) {
  // Record edits below happen in place in the leaf the iterator holds, so the iterator stays held
  // until they are finished and marked dirty.
  BTreeIterator *it = hfs_catalog_lookup_cnid(v, folder, nullptr, true);
  if (!it)
    return false;
  uint16_t len = 0;
  auto *d = const_cast<uint8_t *>(bti_data(it, &len));
  bool plus = hfs_fs_is_hfs_plus(v);
  uint32_t now = hfs_time_now();
  if (plus && d && len >= hfs_folder::kSize) {
    uint32_t val = load_be32(d + hfs_folder::valence);
    // Lowering stops at zero: a valence of 5 with delta -1 becomes 4, while 0 stays 0 instead of
    // wrapping to 4294967295. The sum is taken in 64 bits, so the signed delta mixes correctly
    // with the unsigned count.
    store_be32(d + hfs_folder::valence, delta < 0 && val == 0 ? 0 : uint32_t(int64_t(val) + delta));
    store_be32(d + hfs_folder::contentModDate, now);
    store_be32(d + hfs_folder::attributeModDate, now);
    store_be32(d + hfs_folder::accessDate, now);
    // Folders that keep a folder count (HFSX) count their subfolders.
    if (folder_entry && (load_be16(d + hfs_folder::flags) & kHFSHasFolderCountMask)) {
      uint32_t n = load_be32(d + hfs_folder::folderCount);
      store_be32(d + hfs_folder::folderCount, delta < 0 && n == 0 ? 0 : uint32_t(int64_t(n) + delta));
    }
  } else if (!plus && d && len >= hfs_legacy_folder::kSize) {
    uint16_t val = load_be16(d + hfs_legacy_folder::valence);
    store_be16(d + hfs_legacy_folder::valence, uint16_t(delta < 0 && val == 0 ? 0 : val + delta));
    // Classic volumes take their date from hfs_local_time_now, not from the clock used for HFS
    // Plus above.
    store_be32(d + hfs_legacy_folder::modifyDate, hfs_local_time_now());
  } else {
    bti_release(it);
    return false;
  }
  // The stores went straight into the record's bytes, so the iterator has to be told of the change
  // before it is released.
  bti_mark_dirty(it);
  bti_release(it);
  return true;
}

// The path must come from the lookup that placed this iterator. A negative answer from the tree
// becomes false, and the iterator still belongs to the caller.
bool delete_at(HFSVolume *v, BTreeIterator *it, BTreePathEntry *path) {
  return bti_delete_record_unsafe(it, path) >= 0;
  (void)v;
}

// What a rename needs from a catalog record of either format. A directory hard link is stored as a
// file record, so folder stays false for it and hfs_rename tests its link target as well.
struct EntryInfo {
  uint32_t cnid = 0;
  uint16_t thread = 0;
  bool folder = false;
};

// Each record type has its own minimum length, checked before the ID is read, and yields the
// thread type of the same format. Thread records and unknown types answer false, so they can't be
// renamed.
bool entry_info(HFSVolume *v, const uint8_t *r, uint16_t len, EntryInfo *e) {
  if (!r || len < 2)
    return false;
  switch (hfs_record_type(r)) {
  case kHFSPlusFolderRecord:
    if (len < sizeof(HFSPlusCatalogFolder))
      return false;
    *e = {load_be32(r + hfs_folder::folderID), kHFSPlusFolderThreadRecord, true};
    return true;
  case kHFSPlusFileRecord:
    if (len < hfs_file::kSize)
      return false;
    *e = {load_be32(r + hfs_file::fileID), kHFSPlusFileThreadRecord, false};
    return true;
  case kHFSFolderRecord:
    if (len < hfs_legacy_folder::kSize)
      return false;
    *e = {load_be32(r + hfs_legacy_folder::folderID), kHFSFolderThreadRecord, true};
    return true;
  case kHFSFileRecord:
    if (len < hfs_legacy_file::kSize)
      return false;
    *e = {load_be32(r + hfs_legacy_file::fileID), kHFSFileThreadRecord, false};
    return true;
  default:
    return false;
  }
  (void)v;
}

// Deletes the thread record of a CNID when there is one.
bool delete_thread(HFSVolume *v, uint32_t cnid, uint32_t parent) {
  // A lookup with a null name aims at the thread record, which is keyed by the CNID itself with an
  // empty name. No iterator at all counts as nothing to delete.
  BTreePathEntry path[BT_MAX_PATH] = {};
  int found = 0;
  BTreeIterator *t = hfs_catalog_lookup(v, cnid, nullptr, path, &found);
  if (!t)
    return true;
  bool ok = true;
  // An iterator can come back without an exact match; deleting without testing found could remove
  // some other record.
  if (found && !delete_at(v, t, path)) {
    HFS_REPORT(HFS_ERR_DELETE_THREAD_RECORD, HFS_REPORT_BTREE_HEX, "Unable to delete the thread record for file %2$u in folder %3$u (btree error %1$x)",
               bt_error(v->catalog_tree), cnid, parent);
    ok = false;
  }
  bti_release(t);
  return ok;
}

} // namespace

// The forks are emptied through an open handle first. Then, under the volume lock, the catalog
// record, its thread, the iNode's link count, the parent's valence, the volume's counts and the
// attributes follow in that order.
int hfs_unlink(HFSVolume *v, uint32_t parent, const char *name) {
  HFSFile *f = hfs_open_in_folder(v, parent, name, "r+");
  if (!f)
    return -1;
  // A directory hard link is a file record that stands for a folder, so it is turned away before
  // its forks are touched.
  if (f->flags & HFSFF_DIR_LINK) {
    hfs_close(f);
    return HFS_REPORT(HFS_ERR_NOT_A_FILE, 0, "Attempted to open something that isn't a file (record type %u)", 0x80000000u);
  }
  // Both forks are cut while the catalog record still exists, so a failure here leaves the name in
  // its folder.
  if (hfs_truncate_fork_extents(f, HFSDataFork, 0) < 0 || hfs_truncate_fork_extents(f, HFSRsrcFork, 0) < 0) {
    hfs_close(f);
    return -1;
  }
  f->data_fork.logicalSize = f->rsrc_fork.logicalSize = 0;
  f->flags |= HFSFF_DIRTY;
  // The number is copied out because the handle is gone after hfs_close, and the thread and
  // attributes are found by it.
  uint32_t cnid = f->cnid;
  hfs_close(f);
  hfs_fs_lock_real(v);
  // Used once the catalog record is deleted. The damaged flag makes hfs_fs_close leave the volume
  // marked inconsistent, so a later check finds the leftovers.
  auto fail = [&](int) {
    v->damaged = true;
    hfs_fs_unlock_real(v);
    return -1;
  };
  BTreePathEntry path[BT_MAX_PATH] = {};
  int found = 0;
  BTreeIterator *it = hfs_catalog_lookup(v, parent, name, path, &found);
  if (!it || !found) {
    HFS_REPORT(HFS_ERR_FIND_RECORD_FOR_DELETE, 0, "Unable to locate catalog record for file %u for deletion in folder %u (btree error %d)", cnid,
               parent, bt_error(v->catalog_tree));
    if (it)
      bti_release(it);
    hfs_fs_unlock_real(v);
    return -1;
  }
  uint16_t len = 0;
  const uint8_t *r = bti_data(it, &len);
  // The iNode number has to be read before the deletion, since r points into the record that is
  // about to go. Zero means that no hard link is involved.
  uint32_t inode = 0;
  if (hfs_fs_is_hfs_plus(v) && v->file_links_folder && r && hfs_is_file_hard_link(r, len))
    inode = load_be32(r + hfs_file::bsdInfo + hfs_bsd::special);
  if (!delete_at(v, it, path)) {
    HFS_REPORT(HFS_ERR_DELETE_CATALOG_RECORD, 0, "Unable to delete the catalog record for file %u in folder %u (btree error %d, iterator error %d)",
               cnid, parent, bt_error(v->catalog_tree), bti_error(it));
    bti_release(it);
    hfs_fs_unlock_real(v);
    return -1;
  }
  bti_release(it);
  // From here on a failure leaves records behind: the volume stays marked.
  if (!delete_thread(v, cnid, parent))
    return fail(0);
  if (inode) {
    char iname[32];
    // The shared file lives in the private links folder under a name built from its number: 57
    // gives "iNode57".
    snprintf(iname, sizeof iname, "iNode%u", inode);
    int ifound = 0;
    BTreeIterator *in = hfs_catalog_lookup(v, v->file_links_folder, iname, nullptr, &ifound);
    if (!in) {
      HFS_REPORT(HFS_ERR_FIND_HARD_LINK, 0, "Unable to find the hard link with iNode number %u", inode);
    } else {
      bool remove = false;
      if (ifound) {
        uint16_t il = 0;
        auto *ir = const_cast<uint8_t *>(bti_data(in, &il));
        if (ir && il >= hfs_file::kSize) {
          // The same field has two meanings: in a link record it holds the iNode number, in the
          // iNode file's own record the number of links left.
          uint32_t links = load_be32(ir + hfs_file::bsdInfo + hfs_bsd::special);
          if (links) {
            store_be32(ir + hfs_file::bsdInfo + hfs_bsd::special, links - 1);
            bti_mark_dirty(in);
          }
          // With 3 links the count drops to 2 and the file stays; with 1 it drops to 0 and the
          // file goes. A count already at 0 is not lowered, but the file is still removed.
          remove = links <= 1;
        }
      }
      bti_release(in);
      // This nested call takes the volume lock while it is already held, so the lock must be
      // recursive. The iterator was released first because the call deletes the record it stood
      // on. A failure is reported, but the link's own removal carries on.
      if (remove && hfs_unlink(v, v->file_links_folder, iname) < 0)
        HFS_REPORT(HFS_ERR_DELETE_HARD_LINK, 0, "Unable to delete the hard link with iNode number %u", inode);
    }
  }
  if (!change_valence(v, parent, -1, false)) {
    HFS_REPORT(HFS_ERR_DECREASE_VALENCE, 0, "Unable to locate the containing folder %u to decrease its valence whilst trying to delete a new file",
               parent);
    return fail(0);
  }
  // The totals change in memory only and reach the disk with the next hfs_fs_flush_header. The
  // tests for zero keep them from wrapping.
  if (v->info.file_count)
    v->info.file_count -= 1;
  // Only the classic header has a separate count of files in the root folder.
  if (!hfs_fs_is_hfs_plus(v) && parent == kHFSRootFolderID && v->info.root_file_count)
    v->info.root_file_count -= 1;
  hfs_delete_all_attrs_with_cnid(v, cnid);
  hfs_fs_unlock_real(v);
  return 0;
}

// The record is copied, deleted under its old key and inserted under the new one, then its thread
// is replaced and the valences are adjusted. This runs in one transaction, which is rolled back on
// failure, so the CNID and the record's contents survive the move.
int hfs_rename(HFSVolume *v, uint32_t from_parent, const char *from, uint32_t to_parent, const char *to) {
  // The comparison is exact, so a change of case alone, such as "Readme" to "README", still goes
  // through the full rename.
  if (from_parent == to_parent && strcmp(from, to) == 0)
    return 0;
  hfs_fs_lock_real(v);
  // The rename begins and ends its own transaction, so the caller must not have one open.
  HFS_ASSERT_TEXT(!hfs_in_transaction(v), "!hfs_in_transaction (volume)");
  auto done = [&](int rc) {
    hfs_fs_unlock_real(v);
    return rc;
  };
  BTreePathEntry path[BT_MAX_PATH] = {};
  int found = 0;
  BTreeIterator *it = hfs_catalog_lookup(v, from_parent, from, path, &found);
  uint16_t len = 0;
  const uint8_t *r = it && found ? bti_data(it, &len) : nullptr;
  EntryInfo e;
  if (!r || !entry_info(v, r, len, &e)) {
    HFS_REPORT(HFS_ERR_FIND_RENAME_SOURCE, HFS_REPORT_EXPECTED, "Unable to locate source for renaming in folder %u (btree error %d)",
               from_parent, bt_error(v->catalog_tree));
    if (it)
      bti_release(it);
    return done(-1);
  }
  // For a directory hard link this is the ID of the folder it stands for. It is compared with the
  // folders on the way up, because placing a link below its own target would make a cycle.
  uint32_t link_target = hfs_fs_is_hfs_plus(v) && hfs_is_directory_hard_link(r, len)
                             ? load_be32(r + hfs_file::bsdInfo + hfs_bsd::special)
                             : 0;
  // The bytes must outlive the record: r points into the tree, and the old record is deleted
  // before the new one is filled.
  std::vector<uint8_t> copy(r, r + len);
  if (e.cnid == to_parent || (link_target && link_target == to_parent)) {
    bti_release(it);
    return done(HFS_REPORT(HFS_ERR_MOVE_INTO_ITSELF, 0, "Attempt to move folder within itself"));
  }
  if (link_target && to_parent == kHFSRootParentID) {
    bti_release(it);
    return done(HFS_REPORT(HFS_ERR_ROOT_DIRECTORY_LINK, 0, "Directory hard links are not allowed in the root folder (id: %u)", e.cnid));
  }
  // A directory hard link, or a folder holding some, marks every folder
  // above its new place as holding directory links.
  bool carries_links = link_target || (e.folder && hfs_fs_is_hfs_plus(v) && (load_be16(copy.data() + hfs_folder::flags) & kHFSHasChildLinkMask));
  // began tells that the walk opened the transaction and a refusal must roll it back. marked tells
  // that a folder already carrying the link flag was met, so the folders above it are not written.
  bool began = false, marked = false;
  // Ends the rename while the source iterator is still held; rollback further down serves the
  // failures after it has been released.
  auto refuse = [&](int rc) {
    bti_release(it);
    if (began)
      hfs_rollback_transaction(v);
    return done(rc);
  };
  // A folder may not move below itself: walk up from the destination.
  if ((e.folder || link_target) && to_parent != kHFSRootFolderID) {
    // Moving folder 20 into folder 35, whose parent is 20, reads 35's thread, climbs to 20 and
    // stops there as a move into itself.
    uint32_t at = to_parent;
    for (int depth = 0;; depth++) {
      if (at == e.cnid || (link_target && at == link_target))
        return refuse(HFS_REPORT(HFS_ERR_MOVE_INTO_ITSELF, 0, "Attempt to move folder within itself"));
      // A damaged catalog could have parents that form a loop; after 1001 folders the walk gives
      // up instead of running forever.
      if (depth > 1000)
        return refuse(HFS_REPORT_INCONSISTENT(0));
      int tf = 0;
      BTreePathEntry tpath[BT_MAX_PATH] = {};
      BTreeIterator *t = hfs_catalog_lookup(v, at, nullptr, tpath, &tf);
      uint16_t tl = 0;
      const uint8_t *td = t && tf ? bti_data(t, &tl) : nullptr;
      bool plus = hfs_fs_is_hfs_plus(v);
      // Files may have threads too, so the type has to match: a file's CNID given as destination
      // is refused as not being a folder.
      uint16_t want = plus ? kHFSPlusFolderThreadRecord : kHFSFolderThreadRecord;
      // The thread's fixed part, which holds the parent ID read below.
      size_t need = plus ? hfs_thread::nodeName : hfs_legacy_thread::nodeName;
      if (!td || tl < need || load_be16(td + hfs_thread::recordType) != want) {
        if (t)
          bti_release(t);
        // A bad thread at the first step means the caller named a wrong destination. Further up,
        // the number came from the catalog itself, so the catalog is inconsistent.
        if (at != to_parent)
          return refuse(HFS_REPORT_INCONSISTENT(0));
        if (!td)
          return refuse(HFS_REPORT(HFS_ERR_FIND_RENAME_DESTINATION, HFS_REPORT_EXPECTED, "Unable to locate destination %u for renaming", at));
        return refuse(HFS_REPORT(HFS_ERR_DESTINATION_NOT_FOLDER, 0, "The destination does not appear to be a folder (id: %u)", at));
      }
      // The parent is read now because hfs_catalog_follow_thread below moves this iterator from
      // the thread to the folder's own record.
      uint32_t up = plus ? load_be32(td + hfs_thread::parentID) : load_be32(td + hfs_legacy_thread::parentID);
      if (carries_links) {
        if (hfs_in_dir_link_folder(v, t)) {
          bti_release(t);
          return refuse(HFS_REPORT(HFS_ERR_RENAME_LINK_RESTRICTED, 0,
                                   "This rename operation is not permitted due to hard link restrictions (ids: %u, %u, %u)",
                                   e.cnid, link_target, at));
        }
        // Once marked is set the flags are left alone, but the walk goes on, since the cycle and
        // link folder tests apply to the folders above too.
        if (!marked) {
          if (hfs_catalog_follow_thread(v, t, tpath, at) != 0) {
            bti_release(t);
            return refuse(-1);
          }
          uint16_t fl = 0;
          auto *fr = const_cast<uint8_t *>(bti_data(t, &fl));
          if (!fr || fl < hfs_folder::kSize || load_be16(fr + hfs_folder::recordType) != kHFSPlusFolderRecord) {
            bti_release(t);
            return refuse(HFS_REPORT_INCONSISTENT(0));
          }
          uint16_t flags = load_be16(fr + hfs_folder::flags);
          if (flags & kHFSHasChildLinkMask) {
            marked = true;
          } else {
            // The transaction starts with the first flag written, so a refusal higher up undoes
            // the flags set below it, and a refusal before any write has nothing to undo.
            if (!began && !hfs_in_transaction(v)) {
              hfs_begin_transaction(v);
              began = true;
            }
            store_be16(fr + hfs_folder::flags, uint16_t(flags | kHFSHasChildLinkMask));
            bti_mark_dirty(t);
          }
        }
      }
      bti_release(t);
      // The walk ends below the root folder, which is neither tested nor flagged.
      if (up == kHFSRootFolderID || up == kHFSRootParentID)
        break;
      at = up;
    }
  }
  if (!began)
    hfs_begin_transaction(v);
  auto rollback = [&](int) {
    hfs_rollback_transaction(v);
    return done(-1);
  };
  // The iterator and path still come from the first lookup; the walk only changed flags in place.
  // Deleting first also keeps a change of case from colliding with the old key where names compare
  // without case.
  if (!delete_at(v, it, path)) {
    HFS_REPORT(HFS_ERR_DELETE_CATALOG_RECORD, 0, "Unable to delete the catalog record for file %u in folder %u (btree error %d, iterator error %d)",
               e.cnid, from_parent, bt_error(v->catalog_tree), bti_error(it));
    bti_release(it);
    return rollback(0);
  }
  bti_release(it);
  BTreeIterator *n = hfs_catalog_insert(v, to_parent, to, hfs_record_type(copy.data()), nullptr);
  if (!n)
    return rollback(0);
  uint16_t nl = 0;
  auto *nd = const_cast<uint8_t *>(bti_data(n, &nl));
  // The new record has to be exactly as long as the saved one, or the copy would overrun it or
  // leave part of it unset.
  if (!nd || nl != copy.size()) {
    bti_release(n);
    HFS_REPORT_INCONSISTENT(0);
    return rollback(0);
  }
  memcpy(nd, copy.data(), copy.size());
  bti_mark_dirty(n);
  bti_release(n);
  // The thread stores the parent and the name, both of which may have changed, so it is deleted
  // and built anew under the same CNID.
  if (!delete_thread(v, e.cnid, from_parent) ||
      hfs_catalog_insert_thread(v, to_parent, e.cnid, to, e.thread) != 0)
    return rollback(0);
  // Within one folder the number of entries stays the same. A directory link counts as a subfolder
  // here, although its record is a file's.
  if (from_parent != to_parent) {
    if (!change_valence(v, from_parent, -1, e.folder || link_target))
      return rollback(0);
    if (!change_valence(v, to_parent, +1, e.folder || link_target)) {
      HFS_REPORT(HFS_ERR_FIND_RENAME_DESTINATION, HFS_REPORT_EXPECTED, "Unable to locate destination %u for renaming", to_parent);
      return rollback(0);
    }
  }
  hfs_commit_transaction(v);
  return done(0);
}
