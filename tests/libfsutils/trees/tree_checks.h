// Shape checks of a red-black tree through its public queries: parent links,
// colours (bit 0 of the parent word in the node header, black = 1), no red
// node with a red child, equal black heights, and the node count.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "libfsutils/rbtree.h"

namespace treechecks {

inline bool is_black(const void *payload) {
  return (reinterpret_cast<const uintptr_t *>(payload)[-1] & 1) != 0;
}

// Black height of the subtree, or -1 after recording a failure.
inline int black_height(const rbtree *tree, const void *node, size_t *count, std::string *why) {
  if (node == nullptr)
    return 1;
  ++*count;
  const void *left = rbtree_left(tree, node);
  const void *right = rbtree_right(tree, node);
  for (const void *child : {left, right}) {
    if (child == nullptr)
      continue;
    if (rbtree_parent(tree, child) != node) {
      *why = "a child's parent link is wrong";
      return -1;
    }
    if (!is_black(node) && !is_black(child)) {
      *why = "a red node has a red child";
      return -1;
    }
  }
  if (left != nullptr && !rbtree_is_left_child(tree, left)) {
    *why = "a left child is not a left child";
    return -1;
  }
  int lh = black_height(tree, left, count, why);
  int rh = black_height(tree, right, count, why);
  if (lh < 0 || rh < 0)
    return -1;
  if (lh != rh) {
    *why = "black heights differ";
    return -1;
  }
  return lh + (is_black(node) ? 1 : 0);
}

// Empty when the tree's shape is sound, else why not.
inline std::string check_shape(const rbtree *tree) {
  const void *root = rbtree_root(tree);
  if (root != nullptr && (!is_black(root) || rbtree_parent(tree, root) != nullptr))
    return "the root is not black or has a parent";
  size_t count = 0;
  std::string why;
  if (black_height(tree, root, &count, &why) < 0)
    return why;
  if (count != rbtree_count(tree))
    return "count " + std::to_string(rbtree_count(tree)) + " but " + std::to_string(count) + " nodes";
  return "";
}

} // namespace treechecks
