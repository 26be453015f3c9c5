// Replacing a volume's B-tree by a clone built in a temporary file.
#include "libhfs/rebuild.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "libfsutils/btree/btnode.h"
#include "libhfs/hfs_internal.h"
#include "libhfs/hfs_write.h"

namespace {

// The temporary file's name: the time in UTC and the special file's CNID.
void temporary_name(char *buffer, size_t size, uint32_t cnid) {
  time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  size_t n = strftime(buffer, size, "kJ%Y%m%d%H%M%S", &utc);
  snprintf(buffer + n, size - n, "-%u.tmp", cnid);
}

// Blocks of a fork held in its fork data (up to the first empty extent).
uint32_t fork_data_blocks(const HFSPlusForkData &fork) {
  uint32_t n = 0;
  for (const auto &e : fork.extents) {
    if (!e.blockCount)
      break;
    n += e.blockCount;
  }
  return n;
}

void tell_replaced(HFSVolume *v, const HFSFile *f) {
  for (const auto &e : f->data_fork.extents) {
    if (!e.blockCount)
      break;
    v->extent_changed(v, 5, &e, &e, f->cnid, HFSDataFork, 0, v->extent_changed_context);
  }
}

void free_old_extent(HFSVolume *v, const HFSPlusExtentDescriptor *extent, uint32_t) { hfs_free_extent(v, extent); }

// Deletes the temporary file; 0 or -1 (error 139).
int delete_temporary(HFSVolume *v, const char *name) {
  if (hfs_unlink(v, kHFSRootFolderID, name) < 0)
    return HFS_REPORT(HFS_ERR_REPLACE_DELETE_TEMPORARY, 0, "Unable to delete temporary file during B-Tree replacement");
  return 0;
}

} // namespace

