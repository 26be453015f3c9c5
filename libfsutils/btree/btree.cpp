// The B-tree object: opening, creating, flushing and closing, the cache of
// node buffers, the cached header, node checks and the dump.
#include "libfsutils/btree/btree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "libfsutils/btree/btalloc.h"
#include "libfsutils/btree/btree_private.h"
#include "platform/foundation/assertion.h"

// ---- Header record -------------------------------------------------------------

void bt_header_from_bytes(BTreeHeaderRecord *h, const uint8_t *b) {
  namespace F = bt_header_at;
  // The record is copied field by field at the named offsets because on disk it is big-endian and
  // its fields follow one another without regard to the layout of the C++ struct.
  h->treeDepth = load_be16(b + F::treeDepth);
  h->rootNode = load_be32(b + F::rootNode);
  h->leafRecords = load_be32(b + F::leafRecords);
  h->firstLeafNode = load_be32(b + F::firstLeafNode);
  h->lastLeafNode = load_be32(b + F::lastLeafNode);
  h->nodeSize = load_be16(b + F::nodeSize);
  h->maxKeyLength = load_be16(b + F::maxKeyLength);
  h->totalNodes = load_be32(b + F::totalNodes);
  h->freeNodes = load_be32(b + F::freeNodes);
  h->reserved1 = load_be16(b + F::reserved1);
  h->clumpSize = load_be32(b + F::clumpSize);
  h->btreeType = b[F::btreeType];
  h->keyCompareType = b[F::keyCompareType];
  h->attributes = load_be32(b + F::attributes);
  for (int i = 0; i < 16; i++)
    h->reserved3[i] = load_be32(b + F::reserved3 + 4 * i);
}

// The inverse of bt_header_from_bytes. Both must cover the same fields: one missing here would
// leave the old value in the node 0 buffer, and a later load would bring it back.
void bt_header_to_bytes(const BTreeHeaderRecord *h, uint8_t *b) {
  namespace F = bt_header_at;
  store_be16(b + F::treeDepth, h->treeDepth);
  store_be32(b + F::rootNode, h->rootNode);
  store_be32(b + F::leafRecords, h->leafRecords);
  store_be32(b + F::firstLeafNode, h->firstLeafNode);
  store_be32(b + F::lastLeafNode, h->lastLeafNode);
  store_be16(b + F::nodeSize, h->nodeSize);
  store_be16(b + F::maxKeyLength, h->maxKeyLength);
  store_be32(b + F::totalNodes, h->totalNodes);
  store_be32(b + F::freeNodes, h->freeNodes);
  store_be16(b + F::reserved1, h->reserved1);
  store_be32(b + F::clumpSize, h->clumpSize);
  b[F::btreeType] = h->btreeType;
  b[F::keyCompareType] = h->keyCompareType;
  store_be32(b + F::attributes, h->attributes);
  for (int i = 0; i < 16; i++)
    store_be32(b + F::reserved3 + 4 * i, h->reserved3[i]);
}

// ---- Lists -------------------------------------------------------------------------

