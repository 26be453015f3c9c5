// B-tree iterators: positions, stepping along sibling chains, record access,
// key searches and the low-level record edits.
#include "libfsutils/btree/btiter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libfsutils/btree/btree_private.h"

namespace {

// Marks a record as not yet split into key and data.
const uint8_t not_parsed_mark = 0;
const uint8_t *const BTI_NOT_PARSED = &not_parsed_mark;

uint32_t node_size(const BTreeIterator *it) { return it->tree->header.nodeSize; }

void clear_record(BTreeIterator *it) {
  it->key = nullptr;
  it->data = nullptr;
  it->key_len = 0;
  it->data_len = 0;
}

// Takes the client's lock for a scope.
class ClientLock {
public:
  explicit ClientLock(BTree *t) : t_(t) { bt_client_lock(t_); }
  ~ClientLock() { bt_client_unlock(t_); }
  ClientLock(const ClientLock &) = delete;
  ClientLock &operator=(const ClientLock &) = delete;

private:
  BTree *t_;
};

// Moves to a node without starting a new walk: the links followed count
// against the tree's node count.
int goto_node(BTreeIterator *it, uint32_t node, uint32_t record) {
  it->record = record;
  if (!it->buffer || it->node != node) {
    uint8_t *b = bt_get_buffer(it->tree, node);
    if (!b) {
      it->error = BTI_ERR_NO_NODE;
      return -1;
    }
    bti_set_buffer(b, it);
  }
  uint32_t n = bt_node_num_records(it->buffer);
  if (it->record > n)
    it->record = n;
  bti_unparse(it);
  return 0;
}

// Counts one followed link; a walk longer than the tree has nodes loops.
bool count_hop(BTreeIterator *it) {
  uint32_t total = it->tree->header.totalNodes;
  if (++it->hops <= total)
    return true;
  BT_LOG(it->tree, "ERROR: Node chain through node %u is longer than the node count %u.\n", it->node, total);
  it->tree->error = BT_ERR_BAD_NODE;
  it->error = BTI_ERR_NO_NODE;
  return false;
}

void init_iterator(BTreeIterator *it, BTree *tree, uint32_t magic) {
  memset(static_cast<void *>(it), 0, sizeof *it);
  it->tree = tree;
  it->node = BTI_NO_NODE;
  it->magic = magic;
  it->owner = pthread_self();
  it->data = BTI_NOT_PARSED;
}

} // namespace

// ---- Buffers ----------------------------------------------------------------------

void bti_unparse(BTreeIterator *it) {
  it->key = nullptr;
  it->data = BTI_NOT_PARSED;
  it->key_len = 0;
  it->data_len = 0;
}

void bti_set_buffer(uint8_t *buffer, BTreeIterator *it) {
  BTree *t = it->tree;
  if (buffer && buffer == it->buffer) {
    bt_release_buffer(t, buffer); // the iterator already holds a reference
    return;
  }
  if (!buffer && !it->buffer)
    return;
  uint8_t *old = it->buffer;
  {
    std::lock_guard<std::mutex> lk(t->iterator_mutex);
    if (it->prevp) {
      if (it->next)
        it->next->prevp = it->prevp;
      *it->prevp = it->next;
      it->next = nullptr;
      it->prevp = nullptr;
    }
    it->buffer = buffer;
    if (buffer) {
      BTreeBufferElt *e = BTreeBufferElt::from_bytes(buffer);
      it->next = e->iterators;
      if (e->iterators)
        e->iterators->prevp = &it->next;
      e->iterators = it;
      it->prevp = &e->iterators;
      it->node = e->node;
    } else {
      it->node = BTI_NO_NODE;
    }
  }
  t->iterator_cond.notify_all();
  bt_release_buffer(t, old);
  bti_unparse(it);
}

void bt_wait_for_foreign_iterators(BTree *t, uint8_t *buffer) {
  if (!buffer)
    return;
  BTreeBufferElt *e = BTreeBufferElt::from_bytes(buffer);
  const pthread_t self = pthread_self();
  std::unique_lock<std::mutex> lk(t->iterator_mutex);
  for (;;) {
    bool foreign = false;
    for (BTreeIterator *it = e->iterators; it; it = it->next)
      if (!pthread_equal(it->owner, self)) {
        foreign = true;
        break;
      }
    if (!foreign)
      return;
    t->iterator_cond.wait(lk);
  }
}

