// The move solver over random layouts (seeded, so every case can be run
// again by its name): GUID, PC and Apple maps of 512- and 4096-byte
// sectors, with grows, shrinks, creates and changes of scheme queued on
// top, most of which leave partitions overlapping.  Whenever the solver
// answers YES, every region must lie where nothing else does (reserves
// included) inside the usable areas of both maps, fixed partitions stay
// put, and the map with every partition placed as answered is written by
// our writer, read back whole and accepted by the independent tool of its
// scheme.
#include <gtest/gtest.h>

#include <random>

#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/shared/controllers/solver/solver_test_support.h"

using namespace solvertest;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kDiskBytes = 256 * kMiB;
constexpr int64_t kUnit = 2048; // 1 MiB in 512-byte blocks

class HFSClass : public PartitionSupportClass {
public:
  std::string className() const override { return "HFSPartitionSupportClass"; }
  bool needs128MBAfterForInstaller() const override { return true; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<PartitionSupportObject>();
  }
};

struct Case {
  unsigned seed;
  Scheme scheme;
  unsigned sector;
};

struct Generated {
  std::shared_ptr<PartitionMap> before, after;
  std::string story;
};

std::string randomType(std::mt19937 &rng, Scheme s) {
  switch (rng() % 4) {
  case 0:
    return s == Scheme::PC ? "Linux_Ext2FS" : "Apple_HFS";
  case 1:
    return s == Scheme::PC ? "Linux_Ext2FS" : "Apple_Boot";
  default:
    return dataType(s);
  }
}

// The map before: the scheme's tool labels the disk, our reader reads it,
// and random partitions are added in memory.
Generated generate(const Case &c, const std::string &target) {
  std::mt19937 rng(c.seed);
  Generated g;
  const int64_t scale = c.sector / 512;
  g.before = toolMadeMap(c.scheme, target, c.sector, kDiskBytes, "random-" + std::to_string(c.seed));
  if (!g.before)
    return g;
  const int64_t start = int64_t(g.before->usableStart()) + 2 * kUnit;
  const int64_t end = int64_t(g.before->usableEnd()) + 1 - kUnit;
  // Partitions from 1 to 16 MiB with gaps of 0 to 8 MiB, some of them off
  // the MiB grid by device blocks.
  const size_t wanted = 1 + rng() % (c.scheme == Scheme::PC && scale > 1 ? 4 : 14);
  int64_t at = start;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < wanted && at < end; ++i) {
    at += int64_t(rng() % 4 == 0 ? 0 : (rng() % 8) * kUnit) + int64_t(rng() % 3) * scale;
    int64_t size = int64_t(1 + rng() % 32) * kUnit - int64_t(rng() % 2) * scale;
    if (c.scheme == Scheme::PC && ids.size() >= 3)
      at += scale; // room for the extended boot record
    if (at + size > end)
      break;
    int64_t id = add(*g.before, at, uint64_t(size), randomType(rng, c.scheme), "p" + std::to_string(i));
    if (id >= 0) {
      ids.push_back(id);
      at += size;
    }
  }
  if (c.scheme == Scheme::GPT)
    for (int64_t id : ids)
      if (auto p = std::dynamic_pointer_cast<GPTPartitionObj>(g.before->partitionByID(id)); p && rng() % 3 == 0)
        p->setBootState(2);

  // The queue: maybe a change of scheme, then edits that may overlap.
  if (rng() % 6 == 0) {
    Scheme target = Scheme((int(c.scheme) + 1 + int(rng() % 2)) % 3);
    // (A new GUID map on 4096-byte sectors has a header size of a whole
    // block, which sgdisk cautions about: conversions there are left out.)
    if (!(target == Scheme::PC && scale > 1 && ids.size() > 4) && !(target == Scheme::GPT && scale > 1)) {
      g.after = convertedCopy(*g.before, target);
      g.story += std::string("convert to ") + schemeName(target) + "; ";
    }
  }
  if (!g.after)
    g.after = queueCopy(*g.before);
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const auto &parts = g.after->partitions();
    std::vector<std::shared_ptr<PartitionObj>> data;
    for (const auto &p : parts)
      if (!p->ignoreForMoving() && !p->isSystem() && !p->isTemporary())
        data.push_back(p);
    const unsigned roll = unsigned(rng() % 20);
    const int what = data.empty() ? 2 : roll < 10 ? 0 : roll < 13 ? 1 : 2;
    if (what == 0) {
      auto p = data[rng() % data.size()];
      uint64_t grown = p->size() + uint64_t(1 + rng() % (rng() % 4 == 0 ? 64 : 8)) * kUnit;
      if (g.after->resizePartitionWithID(p->partitionID(), grown))
        g.story += "grow " + std::to_string(p->partitionID()) + " to " + std::to_string(grown) + "; ";
    } else if (what == 1) {
      auto p = data[rng() % data.size()];
      uint64_t shrunk = std::max<uint64_t>(uint64_t(kUnit), p->size() / 2 / uint64_t(kUnit) * uint64_t(kUnit));
      if (g.after->resizePartitionWithID(p->partitionID(), shrunk))
        g.story += "shrink " + std::to_string(p->partitionID()) + "; ";
    } else if (!(schemeOfMap(*g.after) == Scheme::PC && g.after->partitions().size() > (scale > 1 ? 4u : 12u))) {
      int64_t base = start + int64_t(rng() % 64) * kUnit;
      int64_t size = int64_t(1 + rng() % 8) * kUnit;
      int64_t id = add(*g.after, base, uint64_t(size), dataType(schemeOfMap(*g.after)), "new");
      if (id >= 0)
        g.story += "create " + std::to_string(id) + " at " + std::to_string(base) + "; ";
    }
  }
  return g;
}

