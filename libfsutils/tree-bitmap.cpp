// The tree bitmap over the red-black tree.
//
// Shape kept after every public operation: a maximal run of set bits longer
// than 64 bits is exactly one run node; shorter runs live in bitmap nodes (a
// run may continue from one bitmap node into the adjacent one); a run node
// may begin or end inside the span of a neighbouring bitmap node whose bits
// on the run's side are clear; no bitmap node is empty.
//
// Every change is made in two steps: the set bits of a window are taken out
// (nodes deleted or trimmed, bits outside the window kept), then whole
// maximal runs are added back, each as one run node or as bitmap bits.
#include "libfsutils/tree-bitmap.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "libfsutils/bitmap.h"
#include "libfsutils/rbtree.h"
#include "platform/foundation/assertion.h"

struct tree_bitmap {
  rbtree *tree;
  pthread_rwlock_t lock;
};

struct tb_iterator {
  tree_bitmap *tb;
  uint64_t position; // next bit to look at; TB_BIT_LIMIT at the end
};

namespace {

constexpr uint64_t kChunk = BITMAP_CHUNK_LEN;
constexpr uint64_t kAllOnes = ~0ull;

// ---- nodes ---------------------------------------------------------------

bool is_bitmap(const tb_node *n) { return (n->flags & TB_NODE_IS_BITMAP) != 0; }
uint32_t node_value(const tb_node *n) { return is_bitmap(n) ? BITMAP_CHUNK_LEN : n->count; }
uint64_t span_end(const tb_node *n) { return uint64_t{n->offset} + node_value(n); }
uint64_t chunk_of(uint64_t bit) { return bit & ~(kChunk - 1); }

// The bits [a, b) of a chunk (0 <= a <= b <= 64) as a mask of `bits`.
uint64_t chunk_mask(uint64_t a, uint64_t b) {
  if (a >= b)
    return 0;
  uint64_t high = kAllOnes >> a;                    // indices >= a
  uint64_t low = b == kChunk ? kAllOnes : ~(kAllOnes >> b); // indices < b
  return high & low;
}

bool chunk_bit(const tb_node *n, uint64_t index) { return (n->bits >> (63 - index)) & 1; }

// Start (index) of the run of set bits that holds `index`, going down.
uint64_t chunk_run_start(uint64_t bits, uint64_t index) {
  uint64_t clear = ~bits;
  uint64_t below = index == 0 ? 0 : clear & (kAllOnes << (64 - index)); // indices < index
  if (below == 0)
    return 0;
  return 63 - static_cast<uint64_t>(__builtin_ctzll(below)) + 1;
}

// End (exclusive index) of the run of set bits that holds `index`, going up.
uint64_t chunk_run_end(uint64_t bits, uint64_t index) {
  uint64_t clear = ~bits;
  uint64_t above = index == 63 ? 0 : clear & ((1ull << (63 - index)) - 1); // indices > index
  if (above == 0)
    return kChunk;
  return static_cast<uint64_t>(__builtin_clzll(above));
}

// First set index >= from in a chunk, or 64.
uint64_t chunk_next_set(uint64_t bits, uint64_t from) {
  if (from >= kChunk)
    return kChunk;
  uint64_t candidates = bits & (kAllOnes >> from);
  return candidates == 0 ? kChunk : static_cast<uint64_t>(__builtin_clzll(candidates));
}

tb_node *next_node(const tree_bitmap *tb, const tb_node *n) {
  return static_cast<tb_node *>(rbtree_next(tb->tree, n));
}
tb_node *prev_node(const tree_bitmap *tb, const tb_node *n) {
  return static_cast<tb_node *>(rbtree_prev(tb->tree, n));
}

int tb_compare_offsets(const void *a, const void *b, void *) {
  uint32_t x = static_cast<const tb_node *>(a)->offset;
  uint32_t y = static_cast<const tb_node *>(b)->offset;
  return x < y ? -1 : x > y ? 1 : 0;
}

int compare_key_offset(const void *key, const void *payload, void *) {
  uint64_t x = *static_cast<const uint64_t *>(key);
  uint32_t y = static_cast<const tb_node *>(payload)->offset;
  return x < y ? -1 : x > y ? 1 : 0;
}

tb_node *find_node(const tree_bitmap *tb, int mode, uint64_t offset) {
  return static_cast<tb_node *>(rbtree_find_with(tb->tree, mode, compare_key_offset, &offset, nullptr));
}

uint32_t subtree_max(const tb_node *n) { return n == nullptr ? 0 : n->max_run; }

uint32_t recompute_max(const tree_bitmap *tb, const tb_node *n) {
  uint32_t m = node_value(n);
  m = std::max(m, subtree_max(static_cast<const tb_node *>(rbtree_left(tb->tree, n))));
  m = std::max(m, subtree_max(static_cast<const tb_node *>(rbtree_right(tb->tree, n))));
  return m;
}

// The augment callback: brings a node's max_run up to date and walks up
// while ancestors change.  A node that has just taken a removed node's place
// holds a stale value, so its parent is looked at whatever it shows.
rbtree_augment_result tb_update_max(void *payload, void *user_data, uint64_t carry) {
  auto *tb = static_cast<tree_bitmap *>(user_data);
  auto *n = static_cast<tb_node *>(payload);
  uint32_t m = recompute_max(tb, n);
  bool changed = m != n->max_run;
  if (!changed && (carry & RBTREE_AUGMENT_REPLACED) == 0)
    return {0, 0};
  n->max_run = m;
  for (auto *p = static_cast<tb_node *>(rbtree_parent(tb->tree, n)); p != nullptr;
       p = static_cast<tb_node *>(rbtree_parent(tb->tree, p))) {
    uint32_t pm = recompute_max(tb, p);
    if (pm == p->max_run)
      break;
    p->max_run = pm;
  }
  return {changed ? 1u : 0u, 0};
}

// After a node's own value changed in place.
void value_changed(tree_bitmap *tb, tb_node *n) { tb_update_max(n, tb, RBTREE_AUGMENT_REPLACED); }

tb_node *new_node(tree_bitmap *tb) {
  return static_cast<tb_node *>(rbtree_alloc_node(tb->tree, sizeof(tb_node)));
}

// The first node in order whose span reaches past `bit` (the node holding
// it, or the first one after it); null when there is none.
tb_node *first_node_reaching(const tree_bitmap *tb, uint64_t bit) {
  tb_node *n = find_node(tb, RBTREE_FIND_LE, bit);
  if (n == nullptr)
    return static_cast<tb_node *>(rbtree_first(tb->tree));
  if (is_bitmap(n)) {
    // A run that begins before this chunk may still end inside it.
    tb_node *p = prev_node(tb, n);
    if (p != nullptr && !is_bitmap(p) && span_end(p) > bit)
      return p;
  }
  return span_end(n) > bit ? n : next_node(tb, n);
}

// The node holding set bit `bit`, or null when the bit is clear.
tb_node *node_holding(const tree_bitmap *tb, uint64_t bit) {
  for (tb_node *n = first_node_reaching(tb, bit); n != nullptr && n->offset <= bit;
       n = next_node(tb, n)) {
    if (!is_bitmap(n))
      return bit < span_end(n) ? n : nullptr;
    if (bit < span_end(n) && chunk_bit(n, bit - n->offset))
      return n;
  }
  return nullptr;
}

bool bit_is_set(const tree_bitmap *tb, uint64_t bit) { return node_holding(tb, bit) != nullptr; }

// The maximal run that holds set bit `bit`, followed across adjacent chunks.
void run_around(const tree_bitmap *tb, uint64_t bit, uint64_t *start, uint64_t *end) {
  uint64_t lo = bit;
  for (;;) {
    tb_node *n = node_holding(tb, lo);
    uint64_t s = is_bitmap(n) ? n->offset + chunk_run_start(n->bits, lo - n->offset) : n->offset;
    lo = s;
    if (!is_bitmap(n) || lo == 0 || lo != n->offset || !bit_is_set(tb, lo - 1))
      break;
    lo = lo - 1;
  }
  uint64_t hi = bit;
  for (;;) {
    tb_node *n = node_holding(tb, hi);
    uint64_t e = is_bitmap(n) ? n->offset + chunk_run_end(n->bits, hi - n->offset) : span_end(n);
    hi = e;
    if (!is_bitmap(n) || hi >= TB_BIT_LIMIT || hi != span_end(n) || !bit_is_set(tb, hi))
      break;
  }
  *start = lo;
  *end = hi;
}

// The next run of set bits of a bitmap node at or after *index, as
// absolute bits [*start, *end).  A run that reaches the node's last bit
// continues into the leading set bits of the adjacent chunk's node, whose
// bits up to *skip_until the walk then passes over.
bool tb_next_range_in_bitmap_node(const tree_bitmap *tb, const tb_node *n, uint64_t *index,
                                  uint64_t *start, uint64_t *end, uint64_t *skip_until) {
  uint64_t first = chunk_next_set(n->bits, *index);
  if (first >= kChunk)
    return false;
  uint64_t last = chunk_run_end(n->bits, first);
  *start = n->offset + first;
  *end = n->offset + last;
  if (last == kChunk) {
    tb_node *following = next_node(tb, n);
    if (following != nullptr && is_bitmap(following) && following->offset == n->offset + kChunk &&
        chunk_bit(following, 0)) {
      *end = following->offset + chunk_run_end(following->bits, 0);
      *skip_until = *end;
    }
  }
  *index = last;
  return true;
}

// ---- changes ---------------------------------------------------------------

struct PendingRun {
  uint64_t start;
  uint64_t end;
};

// Adds [start, end) as a whole maximal run: its bits are clear in the tree,
// and so are the bits just before and after it.
bool tb_append_range(tree_bitmap *tb, uint64_t start, uint64_t end) {
  if (end <= start)
    return true;
  if (end - start > kChunk) {
    tb_node *n = new_node(tb);
    if (n == nullptr)
      return false;
    n->offset = static_cast<uint32_t>(start);
    n->count = static_cast<uint32_t>(end - start);
    n->max_run = n->count;
    rbtree_insert_node(tb->tree, n);
    return true;
  }
  for (uint64_t chunk = chunk_of(start); chunk < end; chunk += kChunk) {
    uint64_t mask = chunk_mask(std::max(start, chunk) - chunk, std::min(end, chunk + kChunk) - chunk);
    tb_node *n = find_node(tb, RBTREE_FIND_EXACT, chunk);
    if (n != nullptr && is_bitmap(n)) {
      n->bits |= mask;
      continue;
    }
    n = new_node(tb);
    if (n == nullptr)
      return false;
    n->offset = static_cast<uint32_t>(chunk);
    n->flags = TB_NODE_IS_BITMAP;
    n->bits = mask;
    n->max_run = BITMAP_CHUNK_LEN;
    rbtree_insert_node(tb->tree, n);
  }
  return true;
}

// Takes every set bit of [lo, hi) out of the tree.  The parts of runs that
// lie outside the window are returned as whole runs to add back.
void take_out(tree_bitmap *tb, uint64_t lo, uint64_t hi, std::vector<PendingRun> *remnants) {
  std::vector<tb_node *> nodes;
  for (tb_node *n = first_node_reaching(tb, lo); n != nullptr && n->offset < hi; n = next_node(tb, n))
    nodes.push_back(n);
  for (tb_node *n : nodes) {
    if (is_bitmap(n)) {
      uint64_t a = std::max<uint64_t>(lo, n->offset) - n->offset;
      uint64_t b = std::min<uint64_t>(hi, span_end(n)) - n->offset;
      n->bits &= ~chunk_mask(a, b);
      if (n->bits == 0)
        rbtree_delete_node(tb->tree, n);
      continue;
    }
    uint64_t start = n->offset;
    uint64_t end = span_end(n);
    if (start < lo && lo - start > kChunk && end <= hi) {
      // A long head stays a run node.
      n->count = static_cast<uint32_t>(lo - start);
      value_changed(tb, n);
      continue;
    }
    rbtree_delete_node(tb->tree, n);
    if (start < lo)
      remnants->push_back({start, lo});
    if (end > hi)
      remnants->push_back({hi, end});
  }
}

bool clip(tb_range range, uint64_t *start, uint64_t *end) {
  *start = tb_range_start(range);
  *end = std::min<uint64_t>(*start + tb_range_length(range), TB_BIT_LIMIT);
  return *start < *end;
}

void set_locked(tree_bitmap *tb, uint64_t start, uint64_t end) {
  if (start >= end)
    return;
  uint64_t lo = start;
  uint64_t hi = end;
  if (lo > 0 && bit_is_set(tb, lo - 1)) {
    uint64_t s, e;
    run_around(tb, lo - 1, &s, &e);
    lo = s;
  }
  if (hi < TB_BIT_LIMIT && bit_is_set(tb, hi)) {
    uint64_t s, e;
    run_around(tb, hi, &s, &e);
    hi = e;
  }
  std::vector<PendingRun> remnants;
  take_out(tb, lo, hi, &remnants);
  tb_append_range(tb, lo, hi);
}

void clear_locked(tree_bitmap *tb, uint64_t start, uint64_t end) {
  if (start >= end)
    return;
  std::vector<PendingRun> remnants;
  take_out(tb, start, end, &remnants);
  for (const PendingRun &r : remnants)
    tb_append_range(tb, r.start, r.end);
}

class WriteLock {
public:
  explicit WriteLock(tree_bitmap *tb) : tb_(tb) { pthread_rwlock_wrlock(&tb_->lock); }
  ~WriteLock() { pthread_rwlock_unlock(&tb_->lock); }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;

private:
  tree_bitmap *tb_;
};

class ReadLock {
public:
  explicit ReadLock(tree_bitmap *tb) : tb_(tb) { pthread_rwlock_rdlock(&tb_->lock); }
  ~ReadLock() { pthread_rwlock_unlock(&tb_->lock); }
  ReadLock(const ReadLock &) = delete;
  ReadLock &operator=(const ReadLock &) = delete;

private:
  tree_bitmap *tb_;
};

// ---- plain maps --------------------------------------------------------------

// First index in [from, count) whose bit is `value`, or count.
uint64_t map_find(const uint8_t *map, uint64_t count, uint64_t from, bool value) {
  if (from >= count)
    return count;
  if (value)
    return from + bitmap_clear_run_length(map, from, count, 0);
  uint64_t found;
  return bitmap_find_clear_bit(map, from, count, &found) == 0 ? found : count;
}

// ---- reading ------------------------------------------------------------------

// The next maximal run at or after `from` (clipped to start at `from`).
bool next_run_from(const tree_bitmap *tb, uint64_t from, uint64_t *start, uint64_t *end) {
  for (tb_node *n = first_node_reaching(tb, from); n != nullptr; n = next_node(tb, n)) {
    uint64_t first;
    if (is_bitmap(n)) {
      uint64_t index = chunk_next_set(n->bits, from > n->offset ? from - n->offset : 0);
      if (index == kChunk)
        continue;
      first = n->offset + index;
    } else {
      first = std::max<uint64_t>(from, n->offset);
    }
    uint64_t s, e;
    run_around(tb, first, &s, &e);
    *start = std::max(s, from);
    *end = e;
    return true;
  }
  return false;
}

// The last maximal run that begins before `before` (clipped to end there).
bool tb_prev_range(const tree_bitmap *tb, uint64_t before, uint64_t *start, uint64_t *end) {
  if (before == 0)
    return false;
  for (tb_node *n = find_node(tb, RBTREE_FIND_LT, before); n != nullptr; n = prev_node(tb, n)) {
    uint64_t last;
    if (is_bitmap(n)) {
      uint64_t bits = n->bits & chunk_mask(0, std::min<uint64_t>(before - n->offset, kChunk));
      if (bits == 0)
        continue;
      last = n->offset + 63 - static_cast<uint64_t>(__builtin_ctzll(bits));
    } else {
      last = std::min<uint64_t>(span_end(n), before) - 1;
    }
    uint64_t s, e;
    run_around(tb, last, &s, &e);
    *start = s;
    *end = std::min(e, before);
    return true;
  }
  return false;
}

bool passes(uint32_t max_run, uint32_t wanted, bool allow_shorter, uint32_t best) {
  return max_run >= wanted || (allow_shorter && max_run > best);
}

// The next node of an in-order walk that skips subtrees whose max_run fails
// the test.
template <typename Test>
tb_node *pruned_next(const tree_bitmap *tb, tb_node *n, Test test) {
  auto *right = static_cast<tb_node *>(rbtree_right(tb->tree, n));
  if (right != nullptr && test(right->max_run)) {
    tb_node *m = right;
    for (;;) {
      auto *left = static_cast<tb_node *>(rbtree_left(tb->tree, m));
      if (left == nullptr || !test(left->max_run))
        return m;
      m = left;
    }
  }
  // Climb to the nearest ancestor of which n is in the left subtree.
  tb_node *child = n;
  auto *parent = static_cast<tb_node *>(rbtree_parent(tb->tree, child));
  while (parent != nullptr && rbtree_right(tb->tree, parent) == child) {
    child = parent;
    parent = static_cast<tb_node *>(rbtree_parent(tb->tree, parent));
  }
  return parent;
}

struct Piece {
  uint64_t start;
  uint64_t end;
  uint64_t length() const { return end - start; }
};

// The pieces of [start, end) that overlap no exclusion, highest first: the
// window narrowed from the top down by the exclusions that overlap it.
std::vector<Piece> free_pieces(uint64_t start, uint64_t end, size_t count, const tb_exclusion *excl) {
  std::vector<Piece> cuts;
  for (size_t i = 0; i < count; ++i) {
    uint64_t s = excl[i].start;
    uint64_t e = s + excl[i].length;
    if (excl[i].length == 0 || e <= start || s >= end)
      continue;
    cuts.push_back({std::max(s, start), std::min(e, end)});
  }
  std::sort(cuts.begin(), cuts.end(), [](const Piece &a, const Piece &b) { return a.start < b.start; });
  std::vector<Piece> pieces;
  uint64_t at = start;
  for (const Piece &c : cuts) {
    if (c.start > at)
      pieces.push_back({at, c.start});
    at = std::max(at, c.end);
  }
  if (at < end)
    pieces.push_back({at, end});
  std::reverse(pieces.begin(), pieces.end());
  return pieces;
}

// With `wanted` non-zero: the highest piece of [start, end) free of the
// exclusions that is at least `wanted` long (length 0 when none is).  With
// `wanted` 0: the longest free piece, the highest among equals.
Piece largest_free_piece(uint64_t start, uint64_t end, uint32_t wanted, size_t count,
                         const tb_exclusion *excl) {
  Piece best{0, 0};
  for (const Piece &piece : free_pieces(start, end, count, excl)) {
    if (wanted > 0 && piece.length() >= wanted)
      return piece;
    if (wanted == 0 && piece.length() > best.length())
      best = piece;
  }
  return best;
}

// The first node of a pruned walk: the leftmost node whose left subtree
// fails the test, on a path of subtrees that pass it.
template <typename Test>
tb_node *pruned_first(const tree_bitmap *tb, Test test) {
  auto *m = static_cast<tb_node *>(rbtree_root(tb->tree));
  if (m == nullptr || !test(m->max_run))
    return nullptr;
  for (;;) {
    auto *left = static_cast<tb_node *>(rbtree_left(tb->tree, m));
    if (left == nullptr || !test(left->max_run))
      return m;
    m = left;
  }
}

} // namespace

