// Node-level access to B-trees, for clients that read and write node bytes
// themselves (the HFS Plus engine's structural check, its tree clone and its
// tree replacement) rather than going through iterators alone.
//
// Node bytes are those answered by bt_get_buffer() and bti_node_buffer():
// a 14-byte node descriptor (forward and backward links, kind, height,
// record count; offsets BT_DESC_* of btree.h), the records, and at the end
// of the node the record offsets, slot i at nodeSize - 2 (i + 1).  Every
// field is big-endian.  The accessors here do no bounds checks: the caller
// has checked the node (bt_check_node_internal) or reads only the
// descriptor of a node of the tree's node size.
//
// The tree object itself stays private to the engine; the few things a
// node-level client needs of it (its callbacks, for the log and the
// client's lock, and its key order) are answered by functions.
#pragma once

#include <cstdint>
#include <vector>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btree.h"
#include "libfsutils/endian.h"
#include "platform/foundation/log.h"

// ---- Node descriptor -----------------------------------------------------------

inline uint32_t bt_node_flink(const uint8_t *n) { return load_be32(n + BT_DESC_FLINK); }
inline uint32_t bt_node_blink(const uint8_t *n) { return load_be32(n + BT_DESC_BLINK); }
// BT_LEAF_NODE, BT_INDEX_NODE, BT_HEADER_NODE or BT_MAP_NODE on a sound node.
inline int8_t bt_node_kind(const uint8_t *n) { return static_cast<int8_t>(n[BT_DESC_KIND]); }
inline uint8_t bt_node_height(const uint8_t *n) { return n[BT_DESC_HEIGHT]; }
inline uint16_t bt_node_num_records(const uint8_t *n) { return load_be16(n + BT_DESC_NUM_RECORDS); }
inline uint16_t bt_node_reserved(const uint8_t *n) { return load_be16(n + BT_DESC_RESERVED); }
// The setters change bytes only: the caller marks the buffer dirty.
inline void bt_node_set_flink(uint8_t *n, uint32_t v) { store_be32(n + BT_DESC_FLINK, v); }
inline void bt_node_set_blink(uint8_t *n, uint32_t v) { store_be32(n + BT_DESC_BLINK, v); }
inline void bt_node_set_num_records(uint8_t *n, uint32_t v) { store_be16(n + BT_DESC_NUM_RECORDS, v); }

// ---- Record offsets ------------------------------------------------------------

// Offset slot i of a node: the unsigned 16-bit value at nodeSize - 2 (i + 1).
// Slot i < numRecords is the start of record i; slot numRecords is the start
// of the free space.
inline uint16_t bt_node_offset(const uint8_t *n, uint32_t node_size, uint32_t i) {
  return load_be16(n + node_size - 2 * (i + 1));
}
inline void bt_node_set_offset(uint8_t *n, uint32_t node_size, uint32_t i, uint32_t v) {
  store_be16(n + node_size - 2 * (i + 1), v);
}

// Width of the key length field for header attributes (BT_FIXED_KEYS: none,
// BT_BIG_KEYS: two bytes, otherwise one).
inline uint32_t bt_key_length_width(uint32_t attributes) {
  if (attributes & BT_FIXED_KEYS)
    return 0;
  return (attributes & BT_BIG_KEYS) ? 2 : 1;
}

// ---- Node maps -----------------------------------------------------------------

// Bit n of a map is 0x80 >> (n % 8) of byte n / 8.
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

// ---- The tree's callbacks, the client's lock, the key order --------------------

// The callbacks the tree was opened or created with.
const BTreeCallbacks *bt_callbacks(const BTree *tree);
// The key order the tree compares with (bt_set_key_comparator changes it).
bt_key_comparator bt_get_key_comparator(const BTree *tree);

// The client's lock, when its callbacks give one (functions whose names end
// in _unsafe expect the caller to hold it).
inline bool bt_has_client_lock(const BTree *t) { return bt_callbacks(t)->lock != nullptr; }
inline void bt_client_lock(BTree *t) {
  if (bt_callbacks(t)->lock)
    bt_callbacks(t)->lock(bt_client(t));
}
inline void bt_client_unlock(BTree *t) {
  if (bt_callbacks(t)->unlock)
    bt_callbacks(t)->unlock(bt_client(t));
}

// ---- Logging -------------------------------------------------------------------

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
#define BT_LOG(tree, fmt, ...) BT_LOG_CB(::bt_callbacks(tree), ::bt_client(tree), fmt __VA_OPT__(, ) __VA_ARGS__)