// ---- Life -----------------------------------------------------------------------------

BTreeIterator *bti_create(BTree *tree) {
  void *mem = tree->callbacks->alloc(sizeof(BTreeIterator));
  if (!mem)
    return nullptr;
  BTreeIterator *it = static_cast<BTreeIterator *>(mem);
  init_iterator(it, tree, BTI_MAGIC_HEAP);
  return it;
}

BTreeIterator *bti_copy(BTreeIterator *src) {
  BTreeIterator *it = bti_create(src->tree);
  if (!it) {
    src->error = BTI_ERR_NO_MEMORY;
    return nullptr;
  }
  it->record = src->record;
  it->error = src->error;
  it->owner = src->owner;
  if (src->buffer) {
    bt_retain_buffer(src->tree, src->buffer);
    bti_set_buffer(src->buffer, it);
  }
  return it;
}

void bti_release(BTreeIterator *it) {
  if (!it)
    return;
  const bool free = it->magic == BTI_MAGIC_HEAP;
  BT_ASSERT_TEXT(free || it->magic == BTI_MAGIC_STATIC, "free || iterator->magic == BTI_MAGIC_STATIC");
  bti_set_buffer(nullptr, it);
  it->magic = BTI_MAGIC_RELEASED;
  if (free)
    it->tree->callbacks->free(it, sizeof *it);
}

void bti_init_static(BTreeIterator *it, BTree *tree) { init_iterator(it, tree, BTI_MAGIC_STATIC); }
void bti_init_stack(BTreeIterator *it, BTree *tree) { init_iterator(it, tree, BTI_MAGIC_STACK); }

void bti_stack_cleanup_abc(BTreeIterator *iter) {
  BT_ASSERT(iter->magic == BTI_MAGIC_STACK);
  if (iter->buffer)
    bti_set_buffer(nullptr, iter);
}

int bti_error(const BTreeIterator *it) { return it->error; }
void bti_set_error(BTreeIterator *it, int error) { it->error = error; }

// ---- Positioning ------------------------------------------------------------------------

int bti_goto_record(BTreeIterator *it, uint32_t node, uint32_t record) {
  BT_ASSERT_TEXT(it, "iterator");
  it->hops = 0;
  return goto_node(it, node, record);
}

int bti_goto_map_record(BTreeIterator *it) { return bti_goto_record(it, 0, 2); }

int bti_goto_first_index_record_unsafe(BTreeIterator *it) {
  BTreeHeaderRecord *h = bt_header(it->tree);
  if (!h) {
    it->error = BTI_ERR_NO_NODE;
    return -1;
  }
  if (!h->rootNode) {
    it->error = BTI_ERR_EMPTY;
    return -1;
  }
  return bti_goto_record(it, h->rootNode, 0);
}

int bti_goto_first_record_unsafe(BTreeIterator *it) {
  BTreeHeaderRecord *h = bt_header(it->tree);
  if (!h) {
    it->error = BTI_ERR_NO_NODE;
    return -1;
  }
  if (!h->firstLeafNode) {
    it->error = BTI_ERR_EMPTY;
    return -1;
  }
  return bti_goto_record(it, h->firstLeafNode, 0);
}

int bti_goto_last_record_unsafe(BTreeIterator *it) {
  BTreeHeaderRecord *h = bt_header(it->tree);
  if (!h) {
    it->error = BTI_ERR_NO_NODE;
    return -1;
  }
  if (!h->lastLeafNode) {
    it->error = BTI_ERR_EMPTY;
    return -1;
  }
  return bti_goto_record(it, h->lastLeafNode, BTI_NO_NODE);
}

void bti_goto_record_in_node(BTreeIterator *it, uint32_t record) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  uint32_t n = bt_node_num_records(it->buffer);
  it->record = record < n ? record : n;
  bti_unparse(it);
}

void bti_first_in_node(BTreeIterator *it) { bti_goto_record_in_node(it, 0); }
void bti_last_in_node(BTreeIterator *it) { bti_goto_record_in_node(it, BTI_NO_NODE); }

// ---- Stepping ------------------------------------------------------------------------------