tree_bitmap *tb_create() {
  auto *tb = new (std::nothrow) tree_bitmap;
  if (tb == nullptr)
    return nullptr;
  rbtree_params params{false, tb, tb_compare_offsets, tb_update_max, nullptr};
  tb->tree = rbtree_create_with(&params);
  if (tb->tree == nullptr) {
    delete tb;
    return nullptr;
  }
  pthread_rwlock_init(&tb->lock, nullptr);
  return tb;
}

void tb_destroy(tree_bitmap *tb) {
  if (tb == nullptr)
    return;
  rbtree_destroy(tb->tree);
  pthread_rwlock_destroy(&tb->lock);
  delete tb;
}

const rbtree *tb_tree(const tree_bitmap *tb) { return tb->tree; }

void tb_set_bits(tree_bitmap *tb, tb_range range) {
  uint64_t start, end;
  if (!clip(range, &start, &end))
    return;
  WriteLock lock(tb);
  set_locked(tb, start, end);
}

void tb_clear_bits(tree_bitmap *tb, tb_range range) {
  uint64_t start, end;
  if (!clip(range, &start, &end))
    return;
  WriteLock lock(tb);
  clear_locked(tb, start, end);
}

void tb_set_bits_from_bitmap(tree_bitmap *tb, const uint8_t *map, uint32_t offset, uint32_t count,
                             bool invert) {
  if (count == 0)
    return;
  if (uint64_t{offset} + count > TB_BIT_LIMIT)
    assertion_failed("range.start + range.length > range.start", __func__, __FILE__, __LINE__);
  WriteLock lock(tb);
  // The runs the map asks for: of set bits, or with invert of clear ones.
  if (map_find(map, count, 0, invert) == count) {
    set_locked(tb, offset, uint64_t{offset} + count);
    return;
  }
  clear_locked(tb, offset, uint64_t{offset} + count);
  uint64_t i = 0;
  while (i < count) {
    uint64_t s = map_find(map, count, i, !invert);
    if (s >= count)
      break;
    uint64_t e = map_find(map, count, s, invert);
    set_locked(tb, offset + s, offset + e);
    i = e;
  }
}

