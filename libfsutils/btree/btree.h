// HFS-format B-tree files: the tree object, its client callbacks and the
// cache of node buffers.
//
// The engine never touches a file itself.  Every read, write, growth, lock,
// allocation and log line goes through the client's BTreeCallbacks.  A
// B-tree file is a run of fixed-size nodes: node 0 is the header node, map
// nodes hold the rest of the node allocation bitmap, and index and leaf
// nodes hold the records.  All multi-byte integers on disk are big-endian.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct BTree;
struct BTreeIterator;

// ---- On-disk layout --------------------------------------------------------

inline constexpr uint32_t BT_NODE_DESCRIPTOR_SIZE = 14;

// Node descriptor fields (byte offsets inside a node).
inline constexpr uint32_t BT_DESC_FLINK = 0;
inline constexpr uint32_t BT_DESC_BLINK = 4;
inline constexpr uint32_t BT_DESC_KIND = 8;
inline constexpr uint32_t BT_DESC_HEIGHT = 9;
inline constexpr uint32_t BT_DESC_NUM_RECORDS = 10;
inline constexpr uint32_t BT_DESC_RESERVED = 12;

// Node kinds.
inline constexpr int8_t BT_LEAF_NODE = -1;
inline constexpr int8_t BT_INDEX_NODE = 0;
inline constexpr int8_t BT_HEADER_NODE = 1;
inline constexpr int8_t BT_MAP_NODE = 2;

// The header node: header record, user data record, map record.
inline constexpr uint32_t BT_HEADER_RECORD_OFFSET = 14;
inline constexpr uint32_t BT_HEADER_RECORD_SIZE = 106;
inline constexpr uint32_t BT_USER_DATA_OFFSET = 120;
inline constexpr uint32_t BT_USER_DATA_SIZE = 128;
inline constexpr uint32_t BT_HEADER_MAP_OFFSET = 248;
inline constexpr uint32_t BT_HEADER_NODE_RECORDS = 3;
// Bytes of the header node that are not map record: up to the map record
// and the four offset slots at the end.
inline constexpr uint32_t BT_HEADER_NODE_OVERHEAD = 256;
// A map node: descriptor, its map record, two offset slots (and 4 bytes the
// map record leaves free so that the record stays a whole number of words).
inline constexpr uint32_t BT_MAP_NODE_OVERHEAD = 20;
inline constexpr uint32_t BT_MAP_NODE_FREE_OFFSET_FROM_END = 6;

// Header attributes.
inline constexpr uint32_t BT_BIG_KEYS = 0x2;            // 16-bit key length field
inline constexpr uint32_t BT_VARIABLE_INDEX_KEYS = 0x4; // index keys at their own length
inline constexpr uint32_t BT_FIXED_KEYS = 0x8;          // no length field, always maxKeyLength
// bt_create adds BT_BIG_KEYS | BT_VARIABLE_INDEX_KEYS above this key length.
inline constexpr uint32_t BT_SMALL_KEY_LIMIT = 40;

inline constexpr uint32_t BT_MIN_NODE_SIZE = 512;
inline constexpr uint32_t BT_MAX_HEIGHT = 255; // heights are one byte on disk

// The header record in host byte order.
struct BTreeHeaderRecord {
  uint16_t treeDepth;
  uint32_t rootNode;
  uint32_t leafRecords;
  uint32_t firstLeafNode;
  uint32_t lastLeafNode;
  uint16_t nodeSize;
  uint16_t maxKeyLength;
  uint32_t totalNodes;
  uint32_t freeNodes;
  uint16_t reserved1;
  uint32_t clumpSize;
  uint8_t btreeType;
  uint8_t keyCompareType;
  uint32_t attributes;
  uint32_t reserved3[16];
};

