// Layouts for the move solver, without the test framework (the fuzz target
// and the benchmark use them too): maps of the three schemes over test
// devices, the map "as the queue leaves it" (a copy that tolerates
// overlaps, as the preview makes it), and the check of an answer: every
// region where the answer puts it, reserves included, no two overlapping
// and all inside the usable areas, no fixed partition moved.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/controllers/PartMoveSolver.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "tests/shared/model/model_test_support.h"

namespace solvertest {

using namespace modeltest;

enum class Scheme { GPT, PC, APM };

inline const char *schemeName(Scheme s) { return s == Scheme::GPT ? "GPT" : s == Scheme::PC ? "PC" : "APM"; }

inline const PartitionMapScheme &schemeOf(Scheme s) {
  if (s == Scheme::GPT)
    return GPTPartitionMapScheme::shared();
  if (s == Scheme::PC)
    return PCPartitionMapScheme::shared();
  return ApplePartitionMapScheme::shared();
}

inline Scheme schemeOfMap(const PartitionMap &m) {
  if (m.className() == "GPTPartitionMap")
    return Scheme::GPT;
  if (m.className() == "PCPartitionMap")
    return Scheme::PC;
  return Scheme::APM;
}

// The maps of one case: before the group move and as the queue leaves it,
// the IDs of the partitions the case made, and the fast-move setting.
struct Layout {
  std::shared_ptr<PartitionMap> before, after;
  std::vector<int64_t> ids;
  bool fast = false;
};

// A data type each scheme takes.
inline std::string dataType(Scheme s) { return s == Scheme::APM ? "Apple_HFS" : "Linux_Ext2FS"; }

inline std::shared_ptr<PartitionMap> emptyMap(Scheme s, unsigned sector, uint64_t bytes,
                                              const std::string &name = "solver") {
  auto device = makeDevice(sector, bytes, name);
  if (s == Scheme::GPT)
    return GPTPartitionMap::make(device);
  if (s == Scheme::PC)
    return PCPartitionMap::make(device);
  return ApplePartitionMap::make(device);
}

// Creates a partition (512-byte blocks); its ID, or -1 when the map refused.
inline int64_t add(PartitionMap &m, int64_t base, uint64_t size, const std::string &type,
                   const std::string &name = "part") {
  auto p = m.createPartitionOfType(type, base, size, name, -1, nullptr);
  return p ? p->partitionID() : -1;
}

// The map as the queue leaves it: a copy on which later edits may overlap.
inline std::shared_ptr<PartitionMap> queueCopy(const PartitionMap &m) {
  auto c = m.copy();
  c->setIgnoreOverlappingZones(true);
  return c;
}

// The same partitions in another scheme, with their IDs: a scheme
// conversion queued after the group move.
inline std::shared_ptr<PartitionMap> convertedCopy(const PartitionMap &m, Scheme target) {
  auto after = emptyMap(target, m.realBlockSize(), m.device()->mediaSize(), m.device()->mediaBSDName());
  after->setIgnoreOverlappingZones(true);
  for (const auto &p : m.partitions()) {
    if (p->ignoreForMoving() || p->isSystem())
      continue;
    auto q = schemeOf(target).convertPartition(*p);
    if (!q)
      continue;
    q->setPartitionID(p->partitionID());
    if (!after->isSupportedPartitionType(q->type()))
      q->setType(dataType(target));
    after->addPartitionWithProperties(q, nullptr);
  }
  return after;
}

// What the solver answers; nullopt for NO.
inline std::optional<std::map<int64_t, int64_t>> solve(const PartitionMap &before, const PartitionMap &after,
                                                      bool fast = false,
                                                      std::chrono::milliseconds budget = PartMoveSolver::kDefaultBudget) {
  std::map<int64_t, int64_t> moves;
  if (!PartMoveSolver::computeMovesForMapBefore(before, after, fast, &moves, budget))
    return std::nullopt;
  return moves;
}

inline std::string movesText(const std::map<int64_t, int64_t> &moves) {
  std::ostringstream os;
  for (const auto &[id, base] : moves)
    os << id << "->" << base << " ";
  return os.str();
}

// Where every partition of the map after lies once the answer is applied,
// in 512-byte blocks: [start, end) with its reserve, and (for an existing
// partition) the place of its data counted in the map before.
struct Placed {
  int64_t id;
  int64_t start, end;        // in the map after, reserve included
  bool hasData;
  int64_t dataStart, dataEnd; // in the map before
  bool fixed;
  bool moved;
};

inline bool fixedPartition(const PartitionObj &p) { return p.isSystem() && !p.couldMove(); }

inline std::vector<Placed> placements(const PartitionMap &before, const PartitionMap &after,
                                      const std::map<int64_t, int64_t> &moves) {
  std::vector<Placed> v;
  for (const auto &q : after.partitions()) {
    if (q->ignoreForMoving())
      continue;
    auto p = before.partitionByID(q->partitionID());
    auto it = moves.find(q->partitionID());
    Placed pl{q->partitionID(), q->base(), 0, false, 0, 0, fixedPartition(*q), it != moves.end()};
    int64_t size = int64_t(q->maxSize());
    if (p && !p->ignoreForMoving()) {
      int64_t shift = it != moves.end() ? it->second - p->base() : 0;
      pl.start = q->base() + shift;
      size = std::max<int64_t>(size, int64_t(p->size()));
      pl.hasData = true;
      pl.dataStart = p->base() + shift;
      pl.dataEnd = pl.dataStart + int64_t(p->size());
      pl.fixed = pl.fixed || fixedPartition(*p);
    } else if (it != moves.end()) {
      pl.start = it->second;
    }
    pl.end = pl.start + size + int64_t(q->blocksToReserveAtEnd());
    v.push_back(pl);
  }
  return v;
}

// "" when the answer puts every region inside both usable areas with no two
// overlapping and no fixed partition moved; otherwise the first fault.
inline std::string arrangementFault(const PartitionMap &before, const PartitionMap &after,
                                    const std::map<int64_t, int64_t> &moves) {
  auto v = placements(before, after, moves);
  std::ostringstream os;
  for (const auto &pl : v) {
    if (pl.fixed && pl.moved)
      return "fixed partition " + std::to_string(pl.id) + " moved";
    if (pl.fixed)
      continue; // system areas of a map may lie where its usable area is not
    if (pl.start < int64_t(after.usableStart()) || pl.end > int64_t(after.usableEnd()) + 1)
      return "partition " + std::to_string(pl.id) + " at " + std::to_string(pl.start) + "-" +
             std::to_string(pl.end) + " outside the usable area of the map after";
    if (pl.hasData && (pl.dataStart < int64_t(before.usableStart()) || pl.dataEnd > int64_t(before.usableEnd()) + 1))
      return "data of partition " + std::to_string(pl.id) + " outside the usable area of the map before";
  }
  std::sort(v.begin(), v.end(), [](const Placed &a, const Placed &b) { return a.start < b.start; });
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i].start < v[i - 1].end)
      return "partitions " + std::to_string(v[i - 1].id) + " and " + std::to_string(v[i].id) + " overlap (" +
             std::to_string(v[i - 1].start) + "-" + std::to_string(v[i - 1].end) + ", " +
             std::to_string(v[i].start) + "-" + std::to_string(v[i].end) + ")";
  return "";
}

} // namespace solvertest
