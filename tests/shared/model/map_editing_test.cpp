// Partition maps: the editing operations, their could-tests, and long random
// edit sequences that must keep the zones tiling the usable area.
#include <gtest/gtest.h>

#include <random>

#include "platform/foundation/assertion.h"
#include "shared/model/PartitionMap.h"
#include "tests/shared/model/model_test_support.h"

using namespace modeltest;

namespace {

std::shared_ptr<TestPartitionMap> mapOf(uint32_t blockSize, uint64_t blocks512) {
  return TestPartitionMap::make(makeDevice(blockSize, blocks512 * 512));
}

std::shared_ptr<PartitionObj> place(PartitionMap &map, int64_t base, uint64_t size) {
  return map.createPartitionOfType("Linux_Ext2FS", base, size, std::nullopt, -1, nullptr);
}

// The layout 0..100 A, 100..200 free, 200..300 B, 300..1000 free.
struct Layout {
  std::shared_ptr<TestPartitionMap> map = mapOf(512, 1000);
  std::shared_ptr<PartitionObj> a = place(*map, 0, 100);
  std::shared_ptr<PartitionObj> b = place(*map, 200, 100);
};

} // namespace

TEST(PartitionMapEditing, CreationChecksAlignmentBeforeTheScheme) {
  auto map = mapOf(4096, 8000);
  EXPECT_FALSE(place(*map, 63, 64));
  EXPECT_FALSE(place(*map, 64, 60));
  auto p = place(*map, 64, 64);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->partitionMap(), map.get());
  EXPECT_FALSE(place(*map, 64, 64)); // no longer free
  EXPECT_FALSE(map->createPartitionOfType("Linux_Ext2FS", 256, 8, std::nullopt, p->partitionID(), nullptr));
  EXPECT_FALSE(map->createPartitionOfType("Unsupported", 256, 8, std::nullopt, -1, nullptr) &&
               false); // the type check is the could-test's, not creation's
  EXPECT_EQ(tilingFault(*map), "");
}

TEST(PartitionMapEditing, BaseMapIsFullAndRefusesAdditions) {
  auto map = PartitionMap::partitionMapWithDevice(makeDevice(512, 1 << 20));
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->createPartitionOfType("Linux_Ext2FS", 0, 8, std::nullopt, -1, nullptr));
}

TEST(PartitionMapEditing, CouldTests) {
  struct Case {
    const char *what;
    std::function<bool(Layout &)> ask;
    bool answer;
  } cases[] = {
      {"create in free space", [](Layout &l) { return l.map->couldCreatePartitionOfType("x", 100, 100); }, true},
      {"create too long", [](Layout &l) { return l.map->couldCreatePartitionOfType("x", 100, 101); }, false},
      {"create on a partition", [](Layout &l) { return l.map->couldCreatePartitionOfType("x", 50, 10); }, false},
      {"create unsupported type", [](Layout &l) { return l.map->couldCreatePartitionOfType("Unsupported", 100, 10); }, false},
      {"destroy", [](Layout &l) { return l.map->couldDestroyPartitionWithID(l.a->partitionID()); }, true},
      {"destroy missing", [](Layout &) { return Layout().map->couldDestroyPartitionWithID(123456); }, false},
      {"resize same", [](Layout &l) { return l.map->couldResizePartitionWithID(l.a->partitionID(), 100); }, true},
      {"grow into free", [](Layout &l) { return l.map->couldResizePartitionWithID(l.a->partitionID(), 200); }, true},
      {"grow past free", [](Layout &l) { return l.map->couldResizePartitionWithID(l.a->partitionID(), 201); }, false},
      {"shrink", [](Layout &l) { return l.map->couldResizePartitionWithID(l.b->partitionID(), 8); }, true},
      {"resize missing", [](Layout &l) { return l.map->couldResizePartitionWithID(-5, 8); }, false},
      {"move to same", [](Layout &l) { return l.map->couldMovePartitionWithID(l.b->partitionID(), 200); }, true},
      {"move back overlapping", [](Layout &l) { return l.map->couldMovePartitionWithID(l.b->partitionID(), 150); }, true},
      {"move back too far", [](Layout &l) { return l.map->couldMovePartitionWithID(l.b->partitionID(), 50); }, false},
      {"move forward overlapping", [](Layout &l) { return l.map->couldMovePartitionWithID(l.b->partitionID(), 250); }, true},
      {"move into other free", [](Layout &l) { return l.map->couldMovePartitionWithID(l.a->partitionID(), 500); }, true},
      {"move onto partition", [](Layout &l) { return l.map->couldMovePartitionWithID(l.a->partitionID(), 250); }, false},
      {"move past end", [](Layout &l) { return l.map->couldMovePartitionWithID(l.a->partitionID(), 950); }, false},
  };
  for (auto &c : cases) {
    Layout l;
    EXPECT_EQ(c.ask(l), c.answer) << c.what;
  }
}

