// Copying a B-tree into a new, empty tree record by record (so that the copy
// can be in another key order), and compacting a tree in place.
//
// Keys are passed as stored after their length field, with that length;
// data with their length.  Every callback receives the caller's context
// first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"

// 0 leaves the record out of the copy; anything else copies it.
using bt_clone_filter_fn = int (*)(void *context, BTree *new_tree, BTree *old_tree, const void *key,
                                   uint16_t key_len, const void *data, uint16_t data_len);
// Called when the new tree already holds the key in *key_buffer: changes the
// key (the buffer has room for 32 bytes more than the first key; a callback
// that needs more may replace it with a larger malloc'ed buffer and update
// *buffer_size) and answers its new length, or 0 to give up.
using bt_clone_rename_fn = int (*)(void *context, uint8_t **key_buffer, size_t *buffer_size);
// Called with an iterator on the record just inserted in the new tree; may
// change that record in place or insert further records.  Negative fails the
// clone.
using bt_clone_after_insert_fn = int (*)(void *context, BTreeIterator *iterator, const void *key, uint16_t key_len,
                                         const void *data, uint16_t data_len);
// (context, leaf records of the old tree's header, index of the record about
// to be copied); 0 cancels the clone.
using bt_clone_continue_fn = int (*)(void *context, uint32_t leaf_records, uint32_t index);
// (context, nodes in use, nodes visited so far); 0 stops the compaction.
using bt_compact_continue_fn = int (*)(void *context, uint32_t used_nodes, uint32_t visited);

// Tree errors set by the clone (bt_error).
enum : int {
  BT_ERR_CLONE_COUNT = 8,      // the trees' leaf record counts differ afterwards
  BT_ERR_CLONE_TOO_MANY = 9,   // the leaf chain holds more records than the header says
  BT_ERR_CLONE_NOT_LEAF = 10,  // a node of the leaf chain is not a leaf
  BT_ERR_CLONE_CANCELLED = 11, // the continue callback said stop
  BT_ERR_CLONE_ITERATOR = 0x5000, // plus the iterator error on the tree it came from
  BT_ERR_COMPACT_ITERATOR = 0x4000,
};

// Copies every leaf record of `old_tree` into the empty `new_tree`.  With
// `check_counts`, the two headers' leaf record counts must agree at the end.
// 0 or -1 (the trees' errors say why).
int bt_clone(BTree *old_tree, BTree *new_tree, void *context, bt_clone_filter_fn filter, bt_clone_rename_fn rename,
             bt_clone_after_insert_fn after_insert, bt_clone_continue_fn keep_going, bool check_counts);
// Nodes a copy of the tree needs: the nodes in use less the map nodes the
// copy can do without.
uint32_t bt_clone_node_count(BTree *tree);
// Bytes a copy of the tree needs.
uint64_t bt_clone_size(BTree *tree);
// Moves every node in use below the count of nodes in use and cuts the file
// there.  0 (also when `keep_going` stopped it: the tree is then valid and
// uncut) or -1.
int bt_compact(BTree *tree, void *context, bt_compact_continue_fn keep_going);