tb_range bitmap_next_run(const uint8_t *map, uint32_t bit_count, uint32_t from, bool invert) {
  uint64_t s = map_find(map, bit_count, from, !invert);
  if (s >= bit_count)
    return 0;
  uint64_t e = map_find(map, bit_count, s, invert);
  return tb_make_range(static_cast<uint32_t>(s), static_cast<uint32_t>(e - s));
}

tb_range tb_find_run(tree_bitmap *tb, uint32_t wanted, tb_range range, bool allow_shorter) {
  uint64_t lo, hi;
  if (!clip(range, &lo, &hi))
    return 0;
  ReadLock lock(tb);
  uint64_t bestStart = 0;
  uint32_t best = 0;
  bool exact = false;
  auto consider = [&](uint64_t s, uint64_t e) {
    s = std::max(s, lo);
    e = std::min(e, hi);
    if (e <= s)
      return;
    auto length = static_cast<uint32_t>(e - s);
    if (length == wanted) {
      bestStart = s;
      best = length;
      exact = true;
    } else if ((best < wanted && length > best) || (length > wanted && length < best)) {
      bestStart = s;
      best = length;
    }
  };
  auto test = [&](uint32_t max_run) { return passes(max_run, wanted, allow_shorter, best); };
  uint64_t skipUntil = lo;
  for (tb_node *n = first_node_reaching(tb, lo); n != nullptr && n->offset < hi && !exact;
       n = pruned_next(tb, n, test)) {
    if (!is_bitmap(n)) {
      consider(n->offset, span_end(n));
      continue;
    }
    uint64_t index = skipUntil > n->offset ? skipUntil - n->offset : 0;
    uint64_t s, e;
    while (!exact && tb_next_range_in_bitmap_node(tb, n, &index, &s, &e, &skipUntil))
      consider(s, e);
  }
  if (best == 0 || (best < wanted && !allow_shorter))
    return 0;
  return tb_make_range(static_cast<uint32_t>(bestStart), best);
}

