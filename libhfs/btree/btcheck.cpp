// The structural check of a B-tree: the header's counts and pointers, the
// node map (checked, or rebuilt from the nodes reached), then a recursive
// walk from the root that holds every index record against its child.
#include "libhfs/btree/btcheck.h"

#include <cstring>

#include "libfsutils/btree/btnode.h"
#include "libhfs/hfs_internal.h"

namespace {

// The record of the node map holding bit `node`: *byte and *mask address
// the bit.  -1 when the map cannot be read or ends before the bit.
int seek_map_bit(BTreeIterator *it, uint32_t node, uint8_t **byte, uint8_t *mask) {
  BTreeMapWalk walk(it);
  if (walk.first() < 0)
    return -1;
  uint64_t base = 0;
  for (;;) {
    uint16_t len = 0;
    uint8_t *r = const_cast<uint8_t *>(bti_record(it, &len));
    if (!r)
      return -1;
    const uint64_t bits = uint64_t(len) * 8;
    if (node < base + bits) {
      *byte = r + (node - base) / 8;
      *mask = uint8_t(0x80 >> ((node - base) % 8));
      return 0;
    }
    base += bits;
    if (walk.next() < 0)
      return -1;
  }
}

struct Check {
  BTree *tree;
  BTreeHeaderRecord *header;
  BTreeIterator *map;
  bool rebuild;
  bool keep_going;
  bt_check_progress_fn progress;
  uint32_t used;
  uint32_t visited = 0;

  void count_visit() {
    visited++;
    if (progress)
      progress(visited, used);
  }

