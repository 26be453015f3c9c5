#include "shared/controllers/PartMoveSolverImpl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "shared/model/Partition.h"

namespace PartMoveSolverImpl {

namespace {

constexpr unsigned char kGuardByte = 0xAA;

SavedPoint savePoint(const SolverContext &c) { return SavedPoint{c.undoDepth, c.score}; }

// Records r's place before it changes; false when the stack is full (the
// branch then fails like a dead end, and its caller undoes what it did).
bool pushUndo(SolverContext &c, SolverRegion *r) {
  if (c.undoDepth >= c.undoCapacity)
    return false;
  c.undo[c.undoDepth++] = UndoEntry{r, r->position, r->state, r->next};
  return true;
}

bool crowdsNext(const SolverContext &c, const SolverRegion *r) {
  const SolverRegion *n = r->next;
  if (n == &c.placedHead || n == &c.pendingHead)
    return false;
  return n->position < r->position + r->size + r->optionalReserve;
}

bool crowdsPrevious(const SolverContext &c, const SolverRegion *r) {
  const SolverRegion *p = r->prev;
  if (p == &c.placedHead || p == &c.pendingHead)
    return false;
  return r->position < p->position + p->size + p->optionalReserve;
}

// What a placed region adds to the score where it lies now.
int64_t contribution(const SolverContext &c, const SolverRegion *r) {
  if (r->state == RegionUnplaced)
    return 0;
  int64_t v = r->position == r->wantedBase ? r->cost : 0;
  if (crowdsNext(c, r))
    v -= 2;
  if (crowdsPrevious(c, r))
    v -= 2;
  return v;
}

// The next region after r worth moving: on from r, from the end of the
// pending list to the first placed region; none past the placed list.
SolverRegion *nextCandidate(SolverContext &c, SolverRegion *r) {
  SolverRegion *q = r->next;
  for (;;) {
    if (q == &c.pendingHead) {
      q = c.placedHead.next;
      continue;
    }
    if (q == &c.placedHead)
      return nullptr;
    if (q->state != RegionLocked && regionNeedsFixing(c, q))
      return q;
    q = q->next;
  }
}

int64_t roundUp8(int64_t v) {
  int64_t m = ((v % 8) + 8) % 8;
  return m == 0 ? v : v + (8 - m);
}

// Moves regions that ended away from their wanted base down onto 8-block
// boundaries right after their predecessor and its optional reserve.
void slideDown(SolverContext &c) {
  int64_t runningEnd = 0;
  for (SolverRegion *q = c.placedHead.next; q != c.upperBound() && q != &c.placedHead; q = q->next) {
    int64_t target = roundUp8(runningEnd);
    if (q->position != q->wantedBase && q->state != RegionLocked && q->position > target) {
      SavedPoint sp = savePoint(c);
      c.score = 1;
      if (placeRegionAt(c, q, target))
        c.undoDepth = 0; // kept: nothing undoes a slide
      else
        undoTo(c, sp);
    }
    runningEnd = q->end() + q->optionalReserve;
  }
}

} // namespace

// ---------------------------------------------------------------- timer

void SolverTimer::start(std::chrono::milliseconds budget) {
  thread = std::thread([this, budget] {
    pthread_setname_np(pthread_self(), "Move Solver");
    std::unique_lock<std::mutex> lock(mutex);
    if (!wake.wait_for(lock, budget, [this] { return searchOver; }))
      stop.store(true);
  });
}

void SolverTimer::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    searchOver = true;
  }
  wake.notify_all();
  if (thread.joinable())
    thread.join();
}

// ---------------------------------------------------------------- context

SolverContext::SolverContext(size_t capacity)
    : regions(capacity), undo(4 * capacity + 1), undoCapacity(4 * capacity) {
  std::memset(static_cast<void *>(&undo[undoCapacity]), kGuardByte, sizeof(UndoEntry));
  for (SolverRegion *head : {&placedHead, &pendingHead}) {
    head->prev = head->next = head;
    head->position = INT64_MAX;
    head->size = 0;
    head->state = RegionLocked;
    head->fixed = true;
  }
}

SolverRegion *SolverContext::newRegion() {
  if (count >= regions.size())
    assertion_failed("Not enough room for regions");
  regions[count] = SolverRegion{};
  return &regions[count++];
}

bool SolverContext::guardIntact() const {
  const auto *bytes = reinterpret_cast<const unsigned char *>(&undo[undoCapacity]);
  for (size_t i = 0; i < sizeof(UndoEntry); ++i)
    if (bytes[i] != kGuardByte)
      return false;
  return true;
}