tb_iterator *tb_iter(tree_bitmap *tb, uint32_t start) {
  if (start != 0 && start != UINT32_MAX)
    assertion_failed("false", __func__, __FILE__, __LINE__);
  auto *iter = new (std::nothrow) tb_iterator;
  if (iter == nullptr)
    return nullptr;
  iter->tb = tb;
  iter->position = start == 0 ? 0 : TB_BIT_LIMIT;
  pthread_rwlock_rdlock(&tb->lock);
  return iter;
}

tb_range tb_iter_next(tb_iterator *iter) {
  if (iter->position >= TB_BIT_LIMIT)
    return 0;
  uint64_t s, e;
  if (!next_run_from(iter->tb, iter->position, &s, &e)) {
    iter->position = TB_BIT_LIMIT;
    return 0;
  }
  iter->position = e;
  return tb_make_range(static_cast<uint32_t>(s), static_cast<uint32_t>(e - s));
}

void tb_iter_end(tb_iterator *iter) {
  if (iter == nullptr)
    return;
  pthread_rwlock_unlock(&iter->tb->lock);
  delete iter;
}

bool tb_init_from_bitmap(tree_bitmap *tb, const uint8_t *map, uint32_t count, bool invert) {
  WriteLock lock(tb);
  while (void *n = rbtree_first(tb->tree))
    rbtree_delete_node(tb->tree, n);
  uint64_t i = 0;
  while (i < count) {
    uint64_t s = map_find(map, count, i, !invert);
    if (s >= count)
      break;
    uint64_t e = map_find(map, count, s, invert);
    // Runs come in order and apart, so each is a whole maximal run.
    if (!tb_append_range(tb, s, e))
      return false;
    i = e;
  }
  return true;
}

