#include "shared/controllers/PartMoveSolver.h"

#include <algorithm>

#include "platform/foundation/assertion.h"
#include "shared/controllers/PartMoveSolverImpl.h"
#include "shared/model/PartitionMap.h"

using namespace PartMoveSolverImpl;

namespace {

// A fixed region this close after the usable start narrows the usable area
// instead of becoming a region.
constexpr uint64_t kNearUsableStart = 99;

bool isPCMap(const PartitionMap &map) { return map.className() == "PCPartitionMap"; }

bool ownsBootPartition(const std::string &type) {
  return type == "Apple_HFS" || type == "Apple_HFSX" || type == "Apple_CoreStorage";
}

void dropLastRegion(SolverContext &c) {
  --c.count;
  c.regions[c.count] = SolverRegion{};
}

// Cuts a fixed region to the part of the disk that is usable in both maps'
// widest sense; false when nothing is left.
bool cutToUsableArea(const SolverContext &c, SolverRegion *r) {
  const int64_t low = std::min(c.usableStartBefore, c.usableStartAfter);
  const int64_t high = std::min(c.usableEndBefore, c.usableEndAfter);
  const int64_t start = std::max(r->position, low);
  const int64_t end = std::min(r->end(), high);
  if (end <= start)
    return false;
  r->position = start;
  r->size = end - start;
  return true;
}

SolverRegion *regionWithID(SolverContext &c, int64_t id) {
  for (size_t i = 0; i < c.count; ++i)
    if (c.regions[i].partitionID == id && c.regions[i].partition)
      return &c.regions[i];
  return nullptr;
}

} // namespace

