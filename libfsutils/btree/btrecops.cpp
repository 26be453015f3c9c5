// Record insertion and deletion.
//
// Insertion first tries to fit a record into its leaf, then to even it out
// with the left sibling, and only then splits by adding a new node to the
// left; a split of the root adds a new root.  Changes of a node's first key
// and new nodes travel up the search path.  Deletion frees emptied nodes,
// re-keys parents and collapses a root left with one child; sparse nodes are
// never merged.
#include "libfsutils/btree/btrecops.h"

#include <cstring>

#include "libfsutils/btree/btalloc.h"
#include "libfsutils/btree/btree_private.h"

namespace {

struct BTreeRecordSpec {
  const void *key;
  uint16_t key_len;
  const void *data;
  uint16_t data_len;
};

// simple_insert's answers for the parent level.
enum : int {
  FIRST_KEY_CHANGED = 1,
  NEW_LEFT_NODE = 2,
  NEW_ROOT = 4,
};

constexpr const char *kInsertFailed = "Yikes! failed to insert.\n";

uint32_t header_max_key(BTree *t) { return t->header.maxKeyLength; }

// Records only move into a left sibling that is one: same kind and height,
// linked back to the node.  Anything else is a damaged chain.
bool is_left_sibling(BTree *t, BTreeIterator *left, BTreeIterator *right) {
  if (bti_node_type(left) == bti_node_type(right) && bti_node_height(left) == bti_node_height(right) &&
      bt_node_flink(bti_node_buffer(left)) == bti_node(right))
    return true;
  BT_LOG(t, "ERROR: Node %u's left sibling %u does not link back to it.  Run a repair utility.\n", bti_node(right),
         bti_node(left));
  t->error = BT_ERR_BAD_NODE;
  right->error = BTI_ERR_BAD_KIND;
  return false;
}

int siblings_link_back(BTree *t, BTreeIterator *it) {
  const uint8_t *n = bti_node_buffer(it);
  const uint32_t links[2] = {bt_node_blink(n), bt_node_flink(n)};
  for (int side = 0; side < 2; side++) {
    if (!links[side])
      continue;
    uint8_t *b = bt_get_buffer(t, links[side]);
    if (!b) {
      it->error = BTI_ERR_NO_NODE;
      return -1;
    }
    const uint32_t back = side == 0 ? bt_node_flink(b) : bt_node_blink(b);
    const bool ok = back == bti_node(it) && bt_node_kind(b) == bt_node_kind(n) && bt_node_height(b) == bt_node_height(n);
    bt_release_buffer(t, b);
    if (!ok) {
      BT_LOG(t, "ERROR: Node %u's sibling %u does not link back to it.  Run a repair utility.\n", bti_node(it),
             links[side]);
      t->error = BT_ERR_BAD_NODE;
      it->error = BTI_ERR_BAD_KIND;
      return -1;
    }
  }
  return 0;
}

int balanced_insert(BTree *t, BTreeIterator *left, BTreeIterator *right, uint32_t position,
                    const BTreeRecordSpec &rec, BTreeIterator **inserted_at) {
  BT_ASSERT_TEXT(rec.key && rec.key_len && (!rec.data_len || rec.data), "key && key_len && (!data_len || data)");
  BT_ASSERT_TEXT(rec.key_len <= header_max_key(t), "key_len <= header->maxKeyLength");
  *inserted_at = nullptr;
  const BTreeHeaderRecord &h = t->header;
  const uint32_t ns = h.nodeSize;
  const uint32_t w = bt_key_length_width(h.attributes);
  uint32_t k = rec.key_len;
  if (w == 0 || (!(h.attributes & BT_VARIABLE_INDEX_KEYS) && bti_node_height(right) != 1))
    k = h.maxKeyLength;
  const uint32_t s = w + k + (k % 2) + rec.data_len;
  const uint32_t need = s + (s % 2) + 2;

  int64_t used_left = static_cast<int64_t>(ns) - bti_free_space_in_node(left);
  int64_t used_right = static_cast<int64_t>(ns) - bti_free_space_in_node(right) + need;
  const uint32_t right_records = bti_num_records(right);
  uint32_t i = 0;
  while (used_left < used_right && i <= right_records) {
    int64_t size;
    if (i < position)
      size = bti_record_len(right, i) + 2;
    else if (i == position)
      size = need;
    else
      size = bti_record_len(right, i - 1) + 2;
    used_left += size;
    if (used_left > ns)
      break;
    used_right -= size;
    i++;
  }
  if (used_right > ns)
    return -1;

  bt_wait_for_foreign_iterators(t, left->buffer);
  bt_wait_for_foreign_iterators(t, right->buffer);
  uint32_t new_in_left = 0;
  for (uint32_t j = 0; j < i; j++) {
    bti_last_in_node(left);
    if (j == position) {
      if (bti_ll_insert_key_and_data(left, rec.key, rec.key_len, rec.data, rec.data_len) < 0)
        return -1;
      new_in_left = left->record;
      *inserted_at = left;
    } else {
      bti_first_in_node(right);
      uint16_t len;
      const uint8_t *r = bti_record(right, &len);
      if (!r || bti_ll_insert_record(left, r, len) < 0) {
        right->error = left->error;
        return -1;
      }
      bti_ll_delete_record(right);
    }
  }
  if (*inserted_at == left)
    bti_goto_record_in_node(left, new_in_left);
  if (i <= position) {
    bti_goto_record_in_node(right, position - i);
    if (bti_ll_insert_key_and_data(right, rec.key, rec.key_len, rec.data, rec.data_len) < 0)
      return -1;
    *inserted_at = right;
  }
  return static_cast<int>(i);
}

// A root with `left` then `right` under it.
int make_new_root(BTree *t, BTreeIterator *left, BTreeIterator *right) {
  uint32_t root = bt_alloc_node(t);
  if (!root) {
    right->error = BTI_ERR_NO_NODE;
    return -1;
  }
  BTreeStackIterator r(t);
  if (bti_init_node(r, root, BT_INDEX_NODE, static_cast<uint8_t>(bti_node_height(left) + 1)) < 0) {
    right->error = r->error;
    bt_free_node(t, root);
    return -1;
  }
  const uint32_t left_record = left->record, right_record = right->record;
  bti_first_in_node(left);
  bti_first_in_node(right);
  for (BTreeIterator *child : {right, left}) {
    uint8_t number[4];
    store_be32(number, child->node);
    uint16_t klen;
    const uint8_t *key = bti_key(child, &klen);
    bti_goto_record_in_node(r, 0);
    int ret = key ? bti_ll_insert_key_and_data(r, key, klen, number, sizeof number) : -1;
    if (ret < 0)
      log_printf("err %u\n", static_cast<unsigned>(r->error));
    BT_ASSERT(ret >= 0);
  }
  bti_goto_record_in_node(left, left_record);
  bti_goto_record_in_node(right, right_record);
  BTreeHeaderRecord *h = &t->header;
  h->rootNode = root;
  h->treeDepth++;
  bt_store_header(t);
  return NEW_ROOT;
}

int split_and_insert(BTree *t, BTreeIterator *left, BTreeIterator *right, uint32_t position,
                     const BTreeRecordSpec &rec, bool force_update) {
  BT_ASSERT_TEXT(t && left && right && rec.key && rec.key_len && (!rec.data_len || rec.data),
                 "tree && left && right && key && key_len && (!data_len || data)");
  BT_ASSERT_TEXT(rec.key_len <= header_max_key(t), "key_len <= header->maxKeyLength");
  uint8_t *rn = bti_node_buffer(right);
  const uint32_t blink = bt_node_blink(rn);
  BT_ASSERT(blink < bt_header(t)->totalNodes);

  uint32_t new_left_node = bt_alloc_node(t);
  if (!new_left_node) {
    log_printf("%s", kInsertFailed);
    right->error = BTI_ERR_NO_NODE;
    return -1;
  }
  BT_ASSERT_TEXT(new_left_node < bt_header(t)->totalNodes, "new_left_node < bt_header(tree)->totalNodes");

  const int8_t kind = static_cast<int8_t>(bti_node_type(right));
  const uint8_t height = static_cast<uint8_t>(bti_node_height(right));
  const bool leaf = kind == BT_LEAF_NODE;
  uint8_t *sibling = nullptr;
  if (blink) {
    BT_ASSERT(bti_node(left) == blink);
    sibling = bti_node_buffer(left);
    bt_retain_buffer(t, sibling);
  }
  if (bti_init_node(left, new_left_node, kind, height) < 0) {
    right->error = left->error;
    bt_release_buffer(t, sibling);
    bt_free_node(t, new_left_node);
    log_printf("%s", kInsertFailed);
    return -1;
  }
  BTreeHeaderRecord *h = &t->header;
  const uint32_t old_first_leaf = h->firstLeafNode;
  if (sibling) {
    bt_node_set_flink(sibling, new_left_node);
    bt_mark_buffer_dirty(t, sibling);
  }
  uint8_t *ln = bti_node_buffer(left);
  bt_node_set_flink(ln, bti_node(right));
  bt_node_set_blink(ln, blink);
  if (leaf && !blink) {
    h->firstLeafNode = new_left_node;
    bt_store_header(t);
  }
  bt_node_set_blink(rn, new_left_node);
  bti_mark_dirty(right);

  BTreeIterator *inserted_at = nullptr;
  int n = balanced_insert(t, left, right, position, rec, &inserted_at);
  if (n < 0) {
    // Unlink the new node again before giving it back.
    if (sibling) {
      bt_node_set_flink(sibling, bti_node(right));
      bt_mark_buffer_dirty(t, sibling);
    }
    bt_node_set_blink(rn, blink);
    if (leaf && !blink) {
      h->firstLeafNode = old_first_leaf;
      bt_store_header(t);
    }
    bt_release_buffer(t, sibling);
    if (!right->error)
      right->error = BTI_ERR_NO_ROOM;
    bt_free_node(t, new_left_node);
    log_printf("%s", kInsertFailed);
    return -1;
  }
  bt_release_buffer(t, sibling);
  BT_ASSERT_TEXT(inserted_at && (inserted_at == left || inserted_at == right),
                 "inserted_at && (*inserted_at == left || *inserted_at == right)");
  BT_ASSERT_TEXT(bti_node(inserted_at), "bti_node (*inserted_at)");
  bti_mark_dirty(left);
  bti_mark_dirty(right);

  int answer;
  if (bti_node(right) != h->rootNode) {
    answer = NEW_LEFT_NODE;
    if (n > 1 || force_update || position != 0)
      answer |= FIRST_KEY_CHANGED;
  } else {
    answer = make_new_root(t, left, right);
    if (answer < 0)
      return -1;
  }
  if (inserted_at == left) {
    BT_ASSERT_TEXT(bti_node(inserted_at), "bti_node (inserted_at)");
    if (bti_goto_record(right, bti_node(left), left->record) < 0)
      return -1;
  }
  return answer;
}

int simple_insert(BTree *t, BTreeIterator *right, const BTreeRecordSpec &rec, bool may_balance, bool force_update,
                  BTreeIterator *left) {
  BT_ASSERT_TEXT(t && left && right && rec.key && rec.key_len && (rec.data || !rec.data_len),
                 "tree && left && right && key && key_len && (data || !data_len)");
  BT_ASSERT_TEXT(bti_node(right), "bti_node (right)");
  BT_ASSERT_TEXT(rec.key_len <= header_max_key(t), "key_len <= header->maxKeyLength");
  const uint32_t position = right->record;
  bt_wait_for_foreign_iterators(t, bti_node_buffer(right));
  if (bti_ll_insert_key_and_data(right, rec.key, rec.key_len, rec.data, rec.data_len) == 0)
    return (position == 0 && bti_node_height(right) != t->header.treeDepth) ? FIRST_KEY_CHANGED : 0;

  const uint32_t blink = bt_node_blink(bti_node_buffer(right));
  if (blink) {
    if (bti_goto_record(left, blink, 0) < 0) {
      right->error = left->error;
      return -1;
    }
    if (!is_left_sibling(t, left, right))
      return -1;
    if (may_balance) {
      BTreeIterator *inserted_at = nullptr;
      int n = balanced_insert(t, left, right, position, rec, &inserted_at);
      if (n >= 0) {
        if (inserted_at == left && bti_goto_record(right, bti_node(left), left->record) < 0)
          return -1;
        return (n > 1 || force_update || position != 0) ? FIRST_KEY_CHANGED : 0;
      }
    }
  }
  return split_and_insert(t, left, right, position, rec, force_update);
}

int complex_insert(BTree *t, BTreeIterator *insert_at, BTreePathEntry *path, const BTreeRecordSpec *record_1,
                   const BTreeRecordSpec *record_2, uint32_t level, bool replace_first) {
  BT_ASSERT_TEXT(insert_at && bti_node(insert_at) && path && record_1,
                 "insert_at && bti_node (insert_at) && path && record_1");
  if (level + 1 >= BT_MAX_PATH) {
    insert_at->error = BTI_ERR_BAD_HEIGHT;
    return -1;
  }
  const BTreePathEntry s0 = {bti_node(insert_at), insert_at->record};
  BTreeStackIterator spare(t);
  int r = simple_insert(t, insert_at, *record_1, record_2 == nullptr, replace_first, spare);
  if (r < 0)
    return -1;
  if (r == NEW_ROOT)
    path[level + 1] = {t->header.rootNode, 1};
  const BTreePathEntry s1 = {bti_node(insert_at), insert_at->record};
  if (record_2) {
    int r2 = simple_insert(t, insert_at, *record_2, true, false, spare);
    if (r2 < 0)
      return -1;
    r |= r2;
  }
  auto back_to_s1 = [&] { return bti_goto_record(insert_at, s1.node, s1.record); };
  if (!(r & (FIRST_KEY_CHANGED | NEW_LEFT_NODE))) {
    back_to_s1();
    return 0;
  }

  BTreeStackIterator parent(t);
  if (bti_goto_record(parent, path[level + 1].node, path[level + 1].record) < 0) {
    insert_at->error = parent->error;
    return -1;
  }
  uint8_t a_child[4], b_child[4];
  BTreeRecordSpec a{}, b{};
  if (r & FIRST_KEY_CHANGED) {
    if (bti_goto_record(insert_at, s0.node, 0) < 0)
      return -1;
    if (bti_num_records(parent)) {
      bti_ll_delete_record(parent);
      bti_goto_record_in_node(parent, path[level + 1].record);
    }
    store_be32(a_child, s0.node);
    uint16_t alen;
    const uint8_t *akey = bti_key(insert_at, &alen);
    a = {akey, alen, a_child, 4};
  }
  if (r & NEW_LEFT_NODE) {
    bti_first_in_node(spare);
    store_be32(b_child, bti_node(spare));
    uint16_t blen;
    const uint8_t *bkey = bti_key(spare, &blen);
    b = {bkey, blen, b_child, 4};
  }
  // A damaged node may answer no key, or one of no bytes: nothing to
  // carry up to the parent.
  if ((!a.key || !a.key_len) && (r & FIRST_KEY_CHANGED)) {
    insert_at->error = BTI_ERR_EMPTY_NODE;
    return -1;
  }
  if ((!b.key || !b.key_len) && (r & NEW_LEFT_NODE)) {
    insert_at->error = BTI_ERR_EMPTY_NODE;
    return -1;
  }
  const BTreeRecordSpec *first = (r & FIRST_KEY_CHANGED) ? &a : &b;
  const BTreeRecordSpec *second = ((r & FIRST_KEY_CHANGED) && (r & NEW_LEFT_NODE)) ? &b : nullptr;
  int result = complex_insert(t, parent, path, first, second, level + 1, true);
  if (result < 0)
    insert_at->error = parent->error;
  back_to_s1();
  return result;
}

int collapse_root(BTree *t, BTreeIterator *root) {
  BT_ASSERT_TEXT(t && root, "tree && root");
  bti_first_in_node(root);
  if (bti_node_type(root) != BT_INDEX_NODE)
    return 0;
  BTreeHeaderRecord *h = &t->header;
  while (bti_num_records(root) <= 1) {
    const uint32_t old = bti_node(root);
    if (bti_num_records(root) == 0) {
      h->treeDepth--;
      h->rootNode = 0;
      bt_store_header(t);
      bt_free_node(t, old);
      return 0;
    }
    uint16_t dlen;
    const uint8_t *d = bti_data(root, &dlen);
    uint32_t child = d && dlen >= 4 ? load_be32(d) : 0;
    if (!child || bti_goto_record(root, child, 0) < 0) {
      t->error = BT_ERR_BAD_NODE_NUMBER;
      return -1;
    }
    h->treeDepth--;
    h->rootNode = child;
    bt_store_header(t);
    bt_free_node(t, old);
    if (bti_node_type(root) != BT_INDEX_NODE)
      break;
  }
  return 0;
}

} // namespace