bool tb_equals_bitmap(tree_bitmap *tb, const uint8_t *map, uint32_t count, bool invert) {
  ReadLock lock(tb);
  uint64_t position = 0;
  uint64_t s, e;
  while (next_run_from(tb, position, &s, &e)) {
    tb_range expected = bitmap_next_run(map, count, static_cast<uint32_t>(position), invert);
    if (tb_range_length(expected) == 0 || tb_range_start(expected) != s ||
        uint64_t{tb_range_start(expected)} + tb_range_length(expected) != e)
      return false;
    position = e;
  }
  return position >= count || tb_range_length(bitmap_next_run(map, count, static_cast<uint32_t>(position), invert)) == 0;
}

uint32_t tb_set_run_length(tree_bitmap *tb, uint32_t bit) {
  ReadLock lock(tb);
  if (bit >= TB_BIT_LIMIT || !bit_is_set(tb, bit))
    return 0;
  uint64_t s, e;
  run_around(tb, bit, &s, &e);
  return static_cast<uint32_t>(e - bit);
}

uint32_t tb_clear_run_length(tree_bitmap *tb, uint32_t bit) {
  ReadLock lock(tb);
  uint64_t s, e;
  if (bit >= TB_BIT_LIMIT || !next_run_from(tb, bit, &s, &e))
    return UINT32_MAX;
  return static_cast<uint32_t>(s - bit);
}