namespace {

// hash_prevp points at whichever pointer leads to this element, the bucket head or the previous
// element's hash_next. That lets hash_remove unlink it without knowing the bucket. The caller
// holds the buffer mutex, as for the other list helpers.
void hash_insert(BTree *t, BTreeBufferElt *e) {
  BTreeBufferElt **head = &t->buckets[e->node % BT_HASH_BUCKETS];
  e->hash_next = *head;
  if (*head)
    (*head)->hash_prevp = &e->hash_next;
  *head = e;
  e->hash_prevp = head;
}

// A null hash_prevp means the element is in no bucket. bt_invalidate_buffers leaves elements in
// that state, and they still come through here when they are freed or reused.
void hash_remove(BTreeBufferElt *e) {
  if (!e->hash_prevp)
    return;
  if (e->hash_next)
    e->hash_next->hash_prevp = e->hash_prevp;
  *e->hash_prevp = e->hash_next;
  e->hash_next = nullptr;
  e->hash_prevp = nullptr;
}

// Finds elements in any state, including ones still being read or marked failed, so the caller
// must look at the flags before using the bytes.
BTreeBufferElt *hash_lookup(BTree *t, uint32_t node) {
  for (BTreeBufferElt *e = t->buckets[node % BT_HASH_BUCKETS]; e; e = e->hash_next)
    if (e->node == node)
      return e;
  return nullptr;
}

// Appending at the tail keeps the list in order of last release, so the head is the buffer that
// has gone unused longest. With an empty list idle_tailp points at idle_head, and the same store
// through it sets the head.
void idle_append(BTree *t, BTreeBufferElt *e) {
  e->idle_next = nullptr;
  e->idle_prevp = t->idle_tailp;
  *t->idle_tailp = e;
  t->idle_tailp = &e->idle_next;
  t->idle_count++;
}

// Removing the last element moves the tail pointer back to its idle_prevp. When the list becomes
// empty that is the address of idle_head, ready for the next append. An element that is not on the
// list is left alone, and the count with it.
void idle_remove(BTree *t, BTreeBufferElt *e) {
  if (!e->idle_prevp)
    return;
  if (e->idle_next)
    e->idle_next->idle_prevp = e->idle_prevp;
  else
    t->idle_tailp = e->idle_prevp;
  *e->idle_prevp = e->idle_next;
  e->idle_next = nullptr;
  e->idle_prevp = nullptr;
  t->idle_count--;
}

// Buffers queue in the order they became dirty, and bt_flush writes them from the head in that
// order.
void dirty_append(BTree *t, BTreeBufferElt *e) {
  e->dirty_next = nullptr;
  e->dirty_prevp = t->dirty_tailp;
  *t->dirty_tailp = e;
  t->dirty_tailp = &e->dirty_next;
}

void dirty_remove(BTree *t, BTreeBufferElt *e) {
  if (!e->dirty_prevp)
    return;
  if (e->dirty_next)
    e->dirty_next->dirty_prevp = e->dirty_prevp;
  else
    t->dirty_tailp = e->dirty_prevp;
  *e->dirty_prevp = e->dirty_next;
  e->dirty_next = nullptr;
  e->dirty_prevp = nullptr;
}

// The size depends on header.nodeSize and is handed to the free callback as well as to alloc, so
// nodeSize must not change while any element exists.
size_t elt_size(const BTree *t) { return sizeof(BTreeBufferElt) + t->header.nodeSize; }

void free_elt(BTree *t, BTreeBufferElt *e) { t->callbacks->free(e, elt_size(t)); }

// Only the step from zero to one touches the idle list: an element is idle exactly while nobody
// holds a reference, and being off that list is what protects it from reuse.
void retain_elt(BTree *t, BTreeBufferElt *e) {
  if (e->refcnt++ == 0)
    idle_remove(t, e);
}

// Writes a buffer when it is dirty.  Entered and left with the buffer mutex
// held; it is dropped during the write.
int bt_flush_elt(BTree *t, BTreeBufferElt *e, std::unique_lock<std::mutex> &lk) {
  // The condition variable is shared by reads and writes of all buffers, so a wakeup may concern
  // another one and the flag is tested again.
  while (e->flags & BT_ELT_WRITING)
    t->buffer_cond.wait(lk);
  // The failed mark stays on the element. Later flushes of it report the error again and make no
  // new attempt to write.
  if (e->flags & BT_ELT_FAILED) {
    t->error = BT_ERR_WRITE;
    return -1;
  }
  if (!(e->flags & BT_ELT_DIRTY))
    return 0;
  // The dirty mark goes before the write starts. A change made while the mutex is dropped then
  // marks the buffer dirty again and queues it for another write; clearing the mark afterwards
  // would lose that change.
  dirty_remove(t, e);
  e->flags &= ~BT_ELT_DIRTY;
  e->flags |= BT_ELT_WRITING;
  // Copied while the mutex is held, since bt_invalidate_buffers can replace the number with all
  // ones during the write.
  uint32_t node = e->node;
  lk.unlock();

  const uint32_t ns = t->header.nodeSize;
  // Buffers of forgotten nodes (all-ones) and of nodes beyond the file are
  // never written, and discarding drops every write.
  bool write = !t->discard && node < t->header.totalNodes;
  // A write that is skipped counts as a success, so dropped buffers still leave the dirty list.
  bool ok = true;
  if (write) {
    uint8_t *bytes = e->bytes();
    // A node with records is checked before it reaches the disk. One without records skips the
    // check, since a new buffer is dirty before its owner has set up its descriptor and offsets.
    if (bt_node_num_records(bytes))
      BT_ASSERT_TEXT(bt_check_node_internal (t, bytes, node) >= 0,
                     "bt_check_node_internal (tree, desc, elt->node) >= 0");
    // The offset is computed in 64 bits: with 4096-byte nodes, node 1048576 starts at 4294967296,
    // which would wrap to 0 in 32 bits.
    int64_t n = t->callbacks->write(static_cast<uint64_t>(node) * ns, bytes, ns, t->client);
    // A short write is a failure, just like a negative result.
    ok = n == static_cast<int64_t>(ns);
  }

  lk.lock();
  e->flags &= ~BT_ELT_WRITING;
  if (!ok) {
    e->flags |= BT_ELT_FAILED;
    t->error = BT_ERR_WRITE;
  }
  t->buffer_cond.notify_all();
  return ok ? 0 : -1;
}

BTreeBufferElt *elt_of(uint8_t *bytes) { return BTreeBufferElt::from_bytes(bytes); }

} // namespace

// Gives up one reference; the last one puts the element on the idle list and trims that list to
// BT_MAX_IDLE. The caller holds the buffer mutex, but flushing a dirty element drops it for a
// while, so anything read under the mutex before this call may be out of date after it.
void bt_release_elt(BTree *t, BTreeBufferElt *e, std::unique_lock<std::mutex> &lk) {
  BT_ASSERT(e->refcnt);
  if (--e->refcnt)
    return;
  idle_append(t, e);
  while (t->idle_count > BT_MAX_IDLE) {
    BTreeBufferElt *head = t->idle_head;
    BT_ASSERT_TEXT(!head->refcnt, "!elt->refcnt");
    if (head->flags & (BT_ELT_DIRTY | BT_ELT_WRITING)) {
      // After a flush the loop reads the head again, because another thread may have taken or
      // freed this element while the mutex was dropped. If the write fails, trimming stops and the
      // list stays over its limit for now.
      if (bt_flush_elt(t, head, lk) < 0)
        break;
      continue;
    }
    idle_remove(t, head);
    hash_remove(head);
    free_elt(t, head);
  }
}

// ---- Small accessors -----------------------------------------------------------------

int bt_error(const BTree *tree) { return tree->error; }
void bt_set_error(BTree *tree, int code) { tree->error = code; }
void *bt_client(const BTree *tree) { return tree->client; }
const BTreeCallbacks *bt_callbacks(const BTree *tree) { return tree->callbacks; }
bt_key_comparator bt_get_key_comparator(const BTree *tree) { return tree->key_comparator; }
void bt_set_key_comparator(BTree *tree, bt_key_comparator comparator) { tree->key_comparator = comparator; }
void bt_set_printers(BTree *tree, bt_printer key_printer, bt_printer data_printer) {
  tree->key_printer = key_printer;
  tree->data_printer = data_printer;
}
// The number comes from the element that owns the bytes, so it reads as all ones once
// bt_invalidate_buffers has detached the buffer.
uint32_t bt_buffer_node(const uint8_t *bytes) { return BTreeBufferElt::from_bytes(bytes)->node; }