  int check_node(BTreeIterator *it, uint32_t level, bool leftmost, bool rightmost);
  int check_index_node(BTreeIterator *it, uint32_t level, bool leftmost, bool rightmost);
  int check_sibling(uint32_t node, uint32_t sibling, uint32_t next);
};

// The child pointer of the record under the iterator; 0 with *length the
// record's data length when it is not one.
bool child_pointer(BTreeIterator *it, uint32_t *child, uint16_t *length) {
  *length = 0;
  const uint8_t *d = bti_data(it, length);
  if (!d || *length != 4)
    return false;
  *child = load_be32(d);
  return true;
}

int Check::check_node(BTreeIterator *it, uint32_t level, bool leftmost, bool rightmost) {
  BTree *t = tree;
  const uint32_t node = bti_node(it);
  if (rebuild) {
    if (bt_map_mark_node(map, node) < 0) {
      BT_LOG(t, "unable to mark node %u as allocated in b-tree map\n", node);
      return BT_CHECK_FAILED;
    }
  } else {
    int in_use = bt_map_test_node(map, node);
    if (in_use < 0) {
      BT_LOG(t, "unable to determine allocation status of node %u (error %u)\n", node, unsigned(bti_error(map)));
      return BT_CHECK_FAILED;
    }
    if (in_use == 0) {
      BT_LOG(t, "node %u is not market allocated in b-tree map\n", node);
      return BT_CHECK_INCONSISTENT;
    }
  }
  const uint32_t height = bti_node_height(it);
  if (height != level) {
    BT_LOG(t, "node %u contains incorrect node height (%u, should be %u)\n", node, height, level);
    return BT_CHECK_INCONSISTENT;
  }
  const int kind = bti_node_type(it);
  if (level == 1 && kind != BT_LEAF_NODE) {
    BT_LOG(t, "node %u at depth 1 is not a leaf node\n", node);
    return BT_CHECK_INCONSISTENT;
  }
  const uint32_t records = bti_num_records(it);
  if (records == 0)
    BT_LOG(t, "not enough records in node %u (found %u)\n", node, records);
  if (kind != BT_LEAF_NODE && kind != BT_INDEX_NODE) {
    BT_LOG(t, "node %u is neither a leaf node nor an index node (kind %u)\n", node, unsigned(kind & 0xFF));
    return BT_CHECK_INCONSISTENT;
  }
  if (kind == BT_LEAF_NODE) {
    if (leftmost && node != header->firstLeafNode) {
      BT_LOG(t, "%s leaf node %u does not match b-tree header (which says node %u)\n", "leftmost", node,
             header->firstLeafNode);
      return BT_CHECK_INCONSISTENT;
    }
    if (rightmost && node != header->lastLeafNode) {
      BT_LOG(t, "%s leaf node %u does not match b-tree header (which says node %u)\n", "rightmost", node,
             header->lastLeafNode);
      return BT_CHECK_INCONSISTENT;
    }
  }
  count_visit();
  if (kind == BT_LEAF_NODE)
    return BT_CHECK_CONSISTENT;
  return check_index_node(it, level, leftmost, rightmost);
}

int Check::check_sibling(uint32_t node, uint32_t sibling, uint32_t next) {
  BTree *t = tree;
  BTreeIterator *s = bti_create(t);
  if (!s) {
    BT_LOG(t, "unable to get b-tree iterator for sibling\n");
    return BT_CHECK_FAILED;
  }
  int rc = BT_CHECK_CONSISTENT;
  uint32_t child = 0;
  uint16_t length = 0;
  if (bti_goto_record(s, sibling, 0) < 0) {
    BT_LOG(t, "unable to locate b-tree sibling node %u (error %u)\n", sibling, unsigned(bti_error(s)));
    rc = BT_CHECK_FAILED;
  } else if (!bti_data(s, &length)) {
    BT_LOG(t, "unable to read first record in b-tree sibling node %u\n", sibling);
    rc = BT_CHECK_INCONSISTENT;
  } else if (!child_pointer(s, &child, &length)) {
    BT_LOG(t, "invalid child pointer length %u in b-tree sibling node %u\n", unsigned(length), sibling);
    rc = BT_CHECK_INCONSISTENT;
  } else if (child != next) {
    BT_LOG(t, "child pointer %u in b-tree sibling node %u should point to node %u, but it points instead to node %u\n",
           0u, sibling, next, child);
    rc = BT_CHECK_INCONSISTENT;
  }
  (void)node;
  bti_release(s);
  return rc;
}

int Check::check_index_node(BTreeIterator *it, uint32_t level, bool leftmost, bool rightmost) {
  BTree *t = tree;
  const uint32_t node = bti_node(it);
  bti_goto_record_in_node(it, 0);
  uint16_t length = 0;
  uint32_t first_child = 0;
  if (!bti_data(it, &length)) {
    BT_LOG(t, "unable to read first record in b-tree index node %u\n", node);
    return BT_CHECK_INCONSISTENT;
  }
  if (!child_pointer(it, &first_child, &length)) {
    BT_LOG(t, "invalid child pointer length %u in b-tree index node %u\n", unsigned(length), node);
    return BT_CHECK_INCONSISTENT;
  }
  BTreeIterator *c = bti_create(t);
  if (!c) {
    BT_LOG(t, "couldn't get b-tree iterator\n");
    return BT_CHECK_FAILED;
  }
  auto finish = [&](int rc) {
    bti_release(c);
    return rc;
  };
  if (bti_goto_record(c, first_child, 0) < 0) {
    BT_LOG(t, "unable to read child node %u (error %u)\n", first_child, unsigned(bti_error(c)));
    return finish(BT_CHECK_FAILED);
  }
  const uint32_t node_flink = bt_node_flink(bti_node_buffer(it));
  const uint32_t records = bti_num_records(it);
  int remembered = BT_CHECK_CONSISTENT;
  // The failures keep-going walks past; any other one ends the check.
  auto soft_failure = [&](int rc) {
    if (rc == BT_CHECK_FAILED || !keep_going)
      return true;
    remembered = rc;
    return false;
  };
  for (uint32_t r = 0; r < records; r++) {
    const uint32_t expected = bti_node(c);
    bti_goto_record_in_node(it, r);
    bti_goto_record_in_node(c, 0);
    uint16_t pkl = 0, ckl = 0;
    const uint8_t *pk = bti_key(it, &pkl);
    if (!pk) {
      BT_LOG(t, "unable to read record %u in b-tree parent node %u (error %u)\n", r, node, unsigned(bti_error(it)));
      return finish(BT_CHECK_INCONSISTENT);
    }
    const uint8_t *ck = bti_key(c, &ckl);
    if (!ck) {
      BT_LOG(t, "unable to read record %u in b-tree child node %u (error %u)\n", 0u, expected, unsigned(bti_error(c)));
      return finish(BT_CHECK_INCONSISTENT);
    }
    if (bt_compare_keys(t, pk, pkl, ck, ckl) != 0) {
      BT_LOG(t, "key mismatch for b-tree parent record %u:%u and child record %u:%u\n", node, r, expected, 0u);
      if (soft_failure(BT_CHECK_INCONSISTENT))
        return finish(BT_CHECK_INCONSISTENT);
    }
    uint32_t pointer = 0;
    if (!bti_data(it, &length)) {
      BT_LOG(t, "unable to read record %u in b-tree index node %u\n", r, node);
      return finish(BT_CHECK_INCONSISTENT);
    }
    if (!child_pointer(it, &pointer, &length)) {
      BT_LOG(t, "invalid child pointer length %u in b-tree index node %u\n", unsigned(length), node);
      return finish(BT_CHECK_INCONSISTENT);
    }
    if (pointer != expected) {
      BT_LOG(t, "child pointer %u in b-tree index node %u should point to node %u, but it points instead to node %u\n",
             r, node, expected, pointer);
      if (soft_failure(BT_CHECK_INCONSISTENT))
        return finish(BT_CHECK_INCONSISTENT);
    }
    const uint8_t *cb = bti_node_buffer(c);
    const bool child_left = leftmost && bt_node_blink(cb) == 0;
    const bool child_right = rightmost && bt_node_flink(cb) == 0;
    int rc = check_node(c, level - 1, child_left, child_right);
    if (rc != BT_CHECK_CONSISTENT && soft_failure(rc))
      return finish(rc);
    const uint32_t next = bt_node_flink(bti_node_buffer(c));
    if (r + 1 == records) {
      if (node_flink == 0) {
        if (next != 0) {
          BT_LOG(t, "fewer records in b-tree index node %u than there are children (last child in node is %u, next child is %u)\n",
                 node, bti_node(c), next);
          return finish(BT_CHECK_INCONSISTENT);
        }
      } else {
        rc = check_sibling(node, node_flink, next);
        if (rc != BT_CHECK_CONSISTENT)
          return finish(rc);
      }
      break;
    }
    if (next == 0) {
      BT_LOG(t, "more records in b-tree index node %u than there are children (last child is %u)\n", node,
             bti_node(c));
      return finish(BT_CHECK_INCONSISTENT);
    }
    if (bti_goto_record(c, next, 0) < 0) {
      BT_LOG(t, "unable to locate b-tree child node %u (error %u)\n", next, unsigned(bti_error(c)));
      return finish(BT_CHECK_FAILED);
    }
  }
  return finish(remembered);
}

// Zeroes every map record, the header's and the map nodes'.
int clear_map(BTreeIterator *it) {
  BTreeMapWalk walk(it);
  if (walk.first() < 0)
    return -1;
  for (;;) {
    uint16_t len = 0;
    uint8_t *r = const_cast<uint8_t *>(bti_record(it, &len));
    if (!r)
      return -1;
    memset(r, 0, len);
    bti_mark_dirty(it);
    if (walk.next() < 0)
      return bti_error(it) == BTI_ERR_END ? 0 : -1;
  }
}

int run_check(BTree *t, bool rebuild, bt_check_progress_fn progress, bool keep_going, BTreeIterator *map,
              BTreeIterator *index) {
  BTreeHeaderRecord *h = bt_header(t);
  if (!h)
    return BT_CHECK_FAILED;
  const uint32_t used = h->freeNodes >= h->totalNodes ? h->totalNodes : h->totalNodes - h->freeNodes;
  if (!rebuild) {
    if (h->freeNodes >= h->totalNodes) {
      BT_LOG(t, "more free nodes than total nodes in b-tree\n");
      return BT_CHECK_INCONSISTENT;
    }
    // The header node and one node per level at least: index nodes may
    // have a single child, so a deep tree may use few nodes.
    if (h->treeDepth < 32 && used < uint32_t(h->treeDepth) + 1) {
      BT_LOG(t, "wrong number of nodes for b-tree depth\n");
      return BT_CHECK_INCONSISTENT;
    }
  }
  const bool all_zero = !h->rootNode && !h->leafRecords && !h->firstLeafNode && !h->lastLeafNode;
  const bool all_set = h->rootNode && h->leafRecords && h->firstLeafNode && h->lastLeafNode;
  if (!all_zero && !all_set) {
    BT_LOG(t, "bad pointers in header node (root = %u, firstLeaf = %u, lastLeaf = %u, leafRecords = %u); should be all zero or all non-zero\n",
           h->rootNode, h->firstLeafNode, h->lastLeafNode, h->leafRecords);
    return BT_CHECK_INCONSISTENT;
  }
  if (h->treeDepth > 31) {
    BT_LOG(t, "b-tree too deep (%u levels, should be <32)\n", unsigned(h->treeDepth));
    return BT_CHECK_INCONSISTENT;
  }
  // One record of the longest key must fit a node.  Two, as a split would
  // want, is too much to ask: producers write catalogs of 1024-byte nodes
  // with 516-byte keys, which the B-tree engine keeps read-only.
  const uint32_t key_room = (uint32_t(h->maxKeyLength) + 1) & ~1u;
  if (h->nodeSize < BT_NODE_DESCRIPTOR_SIZE + 6 || uint32_t(h->nodeSize) - 20 < key_room) {
    BT_LOG(t, "b-tree nodes are too small (%u bytes, keys are %u bytes)\n", unsigned(h->nodeSize),
           unsigned(h->maxKeyLength));
    return BT_CHECK_INCONSISTENT;
  }
  if (h->treeDepth == 0 && h->rootNode) {
    BT_LOG(t, "b-tree has root node, but depth is zero\n");
    return BT_CHECK_INCONSISTENT;
  }
  if (rebuild) {
    if (clear_map(map) < 0) {
      BT_LOG(t, "unable to clear b-tree map for map rebuild\n");
      return BT_CHECK_FAILED;
    }
    h->freeNodes = h->totalNodes;
  }

  Check check{t, h, map, rebuild, keep_going, progress, used};
  // The header node and the map nodes: the map walk's own nodes.
  BTreeIterator *walker = bti_create(t);
  if (!walker)
    return BT_CHECK_FAILED;
  {
    BTreeMapWalk walk(walker);
    int rc = walk.first();
    if (rc < 0) {
      BT_LOG(t, "unable to find first b-tree map record (error %u)\n", unsigned(bti_error(walker)));
      bti_release(walker);
      return BT_CHECK_FAILED;
    }
    for (;;) {
      const uint32_t node = bti_node(walker);
      if (rebuild) {
        if (bt_map_mark_node(map, node) < 0) {
          BT_LOG(t, "unable to mark map node %u as allocated in b-tree map (error %u)\n", node,
                 unsigned(bti_error(map)));
          bti_release(walker);
          return BT_CHECK_FAILED;
        }
      } else {
        int in_use = bt_map_test_node(map, node);
        if (in_use < 0) {
          BT_LOG(t, "unable to determine allocation status for node %u (error %u)\n", node,
                 unsigned(bti_error(map)));
          bti_release(walker);
          return BT_CHECK_FAILED;
        }
        if (in_use == 0) {
          BT_LOG(t, "map node %u is not marked allocated in b-tree map\n", node);
          bti_release(walker);
          return BT_CHECK_INCONSISTENT;
        }
      }
      check.count_visit();
      if (walk.next() < 0) {
        if (bti_error(walker) != BTI_ERR_END) {
          BT_LOG(t, "unable to find first b-tree map record (error %u)\n", unsigned(bti_error(walker)));
          bti_release(walker);
          return BT_CHECK_FAILED;
        }
        break;
      }
    }
  }
  bti_release(walker);

  if (bti_goto_first_index_record_unsafe(index) < 0) {
    if (bti_error(index) == BTI_ERR_EMPTY) {
      if (rebuild)
        bt_store_header(t);
      return BT_CHECK_CONSISTENT;
    }
    BT_LOG(t, "cannot locate first index record in b-tree (error %u)\n", unsigned(bti_error(index)));
    return BT_CHECK_INCONSISTENT;
  }
  int rc = check.check_node(index, h->treeDepth, true, true);
  if (rebuild)
    bt_store_header(t);
  return rc;
}

} // namespace

