// Node allocation through the node map and growth of the B-tree file.
#include "libfsutils/btree/btalloc.h"

#include <cstring>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree_private.h"

uint64_t bt_map_capacity(uint32_t node_size, uint32_t total_nodes) {
  uint64_t c = bt_header_map_bits(node_size);
  const uint64_t m = bt_map_node_bits(node_size);
  while (c < total_nodes)
    c += m;
  return c;
}

namespace {

// The iterator stands on the map record holding bit `node`; *byte is its
// byte there.  -1 when the map cannot be read or ends first.
int seek_map_bit(BTreeIterator *it, uint32_t node, uint8_t **byte) {
  BTreeMapWalk walk(it);
  if (walk.first() < 0)
    return -1;
  uint64_t base = 0;
  for (;;) {
    uint16_t len;
    uint8_t *r = const_cast<uint8_t *>(bti_record(it, &len));
    if (!r)
      return -1;
    const uint64_t bits = static_cast<uint64_t>(len) * 8;
    if (node < base + bits) {
      *byte = r + (node - base) / 8;
      return 0;
    }
    base += bits;
    if (walk.next() < 0)
      return -1;
  }
}

uint8_t bit_mask(uint32_t node) { return static_cast<uint8_t>(0x80 >> (node % 8)); }

} // namespace