// ---------------------------------------------------------------- lists

void linkAfter(SolverRegion *r, SolverRegion *p) {
  r->prev = p;
  r->next = p->next;
  p->next->prev = r;
  p->next = r;
}

void unlinkRegion(SolverRegion *r) {
  r->prev->next = r->next;
  r->next->prev = r->prev;
  r->prev = r->next = nullptr;
}

void linkPending(SolverContext &c, SolverRegion *r) { linkAfter(r, c.pendingHead.prev); }

void linkPlacedInOrder(SolverContext &c, SolverRegion *r) {
  SolverRegion *q = c.placedHead.next;
  while (q != &c.placedHead && q->position < r->position)
    q = q->next;
  linkAfter(r, q->prev);
}

// ---------------------------------------------------------------- score

void scoreRemove(SolverContext &c, SolverRegion *r) {
  if (r->state != RegionUnplaced)
    c.score -= contribution(c, r);
}

void scoreAdd(SolverContext &c, SolverRegion *r) {
  if (r->state != RegionUnplaced)
    c.score += contribution(c, r);
}

bool regionNeedsFixing(const SolverContext &c, const SolverRegion *r) {
  if (r->position != r->wantedBase)
    return true;
  return r->state != RegionUnplaced && (crowdsPrevious(c, r) || crowdsNext(c, r));
}

void undoTo(SolverContext &c, SavedPoint saved) {
  while (c.undoDepth > saved.depth) {
    const UndoEntry &e = c.undo[--c.undoDepth];
    SolverRegion *r = e.region;
    r->position = e.position;
    r->state = e.state;
    unlinkRegion(r);
    linkAfter(r, e.follower->prev);
  }
  c.score = saved.score;
}

bool unplaceRegion(SolverContext &c, SolverRegion *r) {
  if (!pushUndo(c, r))
    return false;
  scoreRemove(c, r);
  unlinkRegion(r);
  linkPending(c, r);
  r->state = RegionUnplaced;
  return true;
}

// ---------------------------------------------------------------- placing

int64_t placementShift(SolverContext &c, SolverRegion *r, int64_t a) {
  int64_t d = 0, inBefore = 0;
  const bool hasData = r->baseBeforeMove != NONE;
  if (hasData) {
    inBefore = r->baseBeforeMove + a - r->wantedBase;
    if (inBefore < c.usableStartBefore)
      d = c.usableStartBefore - inBefore;
  }
  int64_t s = std::max(c.usableStartAfter - a, d);
  if (a + r->size + s > c.usableEndAfter)
    return NONE;
  if (hasData && inBefore + s + r->sizeBeforeMove > c.usableEndBefore)
    return NONE;
  return s;
}

bool placeRegionAt(SolverContext &c, SolverRegion *r, int64_t a) {
  if (placementShift(c, r, a) != 0)
    return false;
  SolverRegion *q = c.placedHead.next;
  while (q != &c.placedHead && q->end() <= a)
    q = q->next;
  if (q == &c.placedHead || q->prev == &c.placedHead)
    return false;
  if (!insertRegionAfter(c, r, q->prev, a))
    return false;
  return c.accept(c) && r->position == a;
}

bool tryPlaceAfter(SolverContext &c, SolverRegion *r, SolverRegion *before, int64_t a, SavedPoint saved) {
  int64_t s = placementShift(c, r, a);
  if (s == NONE)
    return false;
  if (insertRegionAfter(c, r, before, a + s) && c.score > 0 && c.accept(c) && fixRegion(c, c.firstPending()))
    return true;
  undoTo(c, saved);
  return false;
}