int bt_compare_keys(BTree *tree, const void *a, uint16_t a_len, const void *b, uint16_t b_len) {
  return tree->key_comparator(a, a_len, b, b_len, tree->client);
}

// ---- Node checks ---------------------------------------------------------------------

namespace {

// The header record must describe a usable tree before anything trusts it.
int check_header_record(BTree *t) {
  const BTreeHeaderRecord &h = t->header;
  // Width in bytes of the key length field in front of each key; 0 means keys of fixed length with
  // no such field.
  const uint32_t w = bt_key_length_width(h.attributes);
  // An index node must hold two records of the largest key, or splits and
  // new roots could not be made.  Trees with index keys at their own length
  // are still read when a node holds only one (some writers use 1024-byte
  // catalog nodes with 516-byte keys), but they cannot be changed.
  const uint64_t index_record = w + h.maxKeyLength + 1 + 4 + 2;
  // Space for records after the descriptor and the free-space slot of the offset table. An index
  // record takes its length field, key, a possible pad byte, a 4-byte child number and a 2-byte
  // offset slot. For 516-byte keys that is 2 + 516 + 1 + 4 + 2 = 525. A 1024-byte node has 1024 -
  // 14 - 2 = 1008, so one fits but two (1050) do not. Node sizes too small for this subtraction
  // are rejected by the nodeSize test below.
  const uint64_t room = h.nodeSize - uint64_t(BT_NODE_DESCRIPTOR_SIZE) - 2;
  const bool pair_fits = 2 * index_record <= room;
  const bool variable_index_keys = (h.attributes & BT_VARIABLE_INDEX_KEYS) && w != 0;
  // Node 0 is always in use, so freeNodes must be below totalNodes. The last condition holds
  // because a one-byte length field cannot express a key longer than 255.
  bool ok = h.totalNodes >= 1 && h.freeNodes < h.totalNodes && h.rootNode < h.totalNodes &&
            h.firstLeafNode < h.totalNodes && h.lastLeafNode < h.totalNodes && h.treeDepth <= BT_MAX_HEIGHT &&
            h.maxKeyLength >= 1 && h.nodeSize > BT_NODE_DESCRIPTOR_SIZE + 2 &&
            (pair_fits || (variable_index_keys && index_record <= room)) &&
            (w != 1 || h.maxKeyLength <= 0xFF);
  t->too_small_to_change = !pair_fits;
  if (!ok) {
    BT_LOG(t, "ERROR: Header record is damaged.  Run a repair utility.\n");
    return -1;
  }
  return 0;
}

// Every index and leaf record must hold its key length field, a key no longer
// than maxKeyLength, and (index records) a child number inside the tree.
bool records_parse(BTree *t, const uint8_t *n, uint32_t num_records, bool index, bool check_children) {
  // Relies on bt_check_node having verified the offsets first: they ascend and stay inside the
  // node, so the record lengths computed here cannot wrap and the reads stay within the buffer.
  const BTreeHeaderRecord &h = t->header;
  const uint32_t ns = h.nodeSize;
  const uint32_t w = bt_key_length_width(h.attributes);
  for (uint32_t i = 0; i < num_records; i++) {
    uint32_t start = bt_node_offset(n, ns, i);
    uint32_t len = bt_node_offset(n, ns, i + 1) - start;
    const uint8_t *r = n + start;
    uint32_t data_offset;
    if (w == 0) {
      data_offset = h.maxKeyLength;
    } else {
      // The length field must lie inside the record before it is read; otherwise the bytes of the
      // next record would be taken for it.
      if (len < w)
        return false;
      uint32_t key_len = (w == 2) ? load_be16(r) : r[0];
      if (key_len > h.maxKeyLength)
        return false;
      // Data starts at an even distance from the start of the record. With a 2-byte length field
      // and a 5-byte key, 2 + 5 = 7 is odd, so one pad byte follows and the data begins at 8.
      data_offset = w + key_len + ((w + key_len) & 1);
    }
    if (data_offset > len)
      return false;
    if (index) {
      if (len - data_offset < 4)
        return false;
      if (check_children && load_be32(r + data_offset) >= h.totalNodes)
        return false;
    }
  }
  return true;
}

} // namespace

// The strict form, which also checks child numbers. Every node read from disk passes through it,
// and so does every node with records before it is written.
int bt_check_node_internal(BTree *t, const uint8_t *n, uint32_t node) { return bt_check_node(t, n, node, true); }