bool PartMoveSolver::computeMovesForMapBefore(const PartitionMap &before, const PartitionMap &after,
                                              bool enableFastMove, std::map<int64_t, int64_t> *moves,
                                              std::chrono::milliseconds budget) {
  if (moves)
    moves->clear();
  SolverContext c(before.partitions().size() + after.partitions().size() + 2);
  c.budget = budget;

  // The two maps' usable areas, counted in 512-byte blocks, ends exclusive.
  c.beforeIsPC = isPCMap(before);
  c.afterIsPC = isPCMap(after);
  c.scale = int64_t(std::max(before.blockScaleFactor(), after.blockScaleFactor()));
  c.usableStartBefore = int64_t(before.usableStart());
  c.usableEndBefore = int64_t(before.usableEnd()) + 1;
  c.usableStartAfter = int64_t(after.usableStart());
  c.usableEndAfter = int64_t(after.usableEnd()) + 1;
  c.accept = c.beforeIsPC || c.afterIsPC ? fixUpPCMap : acceptEverything;

  // The partitions of the map before, where the map after wants them.
  for (const auto &p : before.partitions()) {
    if (p->ignoreForMoving())
      continue;
    SolverRegion *r = c.newRegion();
    r->baseBeforeMove = p->base();
    r->sizeBeforeMove = int64_t(p->size());
    r->partition = p.get();
    r->partitionID = p->partitionID();
    r->state = p->couldMove() ? RegionUnplaced : RegionLocked;
    r->cost = int64_t(p->costOfMovingWithFastMove(enableFastMove));
    r->fixed = p->isSystem() && !p->couldMove();
    if (auto q = after.partitionByID(p->partitionID())) {
      r->wantedBase = r->position = q->base();
      r->size = std::max(int64_t(p->size()), int64_t(q->maxSize())) + int64_t(q->blocksToReserveAtEnd());
      r->optionalReserve = int64_t(q->optionalBlocksToReserveAtEnd());
    } else {
      r->wantedBase = r->position = p->base();
      r->size = int64_t(p->size());
    }
    if (r->fixed) {
      if (uint64_t(r->position - c.usableStartBefore) <= kNearUsableStart) {
        c.usableStartBefore = r->end();
        dropLastRegion(c);
        continue;
      }
      if (!cutToUsableArea(c, r)) {
        dropLastRegion(c);
        continue;
      }
      r->wantedBase = r->position;
    }
    r->cost = std::min(r->cost, r->size);
  }

  // The map after's own fixed partitions, and the partitions the queue
  // creates.
  for (const auto &q : after.partitions()) {
    if (q->ignoreForMoving())
      continue;
    const bool fixedAfter = q->isSystem() && !q->couldMove();
    if (!fixedAfter && before.partitionByID(q->partitionID()))
      continue;
    SolverRegion *r = c.newRegion();
    r->partition = q.get();
    r->partitionID = q->partitionID();
    r->state = q->couldMove() ? RegionUnplaced : RegionLocked;
    r->cost = 1;
    r->baseBeforeMove = NONE;
    r->sizeBeforeMove = 0;
    r->optionalReserve = int64_t(q->optionalBlocksToReserveAtEnd());
    if (fixedAfter) {
      r->fixed = true;
      r->position = q->base();
      r->size = int64_t(q->maxSize());
      if (uint64_t(r->position - c.usableStartAfter) <= kNearUsableStart) {
        c.usableStartAfter = r->end();
        dropLastRegion(c);
        continue;
      }
      if (!cutToUsableArea(c, r)) {
        dropLastRegion(c);
        continue;
      }
      bool covered = false;
      for (size_t i = 0; i + 1 < c.count && !covered; ++i) {
        const SolverRegion &f = c.regions[i];
        if (!f.fixed)
          continue;
        if (f.position <= r->position && f.end() >= r->end()) {
          covered = true;
        } else if (f.position > r->position && f.position < r->end()) {
          r->size = f.position - r->position;
        } else if (f.end() > r->position && f.end() < r->end()) {
          r->size = r->end() - f.end();
          r->position = f.end();
        }
      }
      if (covered) {
        dropLastRegion(c);
        continue;
      }
      r->wantedBase = r->position;
    } else {
      r->wantedBase = q->base();
      r->position = NONE;
      r->size = int64_t(q->maxSize());
    }
    r->size += int64_t(q->blocksToReserveAtEnd());
  }

  // The bounds: one block before the usable area of the map after and one
  // block after it.
  for (int64_t at : {c.usableStartAfter - 1, c.usableEndAfter}) {
    SolverRegion *b = c.newRegion();
    b->fixed = true;
    b->state = RegionLocked;
    b->position = at;
    b->size = 1;
    b->sizeBeforeMove = 1;
    b->cost = 0;
  }

  // Regions to place go on the pending list, the others into the placed
  // list by position.
  for (size_t i = 0; i < c.count; ++i) {
    SolverRegion *r = &c.regions[i];
    if (r->state == RegionUnplaced)
      linkPending(c, r);
    else
      linkPlacedInOrder(c, r);
  }

  // An "Apple_Boot" partition belongs to the HFS Plus (or Core Storage)
  // partition right before it.
  const auto &zones = before.orderedZones();
  for (const auto &p : before.partitions()) {
    if (p->type() != "Apple_Boot")
      continue;
    auto it = std::find_if(zones.begin(), zones.end(), [&](const DiskRegionRef &z) { return z.get() == p.get(); });
    if (it == zones.end())
      assertion_failed("PartMoveSolver inconsistency detected!");
    const PartitionObj *owner = nullptr;
    while (it != zones.begin()) {
      --it;
      if (!(*it)->isFree()) {
        owner = dynamic_cast<const PartitionObj *>(it->get());
        break;
      }
    }
    if (!owner || !ownsBootPartition(owner->type()))
      continue;
    SolverRegion *boot = regionWithID(c, p->partitionID());
    SolverRegion *data = regionWithID(c, owner->partitionID());
    if (boot && data && boot != data) {
      boot->bootOwner = data;
      data->bootPartition = boot;
    }
  }

  const bool solved = solvePlacement(c);
  if (!c.guardIntact())
    assertion_failed("Overlap");
  if (!solved)
    return false;
  if (moves) {
    for (size_t i = 0; i < c.count; ++i) {
      const SolverRegion &r = c.regions[i];
      if (r.fixed || !r.partition || r.position == r.wantedBase)
        continue;
      (*moves)[r.partitionID] =
          r.baseBeforeMove == NONE ? r.position : r.baseBeforeMove + (r.position - r.wantedBase);
    }
  }
  return true;
}