int bti_insert_record_unsafe(BTreeIterator *location, BTreePathEntry *path, const void *key, uint16_t key_len,
                             const void *data, uint16_t data_len) {
  BTree *t = location->tree;
  BTreeHeaderRecord *h = bt_header(t);
  if (!h) {
    location->error = BTI_ERR_NO_NODE;
    return -1;
  }
  BT_ASSERT_TEXT(location && key && data && key_len && key_len <= h->maxKeyLength,
                 "location && key && data && key_len && key_len <= header->maxKeyLength");
  if (t->too_small_to_change) {
    location->error = BTI_ERR_NO_ROOM;
    return -1;
  }
  const BTreeRecordSpec rec = {key, key_len, data, data_len};
  if (!h->rootNode) {
    uint32_t node = bt_alloc_node(t);
    if (!node) {
      location->error = BTI_ERR_NO_NODE;
      return -1;
    }
    if (bti_init_node(location, node, BT_LEAF_NODE, 1) < 0) {
      bt_free_node(t, node);
      return -1;
    }
    if (bti_ll_insert_key_and_data(location, key, key_len, data, data_len) < 0) {
      bt_free_node(t, node);
      return -1;
    }
    h->rootNode = h->firstLeafNode = h->lastLeafNode = node;
    h->treeDepth = 1;
    bt_store_header(t);
    return 0;
  }
  BT_ASSERT_TEXT(bti_node(location) && path, "bti_node (location) && path");
  uint16_t klen;
  const uint8_t *k = bti_key(location, &klen);
  if (k && t->key_comparator(k, klen, key, key_len, t->client) == 0) {
    location->error = BTI_ERR_EXISTS;
    return -1;
  }
  return complex_insert(t, location, path, &rec, nullptr, bti_node_height(location), false);
}

