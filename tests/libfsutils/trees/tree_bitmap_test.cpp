// The tree bitmap against a plain bit array under long random sequences of
// set, clear, copy-from-map, find-run and exclusion searches, with the node
// invariants, max_run values and red-black shape checked after every step;
// the documented cases and the boundary merges of adjacent runs.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/rbtree.h"
#include "libfsutils/tree-bitmap.h"
#include "platform/foundation/assertion.h"
#include "tree_checks.h"

namespace {

// Compares the tree bitmap with a plain array of bits that goes through the same changes. The
// array model answers the searches by brute force, and a tree walk then checks that the nodes hold
// exactly the model's bits in the required shape. Tests with fixed cases pin down node layout,
// merging and the ends of the bit space, while a seeded random driver mixes changes and queries
// over one window of that space. A change has to be applied to both sides before they are
// compared, and it has to stay inside the window, because a tree bit outside it counts as an
// error.
constexpr uint64_t kChunk = BITMAP_CHUNK_LEN;

// A window [base, base + size) of the bit space, as a plain array.
struct Model {
  uint64_t base;
  std::vector<bool> bits;

  Model(uint64_t b, size_t size) : base(b), bits(size) {}

  // The end is computed in 64 bits and cut to TB_BIT_LIMIT, so an oversized length is clipped
  // instead of wrapping. Positions outside the window are dropped silently.
  void set(uint64_t start, uint64_t length, bool value) {
    uint64_t end = std::min<uint64_t>(start + length, TB_BIT_LIMIT);
    for (uint64_t i = std::max(start, base); i < end && i < base + bits.size(); ++i)
      bits[i - base] = value;
  }
  // Reads as clear outside the window, which lets callers probe one past either end. For bit 0 the
  // probe at bit - 1 wraps to the largest 64-bit value and still reads as clear.
  bool at(uint64_t i) const { return i >= base && i < base + bits.size() && bits[i - base]; }

  struct Run {
    uint64_t start, end;
    uint64_t length() const { return end - start; }
  };
  // Maximal runs in ascending order, half-open: bits 3 to 6 set give {3, 7}. The model searches
  // rely on this order to break ties.
  std::vector<Run> runs() const {
    std::vector<Run> out;
    for (size_t i = 0; i < bits.size();) {
      if (!bits[i]) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < bits.size() && bits[j])
        ++j;
      out.push_back({base + i, base + j});
      i = j;
    }
    return out;
  }
};

