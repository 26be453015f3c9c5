// Iterators over B-tree records: a node, a record index in it and a reference
// on the node's buffer, with the key and data of the record parsed on demand.
//
// Functions whose names end in _unsafe do not take the client's lock; the
// searches bti_find_key, bti_find_key_or_next and bti_find_key_or_prev do.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "libfsutils/btree/btree.h"

inline constexpr uint32_t BTI_MAGIC_HEAP = 0xe444bbbb;
inline constexpr uint32_t BTI_MAGIC_STATIC = 0xabcdffff;
inline constexpr uint32_t BTI_MAGIC_STACK = 0xb111eeec;
inline constexpr uint32_t BTI_MAGIC_RELEASED = 0x0badf00d;

inline constexpr uint32_t BTI_NO_NODE = 0xFFFFFFFF;

// Iterator errors (bti_error).
enum : int {
  BTI_ERR_NONE = 0,
  BTI_ERR_NO_NODE = 1,        // no header, or no buffer for the node
  BTI_ERR_NO_MEMORY = 2,
  BTI_ERR_EMPTY = 3,          // the tree is empty
  BTI_ERR_BAD_HEIGHT = 4,     // a node of the wrong height met during a search
  BTI_ERR_NO_ROOM = 5,        // the node has no room for the record
  BTI_ERR_END = 6,            // past the last record
  BTI_ERR_BEGIN = 7,          // before the first record
  BTI_ERR_ZERO_CHILD = 8,     // an index record with child 0 during a search
  BTI_ERR_BAD_KIND = 9,       // a node of the wrong kind during a search
  BTI_ERR_EXISTS = 10,        // the key already exists
  BTI_ERR_EMPTY_NODE = 11,    // the node to delete from has no records
  BTI_ERR_BAD_PARENT = 12,    // the parent index record does not point to the node
};

struct BTreeIterator {
  BTreeIterator *next;   // next iterator on the same buffer
  BTreeIterator **prevp; // the link that points to this one
  BTree *tree;
  uint32_t node;
  uint32_t record;
  int32_t error;
  uint8_t *buffer;
  const uint8_t *key;
  const uint8_t *data; // BTI_NOT_PARSED after every move
  uint16_t key_len;
  uint16_t data_len;
  uint32_t magic;
  pthread_t owner;
  // Node links followed since the iterator was last placed by a goto or a
  // search; bounded by totalNodes so that looping chains end.
  uint32_t hops;
};

// A search path, indexed by node height.
struct BTreePathEntry {
  uint32_t node;
  uint32_t record;
};
// Enough path entries for any tree (heights are one byte).
inline constexpr uint32_t BT_MAX_PATH = BT_MAX_HEIGHT + 2;

// ---- Life ----------------------------------------------------------------------

BTreeIterator *bti_create(BTree *tree);
BTreeIterator *bti_copy(BTreeIterator *iterator);
void bti_release(BTreeIterator *iterator);
// Prepares caller storage as a static (BTI_MAGIC_STATIC) or stack
// (BTI_MAGIC_STACK) iterator.
void bti_init_static(BTreeIterator *iterator, BTree *tree);
void bti_init_stack(BTreeIterator *iterator, BTree *tree);
void bti_stack_cleanup_abc(BTreeIterator *iterator);
int bti_error(const BTreeIterator *iterator);
void bti_set_error(BTreeIterator *iterator, int error);

// A stack iterator that leaves its buffer when it goes out of scope.
class BTreeStackIterator {
public:
  explicit BTreeStackIterator(BTree *tree) { bti_init_stack(&it_, tree); }
  ~BTreeStackIterator() { bti_stack_cleanup_abc(&it_); }
  BTreeStackIterator(const BTreeStackIterator &) = delete;
  BTreeStackIterator &operator=(const BTreeStackIterator &) = delete;
  BTreeIterator *get() { return &it_; }
  operator BTreeIterator *() { return &it_; }
  BTreeIterator *operator->() { return &it_; }

private:
  BTreeIterator it_;
};

// ---- Positioning ---------------------------------------------------------------