// The header record as it lies on disk (big-endian, after the node
// descriptor of node 0): the byte layout only, read and written field by
// field through the offsets of bt_header_at.
#pragma pack(push, 1)
struct BTreeHeaderRecordLayout {
  uint16_t treeDepth;
  uint32_t rootNode;
  uint32_t leafRecords;
  uint32_t firstLeafNode;
  uint32_t lastLeafNode;
  uint16_t nodeSize;
  uint16_t maxKeyLength;
  uint32_t totalNodes;
  uint32_t freeNodes;
  uint16_t reserved1;
  uint32_t clumpSize;
  uint8_t btreeType;
  uint8_t keyCompareType;
  uint32_t attributes;
  uint32_t reserved3[16];
};
#pragma pack(pop)
static_assert(sizeof(BTreeHeaderRecordLayout) == BT_HEADER_RECORD_SIZE);
static_assert(offsetof(BTreeHeaderRecordLayout, rootNode) == 2);
static_assert(offsetof(BTreeHeaderRecordLayout, nodeSize) == 18);
static_assert(offsetof(BTreeHeaderRecordLayout, totalNodes) == 22);
static_assert(offsetof(BTreeHeaderRecordLayout, clumpSize) == 32);
static_assert(offsetof(BTreeHeaderRecordLayout, btreeType) == 36);
static_assert(offsetof(BTreeHeaderRecordLayout, keyCompareType) == 37);
static_assert(offsetof(BTreeHeaderRecordLayout, attributes) == 38);
static_assert(offsetof(BTreeHeaderRecordLayout, reserved3) == 42);

namespace bt_header_at {
#define BT_HEADER_FIELD(name) inline constexpr size_t name = offsetof(BTreeHeaderRecordLayout, name)
BT_HEADER_FIELD(treeDepth);
BT_HEADER_FIELD(rootNode);
BT_HEADER_FIELD(leafRecords);
BT_HEADER_FIELD(firstLeafNode);
BT_HEADER_FIELD(lastLeafNode);
BT_HEADER_FIELD(nodeSize);
BT_HEADER_FIELD(maxKeyLength);
BT_HEADER_FIELD(totalNodes);
BT_HEADER_FIELD(freeNodes);
BT_HEADER_FIELD(reserved1);
BT_HEADER_FIELD(clumpSize);
BT_HEADER_FIELD(btreeType);
BT_HEADER_FIELD(keyCompareType);
BT_HEADER_FIELD(attributes);
BT_HEADER_FIELD(reserved3);
#undef BT_HEADER_FIELD
} // namespace bt_header_at

// Header record <-> big-endian bytes (BT_HEADER_RECORD_SIZE of them).
void bt_header_from_bytes(BTreeHeaderRecord *header, const uint8_t *bytes);
void bt_header_to_bytes(const BTreeHeaderRecord *header, uint8_t *bytes);

// ---- Client callbacks -------------------------------------------------------

struct BTreeCallbacks {
  // Node I/O; anything but the full length is a failure.
  int64_t (*read)(uint64_t offset, void *buffer, uint64_t length, void *client);
  int64_t (*write)(uint64_t offset, const void *buffer, uint64_t length, void *client);
  // Makes the file hold *node_count nodes; may raise the count.  0 or negative.
  int (*grow)(uint32_t *node_count, uint32_t node_size, void *client);
  // The client's lock, re-entrant for the thread holding it; optional, all
  // three or none.
  void (*lock)(void *client);
  int (*trylock)(void *client);
  void (*unlock)(void *client);
  // Why the last read of the fast-pass reader failed.
  int64_t (*last_error)(void);
  void *(*alloc)(size_t size);
  void (*free)(void *pointer, size_t size);
  // Optional; called by bt_close, whose result it becomes.
  int (*close)(void *client);
  // printf-style diagnostics: (client, format, source file, line, code
  // address inside the caller of the reporting function, arguments...).
  // Optional: without it lines go to the process log.
  void (*log)(void *client, const char *format, const char *file, int line, const void *caller, ...);
};

// Negative, 0 or positive as key a sorts before, equal to or after key b;
// lengths count key bytes without the length field.
using bt_key_comparator = int (*)(const void *a, uint16_t a_len, const void *b, uint16_t b_len, void *client);
// Printers for the dumps.
using bt_printer = void (*)(const void *bytes, uint16_t length);

// ---- Tree error codes (bt_error) -------------------------------------------

