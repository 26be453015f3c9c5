// Record insertion and deletion, keeping the shape of the tree: records in
// key order, index records keyed by their child's first key, levels chained
// by sibling links, a path from the root to every leaf.
//
// Callers hold the client's lock around the _unsafe operations.
#pragma once

#include <cstdint>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"

int bt_insert_record_unsafe(BTree *tree, const void *key, uint16_t key_len, const void *data, uint16_t data_len);
// `location` is where bti_find_key put an iterator, `path` that search's path.
int bti_insert_record_unsafe(BTreeIterator *location, BTreePathEntry *path, const void *key, uint16_t key_len,
                             const void *data, uint16_t data_len);
int bt_delete_record_unsafe(BTree *tree, const void *key, uint16_t key_len);
int bti_delete_record_unsafe(BTreeIterator *iterator, BTreePathEntry *path);
// Copies a record's data into *data (reused when it holds *data_len bytes
// or more, else freed with the tree's free operation and allocated anew with
// its alloc operation); *data_len becomes the data length.
int bt_data_for_key(BTree *tree, const void *key, uint16_t key_len, void **data, uint32_t *data_len);
