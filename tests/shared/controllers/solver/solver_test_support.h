// Fixtures for the move solver: maps of the three schemes over test devices,
// the map "as the queue leaves it" (a copy that tolerates overlaps, as the
// preview makes it), and the check of an answer: every region where the
// answer puts it, reserves included, no two overlapping and all inside the
// usable areas; then the placed map itself, written by our writer, read
// back and judged by the independent tool of its scheme.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/assertion.h"
#include "platform/foundation/error.h"
#include "shared/controllers/PartMoveSolver.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/judges.h"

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

// An empty disk labelled by the scheme's own tool (sgdisk -o, sfdisk,
// parted mklabel mac) on `target` (an image or a loop device), read by our
// reader; null (with a test failure) when that fails.
inline std::shared_ptr<PartitionMap> toolMadeMap(Scheme s, const std::string &target, unsigned sector,
                                                 uint64_t bytes, const std::string &name) {
  if (s == Scheme::GPT)
    testsupport::run_tool_ok({"sgdisk", "-o", target});
  else if (s == Scheme::PC)
    testsupport::run_tool_ok({"sfdisk", "-q", target}, "label: dos\n");
  else
    testsupport::run_tool_ok({"parted", "-s", target, "mklabel", "mac"});
  if (target.rfind("/dev/", 0) == 0)
    testsupport::run_tool({"blockdev", "--flushbufs", target});
  FileDiskCache cache(target, sector);
  Error error;
  auto map = schemeOf(s).partitionMapWithDiskCache(cache, makeDevice(sector, bytes, name), &error);
  EXPECT_TRUE(map) << "reading the " << schemeName(s) << " disk: " << error.code();
  return map;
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

// The map after with every partition where the answer puts it, as the
// group move and the operations after it leave it; null when the map
// refuses it (why says so).
inline std::shared_ptr<PartitionMap> placedMap(const PartitionMap &before, const PartitionMap &after,
                                               const std::map<int64_t, int64_t> &moves, std::string *why) {
  std::map<int64_t, int64_t> inAfter;
  for (const auto &pl : placements(before, after, moves))
    if (pl.moved)
      inAfter[pl.id] = pl.start;
  // A fresh map of the scheme after, every partition added at its place
  // (as the move and the operations after it leave it); the scheme makes
  // its own system areas again.
  // With the scheme unchanged the map before, emptied, keeps what its
  // header carries (a map read from a tool's disk).
  std::shared_ptr<PartitionMap> m;
  if (schemeOfMap(before) == schemeOfMap(after)) {
    m = before.copy();
    m->setIgnoreOverlappingZones(false);
    for (const auto &p : std::vector<std::shared_ptr<PartitionObj>>(m->partitions()))
      if (!p->ignoreForMoving() && !p->isTemporary() && p->type() != kAppleMapType)
        if (!m->destroyPartitionWithID(p->partitionID())) {
          *why = "could not empty the map";
          return nullptr;
        }
  } else {
    m = schemeOf(schemeOfMap(after)).makeMap(after.device());
  }
  if (!m) {
    *why = "no map";
    return nullptr;
  }
  if (schemeOfMap(before) != schemeOfMap(after))
    m->setIgnoreReservedSpaces(true);
  for (const auto &p : after.partitions()) {
    if (p->ignoreForMoving() || p->isTemporary() || p->type() == kAppleMapType)
      continue;
    auto q = p->copyPartition();
    if (auto it = inAfter.find(p->partitionID()); it != inAfter.end())
      q->setBase(it->second);
    if (!m->addPartitionWithProperties(q, nullptr)) {
      *why = "partition " + std::to_string(p->partitionID()) + " refused at " + std::to_string(q->base()) + " in " +
             m->description();
      return nullptr;
    }
  }
  if (!m->recomputeSystemPartitions()) {
    *why = "system partitions refused: " + m->description();
    return nullptr;
  }
  if (auto f = tilingFault(*m); !f.empty()) {
    *why = f + " in " + m->description();
    return nullptr;
  }
  return m;
}

// Writes the map to a fresh image, reads it back and judges it.  "" when
// all is well.
inline std::string writeReadJudge(const PartitionMap &map, const std::string &dir) {
  const Scheme s = schemeOfMap(map);
  const unsigned sector = map.device()->mediaBlockSize();
  const uint64_t bytes = map.device()->mediaSize();
  const std::string image = dir + "/placed.img";
  testsupport::make_sparse_image(image, bytes);
  std::unique_ptr<testsupport::LoopDevice> loop;
  std::string target = image;
  if (sector != 512) {
    loop = std::make_unique<testsupport::LoopDevice>(image, sector);
    if (!loop->attached())
      return "loop device: " + loop->error();
    target = loop->path();
  }
  {
    FileDiskCache cache(target, sector);
    if (!const_cast<PartitionMap &>(map).writePartitionMapWithDiskCache(cache))
      return "write refused";
  }
  if (loop)
    testsupport::run_tool({"blockdev", "--flushbufs", target});
  {
    FileDiskCache cache(target, sector);
    Error error;
    auto back = schemeOf(s).partitionMapWithDiskCache(cache, makeDevice(sector, bytes, "readback"), &error);
    if (!back)
      return "read back failed: " + std::to_string(error.code());
    try {
      back->checkInvariants();
    } catch (const AssertionFailure &e) {
      return std::string("checkInvariants: ") + e.what();
    }
    if (auto f = tilingFault(*back); !f.empty())
      return "read back: " + f;
    size_t want = 0, got = 0;
    for (const auto &p : map.partitions())
      want += !p->ignoreForMoving() && !p->isSystem();
    for (const auto &p : back->partitions())
      got += !p->ignoreForMoving() && !p->isSystem();
    if (want != got)
      return "read back " + std::to_string(got) + " partitions, wrote " + std::to_string(want);
  }
  testsupport::JudgeResult j = s == Scheme::GPT  ? testsupport::sgdiskJudge(target)
                               : s == Scheme::PC ? testsupport::sfdiskJudge(target)
                                                 : testsupport::mmlsJudge(target, "mac");
  if (!j.passed)
    return "judge: " + j.why + "\n" + j.output;
  return "";
}

} // namespace solvertest
