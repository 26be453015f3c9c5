// The structural check of an HFS-format B-tree: header sanity, the node
// map, node kinds and heights, index keys against their children's first
// keys, child and sibling links, first and last leaf.  Messages go through
// the tree's log callback.
#pragma once

#include <cstdint>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"

// Results of bt_check.
enum : int {
  BT_CHECK_CONSISTENT = 0,
  BT_CHECK_INCONSISTENT = 1,
  BT_CHECK_FAILED = 2, // the check itself could not go on
};

// Called with (nodes visited so far, nodes in use).
using bt_check_progress_fn = void (*)(uint32_t visited, uint32_t in_use);

// With rebuild_map the node map is rebuilt from the nodes reached (and the
// header's free count with it); with keep_going a key mismatch, a wrong
// child pointer or a failure inside a child node is logged and the walk
// goes on.  0 consistent, 1 inconsistent, 2 the check failed.
int bt_check(BTree *tree, bool rebuild_map, bt_check_progress_fn progress, bool keep_going);

// `map` is any iterator of the tree; it is moved onto the map record that
// holds the node's bit.  bt_map_mark_node sets the bit and lowers the
// header's freeNodes by one (a bit already set changes nothing): 0 or -1.
// bt_map_test_node: 1 allocated, 0 free, -1 error.
int bt_map_mark_node(BTreeIterator *map, uint32_t node);
int bt_map_test_node(BTreeIterator *map, uint32_t node);