int bti_next_in_node(BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  uint32_t n = bt_node_num_records(it->buffer);
  if (it->record < n)
    it->record++;
  if (it->record < n) {
    bti_unparse(it);
    return 0;
  }
  it->error = BTI_ERR_END;
  clear_record(it);
  return -1;
}

int bti_prev_in_node(BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  if (it->record == 0) {
    it->error = BTI_ERR_BEGIN;
    return -1;
  }
  it->record--;
  bti_unparse(it);
  return 0;
}

int bti_next_unsafe(BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  if (it->record + 1 < bt_node_num_records(it->buffer)) {
    it->record++;
    bti_unparse(it);
    return 0;
  }
  for (;;) {
    uint32_t flink = bt_node_flink(it->buffer);
    if (!flink) {
      it->record = bt_node_num_records(it->buffer);
      it->error = BTI_ERR_END;
      clear_record(it);
      return -1;
    }
    if (!count_hop(it))
      return -1;
    if (goto_node(it, flink, 0) < 0)
      return -1;
    if (bt_node_num_records(it->buffer))
      return 0;
  }
}

int bti_prev_unsafe(BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  while (it->record == 0) {
    uint32_t blink = bt_node_blink(it->buffer);
    if (!blink) {
      it->error = BTI_ERR_BEGIN;
      return -1;
    }
    if (!count_hop(it))
      return -1;
    if (goto_node(it, blink, BTI_NO_NODE) < 0)
      return -1;
  }
  it->record--;
  bti_unparse(it);
  return 0;
}

const uint8_t *bti_next_record_unsafe(BTreeIterator *it, uint16_t *length) {
  return bti_next_unsafe(it) < 0 ? nullptr : bti_record(it, length);
}
const uint8_t *bti_next_key_unsafe(BTreeIterator *it, uint16_t *length) {
  return bti_next_unsafe(it) < 0 ? nullptr : bti_key(it, length);
}
const uint8_t *bti_next_data_unsafe(BTreeIterator *it, uint16_t *length) {
  return bti_next_unsafe(it) < 0 ? nullptr : bti_data(it, length);
}
const uint8_t *bti_prev_record_unsafe(BTreeIterator *it, uint16_t *length) {
  return bti_prev_unsafe(it) < 0 ? nullptr : bti_record(it, length);
}
const uint8_t *bti_prev_key_unsafe(BTreeIterator *it, uint16_t *length) {
  return bti_prev_unsafe(it) < 0 ? nullptr : bti_key(it, length);
}
const uint8_t *bti_prev_data_unsafe(BTreeIterator *it, uint16_t *length) {
  return bti_prev_unsafe(it) < 0 ? nullptr : bti_data(it, length);
}

// ---- Access ----------------------------------------------------------------------------------

int bti_node_type(const BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  return bt_node_kind(it->buffer);
}

uint32_t bti_node_height(const BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  return bt_node_height(it->buffer);
}

uint32_t bti_num_records(const BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  return bt_node_num_records(it->buffer);
}

uint8_t *bti_node_buffer(const BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  return it->buffer;
}

const uint8_t *bti_record(const BTreeIterator *it, uint16_t *length) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  const uint8_t *n = it->buffer;
  if (it->record >= bt_node_num_records(n)) {
    if (length)
      *length = 0;
    return nullptr;
  }
  const uint32_t ns = node_size(it);
  uint16_t off = bt_node_offset(n, ns, it->record);
  if (length)
    *length = static_cast<uint16_t>(bt_node_offset(n, ns, it->record + 1) - off);
  return n + off;
}

uint16_t bti_record_len(const BTreeIterator *it, uint32_t index) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  const uint8_t *n = it->buffer;
  if (index >= bt_node_num_records(n))
    return 0;
  const uint32_t ns = node_size(it);
  return static_cast<uint16_t>(bt_node_offset(n, ns, index + 1) - bt_node_offset(n, ns, index));
}

