// Internals shared by the B-tree sources: the tree object, buffer elements
// and the assertion hook.  Clients that work on node bytes (the HFS Plus
// check and clone) use the public node-access header, btnode.h, which this
// one includes: big-endian fields, node descriptors, record offsets, node
// maps, the client's lock and the log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libfsutils/btree/btiter.h"
#include "libfsutils/btree/btnode.h"
#include "libfsutils/btree/btree.h"
#include "platform/foundation/log.h"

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

#define BT_ASSERT(expr)                                                                            \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      ::btree_assertion_failed(#expr, __func__, __LINE__, __FILE__);                               \
  } while (0)

// The same, reporting `text`: the engine's own wording of the invariant
// where this code spells the expression otherwise.
#define BT_ASSERT_TEXT(expr, text)                                                                 \
  do {                                                                                             \
    if (!(expr))                                                                                   \
      ::btree_assertion_failed((text), __func__, __LINE__, __FILE__);                              \
  } while (0)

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
