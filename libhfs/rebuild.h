// Replacing one of a volume's B-trees by a copy built in a temporary file of
// the root folder (so that the copy can have another key order), then
// swapping the two files' fork data.  Same conventions as hfs.h.
#pragma once

#include <cstdint>

#include "libhfs/btree/btclone.h"
#include "libhfs/hfs.h"

// Rebuilds the tree of special file `file` (whose open tree is *slot) with
// key compare type `compare_type` and order `compare`, through bt_clone with
// the callbacks given.  The clone's result (0) or -1; on failure before the
// swap the old tree stays in use and the temporary file is deleted.
int hfs_replace_btree(HFSFile *file, BTree **slot, uint8_t compare_type, bt_key_comparator compare, void *context,
                      bt_clone_filter_fn filter, bt_clone_rename_fn rename, bt_clone_after_insert_fn after_insert,
                      bt_clone_continue_fn keep_going, bool check_counts);
// The same in the tree's own key order.
int hfs_rebuild_btree(HFSFile *file, BTree **slot, void *context, bt_clone_filter_fn filter,
                      bt_clone_rename_fn rename, bt_clone_after_insert_fn after_insert,
                      bt_clone_continue_fn keep_going, bool check_counts);
