// Cloning a B-tree record by record, and compacting a tree in place.
#include "libhfs/btree/btclone.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfsutils/btree/btalloc.h"
#include "libfsutils/btree/btnode.h"
#include "libfsutils/btree/btrecops.h"
#include "libhfs/hfs_internal.h"

namespace {

// Holds a tree's client lock for a scope (the _unsafe iterator calls need it).
class TreeLock {
public:
  explicit TreeLock(BTree *tree) : tree_(tree) { bt_client_lock(tree_); }
  ~TreeLock() { bt_client_unlock(tree_); }
  TreeLock(const TreeLock &) = delete;
  TreeLock &operator=(const TreeLock &) = delete;

private:
  BTree *tree_;
};

struct IteratorHolder {
  BTreeIterator *it = nullptr;
  ~IteratorHolder() {
    if (it)
      bti_release(it);
  }
};

// Finds the key's place in the new tree and inserts the record there: 0,
// or -1 with the iterator's error (BTI_ERR_EXISTS when the key is taken).
int place_and_insert(BTreeIterator *to, const void *key, uint16_t key_len, const void *data, uint16_t data_len) {
  BTreePathEntry path[BT_MAX_PATH] = {};
  if (bti_find_key_unsafe(to, key, key_len, path) < 0 && bti_error(to) != BTI_ERR_EMPTY)
    return -1;
  return bti_insert_record_unsafe(to, path, key, key_len, data, data_len);
}

// Stores an iterator error that stopped the clone: the tree it came from
// gets it with 0x5000 added, the other tree 0x5000 alone.
void store_iterator_error(BTree *culprit, BTree *other, int iterator_error) {
  bt_set_error(culprit, BT_ERR_CLONE_ITERATOR + iterator_error);
  bt_set_error(other, BT_ERR_CLONE_ITERATOR);
}

} // namespace