// Every invariant of the node tree; empty when all hold.
std::string check_tree(tree_bitmap *tb, const Model &model) {
  const rbtree *tree = tb_tree(tb);
  std::string why = treechecks::check_shape(tree);
  if (!why.empty())
    return why;
  std::vector<bool> seen(model.bits.size());
  const tb_node *prev = nullptr;
  for (auto *n = static_cast<const tb_node *>(rbtree_first(tree)); n != nullptr;
       prev = n, n = static_cast<const tb_node *>(rbtree_next(tree, n))) {
    std::string at = " at offset " + std::to_string(n->offset);
    bool bitmap = n->flags & TB_NODE_IS_BITMAP;
    // A bitmap node counts as a full chunk however few bits it has set, so max_run is an upper
    // bound for the subtree and not an exact length.
    uint32_t value = bitmap ? BITMAP_CHUNK_LEN : n->count;
    // Comparing each node with its direct children is enough: the walk reaches every node, so a
    // correct value at each level makes the whole subtree's maximum correct.
    uint32_t expectMax = value;
    if (auto *l = static_cast<const tb_node *>(rbtree_left(tree, n)))
      expectMax = std::max(expectMax, l->max_run);
    if (auto *r = static_cast<const tb_node *>(rbtree_right(tree, n)))
      expectMax = std::max(expectMax, r->max_run);
    if (n->max_run != expectMax)
      return "max_run " + std::to_string(n->max_run) + " should be " + std::to_string(expectMax) + at;
    if (prev != nullptr && prev->offset >= n->offset)
      return "nodes out of order" + at;
    if (bitmap && (n->offset % kChunk != 0 || n->bits == 0))
      return "misplaced or empty bitmap node" + at;
    // A run this short has to live in a bitmap node, so 65 is the smallest legal count.
    if (!bitmap && n->count <= kChunk)
      return "run node of 64 bits or fewer" + at;
    auto mark = [&](uint64_t bit) -> std::string {
      if (bit < model.base || bit >= model.base + model.bits.size())
        return "bit " + std::to_string(bit) + " outside the model's window" + at;
      // Catches overlap between nodes, such as a run node covering a bit that a bitmap node also
      // holds. Comparing the final bits alone would miss it.
      if (seen[bit - model.base])
        return "bit " + std::to_string(bit) + " held twice" + at;
      seen[bit - model.base] = true;
      // The first and last bit of a run node must have clear neighbours in the model, otherwise
      // two adjacent runs were left unmerged. The offset is widened first so that a run near the
      // top does not wrap in 32 bits.
      if (!bitmap && ((bit == n->offset && model.at(bit - 1)) ||
                      (bit + 1 == uint64_t{n->offset} + n->count && model.at(bit + 1))))
        return "run node is not a maximal run" + at;
      return "";
    };
    for (uint64_t i = 0; i < value; ++i) {
      // The most significant bit stands for the node's offset: at offset 128, bit 63 of the word
      // is position 128 and bit 0 is position 191.
      if (bitmap && !((n->bits >> (63 - i)) & 1))
        continue;
      std::string w = mark(uint64_t{n->offset} + i);
      if (!w.empty())
        return w;
    }
  }
  // The walk has already rejected duplicates and bits outside the window; this finds bits the tree
  // lost or holds without the model having them.
  if (seen != model.bits)
    return "the tree's bits differ from the model";
  // Runs longer than 64 bits are exactly one run node, so no maximal run
  // held by bitmap nodes is longer than 64.
  for (const Model::Run &r : model.runs())
    if (r.length() > kChunk) {
      auto *n = static_cast<const tb_node *>(rbtree_first(tree));
      bool found = false;
      for (; n != nullptr; n = static_cast<const tb_node *>(rbtree_next(tree, n)))
        if (!(n->flags & TB_NODE_IS_BITMAP) && n->offset == r.start && n->count == r.length())
          found = true;
      if (!found)
        return "run [" + std::to_string(r.start) + ", " + std::to_string(r.end) + ") is not one run node";
    }
  return "";
}

// Lets tests write ranges with 64-bit arithmetic. Both values are narrowed to 32 bits, so they
// have to fit.
tb_range R(uint64_t start, uint64_t length) {
  return tb_make_range(static_cast<uint32_t>(start), static_cast<uint32_t>(length));
}

std::string show(tb_range r) {
  return "{" + std::to_string(tb_range_start(r)) + ", " + std::to_string(tb_range_length(r)) + "}";
}

// The selection rule of tb_find_run over the model's maximal runs.
tb_range model_find_run(const Model &m, uint32_t wanted, uint64_t lo, uint64_t hi, bool shorter) {
  uint64_t bestStart = 0, best = 0;
  hi = std::min<uint64_t>(hi, TB_BIT_LIMIT);
  for (const Model::Run &r : m.runs()) {
    // Clip to the search range before comparing lengths, so that a long run with a small overlap
    // competes with its overlap alone.
    uint64_t s = std::max(r.start, lo), e = std::min(r.end, hi);
    if (e <= s)
      continue;
    uint64_t len = e - s;
    if (len == wanted)
      return R(s, len);
    // While the best is too short, anything longer replaces it; once it is long enough, a closer
    // fit replaces it. With 8 wanted, lengths 5, 12, 20 go from 5 to 12 and stay there. The strict
    // comparisons keep the lowest start among equals.
    if ((best < wanted && len > best) || (len > wanted && len < best)) {
      bestStart = s;
      best = len;
    }
  }
  if (best == 0 || (best < wanted && !shorter))
    return 0;
  return R(bestStart, best);
}