class SolverRandom : public ::testing::TestWithParam<Case> {
protected:
  static void SetUpTestSuite() {
    static HFSClass hfs;
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Apple_HFS", &hfs);
  }
};

TEST_P(SolverRandom, AnswerPlacesEverythingWhereItFits) {
  const Case &c = GetParam();
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mmls");
  REQUIRE_TOOL("parted");
  if (c.sector != 512) {
    REQUIRE_LOOP_DEVICES();
  }
  testsupport::TempDir dir;
  const std::string image = dir.file("before.img");
  testsupport::make_sparse_image(image, kDiskBytes);
  std::unique_ptr<testsupport::LoopDevice> loop;
  std::string target = image;
  if (c.sector != 512) {
    loop = std::make_unique<testsupport::LoopDevice>(image, c.sector);
    ASSERT_TRUE(loop->attached()) << loop->error();
    target = loop->path();
  }
  Generated g = generate(c, target);
  ASSERT_TRUE(g.before);
  auto before = PartitionMap::freeze(g.before);
  auto after = PartitionMap::freeze(g.after);
  SCOPED_TRACE(g.story + "\nbefore " + before->description() + "\nafter " + after->description());
  auto moves = solve(*before, *after);
  RecordProperty("answer", moves ? movesText(*moves) : "NO");
  if (!moves)
    return; // NO is allowed: a random queue may leave no room
  SCOPED_TRACE("answer " + movesText(*moves));
  ASSERT_EQ(arrangementFault(*before, *after, *moves), "");
  std::string why;
  auto placed = placedMap(*before, *after, *moves, &why);
  ASSERT_TRUE(placed) << why;
  EXPECT_EQ(writeReadJudge(*placed, dir.path()), "");
}

std::vector<Case> cases() {
  std::vector<Case> v;
  for (unsigned seed = 1; seed <= 40; ++seed)
    for (Scheme s : {Scheme::GPT, Scheme::PC, Scheme::APM})
      v.push_back({seed, s, seed % 5 == 0 ? 4096u : 512u});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SolverRandom, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(schemeName(info.param.scheme)) + "_" +
                                  std::to_string(info.param.sector) + "_seed" + std::to_string(info.param.seed);
                         });

} // namespace