int bti_goto_record(BTreeIterator *iterator, uint32_t node, uint32_t record);
int bti_goto_map_record(BTreeIterator *iterator);
int bti_goto_first_index_record_unsafe(BTreeIterator *iterator);
int bti_goto_first_record_unsafe(BTreeIterator *iterator);
int bti_goto_last_record_unsafe(BTreeIterator *iterator);
void bti_goto_record_in_node(BTreeIterator *iterator, uint32_t record);
void bti_first_in_node(BTreeIterator *iterator);
void bti_last_in_node(BTreeIterator *iterator);

// ---- Stepping ------------------------------------------------------------------

int bti_next_in_node(BTreeIterator *iterator);
int bti_prev_in_node(BTreeIterator *iterator);
int bti_next_unsafe(BTreeIterator *iterator);
int bti_prev_unsafe(BTreeIterator *iterator);
const uint8_t *bti_next_record_unsafe(BTreeIterator *iterator, uint16_t *length);
const uint8_t *bti_next_key_unsafe(BTreeIterator *iterator, uint16_t *length);
const uint8_t *bti_next_data_unsafe(BTreeIterator *iterator, uint16_t *length);
const uint8_t *bti_prev_record_unsafe(BTreeIterator *iterator, uint16_t *length);
const uint8_t *bti_prev_key_unsafe(BTreeIterator *iterator, uint16_t *length);
const uint8_t *bti_prev_data_unsafe(BTreeIterator *iterator, uint16_t *length);

// ---- Access --------------------------------------------------------------------

inline uint32_t bti_node(const BTreeIterator *iterator) { return iterator->node; }
int bti_node_type(const BTreeIterator *iterator);
uint32_t bti_node_height(const BTreeIterator *iterator);
uint32_t bti_num_records(const BTreeIterator *iterator);
uint8_t *bti_node_buffer(const BTreeIterator *iterator);
const uint8_t *bti_record(const BTreeIterator *iterator, uint16_t *length);
uint16_t bti_record_len(const BTreeIterator *iterator, uint32_t index);
const uint8_t *bti_key(BTreeIterator *iterator, uint16_t *length);
const uint8_t *bti_data(BTreeIterator *iterator, uint16_t *length);
// Free bytes of the node (signed: a damaged node can not make it wrap).
int bti_free_space_in_node(const BTreeIterator *iterator);
uint8_t *bti_record_offset_ptr(const BTreeIterator *iterator, uint32_t index);
void bti_mark_dirty(BTreeIterator *iterator);

// ---- Searches ------------------------------------------------------------------

int bti_find_key_unsafe(BTreeIterator *iterator, const void *key, uint16_t key_len, BTreePathEntry *path);
int bti_find_key(BTreeIterator *iterator, const void *key, uint16_t key_len, BTreePathEntry *path);
int bti_find_key_or_next(BTreeIterator *iterator, const void *key, uint16_t key_len);
int bti_find_key_or_prev(BTreeIterator *iterator, const void *key, uint16_t key_len);

// ---- Low-level record edits ------------------------------------------------------

int bti_ll_insert_key_and_data(BTreeIterator *iterator, const void *key, uint16_t key_len, const void *data,
                               uint16_t data_len);
int bti_ll_insert_record(BTreeIterator *iterator, const void *record, uint16_t length);
void bti_ll_delete_record(BTreeIterator *iterator);
int bti_init_node(BTreeIterator *iterator, uint32_t node, int8_t kind, uint8_t height);
int bti_copy_node(BTreeIterator *iterator, uint32_t node);
void bt_wait_for_foreign_iterators(BTree *tree, uint8_t *buffer);
void bti_dump_node(BTreeIterator *iterator);

// Record layouts (the tree's record_parser is one of them).
void bt_parse_fixed_key_record(BTreeIterator *iterator, const uint8_t *record, uint16_t length, BTree *tree);
void bt_parse_big_key_record(BTreeIterator *iterator, const uint8_t *record, uint16_t length, BTree *tree);
void bt_parse_small_key_record(BTreeIterator *iterator, const uint8_t *record, uint16_t length, BTree *tree);