namespace {

void parse_current(BTreeIterator *it) {
  if (it->data != BTI_NOT_PARSED)
    return;
  uint16_t len;
  const uint8_t *r = bti_record(it, &len);
  if (!r) {
    clear_record(it);
    return;
  }
  it->tree->record_parser(it, r, len, it->tree);
}

// Splits a record whose key part takes `key_part` bytes; a record shorter
// than that (only possible in a node that skipped its checks) has no data.
void set_parsed(BTreeIterator *it, const uint8_t *r, uint16_t len, const uint8_t *key, uint32_t key_len,
                uint32_t key_part) {
  it->key = key;
  it->key_len = static_cast<uint16_t>(key_len);
  if (key_part > len) {
    it->data = r + len;
    it->data_len = 0;
  } else {
    it->data = r + key_part;
    it->data_len = static_cast<uint16_t>(len - key_part);
  }
}

} // namespace

void bt_parse_fixed_key_record(BTreeIterator *it, const uint8_t *r, uint16_t len, BTree *tree) {
  uint32_t k = tree->header.maxKeyLength;
  set_parsed(it, r, len, r, k, k);
}

void bt_parse_big_key_record(BTreeIterator *it, const uint8_t *r, uint16_t len, BTree *) {
  uint32_t l = len >= 2 ? load_be16(r) : 0;
  set_parsed(it, r, len, r + 2, l, 2 + l + (l % 2));
}

void bt_parse_small_key_record(BTreeIterator *it, const uint8_t *r, uint16_t len, BTree *) {
  uint32_t l = len >= 1 ? r[0] : 0;
  set_parsed(it, r, len, r + 1, l, 1 + l + ((1 + l) % 2));
}

const uint8_t *bti_key(BTreeIterator *it, uint16_t *length) {
  parse_current(it);
  if (length)
    *length = it->key_len;
  return it->key;
}

const uint8_t *bti_data(BTreeIterator *it, uint16_t *length) {
  parse_current(it);
  if (length)
    *length = it->data_len;
  return it->data;
}

int bti_free_space_in_node(const BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  const uint8_t *n = it->buffer;
  const int ns = static_cast<int>(node_size(it));
  const int nrec = bt_node_num_records(n);
  return ns - 2 * nrec - 2 - static_cast<int>(bt_node_offset(n, ns, nrec));
}

uint8_t *bti_record_offset_ptr(const BTreeIterator *it, uint32_t index) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  return it->buffer + node_size(it) - 2 * (index + 1);
}

void bti_mark_dirty(BTreeIterator *it) { bt_mark_buffer_dirty(it->tree, it->buffer); }

// ---- Searches --------------------------------------------------------------------------------------

int bti_find_key_unsafe(BTreeIterator *it, const void *key, uint16_t key_len, BTreePathEntry *path) {
  BT_ASSERT_TEXT(it && key && key_len, "iterator && key && key_len");
  BTree *t = it->tree;
  if (bti_goto_first_index_record_unsafe(it) < 0)
    return -1;
  uint32_t h = bti_node_height(it);
  // The root stands at the tree's depth; the path is sized by it.
  if (h != t->header.treeDepth || h == 0) {
    BT_LOG(t, "Incorrect node height detected during search (expected %u, saw %u).\n", t->header.treeDepth, h);
    it->error = BTI_ERR_BAD_HEIGHT;
    return -1;
  }
  if (path)
    path[h] = {it->node, 0};
  for (;;) {
    const bool index = bti_node_type(it) == BT_INDEX_NODE;
    uint32_t child = 0;
    bool stopped = false;
    int c = -1;
    for (;;) {
      uint16_t klen;
      const uint8_t *k = bti_key(it, &klen);
      if (!k)
        return -1; // an empty node
      c = t->key_comparator(key, key_len, k, klen, t->client);
      if (c <= 0) {
        stopped = true;
        break;
      }
      if (index) {
        uint16_t dlen;
        child = load_be32(bti_data(it, &dlen));
        if (path)
          path[h] = {it->node, it->record};
      }
      if (bti_next_in_node(it) < 0) {
        c = -1;
        break;
      }
    }
    if (bti_node_type(it) == BT_LEAF_NODE) {
      if (path)
        path[h] = {it->node, it->record};
      return 0;
    }
    if (stopped && (c == 0 || child == 0)) {
      uint16_t dlen;
      child = load_be32(bti_data(it, &dlen));
      if (path)
        path[h].record = it->record;
    }
    if (child == 0) {
      BT_LOG(t, "Bad (zero) next node during search.\n");
      it->error = BTI_ERR_ZERO_CHILD;
      return -1;
    }
    if (bti_goto_record(it, child, 0) < 0)
      return -1;
    uint32_t ch = bti_node_height(it);
    if (ch != h - 1) {
      BT_LOG(t, "Incorrect node height detected during search (expected %u, saw %u).\n", h - 1, ch);
      it->error = BTI_ERR_BAD_HEIGHT;
      return -1;
    }
    h--;
    if (path)
      path[h] = {child, 0};
    int kind = bti_node_type(it);
    if (h == 1) {
      if (kind != BT_LEAF_NODE) {
        BT_LOG(t, "Node of type %d has leaf-node height!\n", kind);
        it->error = BTI_ERR_BAD_KIND;
        return -1;
      }
    } else if (kind != BT_INDEX_NODE) {
      // Scanning a map node's bits as index records could only mislead.
      BT_LOG(t, "Non-leaf node of type %d encountered during search.\n", kind);
      it->error = BTI_ERR_BAD_KIND;
      return -1;
    }
  }
}