int bt_check_node(BTree *t, const uint8_t *n, uint32_t node, bool check_children) {
  const BTreeHeaderRecord &h = t->header;
  const uint32_t ns = h.nodeSize;
  const uint32_t flink = bt_node_flink(n), blink = bt_node_blink(n);
  const int kind = bt_node_kind(n);
  const uint32_t height = bt_node_height(n), nrec = bt_node_num_records(n), reserved = bt_node_reserved(n);

  // Node 0 must be the header node, and no other node may be one.
  if (node == 0) {
    if (kind != BT_HEADER_NODE || height != 0 || nrec < BT_HEADER_NODE_RECORDS) {
      BT_LOG(t, "bad BTree header node { fLink = %u, bLink = %u, kind = %d, height = %u, numRecords = %u, reserved = %u }\n",
             flink, blink, kind, height, nrec, reserved);
      return -1;
    }
  } else if (kind != BT_LEAF_NODE && kind != BT_INDEX_NODE && kind != BT_MAP_NODE) {
    BT_LOG(t, "ERROR: Unknown node type %d in node %u.\n", kind, node);
    return -1;
  }
  const uint32_t first = bt_node_offset(n, ns, 0);
  if (first != BT_NODE_DESCRIPTOR_SIZE) {
    BT_LOG(t, "ERROR: First record pointer %u != 14 in node %u.\n", first, node);
    return -1;
  }
  // Link 0 passes and means that there is no neighbour, since node 0 is never a sibling.
  if (flink >= h.totalNodes) {
    BT_LOG(t, "ERROR: Node %u's fLink is out of range (%u, node count %u).\n", node, flink, h.totalNodes);
    return -1;
  }
  if (blink >= h.totalNodes) {
    BT_LOG(t, "ERROR: Node %u's bLink is out of range (%u, node count %u).\n", node, blink, h.totalNodes);
    return -1;
  }
  if (reserved != 0) {
    BT_LOG(t, "ERROR: Node %u's reserved field is set to %08x (non-zero).\n", node, reserved);
    return -1;
  }
  // The offsets must lie between the descriptor and the start of the offset
  // table, in ascending order; only then can records and free space be
  // computed without wrapping.
  bool damaged = BT_NODE_DESCRIPTOR_SIZE + 2 * (static_cast<uint64_t>(nrec) + 1) > ns;
  // The table has one slot per record plus one for the start of free space. Its size is checked
  // before the limit is computed, as the subtraction would wrap if the table did not fit. In a
  // 512-byte node with 3 records the table takes 8 bytes and the limit is 504.
  if (!damaged) {
    const uint32_t limit = ns - 2 * (nrec + 1);
    uint32_t previous = BT_NODE_DESCRIPTOR_SIZE;
    for (uint32_t i = 0; i <= nrec && !damaged; i++) {
      uint32_t off = bt_node_offset(n, ns, i);
      damaged = off > limit || off < previous;
      previous = off;
    }
  }
  // Header and map nodes are left out because their records carry no keys.
  if (!damaged && (kind == BT_LEAF_NODE || kind == BT_INDEX_NODE))
    damaged = !records_parse(t, n, nrec, kind == BT_INDEX_NODE, check_children);
  if (damaged) {
    BT_LOG(t, "ERROR: Node %u is damaged.  Run a repair utility.\n", node);
    return -1;
  }
  // A map node is one single record that runs to a fixed distance from the end of the node, so its
  // number of bits follows from the node size alone.
  if (kind == BT_MAP_NODE && (nrec != 1 || bt_node_offset(n, ns, 1) != ns - BT_MAP_NODE_FREE_OFFSET_FROM_END)) {
    BT_LOG(t, "ERROR: Map node %u is invalid.  Run a repair utility.\n", node);
    return -1;
  }
  return 0;
}

// ---- Node buffers ----------------------------------------------------------------------

uint8_t *bt_get_buffer(BTree *tree, uint32_t node) { return bt_get_buffer_ex(tree, node, true); }
// For a node whose contents on disk do not matter: nothing is read and the buffer starts out
// dirty. If the node is already cached, the cached buffer is returned as it is.
uint8_t *bt_get_new_buffer(BTree *tree, uint32_t node) { return bt_get_buffer_ex(tree, node, false); }

