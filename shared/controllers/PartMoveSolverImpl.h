// The move solver's search: one region per partition plus two bounds, a
// placed list in ascending position and a pending list, and a backtracking
// search over them whose every change goes on an undo stack.  Everything is
// allocated before the search starts; the search allocates nothing.
//
// Positions and sizes are signed counts of 512-byte blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class PartitionObj;

namespace PartMoveSolverImpl {

// No position, no base.
inline constexpr int64_t NONE = INT64_MIN;

enum RegionState : int32_t { RegionPlaced = 0, RegionUnplaced = 1, RegionLocked = 2 };

struct SolverRegion {
  SolverRegion *prev = nullptr;
  SolverRegion *next = nullptr;
  int64_t position = NONE;
  int64_t wantedBase = NONE;
  int64_t baseBeforeMove = NONE;
  int64_t size = 0;
  int64_t sizeBeforeMove = 0;
  int64_t optionalReserve = 0;
  int64_t cost = 0;
  const PartitionObj *partition = nullptr;
  int64_t partitionID = -1;
  RegionState state = RegionUnplaced;
  bool fixed = false;
  SolverRegion *bootOwner = nullptr;
  SolverRegion *bootPartition = nullptr;

  int64_t end() const { return position + size; }
};

struct UndoEntry {
  SolverRegion *region;
  int64_t position;
  RegionState state;
  SolverRegion *follower;
};

// (undo depth, score)
struct SavedPoint {
  size_t depth;
  int64_t score;
};

// The stop flag and the thread that raises it once the budget is spent.
// The thread waits on a condition with the budget as time-out, so that the
// search ending early wakes it and joins it at once.
struct SolverTimer {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable wake;
  bool searchOver = false;
  std::thread thread;

  void start(std::chrono::milliseconds budget);
  // Wakes and joins the thread (idempotent).
  void finish();
  ~SolverTimer() { finish(); }
};

struct SolverContext {
  std::vector<SolverRegion> regions; // fixed capacity, never reallocated
  size_t count = 0;
  std::vector<UndoEntry> undo; // four per region, then the guard entry
  size_t undoCapacity = 0;
  size_t undoDepth = 0;
  int64_t score = 0;
  SolverRegion placedHead;
  SolverRegion pendingHead;
  int64_t usableStartBefore = 0, usableEndBefore = 0; // end: last usable block + 1
  int64_t usableStartAfter = 0, usableEndAfter = 0;
  bool beforeIsPC = false, afterIsPC = false;
  int64_t scale = 1;
  bool (*accept)(SolverContext &) = nullptr;
  std::chrono::milliseconds budget{5000};
  SolverTimer timer;

  explicit SolverContext(size_t capacity);
  SolverContext(const SolverContext &) = delete;
  SolverContext &operator=(const SolverContext &) = delete;

  SolverRegion *newRegion(); // "Not enough room for regions" when full
  SolverRegion *firstPending() { return pendingHead.next; }
  bool nothingPending() const { return pendingHead.next == &pendingHead; }
  SolverRegion *lowerBound() { return placedHead.next; }
  SolverRegion *upperBound() { return placedHead.prev; }
  // Whether the guard entry after the undo stack is intact.
  bool guardIntact() const;
};

// The search.
bool solvePlacement(SolverContext &c);
bool fixRegion(SolverContext &c, SolverRegion *r);
int64_t placementShift(SolverContext &c, SolverRegion *r, int64_t position);
bool placeRegionAt(SolverContext &c, SolverRegion *r, int64_t position);
bool tryPlaceAfter(SolverContext &c, SolverRegion *r, SolverRegion *before, int64_t position, SavedPoint saved);
bool insertRegionAfter(SolverContext &c, SolverRegion *r, SolverRegion *before, int64_t position);
// False (nothing changed) when the undo stack has no room.
bool unplaceRegion(SolverContext &c, SolverRegion *r);
void undoTo(SolverContext &c, SavedPoint saved);
void scoreRemove(SolverContext &c, SolverRegion *r);
void scoreAdd(SolverContext &c, SolverRegion *r);
bool regionNeedsFixing(const SolverContext &c, const SolverRegion *r);
bool fixUpPCMap(SolverContext &c);
bool acceptEverything(SolverContext &c);
// Prints the placed list through the log, one line per region.
void dumpRegions(SolverContext &c);

// List helpers.
void linkAfter(SolverRegion *r, SolverRegion *p);
void unlinkRegion(SolverRegion *r);
// Puts r at the head of the pending list: just before the list's head
// entry, that is after every region already pending, so that regions are
// tried in the order they became pending.
void linkPending(SolverContext &c, SolverRegion *r);
// Puts r into the placed list after the last region whose position is
// smaller (equal positions: r goes first).
void linkPlacedInOrder(SolverContext &c, SolverRegion *r);

} // namespace PartMoveSolverImpl