int bti_find_key(BTreeIterator *it, const void *key, uint16_t key_len, BTreePathEntry *path) {
  bti_set_buffer(nullptr, it);
  ClientLock lock(it->tree);
  return bti_find_key_unsafe(it, key, key_len, path);
}

int bti_find_key_or_next(BTreeIterator *it, const void *key, uint16_t key_len) {
  bti_set_buffer(nullptr, it);
  ClientLock lock(it->tree);
  if (bti_find_key_unsafe(it, key, key_len, nullptr) < 0)
    return -1;
  while (it->record >= bt_node_num_records(it->buffer)) {
    uint32_t flink = bt_node_flink(it->buffer);
    if (!flink) {
      it->error = BTI_ERR_END;
      return -1;
    }
    if (!count_hop(it))
      return -1;
    if (goto_node(it, flink, 0) < 0)
      return -1;
  }
  return 0;
}

int bti_find_key_or_prev(BTreeIterator *it, const void *key, uint16_t key_len) {
  bti_set_buffer(nullptr, it);
  ClientLock lock(it->tree);
  BTree *t = it->tree;
  if (bti_find_key_unsafe(it, key, key_len, nullptr) < 0) {
    if (it->error != BTI_ERR_END || !it->buffer)
      return -1;
    bti_prev_unsafe(it);
    return 0;
  }
  uint16_t klen;
  const uint8_t *k = bti_key(it, &klen);
  if (!k || t->key_comparator(key, key_len, k, klen, t->client) != 0)
    bti_prev_unsafe(it);
  return 0;
}

// ---- Low-level record edits ---------------------------------------------------------------------------

namespace {

void count_leaf_record(BTreeIterator *it, int delta) {
  if (bt_node_height(it->buffer) != 1)
    return;
  BTreeHeaderRecord &h = it->tree->header;
  if (delta > 0)
    h.leafRecords++;
  else if (h.leafRecords)
    h.leafRecords--;
  bt_store_header(it->tree);
}

// Opens `size` bytes at the iterator's record and shifts the offsets.
uint8_t *open_gap(BTreeIterator *it, uint32_t size) {
  uint8_t *n = it->buffer;
  const uint32_t ns = node_size(it);
  const uint32_t nrec = bt_node_num_records(n);
  if (it->record > nrec)
    it->record = nrec;
  const uint32_t off = bt_node_offset(n, ns, it->record);
  const uint32_t end = bt_node_offset(n, ns, nrec);
  memmove(n + off + size, n + off, end - off);
  for (uint32_t i = nrec + 1; i > it->record; i--)
    bt_node_set_offset(n, ns, i, bt_node_offset(n, ns, i - 1) + size);
  bt_node_set_num_records(n, nrec + 1);
  return n + off;
}

} // namespace