int bt_clone(BTree *old_tree, BTree *new_tree, void *context, bt_clone_filter_fn filter, bt_clone_rename_fn rename,
             bt_clone_after_insert_fn after_insert, bt_clone_continue_fn keep_going, bool check_counts) {
  TreeLock old_lock(old_tree);
  TreeLock new_lock(new_tree);
  BTreeHeaderRecord *oh = bt_header(old_tree);
  BTreeHeaderRecord *nh = bt_header(new_tree);
  if (!oh || !nh)
    return -1;
  IteratorHolder from, to;
  from.it = bti_create(old_tree);
  to.it = bti_create(new_tree);
  if (!from.it || !to.it)
    return -1;

  // The user data record travels with the tree.
  uint8_t *old_node0 = bt_get_buffer(old_tree, 0);
  if (!old_node0)
    return -1;
  uint8_t *new_node0 = bt_get_buffer(new_tree, 0);
  if (!new_node0) {
    bt_release_buffer(old_tree, old_node0);
    return -1;
  }
  memcpy(new_node0 + BT_USER_DATA_OFFSET, old_node0 + BT_USER_DATA_OFFSET, BT_USER_DATA_SIZE);
  bt_mark_buffer_dirty(new_tree, new_node0);
  bt_release_buffer(new_tree, new_node0);
  bt_release_buffer(old_tree, old_node0);

  const uint32_t wanted = bt_clone_node_count(old_tree);
  if (wanted > nh->totalNodes) {
    int rc = bt_extend_tree(new_tree, wanted);
    if (rc < 0)
      return rc;
  }

  if (bti_goto_first_record_unsafe(from.it) < 0) {
    if (bti_error(from.it) == BTI_ERR_EMPTY)
      return 0;
    store_iterator_error(old_tree, new_tree, bti_error(from.it));
    return -1;
  }

  const uint32_t leaf_records = oh->leafRecords;
  const uint16_t max_key = nh->maxKeyLength;
  for (uint32_t i = 0;; i++) {
    if (bti_node_type(from.it) != BT_LEAF_NODE) {
      BT_LOG(old_tree, "Node %u is in the leaf node chain but has type %d.\n", bti_node(from.it),
             bti_node_type(from.it));
      bt_set_error(old_tree, BT_ERR_CLONE_NOT_LEAF);
      bt_set_error(new_tree, BT_ERR_CLONE_NOT_LEAF);
      return -1;
    }
    uint16_t key_len = 0, data_len = 0;
    const uint8_t *key = bti_key(from.it, &key_len);
    const uint8_t *data = key ? bti_data(from.it, &data_len) : nullptr;
    if (!key || !data) {
      BT_LOG(old_tree, "Unable to read record %u from node %u during clone.\n", from.it->record,
             bti_node(from.it));
      return -1;
    }
    if (i >= leaf_records) {
      BT_LOG(old_tree, "Leaf record chain contains more records than indicated in the B-Tree header.\n");
      bt_set_error(old_tree, BT_ERR_CLONE_TOO_MANY);
      bt_set_error(new_tree, BT_ERR_CLONE_TOO_MANY);
      return -1;
    }
    if (keep_going && !keep_going(context, leaf_records, i)) {
      bt_set_error(old_tree, BT_ERR_CLONE_CANCELLED);
      bt_set_error(new_tree, BT_ERR_CLONE_CANCELLED);
      return -1;
    }
    if (!filter || filter(context, new_tree, old_tree, key, key_len, data, data_len)) {
      const uint8_t *inserted = key;
      uint16_t inserted_len = key_len;
      uint8_t *buffer = nullptr;
      auto drop_buffer = [&] {
        free(buffer);
        buffer = nullptr;
      };
      int rc = place_and_insert(to.it, key, key_len, data, data_len);
      if (rc < 0 && bti_error(to.it) == BTI_ERR_EXISTS && rename) {
        size_t size = size_t(key_len) + 32;
        buffer = static_cast<uint8_t *>(malloc(size));
        if (buffer)
          memcpy(buffer, key, key_len);
        for (;;) {
          int n = buffer ? rename(context, &buffer, &size) : 0;
          // The answer must fit the buffer and the tree's keys.
          if (n <= 0 || !buffer || size_t(n) > size || n > max_key) {
            drop_buffer();
            return -1;
          }
          rc = place_and_insert(to.it, buffer, uint16_t(n), data, data_len);
          inserted = buffer;
          inserted_len = uint16_t(n);
          if (rc == 0 || bti_error(to.it) != BTI_ERR_EXISTS)
            break;
        }
      }
      if (rc < 0) {
        store_iterator_error(new_tree, old_tree, bti_error(to.it));
        drop_buffer();
        return -1;
      }
      if (after_insert) {
        // Insertion may have split nodes: find the record again.
        if (bti_find_key_unsafe(to.it, inserted, inserted_len, nullptr) < 0) {
          store_iterator_error(new_tree, old_tree, bti_error(to.it));
          drop_buffer();
          return -1;
        }
        if (after_insert(context, to.it, inserted, inserted_len, data, data_len) < 0) {
          drop_buffer();
          return -1;
        }
      }
      drop_buffer();
    }
    if (bti_next_unsafe(from.it) < 0) {
      if (bti_error(from.it) == BTI_ERR_END)
        break;
      store_iterator_error(old_tree, new_tree, bti_error(from.it));
      return -1;
    }
  }

  if (check_counts) {
    oh = bt_header(old_tree);
    nh = bt_header(new_tree);
    if (!oh || !nh)
      return -1;
    if (oh->leafRecords != nh->leafRecords) {
      BT_LOG(old_tree, "Leaf record count differs after clone (from = %u, to = %u).\n", oh->leafRecords,
             nh->leafRecords);
      bt_set_error(old_tree, BT_ERR_CLONE_COUNT);
      bt_set_error(new_tree, BT_ERR_CLONE_COUNT);
      return -1;
    }
  }
  return 0;
}

uint32_t bt_clone_node_count(BTree *tree) {
  TreeLock lock(tree);
  BTreeHeaderRecord *h = bt_header(tree);
  if (!h)
    return 0;
  const uint32_t used = h->totalNodes >= h->freeNodes ? h->totalNodes - h->freeNodes : 0;
  BTreeStackIterator it(tree);
  BTreeMapWalk walk(it);
  if (walk.first() < 0)
    return h->totalNodes;
  uint64_t covered = bt_header_map_bits(h->nodeSize);
  const uint64_t per_map_node = bt_map_node_bits(h->nodeSize);
  uint32_t spare = 0;
  while (walk.next() == 0) {
    if (covered >= used) {
      if (bti_node(it) < used)
        spare++;
    } else {
      covered += per_map_node;
    }
  }
  return used - spare;
}

uint64_t bt_clone_size(BTree *tree) {
  uint32_t count = bt_clone_node_count(tree);
  BTreeHeaderRecord *h = bt_header(tree);
  return h ? uint64_t(count) * h->nodeSize : 0;
}

// ---- Compaction ------------------------------------------------------------------

namespace {

struct Compactor {
  BTree *t;
  BTreeHeaderRecord *h;
  void *context;
  bt_compact_continue_fn keep_going;
  uint32_t used;
  uint32_t visited = 0;
  uint32_t cursor = 1; // no free node below it is left
  bool stopped = false;

  bool ask() {
    if (keep_going && !keep_going(context, used, visited)) {
      stopped = true;
      return false;
    }
    visited++;
    return true;
  }

