// Where every movable partition of a disk must go when the queued changes
// leave partitions overlapping each other or outside the usable area.  The
// group move's recalculation asks it with the map before the move and the
// map as the queue leaves it; the search itself is in PartMoveSolverImpl.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

class PartitionMap;

class PartMoveSolver {
public:
  // How long a search may run before it answers with what it has.
  static constexpr std::chrono::milliseconds kDefaultBudget{5000};

  // YES with `moves` (partition ID -> new base in 512-byte blocks) naming
  // each partition whose place differs from the one the map after gives it:
  // for a partition that the queue creates, where to create it; for an
  // existing one, where its data must go, counted in the map before.  NO
  // when no arrangement was found within the budget (or none exists).
  static bool computeMovesForMapBefore(const PartitionMap &before, const PartitionMap &after, bool enableFastMove,
                                       std::map<int64_t, int64_t> *moves,
                                       std::chrono::milliseconds budget = kDefaultBudget);
};