// Cuts the excluded bits out of one run and lists what is left, highest piece first. Run [100,
// 200) with 10 bits excluded at 120 gives [130, 200), then [100, 120). Exclusions may overlap each
// other or reach outside the run.
std::vector<Model::Run> pieces_top_down(const Model::Run &run, const std::vector<tb_exclusion> &ex) {
  std::vector<bool> free(run.length(), true);
  for (const tb_exclusion &x : ex)
    for (uint64_t b = x.start; b < uint64_t{x.start} + x.length; ++b)
      if (b >= run.start && b < run.end)
        free[b - run.start] = false;
  std::vector<Model::Run> out;
  // i is one past the bit being looked at, so the unsigned counter can stop at 0 without going
  // below it.
  for (uint64_t i = run.length(); i > 0;) {
    if (!free[i - 1]) {
      --i;
      continue;
    }
    uint64_t j = i;
    while (j > 0 && free[j - 1])
      --j;
    out.push_back({run.start + j, run.start + i});
    i = j;
  }
  return out;
}

tb_range model_find_avoiding(const Model &m, uint32_t wanted, const std::vector<tb_exclusion> &ex) {
  std::vector<Model::Run> runs = m.runs();
  // Above one chunk the order changes: runs are tried from the lowest up, though pieces within a
  // run still go from the top down. If nothing fits here, no piece can be long enough, and the
  // second pass just finds the longest.
  if (wanted > kChunk)
    for (const Model::Run &r : runs)
      if (r.length() >= wanted)
        for (const Model::Run &p : pieces_top_down(r, ex))
          if (p.length() >= wanted)
            return R(p.start, p.length());
  Model::Run longest{0, 0};
  for (auto r = runs.rbegin(); r != runs.rend(); ++r)
    for (const Model::Run &p : pieces_top_down(*r, ex)) {
      // A wanted length of 0 never returns early, so it asks for the longest piece of all.
      if (wanted > 0 && p.length() >= wanted)
        return R(p.start, p.length());
      // Strictly longer, so the highest piece wins a tie. With no free piece the result stays {0,
      // 0}.
      if (p.length() > longest.length())
        longest = p;
    }
  return R(longest.start, longest.length());
}

// Destroys the tree on scope exit, including when a failed ASSERT returns from the test early.
struct TreeBitmap {
  tree_bitmap *tb = tb_create();
  ~TreeBitmap() { tb_destroy(tb); }
};

// A range of length zero marks the end of the iteration. The iterator is ended before returning,
// so callers can change the tree afterwards.
std::vector<tb_range> ranges_of(tree_bitmap *tb) {
  std::vector<tb_range> out;
  tb_iterator *it = tb_iter(tb, 0);
  for (tb_range r = tb_iter_next(it); tb_range_length(r) != 0; r = tb_iter_next(it))
    out.push_back(r);
  tb_iter_end(it);
  return out;
}

// The pointers still belong to the tree, so take a new list after each change instead of reusing
// an old one.
std::vector<const tb_node *> nodes_of(tree_bitmap *tb) {
  std::vector<const tb_node *> out;
  const rbtree *tree = tb_tree(tb);
  for (auto *n = static_cast<const tb_node *>(rbtree_first(tree)); n;
       n = static_cast<const tb_node *>(rbtree_next(tree, n)))
    out.push_back(n);
  return out;
}

TEST(TreeBitmap, DocumentedShapes) {
  {
    TreeBitmap t;
    tb_set_bits(t.tb, R(0, 64));
    auto nodes = nodes_of(t.tb);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(nodes[0]->flags & TB_NODE_IS_BITMAP);
    EXPECT_EQ(nodes[0]->bits, ~0ull);
    // One bit past a full chunk turns the 64-bit bitmap node into a single run node of 65.
    tb_set_bits(t.tb, R(64, 1));
    nodes = nodes_of(t.tb);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_FALSE(nodes[0]->flags & TB_NODE_IS_BITMAP);
    EXPECT_EQ(nodes[0]->offset, 0u);
    EXPECT_EQ(nodes[0]->count, 65u);
  }
  {
    TreeBitmap t;
    tb_set_bits(t.tb, R(10, 100));
    auto nodes = nodes_of(t.tb);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]->offset, 10u);
    EXPECT_EQ(nodes[0]->count, 100u);
    // Clearing 50 to 60 leaves 40 bits at 10 and 49 bits at 61, both short enough to need bitmap
    // nodes.
    tb_clear_bits(t.tb, R(50, 11));
    EXPECT_EQ(ranges_of(t.tb), (std::vector<tb_range>{R(10, 40), R(61, 49)}));
    for (const tb_node *n : nodes_of(t.tb))
      EXPECT_TRUE(n->flags & TB_NODE_IS_BITMAP) << "runs of 64 or fewer live in bitmap nodes";
  }
  {
    TreeBitmap t;
    std::vector<uint8_t> zeros(32, 0);
    // Inverted zeros are 256 set bits. The start, 1000, is not a multiple of 64, yet the result
    // must be one run node and not chunk-sized parts.
    tb_set_bits_from_bitmap(t.tb, zeros.data(), 1000, 256, true);
    auto nodes = nodes_of(t.tb);
    ASSERT_EQ(nodes.size(), 1u) << "the whole span as one run";
    EXPECT_EQ(nodes[0]->offset, 1000u);
    EXPECT_EQ(nodes[0]->count, 256u);
  }
}