// Returns the node's bytes with a reference that the caller must give back through
// bt_release_buffer, or null on failure. The loop starts again from the lookup whenever the mutex
// was dropped, because another thread may have brought in the same node meanwhile.
uint8_t *bt_get_buffer_ex(BTree *t, uint32_t node, bool read) {
  BT_ASSERT(node != ~0u);
  // Other nodes need the header for the node size, the node count and the key format. Node 0 is
  // exempt because loading the header comes through here itself.
  if (node != 0 && !bt_header(t))
    return nullptr;

  bool took_lock = false;
  auto give_back = [&] {
    if (took_lock)
      bt_client_unlock(t);
  };
  std::unique_lock<std::mutex> lk(t->buffer_mutex);
  BTreeBufferElt *e;
  for (;;) {
    e = hash_lookup(t, node);
    if (e) {
      // Another thread is reading this node. Wait and look it up again instead of reading it
      // twice.
      if ((e->flags & BT_ELT_READING) && !(e->flags & BT_ELT_FAILED)) {
        t->buffer_cond.wait(lk);
        continue;
      }
      uint8_t *result = nullptr;
      // A failed element stays in its bucket until it is reused or invalidated; until then
      // requests for the node return null without touching the disk.
      if (!(e->flags & BT_ELT_FAILED)) {
        retain_elt(t, e);
        result = e->bytes();
      }
      lk.unlock();
      give_back();
      return result;
    }
    // The client lock comes before the buffer mutex, the order bt_flush uses. Blocking on it with
    // the mutex held could deadlock, so it is only tried here. If that fails, the mutex is
    // dropped, the client lock is waited for, and the search starts over with it held.
    if (read && !took_lock && bt_has_client_lock(t)) {
      if (!t->callbacks->trylock(t->client)) {
        lk.unlock();
        bt_client_lock(t);
        took_lock = true;
        lk.lock();
        continue;
      }
      took_lock = true;
    }
    // The longest idle element is reused before any new memory is allocated. A dirty one must be
    // written first, or its changes would be lost.
    if (t->idle_head) {
      e = t->idle_head;
      BT_ASSERT_TEXT(!e->refcnt, "!elt->refcnt");
      if (e->flags & (BT_ELT_DIRTY | BT_ELT_WRITING)) {
        if (bt_flush_elt(t, e, lk) < 0) {
          lk.unlock();
          give_back();
          return nullptr;
        }
        continue;
      }
      idle_remove(t, e);
      hash_remove(e);
    } else {
      void *mem = t->callbacks->alloc(elt_size(t));
      if (!mem) {
        t->error = BT_ERR_NO_MEMORY;
        lk.unlock();
        give_back();
        return nullptr;
      }
      memset(mem, 0, elt_size(t));
      e = static_cast<BTreeBufferElt *>(mem);
    }
    break;
  }

  // Resets flags, links and count. In a reused element the node bytes after it still hold the
  // former node, so whoever asks for a buffer without reading must fill in the whole node.
  memset(static_cast<void *>(e), 0, sizeof(BTreeBufferElt));
  e->node = node;
  e->refcnt = 1;
  // The element is entered before its bytes are valid, so that other threads find it and wait on
  // the reading flag. Its reference keeps it off the idle list meanwhile.
  hash_insert(t, e);
  uint8_t *bytes = e->bytes();
  if (!read) {
    // bt_mark_buffer_dirty takes the same mutex itself, so it has to be released first.
    lk.unlock();
    bt_mark_buffer_dirty(t, bytes);
    return bytes;
  }

  e->flags |= BT_ELT_READING;
  lk.unlock();
  const uint32_t ns = t->header.nodeSize;
  bool failed = false;
  int64_t n = t->callbacks->read(static_cast<uint64_t>(node) * ns, bytes, ns, t->client);
  if (n != static_cast<int64_t>(ns)) {
    t->error = BT_ERR_READ;
    failed = true;
  } else if (node == 0) {
    // Reading node 0 also refreshes the cached header, and the checks below work from these new
    // values.
    bt_header_from_bytes(&t->header, bytes + BT_HEADER_RECORD_OFFSET);
    if (t->header.nodeSize != ns) {
      t->error = BT_ERR_BAD_NODE;
      failed = true;
      // The size in use is put back because the element was allocated with it, and elt_size must
      // give the same figure when the element is freed.
      t->header.nodeSize = static_cast<uint16_t>(ns);
    } else {
      const uint32_t a = t->header.attributes;
      // The fixed-key attribute takes precedence: with it set, the big-key attribute has no effect
      // on the choice of parser.
      t->record_parser = (a & BT_FIXED_KEYS)  ? bt_parse_fixed_key_record
                         : (a & BT_BIG_KEYS) ? bt_parse_big_key_record
                                             : bt_parse_small_key_record;
      // Must precede the node check, which uses the node count and the key limit from this header.
      if (check_header_record(t) < 0) {
        t->error = BT_ERR_BAD_NODE;
        failed = true;
      }
    }
  }
  if (!failed && bt_check_node_internal(t, bytes, node) < 0) {
    t->error = BT_ERR_BAD_NODE;
    failed = true;
  }
  give_back();
  lk.lock();
  e->flags &= ~BT_ELT_READING;
  uint8_t *result = bytes;
  if (failed) {
    e->flags |= BT_ELT_FAILED;
    // Gives up the reference taken above, as the caller gets no buffer. Threads waiting for the
    // read wake up, find the failed mark and return null too.
    bt_release_elt(t, e, lk);
    result = nullptr;
  }
  lk.unlock();
  t->buffer_cond.notify_all();
  return result;
}

void bt_release_buffer(BTree *t, uint8_t *bytes) {
  if (!bytes)
    return;
  std::unique_lock<std::mutex> lk(t->buffer_mutex);
  bt_release_elt(t, elt_of(bytes), lk);
}

void bt_retain_buffer(BTree *t, uint8_t *bytes) {
  std::lock_guard<std::mutex> lk(t->buffer_mutex);
  retain_elt(t, elt_of(bytes));
}

void bt_mark_buffer_dirty(BTree *t, uint8_t *bytes) {
  if (!bytes)
    return;
  BTreeBufferElt *e = elt_of(bytes);
  std::lock_guard<std::mutex> lk(t->buffer_mutex);
  // A buffer that is already queued keeps its place; appending it twice would corrupt the list.
  if (e->flags & BT_ELT_DIRTY)
    return;
  dirty_append(t, e);
  e->flags |= BT_ELT_DIRTY;
}

// Writes all dirty buffers, stopping at the first failure with the rest still queued. The client
// lock is taken before the buffer mutex.
int bt_flush(BTree *t) {
  bt_client_lock(t);
  int rc = 0;
  {
    std::unique_lock<std::mutex> lk(t->buffer_mutex);
    // The head is read afresh each time, since bt_flush_elt drops the mutex and the list can
    // change. It takes the element off the list before writing, so the loop moves forward.
    while (t->dirty_head) {
      BTreeBufferElt *e = t->dirty_head;
      BT_ASSERT_TEXT(e->flags & BT_ELT_DIRTY, "elt->dirty");
      if (bt_flush_elt(t, e, lk) < 0) {
        rc = -1;
        break;
      }
    }
  }
  bt_client_unlock(t);
  return rc;
}

// ---- Header ----------------------------------------------------------------------------

BTreeHeaderRecord *bt_header(BTree *t) {
  // The acquire load pairs with the release store in bt_load_header: a thread that sees the buffer
  // also sees the header fields decoded before it was stored.
  if (t->header_buffer.load(std::memory_order_acquire))
    return &t->header;
  return bt_load_header(t);
}

BTreeHeaderRecord *bt_load_header(BTree *t) {
  // The reference obtained here is kept for as long as header_buffer points at the buffer, so node
  // 0 stays off the idle list.
  uint8_t *b = bt_get_buffer(t, 0);
  if (!b)
    return nullptr;
  std::unique_lock<std::mutex> lk(t->buffer_mutex);
  uint8_t *old = t->header_buffer.load();
  if (b != old) {
    t->header_buffer.store(b, std::memory_order_release);
    if (old)
      bt_release_elt(t, elt_of(old), lk);
  } else {
    // Another thread loaded the header first and its reference is already the kept one, so this
    // extra one is given back.
    bt_release_elt(t, elt_of(b), lk);
  }
  return &t->header;
}

