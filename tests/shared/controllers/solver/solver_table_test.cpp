// The move solver over layouts built in memory: each row a map before the
// group move, the map as the queue leaves it and the fast-move setting,
// with the answer the solver must give (partition -> new base) or NO.
// Every YES is also checked as a whole: nothing overlaps, reserves
// included, every region lies in both usable areas, and the placed map is
// accepted by our map code.
#include <gtest/gtest.h>

#include <functional>

#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionTypeMap.h"
#include "tests/shared/controllers/solver/solver_test_support.h"

using namespace solvertest;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// A support class for HFS Plus partitions: the installer wants 128 MB free
// after them, which gives GUID partitions of that type a boot reserve.
class HFSClass : public PartitionSupportClass {
public:
  std::string className() const override { return "HFSPartitionSupportClass"; }
  bool needs128MBAfterForInstaller() const override { return true; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<PartitionSupportObject>();
  }
};

void registerHFS() {
  static HFSClass hfs;
  static bool done = false;
  if (!done)
    PartitionTypeMap::sharedPartitionTypeMap().registerPartitionType("Apple_HFS", &hfs);
  done = true;
}

// One row: the maps and what must come out.  Expected moves name
// partitions by the index in the layout's `ids` that the row's setup
// filled.
struct Row {
  std::string name;
  std::function<Layout()> setup;
  bool solvable;
  std::vector<std::pair<size_t, int64_t>> moves; // ids index -> new base
};

std::shared_ptr<ApplePartitionObj> apple(PartitionMap &m, int64_t id) {
  return std::dynamic_pointer_cast<ApplePartitionObj>(m.partitionByID(id));
}

// Two data partitions 4 MiB each at 1 MiB and 5 MiB, 64 MiB disk; free
// space after them.
Layout twoPartitions(Scheme s, unsigned sector) {
  Layout l;
  l.before = emptyMap(s, sector, 64 * kMiB);
  l.ids.push_back(add(*l.before, 2048, 8192, dataType(s), "one"));
  l.ids.push_back(add(*l.before, 10240, 8192, dataType(s), "two"));
  l.after = queueCopy(*l.before);
  return l;
}

Layout grownIntoNeighbour(Scheme s, unsigned sector) {
  Layout l = twoPartitions(s, sector);
  EXPECT_TRUE(l.after->resizePartitionWithID(l.ids[0], 12000));
  return l;
}

// A system partition of an Apple map k blocks after the end of the map's
// own entries (block 64), a data partition from block 300, and a 64-block
// partition the queue creates on top of the data partition.
Layout appleSystemPartition(int64_t k) {
  Layout l;
  l.before = emptyMap(Scheme::APM, 512, 64 * kMiB);
  l.ids.push_back(add(*l.before, 64 + k, 100, "Apple_Driver43", "driver"));
  apple(*l.before, l.ids[0])->setIsSystem(true);
  l.ids.push_back(add(*l.before, 300, 2000, "Apple_HFS", "data"));
  l.after = queueCopy(*l.before);
  l.ids.push_back(add(*l.after, 400, 64, "Apple_HFS", "new"));
  return l;
}

// An HFS Plus partition with its "Apple_Boot" partition after it, a larger
// partition before them that grows into the HFS Plus one (so that moving
// the pair is cheaper), and a hole at the start of the disk where the boot
// partition alone would fit.
Layout bootPair(Scheme s) {
  Layout l;
  l.before = emptyMap(s, 512, 64 * kMiB);
  l.ids.push_back(add(*l.before, 4096, 16384, s == Scheme::APM ? "Apple_UNIX_SVR2" : "Linux_Ext2FS", "a"));
  l.ids.push_back(add(*l.before, 20480, 8192, "Apple_HFS", "hfs"));
  l.ids.push_back(add(*l.before, 28672, 1280, "Apple_Boot", "boot"));
  l.after = queueCopy(*l.before);
  EXPECT_TRUE(l.after->resizePartitionWithID(l.ids[0], 24576));
  return l;
}

// Five PC partitions, 1 MiB each, packed with one device block before each
// of the fourth and fifth (where their extended boot records go); the
// third grows into the fourth, which is cheapest to move after the fifth.
Layout pcFive(unsigned sector) {
  Layout l;
  const int64_t scale = sector / 512;
  l.before = emptyMap(Scheme::PC, sector, 64 * kMiB);
  int64_t at = 2048;
  for (int i = 0; i < 5; ++i) {
    if (i >= 3)
      at += scale;
    const uint64_t size = i == 3 ? 1024 : 2048;
    l.ids.push_back(add(*l.before, at, size, "Linux_Ext2FS"));
    at += int64_t(size);
  }
  l.after = queueCopy(*l.before);
  EXPECT_TRUE(l.after->resizePartitionWithID(l.ids[2], 2048 + 1024));
  return l;
}

