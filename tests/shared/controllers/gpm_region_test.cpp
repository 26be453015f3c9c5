// The mover's extents: copies of GPMRegion, cutting a region at another,
// and the size-sorted free list, by tables and by random sequences of
// insertions and cuts checked against a plain block map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "platform/foundation/assertion.h"
#include "shared/controllers/GPMRegion.h"

namespace {

// An extent is the half-open block range from base to base + size. Comparing by value lets whole
// lists be checked in one assertion, without regard to which region objects they hold.
struct Ext {
  int64_t base;
  uint64_t size;
  bool operator==(const Ext &) const = default;
};

// Lets a failed comparison print as [base+size], and names the insertion in the failure message of
// the refused cases.
std::ostream &operator<<(std::ostream &os, const Ext &e) { return os << "[" << e.base << "+" << e.size << "]"; }

std::shared_ptr<DiskRegion> region(const Ext &e) { return DiskRegion::regionWithBase(e.base, e.size, nullptr); }

// Keeps the order given and does not sort. Tables meant for insertAndMerge must therefore be
// written in list order already, while those for fixOrderingFor can start out of order.
SizeSortedRegionList listOf(const std::vector<Ext> &extents) {
  SizeSortedRegionList list;
  for (const auto &e : extents)
    list.push_back(region(e));
  return list;
}

std::vector<Ext> extentsOf(const SizeSortedRegionList &list) {
  std::vector<Ext> out;
  for (const auto &r : list)
    out.push_back({r->base(), r->size()});
  return out;
}

// ------------------------------------------------------------- GPMRegion

TEST(GPMRegion, CopiesCarryDeltaAndDataFlagButNotData) {
  GPMRegion g(100, 50);
  EXPECT_EQ(g.storedLocationDelta(), 0);
  EXPECT_FALSE(g.hasData());
  EXPECT_EQ(g.data(), nullptr);
  // Delta, flag and buffer all get values other than their defaults, so that a copy which dropped
  // one of the first two, or kept the third, would show.
  g.setStoredLocationDelta(-4096);
  g.setHasData(true);
  g.setData(std::make_shared<GPMData>(50 * 512));
  // Growing to 80 raises maxSize and shrinking back to 50 does not lower it, so the copy's size
  // and maxSize can be told apart below.
  g.setSize(80);
  g.setSize(50); // maxSize stays 80

  auto copy = g.copyRegion();
  // The copy comes back as a DiskRegion pointer; the cast shows that the object behind it is still
  // a GPMRegion.
  auto *gc = dynamic_cast<GPMRegion *>(copy.get());
  ASSERT_NE(gc, nullptr);
  EXPECT_EQ(gc->base(), 100);
  EXPECT_EQ(gc->size(), 50u);
  EXPECT_EQ(gc->maxSize(), 80u);
  EXPECT_EQ(gc->storedLocationDelta(), -4096);
  EXPECT_TRUE(gc->hasData());
  EXPECT_EQ(gc->data(), nullptr);
  // Equality holds although g has a buffer and the copy has none, so the data plays no part in it.
  EXPECT_TRUE(gc->isEqual(g));

  GPMRegion direct(g);
  EXPECT_EQ(direct.storedLocationDelta(), -4096);
  EXPECT_EQ(direct.data(), nullptr);

  // From a bare region: base, size and maxSize only.
  DiskRegion bare(7, 9, nullptr);
  GPMRegion fromBare(bare);
  EXPECT_EQ(fromBare.base(), 7);
  EXPECT_EQ(fromBare.size(), 9u);
  EXPECT_EQ(fromBare.storedLocationDelta(), 0);
  EXPECT_FALSE(fromBare.hasData());
  // A bare region is not of GPMRegion's kind; the other way round it is.
  EXPECT_FALSE(fromBare.isEqual(bare));
  EXPECT_TRUE(bare.isEqual(fromBare));
}

// Memory given back from the middle of a buffer: whole pages only, the
// bytes around the range (on the same pages) and beyond it kept.
TEST(GPMData, ReleaseKeepsWhatLiesAroundTheRange) {
  // The page size is asked for at run time, because which bytes are given back depends on it.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t bytes = 64 * page;
  GPMData data(bytes);
  ASSERT_NE(data.bytes(), nullptr);
  ASSERT_EQ(data.size(), bytes);
  for (size_t i = 0; i < bytes; i++)
    data.bytes()[i] = uint8_t(i * 7 + 1);
  // With 4096-byte pages the range is 12800 to 162816. It begins inside page 3 and ends inside
  // page 39, so the whole pages within it are 4 to 38, and byte 39 * page - 1 is the last one that
  // goes back.
  const size_t from = 3 * page + 512, to = 40 * page - 1024; // 512-byte blocks, off the pages
  data.release(from, to - from);
  for (size_t i = 0; i < from; i++)
    ASSERT_EQ(data.bytes()[i], uint8_t(i * 7 + 1)) << i;
  for (size_t i = to; i < bytes; i++)
    ASSERT_EQ(data.bytes()[i], uint8_t(i * 7 + 1)) << i;
  // The whole pages inside went back (they read as zeros now).
  EXPECT_EQ(data.bytes()[4 * page], 0);
  EXPECT_EQ(data.bytes()[39 * page - 1], 0);
  // A range past the end, or of nothing, changes nothing.
  data.release(bytes, page);
  // Page 50 lies beyond the range released above and still holds the pattern, so a zero length
  // wrongly rounded up to a page would show in the byte read next.
  data.release(50 * page, 0);
  EXPECT_EQ(data.bytes()[50 * page], uint8_t(50 * page * 7 + 1));
}

// ------------------------------------------------------------------ trim

struct TrimCase {
  const char *name;
  Ext r;
  // What trim returns: true when r starts inside p, so that what is left of r lies wholly in p;
  // false when r starts before p or does not meet it.
  bool answer;
  Ext after;
  // The part cut off the end of r. No value means that trim must leave a null pointer.
  std::optional<Ext> remainder;
};

// A region that sticks out of p on both sides needs two cuts. For {50, 200} against [100, 200) the
// first leaves [50, 100) in r and hands out [100, 250), which still covers p; trimming that again
// separates [200, 250).
TEST(GPMRegion, Trim) {
  const DiskRegion p(100, 100, nullptr); // [100, 200)
  const TrimCase cases[] = {
      {"touching before", {0, 100}, false, {0, 100}, std::nullopt},
      {"touching after", {200, 50}, false, {200, 50}, std::nullopt},
      {"far away", {300, 10}, false, {300, 10}, std::nullopt},
      {"starts before, ends inside", {50, 100}, false, {50, 50}, Ext{100, 50}},
      {"starts before, ends at its end", {50, 150}, false, {50, 50}, Ext{100, 100}},
      {"starts before, ends after", {50, 200}, false, {50, 50}, Ext{100, 150}},
      {"the same", {100, 100}, true, {100, 100}, std::nullopt},
      {"inside", {120, 60}, true, {120, 60}, std::nullopt},
      {"inside to its end", {150, 50}, true, {150, 50}, std::nullopt},
      {"starts inside, ends after", {150, 100}, true, {150, 50}, Ext{200, 50}},
      {"starts at its base, ends after", {100, 101}, true, {100, 100}, Ext{200, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GPMRegion r(c.r.base, c.r.size);
    r.setStoredLocationDelta(1000);
    r.setHasData(true);
    std::shared_ptr<DiskRegion> rest = region({1, 1}); // overwritten
    EXPECT_EQ(trim(r, p, &rest), c.answer);
    // The extra parentheses keep the preprocessor from taking the comma inside the braces as a
    // separator of macro arguments.
    EXPECT_EQ((Ext{r.base(), r.size()}), c.after);
    // rest went in pointing at a dummy region, so a null here shows that trim clears it when
    // nothing is cut off, rather than leaving it alone.
    if (!c.remainder) {
      EXPECT_EQ(rest, nullptr);
    } else {
      ASSERT_NE(rest, nullptr);
      EXPECT_EQ((Ext{rest->base(), rest->size()}), *c.remainder);
      // A copy of r: of its class, with its fields.
      auto *g = dynamic_cast<GPMRegion *>(rest.get());
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->storedLocationDelta(), 1000);
      EXPECT_TRUE(g->hasData());
    }
    // Without a remainder to hand out, the answer and the cut are the same.
    GPMRegion again(c.r.base, c.r.size);
    EXPECT_EQ(trim(again, p, nullptr), c.answer);
    EXPECT_EQ((Ext{again.base(), again.size()}), c.after);
  }
}

// ------------------------------------------------------- size-sorted list

struct InsertCase {
  const char *name;
  // Must already be in list order: larger sizes first, and lower bases first among equal sizes.
  std::vector<Ext> list;
  Ext inserted;
  std::vector<Ext> expected;
  int grownIndex; // index in `list` of the member that absorbs the insertion, or -1
};

// When the insertion touches members on both sides, the one before it survives. With {30, 50} and
// {0, 10} listed, inserting {10, 20} grows {0, 10} to {0, 80} and removes {30, 50}; the grown
// member then has to be put back in its place by size.
TEST(SizeSortedList, InsertAndMerge) {
  const InsertCase cases[] = {
      {"into an empty list", {}, {10, 5}, {{10, 5}}, -1},
      {"larger goes first", {{0, 5}}, {100, 50}, {{100, 50}, {0, 5}}, -1},
      {"smaller goes last", {{100, 50}}, {0, 5}, {{100, 50}, {0, 5}}, -1},
      {"equal size, lower base first", {{50, 10}}, {10, 10}, {{10, 10}, {50, 10}}, -1},
      {"equal size, higher base after", {{50, 10}}, {90, 10}, {{50, 10}, {90, 10}}, -1},
      {"between sizes", {{0, 30}, {100, 10}}, {50, 20}, {{0, 30}, {50, 20}, {100, 10}}, -1},
      {"touching the end of one", {{0, 10}}, {10, 5}, {{0, 15}}, 0},
      {"touching the start of one", {{20, 10}}, {15, 5}, {{15, 15}}, 0},
      {"filling a gap", {{0, 10}, {20, 10}}, {10, 10}, {{0, 30}}, 0},
      {"filling a gap, after-neighbour listed first", {{30, 50}, {0, 10}}, {10, 20}, {{0, 80}}, 1},
      {"grown member moves up", {{100, 20}, {0, 10}, {50, 5}}, {10, 15}, {{0, 25}, {100, 20}, {50, 5}}, 1},
      {"grown member stays", {{100, 20}, {0, 10}, {50, 5}}, {10, 2}, {{100, 20}, {0, 12}, {50, 5}}, 1},
      {"grown down, equal size, lower base first", {{100, 20}, {60, 10}}, {50, 10}, {{50, 20}, {100, 20}}, 1},
      {"grown down, equal size, higher base after", {{10, 20}, {60, 10}}, {50, 10}, {{10, 20}, {50, 20}}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto list = listOf(c.list);
    // The pointer is taken before the insertion, since growing can move the member to another
    // index. Finding it again afterwards proves that the same object grew and was not replaced.
    std::shared_ptr<DiskRegion> grown = c.grownIndex >= 0 ? list[size_t(c.grownIndex)] : nullptr;
    auto p = region(c.inserted);
    insertAndMerge(list, p);
    EXPECT_EQ(extentsOf(list), c.expected);
    if (grown) {
      // The neighbour grew; the inserted region is not kept.
      EXPECT_NE(std::find(list.begin(), list.end(), grown), list.end());
      EXPECT_EQ(std::find(list.begin(), list.end(), p), list.end());
    } else {
      // Without a neighbour the very object passed in becomes the member, not a copy of it.
      EXPECT_NE(std::find(list.begin(), list.end(), p), list.end());
    }
  }
}

// A refusal must come before any change to the list. In the last case [9, 100) merely touches
// {100, 50}, which is listed first, but shares block 9 with {0, 10}; merging with the first member
// before looking at the second would leave the list damaged.
TEST(SizeSortedList, RefusedInsertions) {
  struct Refused {
    std::vector<Ext> list;
    Ext inserted;
    const char *message;
  } cases[] = {
      {{{0, 10}}, {20, 0}, "Zero length extent!"},
      {{}, {0, 0}, "Zero length extent!"},
      {{{0, 10}}, {5, 10}, "Overlapping extents"},
      {{{10, 10}}, {5, 6}, "Overlapping extents"},
      {{{10, 10}}, {12, 2}, "Overlapping extents"},
      {{{10, 10}}, {0, 40}, "Overlapping extents"},
      {{{100, 50}, {0, 10}}, {9, 91}, "Overlapping extents"},
  };
  for (const auto &c : cases) {
    auto list = listOf(c.list);
    // Caught by hand, not with a throw macro, because the message has to tell a zero length from
    // an overlap.
    try {
      insertAndMerge(list, region(c.inserted));
      ADD_FAILURE() << c.inserted << " was accepted";
    } catch (const AssertionFailure &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(extentsOf(list), c.list);
  }
}

// Only the member at the index may be out of place; the others are in order among themselves. It
// can move either way: {10, 20} at index 1 goes to the front, and {0, 1} at index 0 passes three
// larger members to the end.
TEST(SizeSortedList, FixOrderingFor) {
  struct Fix {
    std::vector<Ext> list;
    size_t index;
    std::vector<Ext> expected;
  } cases[] = {
      {{{0, 5}, {10, 20}, {40, 3}}, 1, {{10, 20}, {0, 5}, {40, 3}}},
      {{{0, 30}, {40, 20}, {70, 10}}, 0, {{0, 30}, {40, 20}, {70, 10}}},
      {{{0, 30}, {40, 20}, {70, 10}}, 2, {{0, 30}, {40, 20}, {70, 10}}},
      {{{50, 10}, {0, 10}, {80, 4}}, 1, {{0, 10}, {50, 10}, {80, 4}}},
      {{{0, 1}, {10, 9}, {30, 8}, {50, 7}}, 0, {{10, 9}, {30, 8}, {50, 7}, {0, 1}}},
      {{{7, 3}}, 0, {{7, 3}}},
  };
  for (const auto &c : cases) {
    auto list = listOf(c.list);
    fixOrderingFor(list, c.index);
    EXPECT_EQ(extentsOf(list), c.expected);
  }
}

// The list's invariants, and its blocks against the model.
void checkList(const SizeSortedRegionList &list, const std::vector<bool> &model) {
  for (size_t i = 1; i < list.size(); i++) {
    const auto &a = *list[i - 1], &b = *list[i];
    ASSERT_TRUE(a.size() > b.size() || (a.size() == b.size() && a.base() < b.base()))
        << "members " << i - 1 << " and " << i << " out of order";
  }
  // Copies the pointers only, so the sort leaves the order of the checked list alone.
  auto byBase = list;
  std::sort(byBase.begin(), byBase.end(), [](const auto &a, const auto &b) { return a->base() < b->base(); });
  uint64_t blocks = 0;
  for (size_t i = 0; i < byBase.size(); i++) {
    ASSERT_GT(byBase[i]->size(), 0u);
    if (i) {
      // Strictly less: a member that ends where the next begins should have been merged with it.
      ASSERT_LT(byBase[i - 1]->end(), byBase[i]->base()) << "members touch or overlap";
    }
    for (int64_t b = byBase[i]->base(); b < byBase[i]->end(); b++)
      ASSERT_TRUE(model[size_t(b)]) << "block " << b << " listed but not free";
    blocks += byBase[i]->size();
  }
  // Each listed block is free in the model and no two members share one, so equal totals mean that
  // the list and the model hold the same blocks.
  ASSERT_EQ(blocks, uint64_t(std::count(model.begin(), model.end(), true)));
}

// The domain is small, so that insertions often land beside existing members and the merging paths
// are exercised.
TEST(SizeSortedList, RandomInsertionsAndCutsAgreeWithABlockMap) {
  const int64_t domain = 600;
  for (uint64_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<bool> model(size_t(domain), false);
    SizeSortedRegionList list;
    for (int step = 0; step < 300; step++) {
      // About two steps in three insert; an empty list forces an insertion, as there is no member
      // to cut.
      if (list.empty() || rng() % 3 != 0) {
        // Insert a run of blocks that are not free yet.
        int64_t start = int64_t(rng() % uint64_t(domain));
        if (model[size_t(start)])
          continue;
        // Counts the blocks from start that may still be inserted. It is at least 1, because start
        // itself was just found not free.
        int64_t room = 0;
        while (start + room < domain && !model[size_t(start + room)])
          room++;
        // The length is at least 1 and at most the smaller of room and a random limit from 1 to
        // 40. With room 10 and limit 25 it falls between 1 and 10, so the insertion cannot overlap
        // a member.
        uint64_t length = 1 + rng() % uint64_t(std::min<int64_t>(room, 1 + int64_t(rng() % 40)));
        for (uint64_t b = 0; b < length; b++)
          model[size_t(start) + b] = true;
        insertAndMerge(list, std::make_shared<GPMRegion>(start, length));
      } else {
        // Take a member, use what a region p covers of it, give back the rest.
        size_t i = rng() % list.size();
        // This reference keeps the region alive once it is erased from the list.
        auto m = list[i];
        list.erase(list.begin() + std::ptrdiff_t(i));
        // p starts between 5 blocks before m and m's last block. For m = [100, 110) that is 95 to
        // 109, with a size of 1 to 20, so p may miss m, cover it, or cut it at either end.
        int64_t pBase = m->base() - 5 + int64_t(rng() % (m->size() + 5));
        DiskRegion p(pBase, 1 + rng() % (m->size() + 10), nullptr);
        // Only the blocks common to p and m are used up. The bounds also keep the index within the
        // model when p starts below 0.
        for (int64_t b = std::max(p.base(), m->base()); b < std::min(p.end(), m->end()); b++)
          model[size_t(b)] = false;
        std::shared_ptr<DiskRegion> rest;
        // trim shortens *m itself, so from here m is only the part before p or the part inside it.
        const bool inside = trim(*m, p, &rest);
        if (!inside && !rest) {
          insertAndMerge(list, m); // no overlap at all
        } else if (!inside) {
          insertAndMerge(list, m); // the part before p
          std::shared_ptr<DiskRegion> after;
          // rest starts at p's base, so this second cut must answer true. It leaves in rest the
          // part that p uses, which is dropped, and hands out what lies beyond p.
          ASSERT_TRUE(trim(*rest, p, &after));
          ASSERT_GE(rest->base(), p.base());
          ASSERT_LE(rest->end(), p.end());
          if (after)
            insertAndMerge(list, after);
        } else if (rest) {
          insertAndMerge(list, rest); // what lies after p
        }
      }
      checkList(list, model);
      // A fatal assertion inside checkList returns only from checkList, so the loop has to ask for
      // it and stop itself.
      if (HasFatalFailure())
        return;
    }
  }
}

} // namespace