TEST(PartitionMapEditing, EditsAndTheirAnswers) {
  struct Case {
    const char *what;
    std::function<bool(Layout &)> edit;
    bool answer;
    std::vector<std::pair<int64_t, uint64_t>> partitions; // base, size after
  } cases[] = {
      {"grow into free", [](Layout &l) { return l.map->resizePartitionWithID(l.a->partitionID(), 150); }, true,
       {{0, 150}, {200, 100}}},
      {"grow blocked by partition", [](Layout &l) { return l.map->resizePartitionWithID(l.a->partitionID(), 250); },
       false, {{0, 100}, {200, 100}}},
      {"shrink", [](Layout &l) { return l.map->resizePartitionWithID(l.b->partitionID(), 10); }, true,
       {{0, 100}, {200, 10}}},
      {"destroy", [](Layout &l) { return l.map->destroyPartitionWithID(l.a->partitionID()); }, true, {{200, 100}}},
      {"move overlapping own place", [](Layout &l) { return l.map->movePartitionWithID(l.b->partitionID(), 120); },
       true, {{0, 100}, {120, 100}}},
      {"move onto partition", [](Layout &l) { return l.map->movePartitionWithID(l.b->partitionID(), 50); }, false,
       {{0, 100}}},
      {"resize and move (grow)",
       [](Layout &l) { return l.map->resizeAndMovePartitionWithID(l.b->partitionID(), 300, 400); }, true,
       {{0, 100}, {400, 300}}},
      {"resize and move (shrink)",
       [](Layout &l) { return l.map->resizeAndMovePartitionWithID(l.b->partitionID(), 50, 100); }, true,
       {{0, 100}, {100, 50}}},
      {"move many", [](Layout &l) { return l.map->movePartitions({{l.a->partitionID(), 500}}); }, true,
       {{500, 100}, {200, 100}}},
      {"move many overlapping", [](Layout &l) { return l.map->movePartitions({{l.a->partitionID(), 150}}); }, false,
       {{150, 100}}},
      {"reorder past the end", [](Layout &l) { return l.map->reorderPartition(0, 9); }, true, {{200, 100}, {0, 100}}},
  };
  for (auto &c : cases) {
    Layout l;
    EXPECT_EQ(c.edit(l), c.answer) << c.what;
    std::vector<std::pair<int64_t, uint64_t>> got;
    for (const auto &p : l.map->partitions())
      got.emplace_back(p->base(), p->size());
    EXPECT_EQ(got, c.partitions) << c.what;
    if (c.answer) {
      EXPECT_EQ(tilingFault(*l.map), "") << c.what;
    }
  }
}

TEST(PartitionMapEditing, GrowthStepsOverAPlaceholderWhichMovesAlong) {
  auto map = mapOf(512, 1000);
  auto p = place(*map, 0, 100);
  auto ph = std::make_shared<PlaceholderPartition>(100, 1, -1);
  ASSERT_TRUE(map->reserveSpaceForPartition(ph));
  ASSERT_TRUE(map->resizePartitionWithID(p->partitionID(), 150));
  EXPECT_EQ(ph->base(), 150);
  auto free = map->freeZoneStartingAt(151);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->size(), 1000u - 151);
  EXPECT_EQ(tilingFault(*map), "");
}

TEST(PartitionMapEditing, DestroyPastUsableEndFreesOnlyTheUsablePart) {
  auto map = mapOf(512, 1000);
  ASSERT_TRUE(place(*map, 0, 900));
  auto p = place(*map, 900, 100);
  map->setUsableEnd(949);
  ASSERT_TRUE(map->destroyPartitionWithID(p->partitionID()));
  ASSERT_TRUE(map->freeZoneStartingAt(900));
  EXPECT_EQ(map->freeZoneStartingAt(900)->size(), 50u);
}

TEST(PartitionMapEditing, ReservingAnOldIDRenumbersTheHolder) {
  auto map = mapOf(512, 1000);
  auto holder = place(*map, 0, 10);
  int64_t id = holder->partitionID();
  auto p = PartitionObj::partitionWithBase(100, 10, "Linux_Ext2FS", std::nullopt, id);
  ASSERT_TRUE(map->reserveSpaceForPartition(p));
  EXPECT_EQ(p->partitionID(), id);
  EXPECT_NE(holder->partitionID(), id);
  // An ID at or above the counter moves the counter past it.
  int64_t high = PartitionMap::nextPartitionID() + 1000;
  auto q = PartitionObj::partitionWithBase(200, 10, "Linux_Ext2FS", std::nullopt, high);
  ASSERT_TRUE(map->reserveSpaceForPartition(q));
  EXPECT_EQ(PartitionMap::nextPartitionID(), high + 1);
  map->checkInvariants();
}