int bti_ll_insert_key_and_data(BTreeIterator *it, const void *key, uint16_t key_len, const void *data,
                               uint16_t data_len) {
  BT_ASSERT_TEXT(it && key && key_len && (!data_len || data), "iterator && key && key_len && (!data_len || data)");
  BT_ASSERT_TEXT(it->buffer, "iterator && iterator->buffer");
  const BTreeHeaderRecord &h = it->tree->header;
  BT_ASSERT_TEXT(key_len <= h.maxKeyLength, "key_len <= header->maxKeyLength");
  const uint32_t w = bt_key_length_width(h.attributes);
  uint32_t k = key_len;
  if (w == 0 || (bt_node_height(it->buffer) != 1 && !(h.attributes & BT_VARIABLE_INDEX_KEYS)))
    k = h.maxKeyLength;
  const uint32_t key_part = w + k + ((w + k) % 2);
  const uint32_t size = key_part + data_len + (data_len % 2);
  if (bti_free_space_in_node(it) < static_cast<int>(size) + 2) {
    it->error = BTI_ERR_NO_ROOM;
    return -1;
  }
  uint8_t *p = open_gap(it, size);
  memset(p, 0, size);
  if (w == 2)
    store_be16(p, k);
  else if (w == 1)
    p[0] = static_cast<uint8_t>(k);
  memcpy(p + w, key, key_len);
  if (data_len)
    memcpy(p + key_part, data, data_len);
  it->key = p + w;
  it->key_len = key_len;
  it->data = p + key_part;
  it->data_len = data_len;
  bti_mark_dirty(it);
  count_leaf_record(it, +1);
  return 0;
}

int bti_ll_insert_record(BTreeIterator *it, const void *record, uint16_t length) {
  BT_ASSERT(it && it->buffer && (record || !length));
  if (bti_free_space_in_node(it) < static_cast<int>(length) + 2) {
    it->error = BTI_ERR_NO_ROOM;
    return -1;
  }
  uint8_t *p = open_gap(it, length);
  memcpy(p, record, length);
  bti_unparse(it);
  bti_mark_dirty(it);
  count_leaf_record(it, +1);
  return 0;
}

void bti_ll_delete_record(BTreeIterator *it) {
  BT_ASSERT_TEXT(it, "iterator");
  BT_ASSERT_TEXT(it->buffer, "iterator && iterator->buffer");
  uint8_t *n = it->buffer;
  const uint32_t nrec = bt_node_num_records(n);
  BT_ASSERT_TEXT(nrec, "desc->numRecords");
  if (it->record >= nrec)
    return;
  const uint32_t ns = node_size(it);
  const uint32_t off = bt_node_offset(n, ns, it->record);
  const uint32_t next = bt_node_offset(n, ns, it->record + 1);
  const uint32_t end = bt_node_offset(n, ns, nrec);
  const uint32_t len = next - off;
  memmove(n + off, n + next, end - next);
  for (uint32_t i = it->record; i < nrec; i++)
    bt_node_set_offset(n, ns, i, bt_node_offset(n, ns, i + 1) - len);
  bt_node_set_offset(n, ns, nrec, 0); // the old free-space slot is now free space
  bt_node_set_num_records(n, nrec - 1);
  bti_unparse(it);
  bti_mark_dirty(it);
  count_leaf_record(it, -1);
}

int bti_init_node(BTreeIterator *it, uint32_t node, int8_t kind, uint8_t height) {
  it->record = 0;
  bti_unparse(it);
  if (!it->buffer || it->node != node) {
    uint8_t *b = bt_get_new_buffer(it->tree, node);
    if (!b) {
      it->error = BTI_ERR_NO_NODE;
      return -1;
    }
    bti_set_buffer(b, it);
  }
  it->hops = 0;
  uint8_t *n = it->buffer;
  const uint32_t ns = node_size(it);
  memset(n, 0, ns);
  n[BT_DESC_KIND] = static_cast<uint8_t>(kind);
  n[BT_DESC_HEIGHT] = height;
  bt_node_set_offset(n, ns, 0, BT_NODE_DESCRIPTOR_SIZE);
  bti_mark_dirty(it);
  return 0;
}

int bti_copy_node(BTreeIterator *it, uint32_t node) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  uint8_t *b = bt_get_new_buffer(it->tree, node);
  if (!b) {
    it->error = BTI_ERR_NO_NODE;
    return -1;
  }
  memcpy(b, it->buffer, node_size(it));
  bt_mark_buffer_dirty(it->tree, b);
  bt_release_buffer(it->tree, b);
  return 0;
}

// ---- Node map walks ---------------------------------------------------------------------------------------