int hfs_replace_btree(HFSFile *file, BTree **slot, uint8_t compare_type, bt_key_comparator compare, void *context,
                      bt_clone_filter_fn filter, bt_clone_rename_fn rename, bt_clone_after_insert_fn after_insert,
                      bt_clone_continue_fn keep_going, bool check_counts) {
  HFSVolume *v = file->volume;
  BTree *old_tree = *slot;
  BTreeHeaderRecord *oh = old_tree ? bt_header(old_tree) : nullptr;
  if (!oh) {
    // A read failure was reported where it happened: the report may be
    // left out of the ring, the failure stands.
    HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)", old_tree ? bt_error(old_tree) : 0);
    return -1;
  }
  const BTreeHeaderRecord old_header = *oh;
  // The extents overflow file can not have overflow records of its own:
  // deleting them below would need the very tree being replaced.
  if (file->cnid == kHFSExtentsFileID && fork_data_blocks(file->data_fork) != file->data_fork.totalBlocks)
    return HFS_REPORT_INCONSISTENT(0);

  char name[64];
  temporary_name(name, sizeof name, file->cnid);
  HFSFile *temp = hfs_open_in_folder(v, kHFSRootFolderID, name, "w", 0u, 0u, 0);
  if (!temp)
    return HFS_REPORT(HFS_ERR_REPLACE_CREATE_TEMPORARY, 0, "Unable to create a temporary file for B-Tree replacement");
  // The new tree must stay in the eight extents that the swap moves.
  temp->flags |= HFSFF_NO_OVERFLOW;
  if (file->flags & HFSFF_SPECIAL) {
    temp->flags |= HFSFF_OWN_CLUMP;
    temp->data_fork.clumpSize = file->data_fork.clumpSize;
  }

  BTree *new_tree = bt_create(&hfs_btree_callbacks, temp, compare, old_header.nodeSize, old_header.maxKeyLength,
                              old_header.attributes, bt_clone_node_count(old_tree));
  if (!new_tree) {
    HFS_REPORT(HFS_ERR_REPLACE_INIT_TREE, 0, "Unable to initialise new B-Tree for B-Tree replacement");
    hfs_close(temp);
    delete_temporary(v, name);
    return -1;
  }
  if (BTreeHeaderRecord *nh = bt_header(new_tree)) {
    nh->keyCompareType = compare_type;
    nh->btreeType = old_header.btreeType;
    bt_store_header(new_tree);
  }

  // The error check below must see this clone's errors only.
  bt_set_error(old_tree, 0);
  int rc = bt_clone(old_tree, new_tree, context, filter, rename, after_insert, keep_going, check_counts);
  // The new tree must be on the volume before anything points at it.
  if (rc >= 0 && bt_close(new_tree) < 0) {
    new_tree = nullptr;
    rc = -1;
  }
  if (rc < 0) {
    if (bt_error(old_tree) != BT_ERR_CLONE_CANCELLED)
      HFS_REPORT(HFS_ERR_REPLACE_CLONE, 0, "Unable to clone B-Tree (old tree error %d, new tree error %d)", bt_error(old_tree),
                 new_tree ? bt_error(new_tree) : BT_ERR_WRITE);
    if (new_tree)
      bt_close_ex(new_tree, BT_CLOSE_DISCARD);
    hfs_close(temp);
    delete_temporary(v, name);
    return rc;
  }

  hfs_fs_lock_real(v);
  if (old_tree == v->catalog_tree)
    hfs_release_held_leaves(v);
  bt_close(old_tree);
  *slot = nullptr;
  file->btree = nullptr;

  const uint32_t kept = fork_data_blocks(file->data_fork);
  const uint32_t old_total = file->data_fork.totalBlocks;
  std::swap(file->data_fork, temp->data_fork);
  if (v->extent_changed) {
    tell_replaced(v, file);
    tell_replaced(v, temp);
  }
  temp->data_fork.totalBlocks = kept;
  temp->data_fork.logicalSize = uint64_t(kept) * v->info.blk_size;
  file->flags |= HFSFF_DIRTY;
  temp->flags |= HFSFF_DIRTY;
  hfs_file_flush_metadata(file);
  if (old_total > kept &&
      hfs_delete_extent_records(file, HFSDataFork, kept, old_total, free_old_extent) < 0)
    v->damaged = true; // overflow records of the old tree may be left behind

  BTree *reopened = hfs_open_special_btree(file, compare);
  if (!reopened) {
    HFS_REPORT(HFS_ERR_REPLACE_OPEN, 0, "Unable to open replacement B-Tree after B-Tree replacement");
    // The temporary file keeps the old tree; its record is in the tree that
    // would not open, so nothing may be written back to it.
    temp->flags &= ~HFSFF_DIRTY;
    v->damaged = true;
    hfs_fs_unlock_real(v);
    hfs_close(temp);
    return -1;
  }
  *slot = reopened;
  // The temporary file's record has another place in the new tree.
  if (BTreeIterator *it = hfs_catalog_lookup_file(temp)) {
    temp->catalog_node = it->node;
    temp->catalog_record = it->record;
    bti_release(it);
  }
  hfs_file_flush_metadata(temp);
  hfs_fs_unlock_real(v);
  hfs_close(temp);
  if (delete_temporary(v, name) < 0)
    return -1;
  return rc;
}

int hfs_rebuild_btree(HFSFile *file, BTree **slot, void *context, bt_clone_filter_fn filter,
                      bt_clone_rename_fn rename, bt_clone_after_insert_fn after_insert,
                      bt_clone_continue_fn keep_going, bool check_counts) {
  BTreeHeaderRecord *h = *slot ? bt_header(*slot) : nullptr;
  if (!h) {
    HFS_REPORT(HFS_ERR_BTREE, HFS_REPORT_BTREE_DECIMAL, "BTree error (%d)", *slot ? bt_error(*slot) : 0);
    return -1;
  }
  return hfs_replace_btree(file, slot, h->keyCompareType, bt_get_key_comparator(*slot), context, filter, rename,
                           after_insert, keep_going, check_counts);
}
