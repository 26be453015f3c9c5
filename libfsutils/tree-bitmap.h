// The tree bitmap: a sparse set of bits over a 32-bit bit space, kept in a
// red-black tree of nodes that are either 64-bit bitmap chunks or long runs.
// Every node carries the longest run its subtree can hold (`max_run`), so
// searches for long runs skip whole subtrees.  The HFS Plus engine keeps a
// volume's free extents in one and asks it for free runs.
//
// Bits 0 to 0xFFFFFFFE exist; ranges are cut at 0xFFFFFFFF, so that the
// longest run still has a 32-bit length.
//
// Each tree bitmap has one reader-writer lock: changes take it for writing,
// queries for reading, and an iterator holds it for reading from tb_iter to
// tb_iter_end.
#pragma once

#include <cstddef>
#include <cstdint>

struct rbtree;
struct tree_bitmap;
struct tb_iterator;

// A range of bits packed as start | length << 32; length 0 means none.
typedef uint64_t tb_range;

constexpr tb_range tb_make_range(uint32_t start, uint32_t length) {
  return static_cast<uint64_t>(start) | static_cast<uint64_t>(length) << 32;
}
constexpr uint32_t tb_range_start(tb_range range) { return static_cast<uint32_t>(range); }
constexpr uint32_t tb_range_length(tb_range range) { return static_cast<uint32_t>(range >> 32); }

constexpr uint32_t BITMAP_CHUNK_LEN = 64;     // bits per bitmap node
constexpr uint64_t TB_BIT_LIMIT = 0xFFFFFFFF; // first bit that does not exist
constexpr uint32_t TB_NODE_IS_BITMAP = 1;

// The payload of a tree node (24 bytes).  A bitmap node holds the bits
// [offset, offset + 64): bit offset + i is bit 63 - i of `bits`; bitmap nodes
// sit at multiples of 64.  A run node holds `count` (> 64) set bits from
// `offset`.  Nodes are ordered by offset and no bit is held by two nodes.
struct tb_node {
  uint32_t offset;
  uint32_t max_run; // the largest node value in the subtree (64 for a bitmap node)
  uint32_t flags;
  uint32_t reserved;
  union {
    uint64_t bits;
    uint32_t count;
  };
};
static_assert(sizeof(tb_node) == 24, "a tree bitmap node is 24 bytes");

struct tb_exclusion {
  uint32_t start;
  uint32_t length;
};

tree_bitmap *tb_create();
void tb_destroy(tree_bitmap *tb); // accepts null

void tb_set_bits(tree_bitmap *tb, tb_range range);
void tb_clear_bits(tree_bitmap *tb, tb_range range);
// Bits [offset, offset + count) become a copy of the map's bits [0, count)
// (with `invert`, of their complement).  Plain maps are most significant bit
// first (bit i is 0x80 >> (i % 8) of byte i / 8).
void tb_set_bits_from_bitmap(tree_bitmap *tb, const uint8_t *map, uint32_t offset, uint32_t count,
                             bool invert);

// A run of set bits inside `range`: one of exactly `wanted` bits at once,
// else the shortest longer one, else (with `allow_shorter`) the longest
// shorter one; the first in bit order among equals; length 0 for none.
tb_range tb_find_run(tree_bitmap *tb, uint32_t wanted, tb_range range, bool allow_shorter);

// Iteration over the maximal runs of set bits.  `start` must be 0 (anything
// else but all ones is a programming error); all ones gives an iterator that
// yields nothing.  Null when memory runs out.
tb_iterator *tb_iter(tree_bitmap *tb, uint32_t start);
tb_range tb_iter_next(tb_iterator *iter); // length 0 at the end
void tb_iter_end(tb_iterator *iter);

// Replaces the whole content by the map's bits [0, count) (or their
// complement); false when memory ran out.
bool tb_init_from_bitmap(tree_bitmap *tb, const uint8_t *map, uint32_t count, bool invert);
// Whether the set bits are exactly those of the map's [0, count) (or of
// their complement), with none at or beyond `count`.
bool tb_equals_bitmap(tree_bitmap *tb, const uint8_t *map, uint32_t count, bool invert);
// Set bits from `bit` on (0 when it is clear).
uint32_t tb_set_run_length(tree_bitmap *tb, uint32_t bit);
// Clear bits from `bit` to the next set bit, all ones when none follows.
uint32_t tb_clear_run_length(tree_bitmap *tb, uint32_t bit);
uint64_t tb_count_set_bits(tree_bitmap *tb, tb_range range);
uint64_t tb_count_ranges(tree_bitmap *tb);
// A piece of a run, at least `wanted` long, that overlaps none of the
// exclusions; else the longest such piece; length 0 for none.
tb_range tb_find_run_avoiding(tree_bitmap *tb, uint32_t wanted, size_t exclusion_count,
                              const tb_exclusion *exclusions);

// The next run of set bits (with `invert`, of clear bits) of a plain map at
// or after `from`; length 0 when there is none.
tb_range bitmap_next_run(const uint8_t *map, uint32_t bit_count, uint32_t from, bool invert);

// The tree of nodes, for checks of its shape (walk it with the rbtree_
// queries; payloads are tb_node).  Only while no one changes the tree.
const rbtree *tb_tree(const tree_bitmap *tb);