enum : int {
  BT_ERR_NONE = 0,
  BT_ERR_WRITE = 1,         // a node write was short, or a failed buffer was to be written
  BT_ERR_READ = 2,          // a node read was short
  BT_ERR_NO_SPACE = 4,      // no clear bit in the node map, or grow failed
  BT_ERR_BAD_NODE_NUMBER = 5, // freeing beyond totalNodes; unusable child while collapsing the root
  BT_ERR_BAD_NODE = 6,      // node 0 announced another node size, or a node failed its checks
  BT_ERR_NO_MEMORY = 7,     // no memory for a node buffer
  BT_ERR_STOPPED = 11,      // the fast pass was stopped by its callback
  BT_ERR_READER = 12,       // a read of the fast-pass reader failed
  BT_ERR_INCONSISTENT = 13, // the fast pass found the tree inconsistent
  BT_ERR_INSERT = 0x1000,   // plus the iterator error
  BT_ERR_DELETE = 0x2000,   // plus the iterator error
  BT_ERR_DATA_FOR_KEY = 0x3000,
};

// bt_open's error values: the platform's errno values.
enum : int { BT_OPEN_EIO = EIO, BT_OPEN_EBADF = EBADF, BT_OPEN_ENOMEM = ENOMEM };

// ---- Opening and closing ---------------------------------------------------

BTree *bt_open(const BTreeCallbacks *callbacks, void *client, bt_key_comparator key_comparator, int *error);
// Writes an empty B-tree file and opens it.
BTree *bt_create(const BTreeCallbacks *callbacks, void *client, bt_key_comparator key_comparator,
                 uint32_t node_size, uint32_t max_key_len, uint32_t attributes, uint32_t node_count);
// Flushes (unless flags bit 0: drop dirty nodes), calls the client's close
// and frees the tree.  -1 when the flush failed, else close's result or 0.
int bt_close(BTree *tree);
int bt_close_ex(BTree *tree, uint32_t flags);
inline constexpr uint32_t BT_CLOSE_DISCARD = 0x1;

int bt_flush(BTree *tree);
int bt_error(const BTree *tree);
void bt_set_error(BTree *tree, int code);

void *bt_client(const BTree *tree);
void bt_set_key_comparator(BTree *tree, bt_key_comparator comparator);
void bt_set_printers(BTree *tree, bt_printer key_printer, bt_printer data_printer);

// ---- Header ------------------------------------------------------------------

// The host-order header (cached, or read from node 0), or null.
BTreeHeaderRecord *bt_header(BTree *tree);
BTreeHeaderRecord *bt_load_header(BTree *tree);
// Copies the host-order header into node 0 and marks it dirty.
void bt_store_header(BTree *tree);
// Writes node 0 now.  0 or -1.
int bt_write_header(BTree *tree);

// ---- Node buffers ----------------------------------------------------------

// Forget every cached node (after the client rolled its file back).
int bt_invalidate_buffers(BTree *tree);
// The bytes of a node with one reference, or null.
uint8_t *bt_get_buffer(BTree *tree, uint32_t node);
// Like bt_get_buffer, but an uncached node is not read: its buffer comes back
// dirty for the caller to fill.
uint8_t *bt_get_new_buffer(BTree *tree, uint32_t node);
uint8_t *bt_get_buffer_ex(BTree *tree, uint32_t node, bool read);
void bt_release_buffer(BTree *tree, uint8_t *bytes);
void bt_retain_buffer(BTree *tree, uint8_t *bytes);
void bt_mark_buffer_dirty(BTree *tree, uint8_t *bytes);
uint32_t bt_buffer_node(const uint8_t *bytes);

int bt_compare_keys(BTree *tree, const void *a, uint16_t a_len, const void *b, uint16_t b_len);

// Node checks run on every node read and before every node write.  0 or -1
// (the failure is logged through the tree's log operation).
int bt_check_node_internal(BTree *tree, const uint8_t *node_bytes, uint32_t node);

// Prints the tree to the standard error stream.
void bt_dump(BTree *tree, bool with_data);

// The assertion hook of the B-tree sources; never returns.  The host
// supplies it: the application's form (btree/hooks-app.cpp, a member of this
// library of its own) reports through the assertion handler; a program that
// defines its own in one of its object files (the helper tool) replaces it.
[[noreturn]] void btree_assertion_failed(const char *expression, const char *function, unsigned line,
                                         const char *file);
