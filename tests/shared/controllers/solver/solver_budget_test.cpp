// The move solver's time budget and its search state: a search cut short
// answers NO when it had no complete arrangement and otherwise the best one
// it had, valid all the same; it leaves no timer thread behind; within the
// budget the answer depends on the inputs alone.  Also the search functions
// on regions set up by hand: the undo stack's bound and the region dump.
#include <gtest/gtest.h>

#include <dirent.h>
#include <random>

#include "platform/foundation/log.h"
#include "shared/controllers/PartMoveSolverImpl.h"
#include "tests/shared/controllers/solver/solver_test_support.h"

using namespace solvertest;
using namespace PartMoveSolverImpl;

namespace {

size_t threadCount() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Sixty GUID partitions of 1 to 7 MiB with small gaps, and a partition the
// queue creates that needs as much room as is free in all the gaps
// together (plus `extra` blocks): no gap holds it, and the search goes
// through the other partitions' places one after another.
Layout fragmentedDisk(unsigned seed, int64_t extra) {
  std::mt19937 rng(seed);
  Layout l;
  l.before = emptyMap(Scheme::GPT, 512, 512ull << 20);
  int64_t at = 2048;
  for (int i = 0; i < 60; ++i) {
    int64_t size = int64_t(1 + rng() % 7) * 2048;
    l.ids.push_back(add(*l.before, at, uint64_t(size), "Linux_Ext2FS"));
    at += size + int64_t(rng() % 3) * 2048;
  }
  l.after = queueCopy(*l.before);
  int64_t used = 0;
  for (const auto &p : l.before->partitions())
    if (!p->ignoreForMoving())
      used += int64_t(p->size());
  const int64_t free = int64_t(l.before->usableEnd()) + 1 - 2048 - used;
  l.ids.push_back(add(*l.after, 4096, uint64_t((free + extra) / 2048 * 2048), "Linux_Ext2FS", "big"));
  return l;
}

// Forty-three partitions of which several grow into their neighbours: the
// first arrangement comes at once, the search for better ones takes long.
Layout manyGrows(unsigned seed) {
  std::mt19937 rng(seed);
  Layout l;
  l.before = emptyMap(Scheme::GPT, 512, 512ull << 20);
  int64_t at = 2048;
  const int n = 20 + int(seed);
  for (int i = 0; i < n; ++i) {
    int64_t size = int64_t(1 + rng() % 7) * 2048;
    l.ids.push_back(add(*l.before, at, uint64_t(size), "Linux_Ext2FS"));
    at += size + int64_t(rng() % 3) * 2048;
  }
  l.after = queueCopy(*l.before);
  for (int g = 0; g < int(seed % 8) + 2; ++g) {
    int64_t id = l.ids[rng() % l.ids.size()];
    auto p = l.after->partitionByID(id);
    l.after->resizePartitionWithID(id, p->size() + (1 + rng() % 6) * 2048);
  }
  return l;
}

TEST(SolverBudget, NoArrangementInTimeAnswersNO) {
  Layout l = fragmentedDisk(1, 2048);
  const size_t threads = threadCount();
  EXPECT_FALSE(solve(*l.before, *l.after, false, std::chrono::milliseconds(5)));
  EXPECT_EQ(threadCount(), threads) << "the timer thread is still there";
}

TEST(SolverBudget, CutShortKeepsTheBestArrangementFoundSoFar) {
  Layout l = manyGrows(23);
  const size_t threads = threadCount();
  for (int ms : {1, 3, 10, 30}) {
    auto moves = solve(*l.before, *l.after, false, std::chrono::milliseconds(ms));
    if (!moves)
      continue; // not even a first arrangement in that time
    EXPECT_FALSE(moves->empty());
    EXPECT_EQ(arrangementFault(*l.before, *l.after, *moves), "") << ms << " ms: " << movesText(*moves);
    std::string why;
    EXPECT_TRUE(placedMap(*l.before, *l.after, *moves, &why)) << why;
  }
  EXPECT_EQ(threadCount(), threads);
}

TEST(SolverBudget, WithinTheBudgetTheAnswerDependsOnTheInputsAlone) {
  Layout l = manyGrows(15);
  auto first = solve(*l.before, *l.after);
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(solve(*l.before, *l.after), first);
  EXPECT_EQ(arrangementFault(*l.before, *l.after, *first), "");
}

// Regions set up by hand: the bounds at 99 and 1000, two regions to place.
struct HandContext {
  SolverContext c{4};
  SolverRegion *a, *b;
  HandContext() {
    c.usableStartBefore = c.usableStartAfter = 100;
    c.usableEndBefore = c.usableEndAfter = 1000;
    c.accept = acceptEverything;
    for (int64_t at : {int64_t(99), int64_t(1000)}) {
      SolverRegion *bound = c.newRegion();
      bound->fixed = true;
      bound->state = RegionLocked;
      bound->position = at;
      bound->size = bound->sizeBeforeMove = 1;
    }
    a = region(100, 300);
    b = region(200, 300);
    for (size_t i = 0; i < c.count; ++i) {
      SolverRegion *r = &c.regions[i];
      if (r->state == RegionUnplaced)
        linkPending(c, r);
      else
        linkPlacedInOrder(c, r);
    }
  }
  SolverRegion *region(int64_t wanted, int64_t size) {
    SolverRegion *r = c.newRegion();
    r->wantedBase = r->position = r->baseBeforeMove = wanted;
    r->size = r->sizeBeforeMove = r->cost = size;
    r->partitionID = int64_t(c.count);
    return r;
  }
};

TEST(SolverSearch, PlacesRegionsAndKeepsTheGuard) {
  HandContext h;
  ASSERT_TRUE(solvePlacement(h.c));
  EXPECT_TRUE(h.c.guardIntact());
  EXPECT_EQ(h.a->position, 100);
  EXPECT_EQ(h.b->position, 400);
}

TEST(SolverSearch, AFullUndoStackIsADeadEnd) {
  // Room for one entry: the first region can be placed, the second cannot,
  // and the search fails cleanly instead of writing past the stack.
  HandContext h;
  h.c.undoCapacity = 1;
  std::memset(static_cast<void *>(&h.c.undo[1]), 0xAA, sizeof(UndoEntry));
  EXPECT_FALSE(solvePlacement(h.c));
  EXPECT_TRUE(h.c.guardIntact());
  EXPECT_FALSE(h.c.nothingPending());
}

TEST(SolverSearch, RegionsTooManyForTheirRoomIsAnAssertion) {
  SolverContext c(1);
  c.newRegion();
  try {
    c.newRegion();
    FAIL() << "no assertion";
  } catch (const AssertionFailure &e) {
    EXPECT_EQ(std::string(e.what()), "Not enough room for regions");
  }
}

TEST(SolverSearch, DumpRegionsPrintsThePlacedList) {
  HandContext h;
  ASSERT_TRUE(solvePlacement(h.c));
  LogCapture log;
  dumpRegions(h.c);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  char want[128];
  std::snprintf(want, sizeof want, "%p: 99-99 ?", static_cast<void *>(h.c.lowerBound()));
  EXPECT_EQ(lines[0], want);
  std::snprintf(want, sizeof want, "%p: 100-399 ?", static_cast<void *>(h.a));
  EXPECT_EQ(lines[1], want);
  std::snprintf(want, sizeof want, "%p: 400-699 ? (moved from 200)", static_cast<void *>(h.b));
  EXPECT_EQ(lines[2], want);
}

} // namespace