// To be called after changing the fields of the cached header; until then the node 0 buffer holds
// the old values. The disk is reached at a later flush or through bt_write_header.
void bt_store_header(BTree *t) {
  uint8_t *b = t->header_buffer.load();
  if (!b)
    return;
  bt_header_to_bytes(&t->header, b + BT_HEADER_RECORD_OFFSET);
  bt_mark_buffer_dirty(t, b);
}

int bt_write_header(BTree *t) {
  std::unique_lock<std::mutex> lk(t->buffer_mutex);
  uint8_t *b = t->header_buffer.load();
  if (!b)
    return -1;
  return bt_flush_elt(t, elt_of(b), lk);
}

int bt_write_buffer(BTree *t, uint8_t *bytes) {
  std::unique_lock<std::mutex> lk(t->buffer_mutex);
  return bt_flush_elt(t, elt_of(bytes), lk);
}

// Detaches every cached node, so that later requests read from disk again. Buffers still
// referenced stay allocated and readable for their holders, but changes not yet written are
// dropped, because an all-ones node number is never written.
int bt_invalidate_buffers(BTree *t) {
  bt_client_lock(t);
  uint8_t *header;
  {
    std::lock_guard<std::mutex> lk(t->buffer_mutex);
    for (uint32_t i = 0; i < BT_HASH_BUCKETS; i++) {
      BTreeBufferElt *e = t->buckets[i];
      while (e) {
        BTreeBufferElt *next = e->hash_next;
        e->node = ~0u;
        e->hash_next = nullptr;
        e->hash_prevp = nullptr;
        e = next;
      }
      t->buckets[i] = nullptr;
    }
    // Clearing the pointer makes the next bt_header call load node 0 anew. The reference is
    // released after the block because bt_release_buffer takes the mutex itself.
    header = t->header_buffer.exchange(nullptr);
  }
  bt_release_buffer(t, header);
  bt_client_unlock(t);
  return 0;
}

// ---- Opening, creating, closing ---------------------------------------------------------

namespace {

BTree *new_tree(const BTreeCallbacks *cb, void *client, bt_key_comparator cmp) {
  void *mem = cb->alloc(sizeof(BTree));
  if (!mem)
    return nullptr;
  memset(mem, 0, sizeof(BTree));
  BTree *t = new (mem) BTree;
  t->callbacks = cb;
  t->alloc_size = sizeof(BTree);
  t->client = client;
  t->key_comparator = cmp;
  // An empty list has its tail pointer at its own head, so the first append can store through it
  // without a special case.
  t->idle_tailp = &t->idle_head;
  t->dirty_tailp = &t->dirty_head;
  return t;
}

// Frees the elements on the idle list and then the tree, so every reference must have been given
// back before. The callbacks and the size are copied out first because the destructor ends the
// life of the object that holds them.
void free_idle_and_tree(BTree *t) {
  while (BTreeBufferElt *e = t->idle_head) {
    idle_remove(t, e);
    hash_remove(e);
    free_elt(t, e);
  }
  const BTreeCallbacks *cb = t->callbacks;
  size_t size = t->alloc_size;
  t->~BTree();
  cb->free(t, size);
}

} // namespace

BTree *bt_open(const BTreeCallbacks *cb, void *client, bt_key_comparator cmp, int *error) {
  int dummy;
  if (!error)
    error = &dummy;
  // The node size is not known yet, so just the smallest possible node is read to find it in the
  // header record.
  uint8_t first[BT_MIN_NODE_SIZE];
  if (cb->read(0, first, sizeof first, client) != static_cast<int64_t>(sizeof first)) {
    *error = BT_OPEN_EIO;
    return nullptr;
  }
  uint32_t ns = load_be16(first + BT_HEADER_RECORD_OFFSET + bt_header_at::nodeSize);
  if (ns < BT_MIN_NODE_SIZE) {
    BT_LOG_CB(cb, client, "bt_open: probably not a BTree file (node size: %u)", ns);
    *error = BT_OPEN_EBADF;
    return nullptr;
  }
  BTree *t = new_tree(cb, client, cmp);
  if (!t) {
    *error = BT_OPEN_ENOMEM;
    return nullptr;
  }
  *error = 0;
  // Must be set before the header is loaded: it gives the size of the buffer and of the read, and
  // the header that comes in has to agree with it.
  t->header.nodeSize = static_cast<uint16_t>(ns);
  if (!bt_load_header(t)) {
    *error = t->error == BT_ERR_READ ? BT_OPEN_EIO : BT_OPEN_EBADF;
    // The failed load has already given up its reference, so the element of node 0 is on the idle
    // list and is freed with the tree.
    free_idle_and_tree(t);
    return nullptr;
  }
  return t;
}