uint64_t tb_count_set_bits(tree_bitmap *tb, tb_range range) {
  uint64_t lo, hi;
  if (!clip(range, &lo, &hi))
    return 0;
  ReadLock lock(tb);
  uint64_t total = 0;
  for (tb_node *n = first_node_reaching(tb, lo); n != nullptr && n->offset < hi; n = next_node(tb, n)) {
    uint64_t a = std::max<uint64_t>(lo, n->offset);
    uint64_t b = std::min<uint64_t>(hi, span_end(n));
    if (a >= b)
      continue;
    if (is_bitmap(n))
      total += static_cast<uint64_t>(
          __builtin_popcountll(n->bits & chunk_mask(a - n->offset, b - n->offset)));
    else
      total += b - a;
  }
  return total;
}

uint64_t tb_count_ranges(tree_bitmap *tb) {
  ReadLock lock(tb);
  uint64_t count = 0;
  uint64_t position = 0;
  uint64_t s, e;
  while (next_run_from(tb, position, &s, &e)) {
    ++count;
    position = e;
  }
  return count;
}

namespace {

tb_range piece_range(const Piece &piece) {
  return tb_make_range(static_cast<uint32_t>(piece.start), static_cast<uint32_t>(piece.length()));
}

// Every maximal run from the end down: the first free piece at least
// `wanted` long, else the longest free piece.
tb_range tb_find_longest_run_avoiding(const tree_bitmap *tb, uint32_t wanted, size_t count,
                                      const tb_exclusion *excl) {
  Piece longest{0, 0};
  uint64_t s, e;
  for (uint64_t position = TB_BIT_LIMIT; tb_prev_range(tb, position, &s, &e); position = s) {
    if (wanted > 0) {
      Piece fit = largest_free_piece(s, e, wanted, count, excl);
      if (fit.length() > 0)
        return piece_range(fit);
    }
    Piece piece = largest_free_piece(s, e, 0, count, excl);
    if (piece.length() > longest.length())
      longest = piece;
  }
  return piece_range(longest);
}

} // namespace

tb_range tb_find_run_avoiding(tree_bitmap *tb, uint32_t wanted, size_t exclusion_count,
                              const tb_exclusion *exclusions) {
  ReadLock lock(tb);
  if (wanted > kChunk) {
    // Long runs live in run nodes only: walk those that are long enough.
    auto test = [&](uint32_t max_run) { return max_run >= wanted; };
    for (tb_node *n = pruned_first(tb, test); n != nullptr; n = pruned_next(tb, n, test)) {
      if (is_bitmap(n) || n->count < wanted)
        continue;
      Piece fit = largest_free_piece(n->offset, span_end(n), wanted, exclusion_count, exclusions);
      if (fit.length() > 0)
        return piece_range(fit);
    }
  }
  return tb_find_longest_run_avoiding(tb, wanted, exclusion_count, exclusions);
}