  // The lowest free node below the nodes in use, claimed; 0 when none.  The
  // free nodes below `used` only get fewer while nodes move down, so one
  // cursor serves the whole compaction.
  uint32_t claim_low() {
    for (; cursor < used; cursor++) {
      int in_use = bt_node_in_use(t, cursor);
      if (in_use < 0)
        return 0;
      if (in_use == 0) {
        if (bt_claim_node(t, cursor) < 0)
          return 0;
        return cursor++;
      }
    }
    return 0;
  }

  // Points the neighbour's link at `to` when it pointed at `from`; a
  // sibling link of 0 names no neighbour.
  bool relink(uint32_t neighbour, uint32_t from, uint32_t to, bool forward) {
    if (!neighbour)
      return true;
    return set_link(neighbour, from, to, forward);
  }
  // The same for any node, the header node included (the map chain starts
  // at its forward link).
  bool set_link(uint32_t neighbour, uint32_t from, uint32_t to, bool forward) {
    uint8_t *b = bt_get_buffer(t, neighbour);
    if (!b)
      return false;
    if (forward ? bt_node_flink(b) == from : bt_node_blink(b) == from) {
      if (forward)
        bt_node_set_flink(b, to);
      else
        bt_node_set_blink(b, to);
      bt_mark_buffer_dirty(t, b);
    }
    bt_release_buffer(t, b);
    return true;
  }

  // Copies `node` into a free node below `used`, relinks its neighbours and
  // frees it.  A map node names the node whose forward link points at it
  // (`map_prev`): that link must change before the old node is freed, whose
  // own map bit may be found through the chain.  The new node, or 0.
  uint32_t move(uint32_t node, int64_t map_prev = -1) {
    uint32_t to = claim_low();
    if (!to)
      return 0;
    uint8_t *src = bt_get_buffer(t, node);
    if (!src)
      return 0;
    uint8_t *dst = bt_get_new_buffer(t, to);
    if (!dst) {
      bt_release_buffer(t, src);
      return 0;
    }
    memcpy(dst, src, h->nodeSize);
    const uint32_t flink = bt_node_flink(src), blink = bt_node_blink(src);
    bt_mark_buffer_dirty(t, dst);
    bt_release_buffer(t, dst);
    bt_release_buffer(t, src);
    if (!relink(flink, node, to, false) || !relink(blink, node, to, true))
      return 0;
    if (h->rootNode == node)
      h->rootNode = to;
    if (h->firstLeafNode == node)
      h->firstLeafNode = to;
    if (h->lastLeafNode == node)
      h->lastLeafNode = to;
    bt_store_header(t);
    if (map_prev >= 0 && !set_link(uint32_t(map_prev), node, to, true))
      return 0;
    if (bt_free_node(t, node) < 0)
      return 0;
    return to;
  }

  int iterator_failure(BTreeIterator *it) {
    bt_set_error(t, BT_ERR_COMPACT_ITERATOR + bti_error(it));
    return -1;
  }

  // Visits `node` (at `height`) and below; (parent, record) is the index
  // record pointing at it, parent 0 for the root.
  int visit(uint32_t node, uint32_t height, BTreeIterator *parent, uint32_t parent_record) {
    if (!ask())
      return 0;
    if (visited > h->totalNodes) {
      BT_LOG(t, "Node %u visited more often than the tree has nodes.\n", node);
      bt_set_error(t, BT_ERR_BAD_NODE);
      return -1;
    }
    if (node >= used) {
      uint32_t to = move(node);
      if (!to)
        return -1;
      if (parent) {
        bti_goto_record_in_node(parent, parent_record);
        uint16_t len = 0;
        auto *d = const_cast<uint8_t *>(bti_data(parent, &len));
        if (!d || len < 4)
          return iterator_failure(parent);
        store_be32(d, to);
        bti_mark_dirty(parent);
      }
      node = to;
    }
    IteratorHolder here;
    here.it = bti_create(t);
    if (!here.it)
      return -1;
    if (bti_goto_record(here.it, node, 0) < 0)
      return iterator_failure(here.it);
    const int kind = bti_node_type(here.it);
    if (bti_node_height(here.it) != height || (height == 1) != (kind == BT_LEAF_NODE) ||
        (kind != BT_LEAF_NODE && kind != BT_INDEX_NODE)) {
      bti_set_error(here.it, kind == BT_LEAF_NODE || kind == BT_INDEX_NODE ? BTI_ERR_BAD_HEIGHT : BTI_ERR_BAD_KIND);
      return iterator_failure(here.it);
    }
    if (kind == BT_LEAF_NODE)
      return 0;
    const uint32_t records = bti_num_records(here.it);
    for (uint32_t r = 0; r < records && !stopped; r++) {
      bti_goto_record_in_node(here.it, r);
      uint16_t len = 0;
      const uint8_t *d = bti_data(here.it, &len);
      if (!d || len < 4)
        return iterator_failure(here.it);
      uint32_t child = load_be32(d);
      if (child == 0 || child >= h->totalNodes) {
        bti_set_error(here.it, BTI_ERR_ZERO_CHILD);
        return iterator_failure(here.it);
      }
      if (visit(child, height - 1, here.it, r) < 0)
        return -1;
    }
    return 0;
  }