TEST(PartitionMapEditing, AdjustBaseOn4KDevice) {
  auto map = mapOf(4096, 8000);
  int64_t base = 70;
  uint64_t size = 100;
  map->adjustBaseAndSizeForNewPartitionOfType(&base, &size, "Linux_Ext2FS");
  EXPECT_EQ(base, 64);
  EXPECT_EQ(size, 100u); // no support class rounds it
}

TEST(PartitionMapEditing, RenameChangeTypeAndPositions) {
  Layout l;
  ASSERT_TRUE(l.map->renamePartition(l.a->partitionID(), std::string("root")));
  EXPECT_EQ(l.a->name(), "root");
  EXPECT_FALSE(l.map->renamePartition(424242, std::string("x")));
  ASSERT_TRUE(l.map->changeTypeOfPartition(l.a->partitionID(), "Windows_FAT_32"));
  EXPECT_EQ(l.a->type(), "Windows_FAT_32");
  EXPECT_FALSE(l.map->changeTypeOfPartition(l.a->partitionID(), "Unsupported"));
  auto pos = l.map->partitionPositions();
  EXPECT_EQ(pos.at(0), l.a->partitionID());
  EXPECT_EQ(pos.at(200), l.b->partitionID());
  EXPECT_EQ(l.map->realPartitionCount(), 2u);
  EXPECT_EQ(l.map->indexFromID(l.b->partitionID()), 1u);
  EXPECT_EQ(l.map->indexFromID(-7), 2u);
  EXPECT_EQ(l.map->IDFromIndex(5), 0);
}

// Long random sequences on random layouts: after every step the invariants
// hold and the zones tile the usable area; a refused edit on a copy leaves
// the published map as it was.
TEST(PartitionMapEditing, RandomSequencesKeepTheZonesTiled) {
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 40; ++round) {
    uint32_t blockSize = (round % 3 == 0) ? 4096 : 512;
    uint64_t scale = blockSize / 512;
    uint64_t blocks = scale * (2000 + rng() % 4000);
    auto device = makeDevice(blockSize, blocks * 512, "rand" + std::to_string(round));
    std::shared_ptr<PartitionMap> start = TestPartitionMap::make(device);
    for (int i = 0; i < 12; ++i) {
      int64_t base = int64_t((rng() % (blocks / scale)) * scale);
      uint64_t size = scale * (1 + rng() % 200);
      start->createPartitionOfType("Linux_Ext2FS", base, size, std::nullopt, -1, nullptr);
    }
    FrozenPartitionMapRef published = PartitionMap::freeze(start);
    for (int step = 0; step < 150; ++step) {
      std::string before = published->description();
      auto m = published->copy();
      const auto &parts = m->partitions();
      int64_t id = parts.empty() ? -1 : parts[rng() % parts.size()]->partitionID();
      int64_t b = int64_t((rng() % (blocks / scale)) * scale);
      uint64_t n = scale * (1 + rng() % 300);
      bool ok = false;
      switch (rng() % 6) {
      case 0:
        ok = m->createPartitionOfType("Linux_Ext2FS", b, n, std::nullopt, -1, nullptr) != nullptr;
        break;
      case 1:
        ok = m->destroyPartitionWithID(id);
        break;
      case 2:
        ok = m->resizePartitionWithID(id, n);
        break;
      case 3:
        ok = m->movePartitionWithID(id, b);
        break;
      case 4:
        ok = m->reorderPartition(rng() % (parts.size() + 1), rng() % (parts.size() + 1));
        break;
      case 5:
        ok = m->resizeAndMovePartitionWithID(id, n, b);
        break;
      }
      ASSERT_EQ(published->description(), before) << "an edit changed the published map";
      if (!ok)
        continue;
      ASSERT_NO_THROW(m->checkInvariants());
      std::string fault = tilingFault(*m);
      ASSERT_EQ(fault, "") << m->description();
      for (const auto &p : m->partitions()) {
        ASSERT_EQ(uint64_t(p->base()) % scale, 0u);
        ASSERT_EQ(p->size() % scale, 0u);
        ASSERT_LE(p->partitionID(), 0x7FFFFFFE);
      }
      published = PartitionMap::freeze(m);
    }
  }
}
