// Internals shared by the B-tree sources: the tree object, buffer elements,
// big-endian access to node bytes, the locks and the assertion and log
// hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"
#include "platform/foundation/log.h"

// ---- Big-endian fields -------------------------------------------------------

inline uint16_t bt_get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t bt_get32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void bt_put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void bt_put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Node descriptor fields of node bytes.
inline uint32_t bt_node_flink(const uint8_t *n) { return bt_get32(n + BT_DESC_FLINK); }
inline uint32_t bt_node_blink(const uint8_t *n) { return bt_get32(n + BT_DESC_BLINK); }
inline int8_t bt_node_kind(const uint8_t *n) { return static_cast<int8_t>(n[BT_DESC_KIND]); }
inline uint8_t bt_node_height(const uint8_t *n) { return n[BT_DESC_HEIGHT]; }
inline uint16_t bt_node_num_records(const uint8_t *n) { return bt_get16(n + BT_DESC_NUM_RECORDS); }
inline uint16_t bt_node_reserved(const uint8_t *n) { return bt_get16(n + BT_DESC_RESERVED); }
inline void bt_node_set_flink(uint8_t *n, uint32_t v) { bt_put32(n + BT_DESC_FLINK, v); }
inline void bt_node_set_blink(uint8_t *n, uint32_t v) { bt_put32(n + BT_DESC_BLINK, v); }
inline void bt_node_set_num_records(uint8_t *n, uint32_t v) { bt_put16(n + BT_DESC_NUM_RECORDS, v); }

// Offset slot i of a node: the unsigned 16-bit value at nodeSize - 2 (i + 1).
inline uint16_t bt_node_offset(const uint8_t *n, uint32_t node_size, uint32_t i) {
  return bt_get16(n + node_size - 2 * (i + 1));
}
inline void bt_node_set_offset(uint8_t *n, uint32_t node_size, uint32_t i, uint32_t v) {
  bt_put16(n + node_size - 2 * (i + 1), v);
}

// Width of the key length field for header attributes.
inline uint32_t bt_key_length_width(uint32_t attributes) {
  if (attributes & BT_FIXED_KEYS)
    return 0;
  return (attributes & BT_BIG_KEYS) ? 2 : 1;
}

// ---- Objects -------------------------------------------------------------------

using bt_record_parser = void (*)(BTreeIterator *, const uint8_t *, uint16_t, BTree *);

enum : uint32_t {
  BT_ELT_DIRTY = 0x1,
  BT_ELT_READING = 0x2,
  BT_ELT_WRITING = 0x4,
  BT_ELT_FAILED = 0x8,
};

// One cached node: this bookkeeping, then the node bytes, in one allocation.
struct alignas(16) BTreeBufferElt {
  BTreeBufferElt *hash_next;
  BTreeBufferElt **hash_prevp;
  BTreeBufferElt *dirty_next;
  BTreeBufferElt **dirty_prevp;
  BTreeBufferElt *idle_next;
  BTreeBufferElt **idle_prevp;
  BTreeIterator *iterators;
  uint32_t refcnt;
  uint32_t node;
  uint32_t flags;

  uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this) + sizeof(BTreeBufferElt); }
  static BTreeBufferElt *from_bytes(const uint8_t *bytes) {
    return reinterpret_cast<BTreeBufferElt *>(const_cast<uint8_t *>(bytes) - sizeof(BTreeBufferElt));
  }
};

inline constexpr uint32_t BT_HASH_BUCKETS = 1024;
inline constexpr uint32_t BT_MAX_IDLE = 256;

struct BTree {
  const BTreeCallbacks *callbacks;
  size_t alloc_size;
  std::atomic<uint8_t *> header_buffer;
  BTreeHeaderRecord header;
  int32_t error;
  // The header's node size cannot hold two index records of the longest
  // key, so a split could not build a new root: the tree is read-only.
  bool too_small_to_change = false;
  void *client;
  bt_key_comparator key_comparator;
  bt_printer key_printer;
  bt_printer data_printer;
  BTreeBufferElt *idle_head;
  BTreeBufferElt **idle_tailp;
  BTreeBufferElt *dirty_head;
  BTreeBufferElt **dirty_tailp;
  uint32_t idle_count;
  std::mutex buffer_mutex;
  std::condition_variable buffer_cond;
  std::mutex iterator_mutex;
  std::condition_variable iterator_cond;
  bool discard;
  bt_record_parser record_parser;
  BTreeBufferElt *buckets[BT_HASH_BUCKETS];
};