uint32_t bt_alloc_node(BTree *t) {
  if (bt_reserve_free_nodes(t, 1) < 0)
    return 0;
  BTreeStackIterator it(t);
  BTreeMapWalk walk(it);
  if (walk.first() < 0)
    return 0;
  uint64_t base = 0;
  uint8_t *word = nullptr;
  uint32_t value = 0;
  for (;;) {
    uint16_t len;
    uint8_t *r = const_cast<uint8_t *>(bti_record(it, &len));
    if (!r)
      return 0;
    uint32_t i = 0;
    for (; i + 4 <= len; i += 4) {
      uint32_t v = load_be32(r + i);
      if (v != 0xFFFFFFFF) {
        word = r + i;
        value = v;
        break;
      }
      base += 32;
    }
    if (!word && i < len) {
      // A tail of one to three bytes: the missing bytes count as used.
      uint32_t v = 0xFFFFFFFF;
      for (uint32_t b = 0; b < len - i; b++)
        v = (v & ~(0xFFu << (24 - 8 * b))) | (static_cast<uint32_t>(r[i + b]) << (24 - 8 * b));
      if (v != 0xFFFFFFFF) {
        word = r + i;
        value = v;
      } else {
        base += 8 * (len - i);
      }
    }
    if (word)
      break;
    if (walk.next() < 0) {
      if (bti_error(it) == BTI_ERR_END)
        t->error = BT_ERR_NO_SPACE;
      return 0;
    }
  }
  uint32_t bit = static_cast<uint32_t>(__builtin_clz(~value));
  uint64_t node = base + bit;
  BTreeHeaderRecord *h = &t->header;
  if (node >= h->totalNodes) {
    bti_dump_node(it);
    h = bt_header(t);
    if (!h || node >= h->totalNodes) {
      // The header promised free nodes that the map does not have.
      t->error = BT_ERR_NO_SPACE;
      return 0;
    }
  }
  word[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  bti_mark_dirty(it);
  h->freeNodes--;
  bt_store_header(t);
  bt_write_header(t);
  return static_cast<uint32_t>(node);
}

int bt_free_node(BTree *t, uint32_t node) {
  BTreeHeaderRecord *h = bt_header(t);
  if (!h)
    return -1;
  if (node == 0)
    return 0;
  if (node >= h->totalNodes) {
    t->error = BT_ERR_BAD_NODE_NUMBER;
    return -1;
  }
  BTreeStackIterator it(t);
  uint8_t *byte;
  // Nothing changes unless the bit can be reached and the node zeroed.
  if (seek_map_bit(it, node, &byte) < 0)
    return -1;
  uint8_t *b = bt_get_new_buffer(t, node);
  if (!b)
    return -1;
  *byte &= static_cast<uint8_t>(~bit_mask(node));
  bti_mark_dirty(it);
  if (h->freeNodes < h->totalNodes)
    h->freeNodes++;
  bt_store_header(t);
  memset(b, 0, h->nodeSize);
  bt_mark_buffer_dirty(t, b);
  bt_release_buffer(t, b);
  return 0;
}

int bt_claim_node(BTree *t, uint32_t node) {
  BTreeHeaderRecord *h = bt_header(t);
  if (!h)
    return -1;
  BTreeIterator *it = bti_create(t);
  if (!it)
    return -1;
  uint8_t *byte;
  int rc = -1;
  if (seek_map_bit(it, node, &byte) == 0 && !(*byte & bit_mask(node))) {
    *byte |= bit_mask(node);
    h->freeNodes--;
    bt_store_header(t);
    bti_mark_dirty(it);
    rc = 0;
  }
  bti_release(it);
  return rc;
}

int bt_node_in_use(BTree *t, uint32_t node) {
  BTreeStackIterator it(t);
  uint8_t *byte;
  if (seek_map_bit(it, node, &byte) < 0)
    return -1;
  return (*byte & bit_mask(node)) ? 1 : 0;
}

int bt_reserve_free_nodes(BTree *t, uint32_t count) {
  BTreeHeaderRecord *h = bt_header(t);
  if (!h)
    return -1;
  const uint64_t c = bt_map_capacity(h->nodeSize, h->totalNodes);
  if (h->freeNodes > count)
    return 0;
  uint64_t target = static_cast<uint64_t>(h->totalNodes) + count - h->freeNodes;
  if (target > c)
    target++;
  if (target > 0xFFFFFFFFull) {
    t->error = BT_ERR_NO_SPACE;
    return -1;
  }
  return bt_extend_tree(t, static_cast<uint32_t>(target));
}

int bt_extend_tree(BTree *t, uint32_t nodes) {
  BTreeHeaderRecord *hdr = bt_header(t);
  if (!hdr)
    return -1;
  const uint32_t ns = hdr->nodeSize;
  const uint64_t c = bt_map_capacity(ns, hdr->totalNodes);
  BT_ASSERT(nodes >= hdr->totalNodes);
  uint32_t n = nodes;
  if (t->callbacks->grow(&n, ns, t->client) < 0 || n < hdr->totalNodes) {
    t->error = BT_ERR_NO_SPACE;
    return -1;
  }
  const uint32_t old_total = hdr->totalNodes, old_free = hdr->freeNodes;
  hdr->totalNodes = n;
  if (n <= c) {
    hdr->freeNodes += n - old_total;
    bt_store_header(t);
    return bt_write_header(t);
  }

  // Put the old counts back when the new map cannot be linked, so that the
  // header never announces nodes the map does not cover.
  auto restore = [&](bool header_was_stored) {
    hdr->totalNodes = old_total;
    hdr->freeNodes = old_free;
    if (header_was_stored) {
      bt_store_header(t);
      bt_write_header(t);
    }
    return -1;
  };

  const uint64_t m = bt_map_node_bits(ns);
  uint32_t added = 0;
  for (uint64_t p = c; p < n; p += m) {
    uint8_t *b = bt_get_new_buffer(t, static_cast<uint32_t>(p));
    if (!b)
      return restore(false);
    memset(b, 0, ns);
    b[BT_DESC_KIND] = static_cast<uint8_t>(BT_MAP_NODE);
    bt_node_set_num_records(b, 1);
    b[BT_NODE_DESCRIPTOR_SIZE] = 0x80; // the map node covers itself
    bt_node_set_offset(b, ns, 0, BT_NODE_DESCRIPTOR_SIZE);
    bt_node_set_offset(b, ns, 1, ns - BT_MAP_NODE_FREE_OFFSET_FROM_END);
    bt_node_set_flink(b, p + m < n ? static_cast<uint32_t>(p + m) : 0);
    bt_mark_buffer_dirty(t, b);
    bt_release_buffer(t, b);
    added++;
  }

  BTreeStackIterator it(t);
  BTreeMapWalk walk(it);
  if (walk.first() < 0)
    return restore(false);
  while (bt_node_flink(bti_node_buffer(it)) != 0)
    if (walk.next() < 0)
      return restore(false);

  hdr->freeNodes += (n - old_total) - added;
  bt_store_header(t);
  if (bt_write_header(t) < 0)
    return restore(true);

  uint8_t *last = bti_node_buffer(it);
  bt_node_set_flink(last, static_cast<uint32_t>(c));
  bti_mark_dirty(it);
  // The last old map node goes to the file now, like the header.
  if (bt_write_buffer(t, last) < 0) {
    bt_node_set_flink(last, 0);
    return restore(true);
  }
  return 0;
}
