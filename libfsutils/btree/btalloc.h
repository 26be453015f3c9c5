// Node allocation through the node map, and growth of the B-tree file.
//
// These take no client lock: callers hold it (record operations, the HFS
// Plus engine).
#pragma once

#include <cstdint>

#include "libfsutils/btree/btree.h"

// The lowest free node, or 0 on failure (node 0 is never free).
uint32_t bt_alloc_node(BTree *tree);
// Gives a node back; it is written as zeros.  0 or -1.
int bt_free_node(BTree *tree, uint32_t node);
// Marks a free node used: 0, or -1 when it is in use or outside the map.
int bt_claim_node(BTree *tree, uint32_t node);
// 1 in use, 0 free, -1 outside the map or unreadable.
int bt_node_in_use(BTree *tree, uint32_t node);
// Makes sure more than `count` nodes are free (growing the file).  0 or -1.
int bt_reserve_free_nodes(BTree *tree, uint32_t count);
// Makes the file hold `node_count` nodes, adding map nodes as needed.
// On failure the header keeps its old node counts.  0 or -1.
int bt_extend_tree(BTree *tree, uint32_t node_count);

// Bits the node map holds for a file of `total_nodes` nodes: the header's map
// record plus as many map nodes as it takes to cover them.
uint64_t bt_map_capacity(uint32_t node_size, uint32_t total_nodes);