int bt_insert_record_unsafe(BTree *t, const void *key, uint16_t key_len, const void *data, uint16_t data_len) {
  BTreeHeaderRecord *h = bt_header(t);
  if (!h)
    return -1;
  BT_ASSERT_TEXT(t && key && data && key_len, "tree && key && data && key_len");
  BT_ASSERT_TEXT(key_len <= h->maxKeyLength, "key_len <= header->maxKeyLength");
  BTreeStackIterator it(t);
  BTreePathEntry path[BT_MAX_PATH];
  if ((bti_find_key(it, key, key_len, path) < 0 && bti_error(it) != BTI_ERR_EMPTY) ||
      bti_insert_record_unsafe(it, path, key, key_len, data, data_len) < 0) {
    t->error = BT_ERR_INSERT + bti_error(it);
    return -1;
  }
  return 0;
}

int bti_delete_record_unsafe(BTreeIterator *it, BTreePathEntry *path) {
  BT_ASSERT_TEXT(it && path, "iterator && path");
  BTree *t = it->tree;
  if (!it->buffer || !bti_num_records(it)) {
    it->error = BTI_ERR_EMPTY_NODE;
    return -1;
  }
  if (t->too_small_to_change) {
    it->error = BTI_ERR_NO_ROOM;
    return -1;
  }
  const uint32_t node = bti_node(it), record = it->record;
  const uint32_t height = bti_node_height(it);
  const bool leaf = bti_node_type(it) == BT_LEAF_NODE;
  BTreeHeaderRecord *h = &t->header;
  // A node about to be emptied is unlinked from its siblings: they must
  // link back to it, or the unlinking would damage another chain.
  if (bti_num_records(it) == 1 && siblings_link_back(t, it) < 0)
    return -1;
  bti_ll_delete_record(it);

  bool freed = false;
  if (bti_num_records(it) == 0) {
    const uint8_t *n = bti_node_buffer(it);
    const uint32_t flink = bt_node_flink(n), blink = bt_node_blink(n);
    if (blink) {
      uint8_t *b = bt_get_buffer(t, blink);
      if (!b) {
        it->error = BTI_ERR_NO_NODE;
        return -1;
      }
      bt_node_set_flink(b, flink);
      bt_mark_buffer_dirty(t, b);
      bt_release_buffer(t, b);
    } else if (leaf) {
      h->firstLeafNode = flink;
      bt_store_header(t);
    }
    if (flink) {
      uint8_t *b = bt_get_buffer(t, flink);
      if (!b) {
        it->error = BTI_ERR_NO_NODE;
        return -1;
      }
      bt_node_set_blink(b, blink);
      bt_mark_buffer_dirty(t, b);
      bt_release_buffer(t, b);
    } else if (leaf) {
      h->lastLeafNode = blink;
      bt_store_header(t);
    }
    if (bt_free_node(t, node) < 0) {
      it->error = BTI_ERR_NO_NODE;
      return -1;
    }
    freed = true;
    if (node == h->rootNode) {
      h->rootNode = 0;
      h->treeDepth = 0;
      bt_store_header(t);
      return 0;
    }
  } else if (node == h->rootNode) {
    return bti_num_records(it) == 1 ? collapse_root(t, it) : 0;
  }
  if (!freed && record != 0)
    return 0;
  if (height + 1 >= BT_MAX_PATH) {
    it->error = BTI_ERR_BAD_HEIGHT;
    return -1;
  }

  BTreeStackIterator parent(t);
  const BTreePathEntry pe = path[height + 1];
  if (bti_goto_record(parent, pe.node, pe.record) < 0) {
    it->error = parent->error;
    return -1;
  }
  uint16_t dlen;
  const uint8_t *d = bti_data(parent, &dlen);
  if (!d || dlen < 4 || load_be32(d) != node) {
    it->error = BTI_ERR_BAD_PARENT;
    return -1;
  }
  if (freed) {
    int r = bti_delete_record_unsafe(parent, path);
    if (r < 0)
      it->error = parent->error;
    return r;
  }
  bti_ll_delete_record(parent);
  bti_first_in_node(it);
  uint16_t klen;
  const uint8_t *key = bti_key(it, &klen);
  uint8_t child[4];
  store_be32(child, node);
  int r = bti_insert_record_unsafe(parent, path, key, klen, child, sizeof child);
  if (r < 0)
    it->error = parent->error;
  return r;
}

