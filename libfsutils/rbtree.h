// A red-black tree of client payloads, with an optional augment callback
// through which clients keep per-subtree summaries (the tree bitmap keeps
// the longest run of each subtree this way).
//
// Clients hold payload addresses; the tree's links live in a 24-byte header
// just in front of each payload: left child, right child, and the parent
// with the colour in bit 0 (1 black, 0 red).  A detached node (in no tree)
// has all three links at the shared sentinel, a node that every tree of the
// process shares and that lives in a read-only page, so that a stray write
// to it faults at once.
//
// A tree has no lock; its client serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

struct rbtree;

// Negative when a sorts before b, 0 when equal, positive after.
typedef int (*rbtree_compare_fn)(const void *a, const void *b, void *user_data);
// Search compare: the key against a payload.
typedef int (*rbtree_key_compare_fn)(const void *key, const void *payload, void *user_data);
// Called before a node's memory is freed (never for trees with their own
// zone, which are freed as a whole).
typedef void (*rbtree_destroy_fn)(void *payload, void *user_data);

// The answer of an augment call: a result for the client's own use, and the
// carry that the tree passes to the next augment call of the same step.
struct rbtree_augment_result {
  uint64_t result;
  uint64_t carry;
};
// Called on a node whose subtree changed; the client brings the node's
// summary (and, as it sees fit, its ancestors') up to date.
typedef rbtree_augment_result (*rbtree_augment_fn)(void *payload, void *user_data,
                                                   uint64_t carry);

// Carry of the augment call on an in-order successor that has just taken a
// removed node's place: the summary it holds describes its old subtree, not
// its new one, so an unchanged summary says nothing about its ancestors.
constexpr uint64_t RBTREE_AUGMENT_REPLACED = 1;

struct rbtree_params {
  bool own_zone;      // allocate the tree and its nodes from a private zone
  void *user_data;    // passed to every callback
  rbtree_compare_fn compare;
  rbtree_augment_fn augment; // or null
  rbtree_destroy_fn destroy; // or null
};

// Lifetime.
rbtree *rbtree_create_with(const rbtree_params *params);
rbtree *rbtree_create(rbtree_compare_fn compare, void *user_data, bool own_zone);
// With a zone: the zone goes as a whole, without destroy callbacks.
// Otherwise the released-node cache is emptied, then every node is freed in
// post-order (destroy callback first), then the tree.
void rbtree_destroy(rbtree *tree);
void rbtree_set_augment(rbtree *tree, rbtree_augment_fn augment);
// With keep-released on, released nodes stay valid in a cache until it is
// switched off (which frees them) or the tree is destroyed.
void rbtree_set_keep_released(rbtree *tree, bool keep);
void rbtree_set_user_value(rbtree *tree, void *value);
void *rbtree_user_value(const rbtree *tree);

// Nodes.  Inserting, releasing or removing a node in the wrong state is a
// programming error (an assertion failure).
void *rbtree_alloc_node(rbtree *tree, size_t payload_size); // zero-filled, detached
void rbtree_insert_node(rbtree *tree, void *payload);       // equal keys go after
void *rbtree_remove_node(rbtree *tree, void *payload);      // leaves it detached
void rbtree_release_node(rbtree *tree, void *payload);      // a detached node
void rbtree_delete_node(rbtree *tree, void *payload);       // remove, then release

// Queries: payloads in, payloads or null out.
void *rbtree_root(const rbtree *tree);
void *rbtree_first(const rbtree *tree);
void *rbtree_last(const rbtree *tree);
void *rbtree_next(const rbtree *tree, const void *payload);
void *rbtree_prev(const rbtree *tree, const void *payload);
void *rbtree_parent(const rbtree *tree, const void *payload); // null at the root
void *rbtree_left(const rbtree *tree, const void *payload);
void *rbtree_right(const rbtree *tree, const void *payload);
bool rbtree_is_left_child(const rbtree *tree, const void *payload);
bool rbtree_is_detached(const rbtree *tree, const void *payload);
size_t rbtree_count(const rbtree *tree);

enum : int {
  RBTREE_FIND_EXACT = 0, // the first node met that compares equal
  RBTREE_FIND_GE = 1,    // an equal node (the first met), else the smallest after the key
  RBTREE_FIND_LE = 2,    // an equal node (the first met), else the greatest before the key
  RBTREE_FIND_GT = 3,    // the smallest node after the key
  RBTREE_FIND_LT = 4,    // the greatest node before the key
};

// Any other mode gives null.
void *rbtree_find_with(const rbtree *tree, int mode, rbtree_key_compare_fn compare,
                       const void *key, void *user_data);
// With the tree's own compare (the key is payload-shaped) and user data.
void *rbtree_find(const rbtree *tree, int mode, const void *key);

enum : int {
  RBTREE_ITER_ASCENDING = 0,
  RBTREE_ITER_PREORDER = 1,           // node, left, right
  RBTREE_ITER_POSTORDER = 2,          // left, right, node
  RBTREE_ITER_DESCENDING = 3,
  RBTREE_ITER_PREORDER_MIRRORED = 4,  // node, right, left
  RBTREE_ITER_POSTORDER_MIRRORED = 5, // right, left, node
};

struct rbtree_iter {
  const rbtree *tree;
  int order;
  void *current;
};

// Starts at `start`, or at the beginning of the order when it is null.
void rbtree_iter_init(const rbtree *tree, int order, rbtree_iter *iter, void *start);
void rbtree_iter_set(rbtree_iter *iter, void *payload);
void *rbtree_iter_get(const rbtree_iter *iter);
void *rbtree_iter_next(rbtree_iter *iter); // the next payload, null at the end
bool rbtree_iter_at_end(const rbtree_iter *iter);