BTree *bt_create(const BTreeCallbacks *cb, void *client, bt_key_comparator cmp, uint32_t node_size,
                 uint32_t max_key_len, uint32_t attributes, uint32_t node_count) {
  uint8_t *scratch = static_cast<uint8_t *>(cb->alloc(node_size));
  BT_ASSERT(max_key_len && cmp && node_size > BT_HEADER_NODE_OVERHEAD);
  if (!scratch)
    return nullptr;
  // Frees the scratch node; whatever was already grown or written in the file stays.
  auto fail = [&]() -> BTree * {
    cb->free(scratch, node_size);
    return nullptr;
  };
  // A count of 0 still makes one node, the header itself.
  const uint32_t n_nodes = node_count ? node_count : 1;
  memset(scratch, 0, node_size);

  BTreeHeaderRecord h{};
  h.nodeSize = static_cast<uint16_t>(node_size);
  h.maxKeyLength = static_cast<uint16_t>(max_key_len);
  h.totalNodes = n_nodes;
  h.freeNodes = n_nodes - 1;
  h.attributes = attributes;
  // Keys above the small limit need the wider length field, and index records then hold keys at
  // their own length instead of padded to the maximum.
  if (max_key_len > BT_SMALL_KEY_LIMIT)
    h.attributes |= BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS;

  uint8_t *map = scratch + BT_HEADER_MAP_OFFSET;
  bt_map_set(map, 0);
  const uint64_t header_bits = bt_header_map_bits(node_size);
  uint32_t map_nodes = 0;
  if (n_nodes > header_bits) {
    // Bits per map node, rounded down to whole 32-bit words, then a rounded-up division for the
    // nodes the header's map does not cover. With 10000 nodes, 2000 bits in the header and 4010 in
    // a map node, m is 4000 and (8000 + 3999) / 4000 gives 2 map nodes.
    const uint64_t m = (bt_map_node_bits(node_size) / 32) * 32;
    map_nodes = static_cast<uint32_t>((n_nodes - header_bits + m - 1) / m);
    // Map nodes take the numbers from 1 to map_nodes, directly after the header, and are marked as
    // used there. The header's forward link starts their chain.
    for (uint32_t i = 1; i <= map_nodes; i++)
      bt_map_set(map, i);
    bt_node_set_flink(scratch, 1);
    h.freeNodes = n_nodes - 1 - map_nodes;
  }
  scratch[BT_DESC_KIND] = static_cast<uint8_t>(BT_HEADER_NODE);
  bt_node_set_num_records(scratch, BT_HEADER_NODE_RECORDS);
  bt_header_to_bytes(&h, scratch + BT_HEADER_RECORD_OFFSET);
  bt_node_set_offset(scratch, node_size, 0, BT_HEADER_RECORD_OFFSET);
  bt_node_set_offset(scratch, node_size, 1, BT_USER_DATA_OFFSET);
  bt_node_set_offset(scratch, node_size, 2, BT_HEADER_MAP_OFFSET);
  // Three records need four 2-byte offsets, which take the last 8 bytes. The free space starts
  // right there, so the map record fills the rest of the node.
  bt_node_set_offset(scratch, node_size, 3, node_size - 8);

  uint32_t grown = n_nodes;
  if (cb->grow(&grown, node_size, client) < 0)
    return fail();
  if (cb->write(0, scratch, node_size, client) != static_cast<int64_t>(node_size))
    return fail();
  for (uint32_t i = 1; i <= map_nodes; i++) {
    memset(scratch, 0, node_size);
    // Each map node links to the next and the last one ends the chain with 0.
    bt_node_set_flink(scratch, i < map_nodes ? i + 1 : 0);
    scratch[BT_DESC_KIND] = static_cast<uint8_t>(BT_MAP_NODE);
    bt_node_set_num_records(scratch, 1);
    bt_node_set_offset(scratch, node_size, 0, BT_NODE_DESCRIPTOR_SIZE);
    bt_node_set_offset(scratch, node_size, 1, node_size - BT_MAP_NODE_FREE_OFFSET_FROM_END);
    if (cb->write(static_cast<uint64_t>(i) * node_size, scratch, node_size, client) !=
        static_cast<int64_t>(node_size))
      return fail();
  }
  cb->free(scratch, node_size);
  // Opening reads back what was just written, so a new tree passes the same header checks as an
  // existing one.
  return bt_open(cb, client, cmp, nullptr);
}

int bt_close(BTree *tree) { return bt_close_ex(tree, 0); }

int bt_close_ex(BTree *t, uint32_t flags) {
  // Set before anything is released, because a release can flush idle buffers.
  if (flags & BT_CLOSE_DISCARD)
    t->discard = true;
  // The tree's own reference to node 0 goes first; otherwise the scan below would report it as a
  // leaked buffer.
  bt_release_buffer(t, t->header_buffer.exchange(nullptr));

  const pthread_t self = pthread_self();
  // Each pass deals with at most one iterator or buffer and then scans again from the first
  // bucket, since the locks were dropped and the lists may have changed. The loop ends when a full
  // scan finds no iterator and no reference.
  for (bool again = true; again;) {
    again = false;
    std::unique_lock<std::mutex> blk(t->buffer_mutex);
    std::unique_lock<std::mutex> ilk(t->iterator_mutex);
    for (uint32_t b = 0; b < BT_HASH_BUCKETS && !again; b++) {
      for (BTreeBufferElt *e = t->buckets[b]; e && !again; e = e->hash_next) {
        if (BTreeIterator *it = e->iterators) {
          // Iterators of the closing thread can be released here, as nobody else will do it. Those
          // of other threads may be in use, so the close waits for their owners.
          if (pthread_equal(it->owner, self)) {
            if (it->magic != BTI_MAGIC_STACK)
              BT_LOG(t, "iterator %p leaked (at node %u, record %u)\n", static_cast<void *>(it), it->node,
                     it->record);
            ilk.unlock();
            blk.unlock();
            if (it->magic == BTI_MAGIC_STACK)
              bti_stack_cleanup_abc(it);
            else
              bti_release(it);
          } else {
            // The wait gives up just the iterator mutex. The buffer mutex has to be released by
            // hand, or the other threads could not give back their buffers.
            blk.unlock();
            t->iterator_cond.wait(ilk);
          }
          again = true;
        } else if (e->refcnt) {
          BT_LOG(t, "buffer %p leaked (node %u)\n", static_cast<void *>(e), e->node);
          // Forces the count to 1 so that a single release makes the element idle, however many
          // references were leaked.
          e->refcnt = 1;
          ilk.unlock();
          bt_release_elt(t, e, blk);
          again = true;
        }
      }
    }
  }

  // Must come before the close callback, since the writes still need the client. When changes are
  // discarded, this empties the dirty list without writing.
  int flushed = bt_flush(t);
  int result = 0;
  if (t->callbacks->close)
    result = t->callbacks->close(t->client);
  // A failed flush lost changes: the close must not report success.
  if (flushed < 0) {
    result = -1;
    errno = EIO;
  }
  free_idle_and_tree(t);
  return result;
}