namespace {

// The tree error of a failed look-up: `base` plus the iterator's error (a
// missing node keeps the tree's own error).
int fail_with_iterator_error(BTree *t, BTreeIterator *it, int32_t base) {
  if (bti_error(it) != BTI_ERR_NO_NODE)
    t->error = base + bti_error(it);
  return -1;
}

// Positions `it` on the record whose key equals `key`; a missing key is the
// tree error base + 0xD.
int find_exact_key(BTree *t, BTreeIterator *it, const void *key, uint16_t key_len, BTreePathEntry *path,
                   int32_t base) {
  if (bti_find_key(it, key, key_len, path) < 0)
    return fail_with_iterator_error(t, it, base);
  uint16_t klen;
  const uint8_t *k = bti_key(it, &klen);
  if (!k)
    return fail_with_iterator_error(t, it, base);
  if (t->key_comparator(key, key_len, k, klen, t->client) != 0) {
    t->error = base + 0xD;
    return -1;
  }
  return 0;
}

} // namespace

int bt_delete_record_unsafe(BTree *t, const void *key, uint16_t key_len) {
  if (!bt_header(t))
    return -1;
  BT_ASSERT_TEXT(t && key && key_len, "tree && key && key_len");
  BTreeStackIterator it(t);
  BTreePathEntry path[BT_MAX_PATH];
  if (find_exact_key(t, it, key, key_len, path, BT_ERR_DELETE) < 0)
    return -1;
  if (bti_delete_record_unsafe(it, path) < 0)
    return fail_with_iterator_error(t, it, BT_ERR_DELETE);
  return 0;
}

int bt_data_for_key(BTree *t, const void *key, uint16_t key_len, void **data, uint32_t *data_len) {
  BTreeHeaderRecord *h = bt_header(t);
  if (!h)
    return -1;
  BT_ASSERT_TEXT(t && key && key_len && data && data_len, "tree && key && key_len && data && data_len");
  BT_ASSERT_TEXT(key_len <= h->maxKeyLength, "key_len <= header->maxKeyLength");
  BTreeStackIterator it(t);
  if (find_exact_key(t, it, key, key_len, nullptr, BT_ERR_DATA_FOR_KEY) < 0)
    return -1;
  uint16_t dlen;
  const uint8_t *d = bti_data(it, &dlen);
  if (*data && *data_len < dlen) {
    t->callbacks->free(*data, *data_len);
    *data = nullptr;
  }
  if (!*data) {
    *data = t->callbacks->alloc(dlen ? dlen : 1);
    if (!*data) {
      t->error = static_cast<int>(BT_ERR_DATA_FOR_KEY) + static_cast<int>(BTI_ERR_NO_MEMORY);
      return -1;
    }
  }
  memcpy(*data, d, dlen);
  *data_len = dlen;
  return 0;
}