  // The map nodes: moved below `used` while needed, dropped once the
  // nodes before them cover `used`.
  int walk_map() {
    const uint64_t per_map_node = bt_map_node_bits(h->nodeSize);
    uint64_t covered = bt_header_map_bits(h->nodeSize);
    uint32_t prev = 0;
    uint8_t *b = bt_get_buffer(t, 0);
    if (!b)
      return -1;
    uint32_t node = bt_node_flink(b);
    bt_release_buffer(t, b);
    uint32_t steps = 0;
    while (node && covered < used) {
      if (!ask())
        return 0;
      if (++steps > h->totalNodes || node >= h->totalNodes) {
        bt_set_error(t, BT_ERR_BAD_NODE);
        return -1;
      }
      if (node >= used) {
        uint32_t to = move(node, prev);
        if (!to)
          return -1;
        node = to;
      }
      covered += per_map_node;
      prev = node;
      if (!(b = bt_get_buffer(t, node)))
        return -1;
      if (bt_node_kind(b) != BT_MAP_NODE) {
        bt_release_buffer(t, b);
        bt_set_error(t, BT_ERR_BAD_NODE);
        return -1;
      }
      node = bt_node_flink(b);
      bt_release_buffer(t, b);
    }
    if (!node)
      return 0;
    // The rest of the chain is not needed.
    std::vector<uint32_t> spare;
    for (uint32_t n = node; n; steps++) {
      if (!ask())
        return 0;
      if (steps > h->totalNodes || n >= h->totalNodes) {
        bt_set_error(t, BT_ERR_BAD_NODE);
        return -1;
      }
      if (!(b = bt_get_buffer(t, n)))
        return -1;
      const bool is_map = bt_node_kind(b) == BT_MAP_NODE;
      const uint32_t next = bt_node_flink(b);
      bt_release_buffer(t, b);
      if (!is_map) {
        bt_set_error(t, BT_ERR_BAD_NODE);
        return -1;
      }
      spare.push_back(n);
      n = next;
    }
    if (!set_link(prev, node, 0, true))
      return -1;
    for (uint32_t n : spare) {
      if (n < covered) {
        // Its bit lies in a map record that stays.
        if (bt_free_node(t, n) < 0)
          return -1;
      } else {
        // Its bit goes with the records cut off.
        h->freeNodes++;
      }
    }
    bt_store_header(t);
    return 0;
  }
};

} // namespace

int bt_compact(BTree *tree, void *context, bt_compact_continue_fn keep_going) {
  TreeLock lock(tree);
  BTreeHeaderRecord *h = bt_header(tree);
  if (!h)
    return -1;
  if (h->freeNodes > h->totalNodes) {
    bt_set_error(tree, BT_ERR_BAD_NODE);
    return -1;
  }
  Compactor c{tree, h, context, keep_going, h->totalNodes - h->freeNodes};
  if (h->rootNode) {
    if (h->rootNode >= h->totalNodes || h->treeDepth == 0) {
      bt_set_error(tree, BT_ERR_BAD_NODE);
      return -1;
    }
    if (c.visit(h->rootNode, h->treeDepth, nullptr, 0) < 0)
      return -1;
  }
  if (!c.stopped && c.walk_map() < 0)
    return -1;
  if (c.stopped)
    return bt_flush(tree) < 0 ? -1 : 0;

  const uint32_t cut = h->totalNodes - c.used;
  h->totalNodes = c.used;
  h->freeNodes -= cut;
  bt_store_header(tree);
  // Everything dirty goes out before the file is cut, so that no late write
  // of a node beyond the cut can grow the file again.
  if (bt_write_header(tree) < 0 || bt_flush(tree) < 0)
    return -1;
  if (bt_extend_tree(tree, c.used) < 0)
    return -1;
  // A client may keep its file longer than asked (the HFS Plus engine never
  // shortens a special file this way): the nodes beyond stay outside the
  // tree.
  if (h->totalNodes > c.used && h->freeNodes >= h->totalNodes - c.used) {
    h->freeNodes -= h->totalNodes - c.used;
    h->totalNodes = c.used;
    bt_store_header(tree);
    if (bt_write_header(tree) < 0)
      return -1;
  }
  return bt_flush(tree) < 0 ? -1 : 0;
}