// A GUID partition of an HFS Plus type whose boot reserve (128 MiB after
// it) is on, followed closely by another partition.
Layout gptBootReserve(bool reserveOn) {
  registerHFS();
  Layout l;
  l.before = emptyMap(Scheme::GPT, 512, 1024 * kMiB);
  l.ids.push_back(add(*l.before, 2048, 2 * 409600, "Apple_HFS", "mac"));
  l.ids.push_back(add(*l.before, 2048 + 2 * 409600 + 2048, 8192, "Linux_Ext2FS", "linux"));
  l.after = queueCopy(*l.before);
  auto g = std::dynamic_pointer_cast<GPTPartitionObj>(l.after->partitionByID(l.ids[0]));
  g->setBootState(reserveOn ? 1 : 2);
  return l;
}

const int64_t kReserve = 0x40000;

const Row kRows[] = {
    {"NoOverlapGPT", [] { return twoPartitions(Scheme::GPT, 512); }, true, {}},
    {"NoOverlapPC4096", [] { return twoPartitions(Scheme::PC, 4096); }, true, {}},
    {"NoOverlapApple", [] { return twoPartitions(Scheme::APM, 512); }, true, {}},
    {"NoOverlapAfterShrink",
     [] {
       Layout l = twoPartitions(Scheme::GPT, 512);
       EXPECT_TRUE(l.after->resizePartitionWithID(l.ids[0], 4096));
       return l;
     },
     true,
     {}},
    // The neighbour moves to the grown partition's end; nothing else.
    {"GrownIntoNeighbourGPT", [] { return grownIntoNeighbour(Scheme::GPT, 512); }, true, {{1, 2048 + 12000}}},
    {"GrownIntoNeighbourGPT4096", [] { return grownIntoNeighbour(Scheme::GPT, 4096); }, true, {{1, 2048 + 12000}}},
    {"GrownIntoNeighbourPC", [] { return grownIntoNeighbour(Scheme::PC, 512); }, true, {{1, 2048 + 12000}}},
    {"GrownIntoNeighbourPC4096", [] { return grownIntoNeighbour(Scheme::PC, 4096); }, true, {{1, 2048 + 12000}}},
    {"GrownIntoNeighbourApple", [] { return grownIntoNeighbour(Scheme::APM, 512); }, true, {{1, 2048 + 12000}}},
    {"GrownIntoNeighbourApple4096", [] { return grownIntoNeighbour(Scheme::APM, 4096); }, true, {{1, 2048 + 12000}}},
    // With fast move the cheaper one to move moves, even the grown one.
    {"FastMoveMovesTheEmptierOne",
     [] {
       Layout l = grownIntoNeighbour(Scheme::GPT, 512);
       l.fast = true;
       auto used = std::make_shared<TMPropertyList>();
       // Nearly all of the neighbour is used, little of the grown one: the
       // grown one is cheaper to move, so it goes after the neighbour.
       auto freeCount = [](uint64_t n) {
         auto list = std::make_shared<TMPropertyList>();
         list->push_back(TMProperty::propertyWithKey("kPropFreeCount", "Free", kTMPropertyTypeNumber, TMValue(n)));
         return list;
       };
       l.before->partitionByID(l.ids[0])->setFilesystemProperties(freeCount(8000));
       l.before->partitionByID(l.ids[1])->setFilesystemProperties(freeCount(10));
       return l;
     },
     true,
     {{0, 2048 + 8192 + 8192}}},
    // A fixed system partition up to 99 blocks after the usable start
    // narrows the usable area: the new partition cannot go before it.  At
    // 100 blocks it is a region, and the gap before it takes the new one.
    {"SystemPartitionNearUsableStart", [] { return appleSystemPartition(99); }, true, {{2, 2300}}},
    {"SystemPartitionAwayFromUsableStart", [] { return appleSystemPartition(100); }, true, {{2, 64}}},
    // The boot partition goes with its HFS Plus partition and ends right
    // after it (alone it would take the hole at the start of the disk).
    {"BootPartitionFollowsItsOwnerGPT", [] { return bootPair(Scheme::GPT); }, true,
     {{1, 4096 + 24576}, {2, 4096 + 24576 + 8192}}},
    {"BootPartitionFollowsItsOwnerApple", [] { return bootPair(Scheme::APM); }, true,
     {{1, 4096 + 24576}, {2, 4096 + 24576 + 8192}}},
    // From the fourth partition of a PC map on, each keeps one device
    // block free before it.  (Our PC maps of 4096-byte sectors hold at
    // most four partitions: the extended boot records are not placed on
    // device blocks.)
    {"PCFiveKeepsABlockBeforeTheFourth", [] { return pcFive(512); }, true, {{3, 2048 + 4 * 2048 + 1024 + 2 + 1}}},
    // A partition the queue creates on top of another goes to the first gap
    // that holds it; the answer is its base.
    {"CreatedPartitionGetsABase",
     [] {
       Layout l = twoPartitions(Scheme::GPT, 512);
       l.ids.push_back(add(*l.after, 4096, 2048, "Linux_Ext2FS", "new"));
       return l;
     },
     true,
     {{2, 2048 + 8192 + 8192}}},
    {"CreatedPartitionAtItsPlaceIsNotAnswered",
     [] {
       Layout l = twoPartitions(Scheme::GPT, 512);
       l.ids.push_back(add(*l.after, 40960, 2048, "Linux_Ext2FS", "new"));
       return l;
     },
     true,
     {}},
    // A boot reserve that is on keeps 128 MiB free after the partition: its
    // neighbour moves out of it.  When it is only wanted (optional) the
    // neighbour stays.
    {"BootReserveMovesTheNeighbour", [] { return gptBootReserve(true); }, true,
     {{1, 2048 + 2 * 409600 + kReserve}}},
    {"OptionalReserveIsGivenUpBeforeMoving", [] { return gptBootReserve(false); }, true, {}},
    // A region that ends away from its wanted base slides down to the
    // 8-block boundary after its predecessor: the grown third partition,
    // cheaper to move than the fourth it overlaps, lands at 15888 after the
    // fifth's end 15882.
    {"SlidesDownToAnEightBlockBoundary",
     [] {
       Layout l;
       l.before = emptyMap(Scheme::GPT, 512, 64 * kMiB);
       for (auto [base, size] : {std::pair<int64_t, uint64_t>{2048, 4099}, {6147, 516}, {7175, 1537}, {9224, 2560},
                                 {12296, 3586}})
         l.ids.push_back(add(*l.before, base, size, "Linux_Ext2FS"));
       l.after = queueCopy(*l.before);
       EXPECT_TRUE(l.after->resizePartitionWithID(l.ids[2], 3331));
       return l;
     },
     true,
     {{2, 15888}}},
    // A change of scheme: the Apple map's own entries take blocks 1 to 63,
    // so a GUID partition at block 40 moves to the first block after them.
    {"ConversionToAppleMovesOutOfItsEntries",
     [] {
       Layout l;
       l.before = emptyMap(Scheme::GPT, 512, 64 * kMiB);
       l.ids.push_back(add(*l.before, 40, 1000, "Linux_Ext2FS", "low"));
       l.ids.push_back(add(*l.before, 2048, 2048, "Linux_Ext2FS", "high"));
       l.after = convertedCopy(*l.before, Scheme::APM);
       return l;
     },
     true,
     {{0, 64}}},
    // No room: the grown partition and its neighbour do not both fit.
    {"NoRoom",
     [] {
       Layout l;
       l.before = emptyMap(Scheme::GPT, 512, 8 * kMiB);
       l.ids.push_back(add(*l.before, 2048, 4096, "Linux_Ext2FS"));
       l.ids.push_back(add(*l.before, 6144, 8192, "Linux_Ext2FS"));
       l.after = queueCopy(*l.before);
       EXPECT_TRUE(l.after->resizePartitionWithID(l.ids[0], 8192));
       return l;
     },
     false,
     {}},
    {"NoRoomForACreatedPartition",
     [] {
       Layout l;
       l.before = emptyMap(Scheme::PC, 512, 8 * kMiB);
       l.ids.push_back(add(*l.before, 2048, 14336, "Linux_Ext2FS"));
       l.after = queueCopy(*l.before);
       l.ids.push_back(add(*l.after, 4096, 2048, "Linux_Ext2FS"));
       return l;
     },
     false,
     {}},
};

