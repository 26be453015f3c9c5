// One pass over every leaf record of a tree in node-number order, with a
// "BTree Reader" thread reading the in-use nodes in long runs into two
// alternating buffers.  Unless told otherwise the pass also proves the
// tree's structure: every index record names a distinct node inside the
// tree, and the nodes so reached are exactly those the node map marks used.
#pragma once

#include <cstdint>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"

// The iterator stands on the record inside the read buffer and holds no
// buffer reference: read it with bti_record, bti_key and bti_data, do not
// move it, keep no pointers into it.  0 to go on, non-zero to stop.
using bt_read_fast_callback = int (*)(BTreeIterator *iterator, void *context);

// 0 or -1 with the tree error set (11 stopped by the callback, 12 a read
// failed, 13 the tree is inconsistent, 6 a damaged node).  On return errno
// is 0, except after the callback stopped the pass (then it is what the
// callback left).  `error_value` receives the client's last_error after a
// failed read.
int bt_read_fast(BTree *tree, bt_read_fast_callback callback, void *context, int64_t *error_value, bool no_check);

// Buffer size of the pass for a node size: 16 MiB rounded down to nodes.
uint64_t bt_read_fast_buffer_size(uint32_t node_size);