TEST(TreeBitmap, FindRunSelection) {
  struct Case {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    uint32_t wanted;
    bool shorter;
    tb_range expected;
  } cases[] = {
      {"exact fit wins", {{0, 5}, {100, 12}, {200, 8}}, 8, false, R(200, 8)},
      {"smallest longer run", {{0, 5}, {100, 12}, {200, 20}}, 8, false, R(100, 12)},
      {"nothing long enough", {{0, 5}, {100, 3}}, 8, false, 0},
      {"longest shorter with allow shorter", {{0, 5}, {100, 3}}, 8, true, R(0, 5)},
      {"first among equals", {{0, 70}, {300, 70}}, 66, false, R(0, 70)},
      {"long runs only", {{0, 64}, {100, 200}, {400, 130}}, 100, false, R(400, 130)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TreeBitmap t;
    for (auto [s, l] : c.runs)
      tb_set_bits(t.tb, R(s, l));
    EXPECT_EQ(show(tb_find_run(t.tb, c.wanted, R(0, 100000), c.shorter)), show(c.expected));
  }
  // A run that starts before the search range is clipped before comparing.
  TreeBitmap t;
  tb_set_bits(t.tb, R(0, 20));
  tb_set_bits(t.tb, R(100, 9));
  EXPECT_EQ(show(tb_find_run(t.tb, 8, R(12, 1000), false)), show(R(12, 8)));
  // Starting at 12 leaves 8 bits of the first run, an exact fit; starting at 13 leaves 7, so the
  // 9-bit run is taken.
  EXPECT_EQ(show(tb_find_run(t.tb, 8, R(13, 1000), false)), show(R(100, 9)));
}

// Adjacent runs merge whichever side they come from, across chunk edges
// and across bitmap and run nodes.
TEST(TreeBitmap, BoundaryMerges) {
  struct Case {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> sets;
    std::vector<tb_range> expected;
  } cases[] = {
      {"left neighbour then right", {{0, 30}, {30, 30}}, {R(0, 60)}},
      {"right neighbour then left", {{30, 30}, {0, 30}}, {R(0, 60)}},
      {"short runs across a chunk edge", {{60, 4}, {64, 4}}, {R(60, 8)}},
      {"bridge two runs into a long one", {{0, 40}, {80, 40}, {40, 40}}, {R(0, 120)}},
      {"bridge two run nodes", {{0, 100}, {101, 100}, {100, 1}}, {R(0, 201)}},
      {"bitmap bits grow into a run", {{60, 4}, {64, 64}, {128, 1}}, {R(60, 69)}},
      {"overlapping sets", {{10, 100}, {50, 200}}, {R(10, 240)}},
      {"separate runs stay apart", {{0, 10}, {11, 100}}, {R(0, 10), R(11, 100)}},
      {"set inside a run changes nothing", {{0, 200}, {50, 10}}, {R(0, 200)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TreeBitmap t;
    Model m(0, 1024);
    for (auto [s, l] : c.sets) {
      tb_set_bits(t.tb, R(s, l));
      m.set(s, l, true);
      // Checked after each set, so intermediate shapes count too: 60 to 63 followed by 64 to 127
      // must already be one run node of 68 before bit 128 makes it 69.
      ASSERT_EQ(check_tree(t.tb, m), "");
    }
    EXPECT_EQ(ranges_of(t.tb), c.expected);
  }
}

TEST(TreeBitmap, IteratorStarts) {
  TreeBitmap t;
  tb_set_bits(t.tb, R(3, 4));
  // This start is accepted and gives an iterator that is finished at once, although the tree has
  // bits. It still has to be ended.
  tb_iterator *none = tb_iter(t.tb, UINT32_MAX);
  EXPECT_EQ(tb_range_length(tb_iter_next(none)), 0u);
  tb_iter_end(none);
  // Caught by hand instead of with EXPECT_THROW so that the message can be checked as well.
  try {
    tb_iter(t.tb, 5);
    FAIL() << "a start other than 0 is a programming error";
  } catch (const AssertionFailure &e) {
    EXPECT_NE(std::string(e.what()).find("false"), std::string::npos);
  }
  // The lock was not left taken: a change still goes through.
  tb_set_bits(t.tb, R(100, 1));
  EXPECT_EQ(tb_count_ranges(t.tb), 2u);
}

TEST(TreeBitmap, CopyFromMapMergesWithNeighbours) {
  TreeBitmap t;
  Model m(0, 4096);
  // Tree runs that end at the copy's start and begin at its end.
  tb_set_bits(t.tb, R(0, 1000));
  tb_set_bits(t.tb, R(1064, 500));
  m.set(0, 1000, true);
  m.set(1064, 500, true);
  std::vector<uint8_t> map(8, 0);
  map[0] = 0xC0; // first two bits
  map[7] = 0x03; // last two bits
  tb_set_bits_from_bitmap(t.tb, map.data(), 1000, 64, false);
  // Map bits are numbered from the most significant bit of each byte. The copy sets 1000, 1001,
  // 1062 and 1063, so the left run grows to 1002 bits and the right one now starts at 1062.
  for (uint64_t i = 0; i < 64; ++i)
    m.set(1000 + i, 1, (map[i / 8] >> (7 - i % 8)) & 1);
  ASSERT_EQ(check_tree(t.tb, m), "");
  EXPECT_EQ(ranges_of(t.tb), (std::vector<tb_range>{R(0, 1002), R(1062, 502)}));
}

TEST(TreeBitmap, CopyPastTheBitSpaceIsAProgrammingError) {
  TreeBitmap t;
  uint8_t map[2] = {0xFF, 0xFF};
  // The span would end 8 bits past 2^32. Unlike setting a range, which clips, copying a map must
  // refuse.
  EXPECT_THROW(tb_set_bits_from_bitmap(t.tb, map, 0xFFFFFFF8u, 16, false), AssertionFailure);
}

TEST(TreeBitmap, TopOfTheBitSpace) {
  TreeBitmap t;
  Model m(TB_BIT_LIMIT - 300, 300);
  // The length reaches far past the limit and must be clipped to the 200 bits that exist.
  tb_set_bits(t.tb, R(TB_BIT_LIMIT - 200, UINT32_MAX));
  m.set(TB_BIT_LIMIT - 200, 200, true);
  ASSERT_EQ(check_tree(t.tb, m), "");
  EXPECT_EQ(ranges_of(t.tb), (std::vector<tb_range>{R(TB_BIT_LIMIT - 200, 200)}));
  EXPECT_EQ(tb_set_run_length(t.tb, static_cast<uint32_t>(TB_BIT_LIMIT - 1)), 1u);
  tb_clear_bits(t.tb, R(TB_BIT_LIMIT - 10, 100));
  m.set(TB_BIT_LIMIT - 10, 10, false);
  ASSERT_EQ(check_tree(t.tb, m), "");
  // No set bit follows, so the answer is UINT32_MAX and not the 5 positions left before the limit.
  EXPECT_EQ(tb_clear_run_length(t.tb, static_cast<uint32_t>(TB_BIT_LIMIT - 5)), UINT32_MAX);
  // The longest possible run still has a 32-bit length.
  TreeBitmap all;
  tb_set_bits(all.tb, R(0, UINT32_MAX));
  // This bit lies outside the bit space, so setting it must leave the run at UINT32_MAX bits; one
  // more would not fit a 32-bit length.
  tb_set_bits(all.tb, R(UINT32_MAX, 1));
  EXPECT_EQ(ranges_of(all.tb), (std::vector<tb_range>{R(0, UINT32_MAX)}));
}

// Long random sequences against the plain array, every step checked.
void run_model(uint64_t base, size_t size, uint32_t seed, int steps) {
  TreeBitmap t;
  Model m(base, size);
  std::mt19937 rng(seed);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  // Mixes short and long lengths, with one choice in four giving 60 to 69 to cross the 64-bit
  // border between bitmap and run nodes often.
  auto random_length = [&]() -> uint64_t {
    switch (pick(4)) {
    case 0:
      return 1 + pick(8);
    case 1:
      return 1 + pick(70);
    case 2:
      return 60 + pick(10);
    default:
      return 1 + pick(400);
    }
  };
  for (int step = 0; step < steps; ++step) {
    uint64_t start = base + pick(size);
    // Changes stay inside the model's window.
    uint64_t length = std::min<uint64_t>(random_length(), base + size - start);
    std::string op;
    // Sets and clears get three chances in ten each, so the tree keeps both growing and breaking
    // up; the copy and the three kinds of query get one each.
    switch (pick(10)) {
    case 0:
    case 1:
    case 2:
      op = "set";
      tb_set_bits(t.tb, R(start, length));
      m.set(start, length, true);
      break;
    case 3:
    case 4:
    case 5:
      op = "clear";
      tb_clear_bits(t.tb, R(start, length));
      m.set(start, length, false);
      break;
    case 6: {
      op = "copy from map";
      uint64_t count = std::min<uint64_t>(length, base + size - start);
      std::vector<uint8_t> map((count + 7) / 8);
      // Solid bytes of ones or zeros are favoured because purely random bytes would hardly ever
      // produce runs longer than a chunk.
      for (uint8_t &b : map)
        b = static_cast<uint8_t>(pick(3) == 0 ? 0xFF : pick(3) == 0 ? 0 : rng());
      bool invert = pick(2);
      tb_set_bits_from_bitmap(t.tb, map.data(), static_cast<uint32_t>(start),
                              static_cast<uint32_t>(count), invert);
      // A copy overwrites its whole span, so the model has to clear bits as well as set them.
      for (uint64_t i = 0; i < count; ++i)
        m.set(start + i, 1, (((map[i / 8] >> (7 - i % 8)) & 1) != 0) != invert);
      break;
    }
    case 7: {
      op = "find run";
      auto wanted = static_cast<uint32_t>(random_length());
      uint64_t lo = base + pick(size);
      // Half of the searches span a full window length from lo and so usually reach past the
      // window's end, where neither side has bits.
      uint64_t span = pick(2) ? size : random_length() * 4;
      bool shorter = pick(2);
      ASSERT_EQ(show(tb_find_run(t.tb, wanted, R(lo, span), shorter)),
                show(model_find_run(m, wanted, lo, lo + span, shorter)))
          << "wanted " << wanted << " in [" << lo << ", +" << span << ") step " << step;
      break;
    }
    case 8: {
      op = "find avoiding";
      // Zero is drawn on purpose now and then to exercise the request for the longest piece.
      auto wanted = static_cast<uint32_t>(pick(5) == 0 ? 0 : random_length());
      std::vector<tb_exclusion> ex;
      // Between none and three exclusions, free to overlap or to stick out past the window.
      for (uint64_t k = pick(4); k > 0; --k)
        ex.push_back({static_cast<uint32_t>(base + pick(size)), static_cast<uint32_t>(random_length())});
      ASSERT_EQ(show(tb_find_run_avoiding(t.tb, wanted, ex.size(), ex.data())),
                show(model_find_avoiding(m, wanted, ex)))
          << "wanted " << wanted << " step " << step;
      break;
    }
    default: {
      op = "counts";
      uint64_t expected = 0;
      uint64_t lo = base + pick(size);
      for (uint64_t i = lo; i < lo + length; ++i)
        expected += m.at(i);
      ASSERT_EQ(tb_count_set_bits(t.tb, R(lo, length)), expected);
      ASSERT_EQ(tb_count_ranges(t.tb), m.runs().size());
      uint64_t setRun = 0, clearRun = 0;
      while (m.at(lo + setRun))
        ++setRun;
      bool anyLater = false;
      // Counts clear bits from lo up to the first set one. If the window ends first, anyLater
      // stays false and the expected answer is UINT32_MAX.
      for (uint64_t i = lo; i < base + size && !anyLater; ++i)
        if (m.at(i))
          anyLater = true;
        else
          ++clearRun;
      ASSERT_EQ(tb_set_run_length(t.tb, static_cast<uint32_t>(lo)), setRun);
      ASSERT_EQ(tb_clear_run_length(t.tb, static_cast<uint32_t>(lo)),
                m.at(lo) ? 0 : anyLater ? clearRun : UINT32_MAX);
      break;
    }
    }
    // Runs after queries too, so a search that disturbs the tree is caught at the step that did
    // it.
    ASSERT_EQ(check_tree(t.tb, m), "") << op << " at step " << step;
  }
  // The same content through the iterator and the map comparison.
  std::vector<tb_range> expected;
  for (const Model::Run &r : m.runs())
    expected.push_back(R(r.start, r.length()));
  EXPECT_EQ(ranges_of(t.tb), expected);
}

TEST(TreeBitmap, AgreesWithPlainBitArray) { run_model(0, 3000, 1109, 4000); }

// 1000000 is a multiple of 64, so this window begins 17 bits into a chunk.
TEST(TreeBitmap, AgreesWithPlainBitArrayAtAnOffset) { run_model(1000000 + 17, 2000, 902, 2500); }

// The window ends exactly at the limit, so searches and counts here also run past the end of the
// bit space.
TEST(TreeBitmap, AgreesWithPlainBitArrayAtTheTop) { run_model(TB_BIT_LIMIT - 1500, 1500, 33, 2500); }

TEST(TreeBitmap, InitAndEqualsBitmap) {
  std::mt19937 rng(5);
  for (bool invert : {false, true}) {
    std::vector<uint8_t> map(200);
    for (uint8_t &b : map)
      b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng() % 2 ? 0xFF : rng());
    Model m(0, map.size() * 8);
    for (size_t i = 0; i < m.bits.size(); ++i)
      m.bits[i] = (((map[i / 8] >> (7 - i % 8)) & 1) != 0) != invert;
    TreeBitmap t;
    tb_set_bits(t.tb, R(5000, 10)); // replaced by the init
    ASSERT_TRUE(tb_init_from_bitmap(t.tb, map.data(), static_cast<uint32_t>(map.size() * 8), invert));
    // The model covers the map's 1600 bits, so a leftover from the earlier set at 5000 would be
    // reported as outside the window.
    ASSERT_EQ(check_tree(t.tb, m), "");
    EXPECT_TRUE(tb_equals_bitmap(t.tb, map.data(), static_cast<uint32_t>(map.size() * 8), invert));
    EXPECT_FALSE(tb_equals_bitmap(t.tb, map.data(), static_cast<uint32_t>(map.size() * 8), !invert));
    // Bit 1603 is past the map's end; the comparison must notice it although all mapped bits still
    // agree.
    tb_set_bits(t.tb, R(map.size() * 8 + 3, 1));
    EXPECT_FALSE(tb_equals_bitmap(t.tb, map.data(), static_cast<uint32_t>(map.size() * 8), invert))
        << "a bit beyond the map";
  }
}

TEST(TreeBitmap, BitmapNextRun) {
  // Set bits are 4 to 11, across the byte edge, and 23.
  const uint8_t map[] = {0x0F, 0xF0, 0x01};
  EXPECT_EQ(show(bitmap_next_run(map, 24, 0, false)), show(R(4, 8)));
  // A start inside a run returns the rest of it, 6 to 11.
  EXPECT_EQ(show(bitmap_next_run(map, 24, 6, false)), show(R(6, 6)));
  EXPECT_EQ(show(bitmap_next_run(map, 24, 12, false)), show(R(23, 1)));
  // With a size of 23 the last set bit is out of reach, so the result is empty.
  EXPECT_EQ(show(bitmap_next_run(map, 23, 12, false)), show(0));
  EXPECT_EQ(show(bitmap_next_run(map, 24, 0, true)), show(R(0, 4)));
  // Inverted, the search looks for clear bits: it skips 4 to 11 and finds 12 to 22.
  EXPECT_EQ(show(bitmap_next_run(map, 24, 4, true)), show(R(12, 11)));
}

} // namespace