class SolverTable : public ::testing::TestWithParam<const Row *> {};

TEST_P(SolverTable, Answers) {
  const Row &row = *GetParam();
  Layout l = row.setup();
  for (int64_t id : l.ids)
    ASSERT_GE(id, 0) << "setup";
  auto before = PartitionMap::freeze(l.before);
  auto after = PartitionMap::freeze(l.after);
  auto moves = solve(*before, *after, l.fast);
  ASSERT_EQ(moves.has_value(), row.solvable) << (moves ? movesText(*moves) : "NO") << "\n"
                                             << before->description() << "\n"
                                             << after->description();
  if (!moves)
    return;
  std::map<int64_t, int64_t> want;
  for (const auto &[index, base] : row.moves)
    want[l.ids[index]] = base;
  EXPECT_EQ(movesText(*moves), movesText(want)) << after->description() << "\nids " << testing::PrintToString(l.ids);
  EXPECT_EQ(arrangementFault(*before, *after, *moves), "");
  std::string why;
  EXPECT_TRUE(placedMap(*before, *after, *moves, &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SolverTable,
                         ::testing::ValuesIn([] {
                           std::vector<const Row *> v;
                           for (const auto &r : kRows)
                             v.push_back(&r);
                           return v;
                         }()),
                         [](const ::testing::TestParamInfo<const Row *> &info) { return info.param->name; });

// Disks partitioned by the schemes' own tools (sgdisk, sfdisk, parted):
// 1 MiB at 1 MiB and 1 MiB at 3 MiB of 8 MiB.  The first grows to 3 MiB,
// so the second moves to its end at 4 MiB; the placed map, written by our
// writer, passes the tool's judge.
struct ToolCase {
  Scheme scheme;
  unsigned sector;
};

class SolverToolDisks : public ::testing::TestWithParam<ToolCase> {};

TEST_P(SolverToolDisks, GrownPartitionPushesItsNeighbour) {
  const ToolCase &tc = GetParam();
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  if (tc.sector != 512) {
    REQUIRE_LOOP_DEVICES();
  }
  testsupport::TempDir dir;
  const uint64_t bytes = 8 * kMiB;
  const std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, bytes);
  std::unique_ptr<testsupport::LoopDevice> loop;
  std::string target = image;
  if (tc.sector != 512) {
    loop = std::make_unique<testsupport::LoopDevice>(image, tc.sector);
    ASSERT_TRUE(loop->attached()) << loop->error();
    target = loop->path();
  }
  const uint64_t perMiB = kMiB / tc.sector;
  if (tc.scheme == Scheme::GPT)
    testsupport::run_tool_ok({"sgdisk", "-n1:" + std::to_string(perMiB) + ":+1M", "-t1:8300",
                              "-n2:" + std::to_string(3 * perMiB) + ":+1M", "-t2:8300", target});
  else if (tc.scheme == Scheme::PC)
    testsupport::run_tool_ok({"sfdisk", "-q", target}, "start=" + std::to_string(perMiB) +
                                                           ", size=" + std::to_string(perMiB) + ", type=83\nstart=" +
                                                           std::to_string(3 * perMiB) + ", size=" +
                                                           std::to_string(perMiB) + ", type=83\n");
  else
    testsupport::run_tool_ok({"parted", "-s", target, "mklabel", "mac", "mkpart", "one", "hfs+", "1MiB", "2MiB",
                              "mkpart", "two", "hfs+", "3MiB", "4MiB"});
  if (loop)
    testsupport::run_tool({"blockdev", "--flushbufs", target});
  std::shared_ptr<PartitionMap> before;
  {
    FileDiskCache cache(target, tc.sector);
    Error error;
    before = schemeOf(tc.scheme).partitionMapWithDiskCache(cache, makeDevice(tc.sector, bytes, "tool"), &error);
    ASSERT_TRUE(before) << error.code();
  }
  auto first = before->partitionAt(2048), second = before->partitionAt(6144);
  ASSERT_TRUE(first && second) << before->description();
  auto after = queueCopy(*before);
  ASSERT_TRUE(after->resizePartitionWithID(first->partitionID(), 3 * 2048));
  auto frozenBefore = PartitionMap::freeze(before);
  auto frozenAfter = PartitionMap::freeze(after);
  auto moves = solve(*frozenBefore, *frozenAfter);
  ASSERT_TRUE(moves);
  EXPECT_EQ(movesText(*moves), movesText({{second->partitionID(), 8192}}));
  EXPECT_EQ(arrangementFault(*frozenBefore, *frozenAfter, *moves), "");
  std::string why;
  auto placed = placedMap(*frozenBefore, *frozenAfter, *moves, &why);
  ASSERT_TRUE(placed) << why;
  EXPECT_EQ(writeReadJudge(*placed, dir.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Tools, SolverToolDisks,
                         ::testing::Values(ToolCase{Scheme::GPT, 512}, ToolCase{Scheme::GPT, 4096},
                                           ToolCase{Scheme::PC, 512}, ToolCase{Scheme::PC, 4096},
                                           ToolCase{Scheme::APM, 512}, ToolCase{Scheme::APM, 4096}),
                         [](const ::testing::TestParamInfo<ToolCase> &info) {
                           return std::string(schemeName(info.param.scheme)) + "_" +
                                  std::to_string(info.param.sector);
                         });

} // namespace