// ---- Locks, logging, assertions ------------------------------------------------

inline bool bt_has_client_lock(const BTree *t) { return t->callbacks->lock != nullptr; }
inline void bt_client_lock(BTree *t) {
  if (t->callbacks->lock)
    t->callbacks->lock(t->client);
}
inline void bt_client_unlock(BTree *t) {
  if (t->callbacks->unlock)
    t->callbacks->unlock(t->client);
}

// Reports through the client's log operation (with the source position and a
// code address inside the caller of the reporting function), or to the
// process log when the client gives none.
#define BT_LOG_CB(callbacks, client, fmt, ...)                                                     \
  do {                                                                                             \
    const BTreeCallbacks *cb_ = (callbacks);                                                       \
    if (cb_->log)                                                                                  \
      cb_->log((client), fmt, __FILE__, __LINE__, __builtin_return_address(0) __VA_OPT__(, ) __VA_ARGS__); \
    else                                                                                           \
      ::log_printf(fmt __VA_OPT__(, ) __VA_ARGS__);                                                \
  } while (0)
#define BT_LOG(tree, fmt, ...) BT_LOG_CB((tree)->callbacks, (tree)->client, fmt __VA_OPT__(, ) __VA_ARGS__)

#define BT_ASSERT(expr)                                                                            \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      ::btree_assertion_failed(#expr, __func__, __LINE__, __FILE__);                               \
  } while (0)

// Node maps: bit n of a map is 0x80 >> (n % 8) of byte n / 8.
inline bool bt_map_bit(const uint8_t *map, uint64_t n) { return map[n / 8] & (0x80 >> (n % 8)); }
inline void bt_map_set(uint8_t *map, uint64_t n) { map[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8)); }
inline void bt_map_clear(uint8_t *map, uint64_t n) { map[n / 8] &= static_cast<uint8_t>(~(0x80 >> (n % 8))); }

// Bits in the header node's map record and in one map node's.
inline uint64_t bt_header_map_bits(uint32_t node_size) {
  return static_cast<uint64_t>(node_size - BT_HEADER_NODE_OVERHEAD) * 8;
}
inline uint64_t bt_map_node_bits(uint32_t node_size) {
  return static_cast<uint64_t>(node_size) * 8 - BT_MAP_NODE_OVERHEAD * 8;
}

// Walking the node map: the iterator goes to the header's map record, then
// along the map-node chain.  next() fails (-1) at the end of the chain
// (iterator error 6), on a node that is not a map node, or when the chain
// comes back to a node it has passed (tree error 6).
struct BTreeMapWalk {
  BTreeIterator *it;
  std::vector<uint32_t> seen;
  explicit BTreeMapWalk(BTreeIterator *iterator) : it(iterator) {}
  int first();
  int next();
};

// Releases a buffer; the caller holds the buffer mutex through `lock`, which
// may be dropped and taken again while a dirty idle buffer is written.
void bt_release_elt(BTree *tree, BTreeBufferElt *elt, std::unique_lock<std::mutex> &lock);

// The node checks; without check_children an index record may name a node
// beyond the tree (the fast pass reports that as an inconsistency itself).
int bt_check_node(BTree *tree, const uint8_t *node_bytes, uint32_t node, bool check_children);

// Writes one buffer now when it is dirty.  0 or -1.
int bt_write_buffer(BTree *tree, uint8_t *bytes);

// Moves an iterator onto a buffer on which the caller holds a reference.
void bti_set_buffer(uint8_t *buffer, BTreeIterator *iterator);
// Marks the iterator's record as not parsed.
void bti_unparse(BTreeIterator *iterator);