bool insertRegionAfter(SolverContext &c, SolverRegion *r, SolverRegion *p, int64_t a) {
  if (r->state == RegionLocked)
    return false;
  const int64_t end = a + r->size;

  // An "Apple_Boot" region placed away from its owner takes the owner out.
  SolverRegion *owner = r->bootOwner;
  bool unplaceOwner = false;
  if (owner && owner != p) {
    if (owner->state == RegionLocked)
      return false;
    unplaceOwner = owner->state == RegionPlaced;
  }

  // Nothing locked may be in the way; r's locked boot region must be the
  // one that follows it.
  SolverRegion *follower = nullptr;
  for (SolverRegion *q = p->next; q != &c.placedHead; q = q->next) {
    if (q == r)
      continue;
    if (q->position >= end) {
      follower = q;
      break;
    }
    if (q->state == RegionLocked)
      return false;
  }
  if (r->bootPartition && r->bootPartition->state == RegionLocked && r->bootPartition != follower)
    return false;

  const SavedPoint start = savePoint(c);
  SolverRegion *at = p;

  // p's own boot region stays directly after p.
  if (SolverRegion *b = p->bootPartition; b && b != r && p != r) {
    if (a - p->end() < b->size) {
      if (p->state == RegionLocked)
        return false;
      at = p->prev;
      if (!unplaceRegion(c, p))
        return false;
    } else if (b->state == RegionLocked) {
      if (p->next != b || b->position != p->end())
        return false;
      at = b;
    } else {
      if (!insertRegionAfter(c, b, p, p->end()))
        return false;
      at = b;
    }
  }

  if (unplaceOwner && owner->state == RegionPlaced) {
    if (owner == at)
      at = owner->prev;
    if (!unplaceRegion(c, owner))
      return false;
  }

  // Take r out, and push back whatever it would overlap.
  if (at == r)
    at = r->prev;
  if (!pushUndo(c, r))
    return false;
  scoreRemove(c, r);
  unlinkRegion(r);
  for (SolverRegion *q = at->next; q != &c.placedHead && q->position < end; q = at->next) {
    if (q->state == RegionLocked || !pushUndo(c, q))
      return false;
    scoreRemove(c, q);
    q->state = RegionUnplaced;
    unlinkRegion(q);
    linkPending(c, q);
  }

  r->position = a;
  r->state = RegionLocked;
  linkAfter(r, at);
  scoreAdd(c, r);

  // r's boot region follows it.
  if (SolverRegion *b = r->bootPartition; b && b->state != RegionLocked) {
    if (b->state == RegionPlaced && (r->next != b || b->position != r->end())) {
      if (!unplaceRegion(c, b)) {
        undoTo(c, start);
        return false;
      }
    }
    if (!fixRegion(c, b)) {
      undoTo(c, start);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- search

bool fixRegion(SolverContext &c, SolverRegion *r) {
  if (c.nothingPending() && c.score >= 1)
    return true;
  if (c.timer.stop.load(std::memory_order_relaxed))
    return false;
  if (r == &c.pendingHead) {
    r = nextCandidate(c, r);
    if (!r)
      return false;
  }
  for (;;) {
    if (r->state == RegionLocked)
      assertion_failed("r->state != RegionLocked");

    // Where the map after wants it.
    if (r->wantedBase >= 0) {
      SavedPoint sp = savePoint(c);
      if (placeRegionAt(c, r, r->wantedBase) && fixRegion(c, c.firstPending()))
        return true;
      undoTo(c, sp);
    }

    // The first pass: the first gap that holds it.
    if (c.score > 4 && r->state == RegionUnplaced) {
      if (r->bootOwner && r->bootOwner->state == RegionUnplaced) {
        if (!(r = nextCandidate(c, r)))
          return false;
        continue;
      }
      SavedPoint sp = savePoint(c);
      for (SolverRegion *p = c.placedHead.next; p != c.upperBound() && p != &c.placedHead; p = p->next) {
        uint64_t gap = uint64_t(p->next->position - p->end());
        if (gap >= uint64_t(r->size) && tryPlaceAfter(c, r, p, p->end(), sp))
          return true;
      }
      return false;
    }

    // Taking r away must leave something to gain.
    const int64_t atWanted = r->position == r->wantedBase ? r->cost : 0;
    const int64_t crowded = r->state == RegionUnplaced ? 0 : 2 * (int(crowdsPrevious(c, r)) + int(crowdsNext(c, r)));
    if (c.score - atWanted + crowded <= 0) {
      if (!(r = nextCandidate(c, r)))
        return false;
      continue;
    }

    // A data partition goes directly before its boot region.
    if (SolverRegion *b = r->bootPartition; b && b->state != RegionUnplaced) {
      SavedPoint sp = savePoint(c);
      if (placeRegionAt(c, r, b->position - r->size) && fixRegion(c, c.firstPending()))
        return true;
      undoTo(c, sp);
      if (b->state == RegionLocked)
        return false;
    }

    // A boot region goes directly after its owner.
    SavedPoint sp = savePoint(c);
    if (SolverRegion *o = r->bootOwner) {
      if (o->state == RegionUnplaced) {
        if (!(r = nextCandidate(c, r)))
          return false;
        continue;
      }
      if (tryPlaceAfter(c, r, o, o->end(), sp))
        return true;
      if (o->state == RegionLocked)
        return false;
    }

    // The gaps: good ones (room for both reserves) before poor ones, each
    // after the reserve of the region before and then without it.
    for (int round = 0; round < 4; ++round) {
      const bool wantGood = round < 2;
      const bool afterReserve = round % 2 == 0;
      for (SolverRegion *p = c.placedHead.next; p != c.upperBound() && p != &c.placedHead; p = p->next) {
        if (p == r)
          continue;
        const SolverRegion *n = p->next == r ? r->next : p->next;
        const uint64_t gap = uint64_t(n->position - p->end());
        const bool good = gap >= uint64_t(p->optionalReserve + r->optionalReserve + r->size);
        if (!good && gap < uint64_t(r->size) && n->state == RegionLocked)
          continue;
        if (good != wantGood || (!afterReserve && p->optionalReserve == 0))
          continue;
        const int64_t a = afterReserve ? p->end() + p->optionalReserve : p->end();
        if (tryPlaceAfter(c, r, p, a, sp))
          return true;
      }
    }

    if (r->state == RegionUnplaced)
      return false;
    if (!(r = nextCandidate(c, r)))
      return false;
  }
}

bool fixUpPCMap(SolverContext &c) {
  if (c.count < 7)
    return true;
  SolverRegion *fourth = nullptr;
  int counted = 0;
  bool fifth = false;
  for (SolverRegion *q = c.placedHead.next; q != &c.placedHead; q = q->next) {
    if (q->fixed || (!c.afterIsPC && q->sizeBeforeMove == 0))
      continue;
    ++counted;
    if (counted == 4)
      fourth = q;
    if (counted == 5 && q->next != &c.placedHead) {
      fifth = true;
      break;
    }
  }
  if (!fifth)
    return true;
  if (!fourth)
    assertion_failed("fourth_region");
  for (SolverRegion *r = fourth; r != &c.placedHead; r = r->next) {
    SolverRegion *l = r->prev;
    if (r->fixed) {
      if (r->position < l->end())
        return false;
      continue;
    }
    if (!(l->sizeBeforeMove <= l->size))
      assertion_failed("lastr->sizeBeforeMove <= lastr->size");
    int64_t needed = l->end();
    if (c.afterIsPC || (r->sizeBeforeMove != 0 && l->sizeBeforeMove == l->size))
      needed += c.scale;
    if (r->position < needed) {
      if (!pushUndo(c, r))
        return false;
      scoreRemove(c, r);
      r->position = needed;
      scoreAdd(c, r);
      if (r->sizeBeforeMove != 0 &&
          r->baseBeforeMove + needed - r->wantedBase + r->sizeBeforeMove > c.usableEndBefore)
        return false;
    }
  }
  return true;
}

bool acceptEverything(SolverContext &) { return true; }

bool solvePlacement(SolverContext &c) {
  if (!c.accept(c))
    return false;
  c.undoDepth = 0;
  c.score = (int64_t(1) << 62) - 1;
  c.timer.start(c.budget);
  // Each pass starts from the arrangement the last one found and succeeds
  // only with a better one; a pass that fails has undone all it tried.
  while (fixRegion(c, c.firstPending())) {
    for (size_t i = 0; i < c.undoDepth; ++i)
      c.undo[i].region->state = RegionPlaced;
    c.undoDepth = 0;
    c.score = 0;
  }
  const bool placed = c.nothingPending();
  if (placed)
    slideDown(c);
  c.timer.finish();
  return placed;
}

void dumpRegions(SolverContext &c) {
  for (SolverRegion *q = c.placedHead.next; q != &c.placedHead; q = q->next) {
    char head[96];
    std::snprintf(head, sizeof head, "%p: %lld-%lld ", static_cast<void *>(q), static_cast<long long>(q->position),
                  static_cast<long long>(q->position + q->size - 1));
    std::string line = head;
    if (q->partitionID == 0) {
      line += "FREE";
    } else {
      std::string name = q->partition ? q->partition->name() : std::string();
      line += name.empty() ? "?" : name;
      if (q->wantedBase != NONE && q->position != q->wantedBase) {
        char moved[48];
        std::snprintf(moved, sizeof moved, " (moved from %lld)", static_cast<long long>(q->wantedBase));
        line += moved;
      }
    }
    log_line(line);
  }
}

} // namespace PartMoveSolverImpl