// ---- Dump ---------------------------------------------------------------------------------

namespace {

void dump_key(BTree *t, const uint8_t *key, uint16_t len) {
  if (!len) {
    fputs("<empty> ", stderr);
    return;
  }
  if (t->key_printer) {
    t->key_printer(key, len);
    return;
  }
  fputs("{ ", stderr);
  for (uint16_t i = 0; i < len; i++)
    fprintf(stderr, "%02x ", key[i]);
  fputs("} ", stderr);
}

} // namespace

void bt_dump(BTree *t, bool with_data) {
  BTreeHeaderRecord *h = bt_header(t);
  if (!h) {
    fputs("btree: unable to read header!\n", stderr);
    return;
  }
  fprintf(stderr,
          "Header\n======\n\ntreeDepth:      %u\nrootNode:       %u\nleafRecords:    %u\nfirstLeafNode:  %u\n"
          "lastLeafNode:   %u\nnodeSize:       %u\nmaxKeyLength:   %u\ntotalNodes:     %u\nfreeNodes:      %u\n"
          "reserved1:      %u\nclumpSize:      %u\nbtreeType:      %u\nkeyCompareType: %02x\nattributes:     %08x\n",
          h->treeDepth, h->rootNode, h->leafRecords, h->firstLeafNode, h->lastLeafNode, h->nodeSize,
          h->maxKeyLength, h->totalNodes, h->freeNodes, h->reserved1, h->clumpSize, h->btreeType,
          h->keyCompareType, h->attributes);
  for (int row = 0; row < 4; row++)
    fprintf(stderr, "%s%08x %08x %08x %08x\n", row ? "                " : "reserved3:      ", h->reserved3[row * 4],
            h->reserved3[row * 4 + 1], h->reserved3[row * 4 + 2], h->reserved3[row * 4 + 3]);
  fputs("\n", stderr);

  // No level can have more nodes than the tree, so this bound ends the walk even if sibling links
  // form a loop.
  const uint32_t limit = h->totalNodes;
  fputs("Index Nodes\n===========\n", stderr);
  {
    BTreeStackIterator it(t);
    // A height above 1 means that there is at least one index level; a tree whose root is a leaf
    // has nothing to show here.
    if (bti_goto_first_index_record_unsafe(it) == 0 && bti_node_height(it) > 1) {
      uint32_t level_start = bti_node(it);
      for (uint32_t levels = 0; level_start && levels < BT_MAX_HEIGHT; levels++) {
        uint32_t next_level = 0;
        uint32_t node = level_start;
        for (uint32_t steps = 0; node && steps < limit; steps++) {
          // A node that cannot be read ends this level, not the dump: the next level is already
          // known from the first node.
          if (bti_goto_record(it, node, 0) < 0)
            break;
          if (bti_node_type(it) != BT_INDEX_NODE)
            break;
          const uint8_t *n = bti_node_buffer(it);
          fprintf(stderr, "\n%09u %09u %09u\t(%u)\t", node, bt_node_flink(n), bt_node_blink(n), bt_node_height(n));
          for (uint32_t r = 0; r < bti_num_records(it); r++) {
            bti_goto_record_in_node(it, r);
            uint16_t kl, dl;
            const uint8_t *k = bti_key(it, &kl);
            const uint8_t *d = bti_data(it, &dl);
            fputs("\n\t\t", stderr);
            dump_key(t, k, kl);
            uint32_t child = dl >= 4 ? load_be32(d) : 0;
            fprintf(stderr, "-> %u\t", child);
            // The first child of the level's first node starts the next level down. Children of
            // nodes at height 2 are leaves, which are listed separately below, so the descent
            // stops there.
            if (node == level_start && r == 0 && bt_node_height(n) > 2)
              next_level = child;
          }
          node = bt_node_flink(n);
        }
        level_start = next_level;
      }
    }
  }
  fputs("\n\nLeaf Nodes\n==========\n", stderr);
  {
    BTreeStackIterator it(t);
    // The leaves are reached from the header and their own links, without the index, so they can
    // be listed even when index nodes are unreadable. A first leaf of 0 means an empty tree.
    uint32_t node = h->firstLeafNode;
    for (uint32_t steps = 0; node && steps < limit; steps++) {
      if (bti_goto_record(it, node, 0) < 0)
        break;
      const uint8_t *n = bti_node_buffer(it);
      fprintf(stderr, "\n%09u %09u %09u\t", node, bt_node_flink(n), bt_node_blink(n));
      for (uint32_t r = 0; r < bti_num_records(it); r++) {
        bti_goto_record_in_node(it, r);
        uint16_t kl, dl;
        const uint8_t *k = bti_key(it, &kl);
        const uint8_t *d = bti_data(it, &dl);
        fputs("\n\t\t", stderr);
        dump_key(t, k, kl);
        if (with_data && dl) {
          if (t->data_printer) {
            fputs("\n\t\t", stderr);
            t->data_printer(d, dl);
          } else {
            fprintf(stderr, "\n\t\t%u bytes of data:\n\t\t{ ", dl);
            for (uint16_t i = 0; i < dl; i++)
              fprintf(stderr, "%02x ", d[i]);
            fputs("}\n", stderr);
          }
        }
      }
      node = bt_node_flink(n);
    }
  }
  fputs("\n", stderr);
}