int bt_map_test_node(BTreeIterator *map, uint32_t node) {
  uint8_t *byte = nullptr;
  uint8_t mask = 0;
  if (seek_map_bit(map, node, &byte, &mask) < 0)
    return -1;
  return (*byte & mask) ? 1 : 0;
}

int bt_map_mark_node(BTreeIterator *map, uint32_t node) {
  BTree *t = map->tree;
  BTreeHeaderRecord *h = bt_header(t);
  if (!h)
    return -1;
  uint8_t *byte = nullptr;
  uint8_t mask = 0;
  if (seek_map_bit(map, node, &byte, &mask) < 0)
    return -1;
  if (*byte & mask)
    return 0;
  *byte |= mask;
  bti_mark_dirty(map);
  if (h->freeNodes > 0)
    h->freeNodes--;
  return 0;
}

int bt_check(BTree *t, bool rebuild, bt_check_progress_fn progress, bool keep_going) {
  BTreeIterator *map = bti_create(t);
  BTreeIterator *index = map ? bti_create(t) : nullptr;
  if (!map || !index) {
    bti_release(map);
    return BT_CHECK_FAILED;
  }
  bt_client_lock(t);
  int rc = run_check(t, rebuild, progress, keep_going, map, index);
  bt_client_unlock(t);
  bti_release(index);
  bti_release(map);
  if (rc == BT_CHECK_FAILED && bt_error(t) == BT_ERR_BAD_NODE)
    rc = BT_CHECK_INCONSISTENT;
  return rc;
}