int BTreeMapWalk::first() {
  seen.assign(1, 0);
  return bti_goto_map_record(it);
}

int BTreeMapWalk::next() {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  uint32_t flink = bt_node_flink(it->buffer);
  if (!flink) {
    it->error = BTI_ERR_END;
    return -1;
  }
  if (std::find(seen.begin(), seen.end(), flink) != seen.end() || !count_hop(it)) {
    BT_LOG(it->tree, "ERROR: Map node chain loops at node %u.  Run a repair utility.\n", flink);
    it->tree->error = BT_ERR_BAD_NODE;
    it->error = BTI_ERR_NO_NODE;
    return -1;
  }
  seen.push_back(flink);
  if (goto_node(it, flink, 0) < 0)
    return -1;
  if (bti_node_type(it) != BT_MAP_NODE) {
    BT_LOG(it->tree, "ERROR: Map node %u is invalid.  Run a repair utility.\n", it->node);
    it->tree->error = BT_ERR_BAD_NODE;
    it->error = BTI_ERR_BAD_KIND;
    return -1;
  }
  return 0;
}

// ---- Dump --------------------------------------------------------------------------------------------------

void bti_dump_node(BTreeIterator *it) {
  BT_ASSERT_TEXT(it && it->buffer, "iterator && iterator->buffer");
  BTree *t = it->tree;
  const uint8_t *n = it->buffer;
  const uint32_t ns = node_size(it);
  const uint32_t nrec = bt_node_num_records(n);
  const int kind = bt_node_kind(n);
  const uint32_t attributes = t->header.attributes;
  fprintf(stderr,
          "node %u {\n  fLink = %u\n  bLink = %u\n  kind = %d\n  height = %u\n  numRecords = %u\n  reserved = %u\n"
          "  (free = %u)\n",
          it->node, bt_node_flink(n), bt_node_blink(n), kind, bt_node_height(n), nrec, bt_node_reserved(n),
          static_cast<unsigned>(bti_free_space_in_node(it)));
  const uint64_t table = 2ull * (nrec + 1);
  for (uint32_t i = 0; i < nrec && table <= ns; i++) {
    uint32_t off = bt_node_offset(n, ns, i);
    uint32_t next = bt_node_offset(n, ns, i + 1);
    fprintf(stderr, "  %4u: ", off);
    if (off > ns - 2ull * nrec - 2 || next > ns - 2ull * nrec - 2 || next < off) {
      fputs("invalid (1)\n", stderr);
      continue;
    }
    const uint8_t *r = n + off;
    uint32_t len = next - off;
    if (kind == BT_HEADER_NODE || kind == BT_MAP_NODE) {
      for (uint32_t b = 0; b < len; b++)
        fprintf(stderr, "%02x ", r[b]);
      fputs("\n", stderr);
      continue;
    }
    if (len <= 1) {
      fputs("invalid (2)\n", stderr);
      continue;
    }
    uint32_t l = (attributes & BT_BIG_KEYS) ? load_be16(r) : (attributes & BT_FIXED_KEYS) ? t->header.maxKeyLength
                                                                                          : (r[0] ? r[0] - 1u : 0u);
    uint32_t key_part = 2 + l + (l % 2);
    if (len < key_part) {
      fputs("invalid (3)\n", stderr);
      continue;
    }
    if (kind == BT_INDEX_NODE && len - key_part < 4) {
      fputs("invalid (4)\n", stderr);
      continue;
    }
    fputs("key = ", stderr);
    if (t->key_printer)
      t->key_printer(r + 2, static_cast<uint16_t>(l));
    else
      for (uint32_t b = 0; b < l; b++)
        fprintf(stderr, "%02x ", r[2 + b]);
    if (kind == BT_INDEX_NODE) {
      fprintf(stderr, "\n        target = %u\n", load_be32(r + key_part));
    } else if (len > key_part) {
      fputs("\n        data = ", stderr);
      if (t->data_printer)
        t->data_printer(r + key_part, static_cast<uint16_t>(len - key_part));
      else
        for (uint32_t b = key_part; b < len; b++)
          fprintf(stderr, "%02x ", r[b]);
      fputs("\n", stderr);
    } else {
      fputs("\n", stderr);
    }
  }
  fputs("}\n", stderr);
}
