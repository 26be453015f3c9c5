// Fixtures for the move solver tests: besides the layouts, disks labelled
// by the schemes' own tools, and the placed map itself, written by our
// writer, read back and judged by the independent tool of its scheme.
#pragma once

#include "platform/foundation/assertion.h"
#include "platform/foundation/error.h"
#include "tests/shared/controllers/solver/solver_layouts.h"
#include "tests/support/fixtures.h"
#include "tests/support/judges.h"

namespace solvertest {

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
      if (!p->ignoreForMoving() && !p->isTemporary() && p->type() != kAppleMapType && !fixedPartition(*p))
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
    if (p->ignoreForMoving() || p->isTemporary() || p->type() == kAppleMapType || m->partitionByID(p->partitionID()))
      continue; // fixed partitions kept from the map before are there already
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
