// The disk's group move through the operation controller: moves the
// solver works out after a grow or a create and moves dragged in the map,
// committed to GUID and PC images made by the tools (every partition filled
// with a pattern of its own); and the queue's answers to drags: moves that
// change nothing, the drag of a partition a queued create makes, drags on
// two disks, a second drag on one disk, a drag the map refuses, a disk that
// is a logical volume manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/support/judges.h"

using namespace controllertest;
using testsupport::JudgedPartition;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;
constexpr uint64_t kBlock = 512;
using Moves = GroupPartMoveOperation::Moves;
using Layout = std::vector<std::pair<uint64_t, uint64_t>>; // base, size

void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

enum class Scheme { GPT, PC };

// An image disk that is a logical volume manager.
class VolumeManagerDisk : public KXDisk {
public:
  explicit VolumeManagerDisk(const std::string &vmdkPath) : image(VMDKDisk::diskWithPath(vmdkPath)) {}
  using KXDisk::unmountWithOptions;
  uint64_t mediaSize() const override { return image->mediaSize(); }
  std::string mediaName() const override { return image->mediaName(); }
  std::string bestName() const override { return image->bestName(); }
  std::string identifier() const override { return image->identifier(); }
  KXImage mediaIcon() const override { return image->mediaIcon(); }
  bool mediaIsEjectable() const override { return true; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &cb) override { image->mountWithCallback(cb); }
  void unmountWithOptions(uint32_t o, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    image->unmountWithOptions(o, cb);
  }
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &cb) override { image->ejectWithCallback(cb); }
  bool visible() const override { return true; }
  bool isLogicalVolumeManager() const override { return true; }
  bool answersDiskCacheWithOptions() const override { return true; }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *options) override {
    return image->diskCacheWithOptions(options);
  }
  std::string description() const override { return "VolumeManagerDisk " + image->vmdkPath(); }

  std::shared_ptr<VMDKDisk> image;
};

class GroupMoveQueueTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    ops = KXOperationController::create(controller);
  }
  void TearDown() override {
    endOfAction();
    controller->releaseClaimedDisks();
    ops.reset();
    ControllerTest::TearDown();
  }

public:
  // Partitions at the given places: Microsoft basic data on GUID, FAT32
  // (type c) on PC.
  KXDiskRef image(Scheme scheme, const std::string &name, const Layout &layout, std::string *raw) {
    if (scheme == Scheme::GPT) {
      std::vector<std::string> args;
      int n = 0;
      for (const auto &[base, size] : layout) {
        const std::string i = std::to_string(++n);
        for (const std::string &a : {std::string("-n"),
                                     i + ":" + std::to_string(base) + ":" + std::to_string(base + size - 1),
                                     std::string("-t"), i + ":0700"})
          args.push_back(a);
      }
      return ImageDisk::make(sgdiskImage(dir, name, kImageBytes, args, raw));
    }
    std::string script = "label: dos\n";
    for (const auto &[base, size] : layout)
      script += "start=" + std::to_string(base) + ", size=" + std::to_string(size) + ", type=c\n";
    return ImageDisk::make(sfdiskImage(dir, name, kImageBytes, script, raw));
  }
  std::shared_ptr<PartitionObj> previewedAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = ops->partitionMapForDevice(disk);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    return p && p->base() == base ? p : nullptr;
  }
  int64_t idAt(const KXDiskRef &disk, int64_t base) {
    auto p = previewedAt(disk, base);
    return p ? p->partitionID() : -100;
  }
  // The previewed map's real partitions by base.
  std::vector<JudgedPartition> previewedLayout(const KXDiskRef &disk) {
    std::vector<JudgedPartition> layout;
    FrozenPartitionMapRef map = ops->partitionMapForDevice(disk);
    if (map)
      for (const auto &p : map->partitions())
        if (!p->isFree() && p->size() >= 2048)
          layout.push_back({uint64_t(p->base()), p->size()});
    std::sort(layout.begin(), layout.end(), [](auto &x, auto &y) { return x.start < y.start; });
    return layout;
  }
  std::vector<std::shared_ptr<GroupPartMoveOperation>> groupMoves() {
    std::vector<std::shared_ptr<GroupPartMoveOperation>> found;
    for (const auto &op : ops->operations())
      if (auto g = std::dynamic_pointer_cast<GroupPartMoveOperation>(op))
        found.push_back(g);
    return found;
  }
  bool grow(const KXDiskRef &disk, int64_t base, uint64_t size) {
    auto p = previewedAt(disk, base);
    EXPECT_TRUE(p) << base;
    return p && ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk, *p, size));
  }
  // The queue committed on a worker while the main loop runs.
  bool commit() { return optest::commitOnWorker(*ops); }
  std::string failureText() const {
    auto e = controller->failureError();
    return e ? e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() : "(none)";
  }

  std::shared_ptr<KXOperationController> ops;
};

// A: "one" 2048+8192, "two" 10240+4096, "three" 20480+4096; free space
// between two and three, and after three.
const Layout kSpread{{2048, 8192}, {10240, 4096}, {20480, 4096}};
// B: "one" 2048+4096, "two" 10240+4096, "three" 20480 to the end of the
// disk; free space before and after two, neither stretch of 8192 blocks.
const Layout kCrowded{{2048, 4096}, {10240, 4096}, {20480, 44992}};
// C: "one" 2048+8192, "two" 10240+8192, "three" 18432+4096, back to back.
const Layout kPacked{{2048, 8192}, {10240, 8192}, {18432, 4096}};

// ---------------------------------------------------------------- committed

TEST_F(GroupMoveQueueTest, MovesFromTheSolverAndFromDragsAreCommittedAsPreviewed) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("sfdisk");
  using T = GroupMoveQueueTest;
  using Queue = std::function<void(T &, const KXDiskRef &)>;
  struct Case {
    const char *what;
    Scheme scheme;
    Layout layout;
    Queue queue;
    Layout previewed; // the partitions as the preview shows them, by base
    // Where each partition's data goes (base before -> base after; the
    // ones not named stay).
    std::map<uint64_t, uint64_t> moved;
  };
  auto createAt = [](int64_t base, uint64_t size) {
    return [=](T &t, const KXDiskRef &disk) {
      FrozenPartitionMapRef map = t.ops->partitionMapForDevice(disk);
      const std::string type = map && map->className() == "PCPartitionMap" ? "Windows_FAT_32" : "MS_Data_Partition";
      ASSERT_TRUE(t.ops->addOperation(PartCreateOperation::createOperationForDevice(disk, "new", type, base, size, -1)))
          << t.failureText();
    };
  };
  // "two" must make room for the grown "one": it goes to the free space
  // right after it.
  Queue growOne = [](T &t, const KXDiskRef &disk) { ASSERT_TRUE(t.grow(disk, 2048, 12288)) << t.failureText(); };
  // No free stretch takes the new partition: "two" moves down next to
  // "one", and the partition is created in the stretch that makes.
  Queue createOverTwo = createAt(14336, 8192);
  Queue dragThree = [](T &t, const KXDiskRef &disk) {
    ASSERT_TRUE(t.ops->addMoveOperationForDevice(disk, {{t.idAt(disk, 20480), 40960}})) << t.failureText();
  };
  // "two" shrinks and "one" grows into it, so "two" must move; a create
  // in the space the shrink freed keeps its base (it fits there), and
  // "two" goes to the first free stretch that takes it, after "three".
  // The solver's moves name "two" only: the create places its partition.
  Queue shrinkGrowCreate = [=](T &t, const KXDiskRef &disk) {
    auto two = t.previewedAt(disk, 10240);
    ASSERT_TRUE(two);
    ASSERT_TRUE(t.ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk, *two, 4096)));
    endOfAction();
    ASSERT_TRUE(t.grow(disk, 2048, 10240)) << t.failureText();
    endOfAction();
    createAt(14336, 2048)(t, disk);
  };
  // "two" dragged, then "one" grown into where it was dragged: the solver
  // moves it on, behind the grown partition.
  Queue dragTwoThenGrowOne = [](T &t, const KXDiskRef &disk) {
    ASSERT_TRUE(t.ops->addMoveOperationForDevice(disk, {{t.idAt(disk, 10240), 14336}})) << t.failureText();
    endOfAction();
    ASSERT_TRUE(t.grow(disk, 2048, 14336)) << t.failureText();
  };
  const Case cases[] = {
      {"GUID: a grow into the next partition", Scheme::GPT, kSpread, growOne,
       {{2048, 12288}, {14336, 4096}, {20480, 4096}}, {{10240, 14336}}},
      {"PC: a grow into the next partition", Scheme::PC, kSpread, growOne,
       {{2048, 12288}, {14336, 4096}, {20480, 4096}}, {{10240, 14336}}},
      {"GUID: a create no free stretch takes", Scheme::GPT, kCrowded, createOverTwo,
       {{2048, 4096}, {6144, 4096}, {10240, 8192}, {20480, 44992}}, {{10240, 6144}}},
      {"PC: a create no free stretch takes", Scheme::PC, kCrowded, createOverTwo,
       {{2048, 4096}, {6144, 4096}, {10240, 8192}, {20480, 44992}}, {{10240, 6144}}},
      {"GUID: a drag into free space", Scheme::GPT, kSpread, dragThree,
       {{2048, 8192}, {10240, 4096}, {40960, 4096}}, {{20480, 40960}}},
      {"PC: a drag into free space", Scheme::PC, kSpread, dragThree,
       {{2048, 8192}, {10240, 4096}, {40960, 4096}}, {{20480, 40960}}},
      {"GUID: a drag, then a grow into the dragged partition", Scheme::GPT, kSpread, dragTwoThenGrowOne,
       {{2048, 14336}, {16384, 4096}, {20480, 4096}}, {{10240, 16384}}},
      {"GUID: a shrink, a grow into the shrunk partition and a create in the freed space", Scheme::GPT, kPacked,
       shrinkGrowCreate, {{2048, 10240}, {14336, 2048}, {18432, 4096}, {22528, 4096}}, {{10240, 22528}}},
      {"PC: a shrink, a grow into the shrunk partition and a create in the freed space", Scheme::PC, kPacked,
       shrinkGrowCreate, {{2048, 10240}, {14336, 2048}, {18432, 4096}, {22528, 4096}}, {{10240, 22528}}},
  };
  uint32_t seed = 0x67726f75;
  int n = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string raw;
    KXDiskRef disk = image(k.scheme, "commit" + std::to_string(n++), k.layout, &raw);
    std::map<uint64_t, uint32_t> seeds;
    std::map<uint64_t, int64_t> ids;
    for (const auto &[base, size] : k.layout) {
      seeds[base] = seed++;
      testsupport::fillPattern(raw, base * kBlock, size * kBlock, seeds[base]);
      ids[base] = idAt(disk, int64_t(base));
    }
    const std::string bootArea = testsupport::sha256OfRange(raw, 0, 446);

    k.queue(*this, disk);
    endOfAction();
    if (HasFatalFailure())
      return;
    // One group move, before the operations that need its room, moving
    // only partitions that were on the disk.
    auto moves = groupMoves();
    ASSERT_EQ(moves.size(), 1u);
    for (const auto &[id, base] : moves[0]->combinedMoves())
      EXPECT_TRUE(std::any_of(ids.begin(), ids.end(), [&](auto &e) { return e.second == id; })) << id;
    std::vector<JudgedPartition> expected;
    for (const auto &[base, size] : k.previewed)
      expected.push_back({base, size});
    const std::vector<JudgedPartition> previewed = previewedLayout(disk);
    ASSERT_EQ(testsupport::layoutText(previewed), testsupport::layoutText(expected));
    // A create in the queue is at the base the preview shows.
    for (const auto &op : ops->operations())
      if (auto create = std::dynamic_pointer_cast<PartCreateOperation>(op)) {
        auto p = ops->partitionMapForDevice(disk)->partitionByID(create->partition());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->base(), create->base());
      }
    std::map<uint64_t, uint64_t> destination, kept;
    for (const auto &[base, id] : ids) {
      auto p = ops->partitionMapForDevice(disk)->partitionByID(id);
      ASSERT_TRUE(p) << base;
      destination[base] = uint64_t(p->base());
      kept[base] = p->size();
      const uint64_t wanted = k.moved.count(base) ? k.moved.at(base) : base;
      EXPECT_EQ(destination[base], wanted) << base;
    }

    ASSERT_TRUE(commit()) << failureText();
    EXPECT_TRUE(ops->operations().empty());
    testsupport::JudgeResult judged =
        k.scheme == Scheme::GPT ? testsupport::sgdiskJudge(raw) : testsupport::sfdiskJudge(raw);
    EXPECT_TRUE(judged) << judged.why << judged.output;
    std::vector<JudgedPartition> listed;
    for (const auto &p : judged.layout)
      if (p.size > 0)
        listed.push_back(p);
    std::sort(listed.begin(), listed.end(), [](auto &x, auto &y) { return x.start < y.start; });
    EXPECT_EQ(testsupport::layoutText(listed), testsupport::layoutText(previewed));
    // Every block of every partition that was there is at its destination
    // (of a grown one its old blocks, of a shrunk one those it keeps).
    for (const auto &[base, size] : k.layout) {
      std::string why;
      EXPECT_TRUE(testsupport::holdsPattern(raw, destination[base] * kBlock, std::min(size, kept[base]) * kBlock,
                                            seeds[base], base * kBlock, &why))
          << base << " -> " << destination[base] << ": " << why;
    }
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, 446), bootArea);
  }
}

// ---------------------------------------------------------------- drags

TEST_F(GroupMoveQueueTest, MovesThatLeaveEveryPartitionInPlaceQueueNothing) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  KXDiskRef disk = image(Scheme::GPT, "inplace", kSpread, &raw);
  // Each partition to its own base; an ID the map does not have.
  EXPECT_TRUE(ops->addMoveOperationForDevice(disk, {{idAt(disk, 2048), 2048}, {idAt(disk, 20480), 20480},
                                                    {999999999, 40960}}));
  endOfAction();
  EXPECT_TRUE(ops->operations().empty());
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+8192 10240+4096 20480+4096");
}

TEST_F(GroupMoveQueueTest, ADragOfAPartitionAQueuedCreateMakesMovesTheCreate) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  KXDiskRef disk = image(Scheme::GPT, "dragcreate", kSpread, &raw);
  auto create = PartCreateOperation::createOperationForDevice(disk, "new", "MS_Data_Partition", 30720, 4096, -1);
  ASSERT_TRUE(ops->addOperation(create)) << failureText();
  endOfAction();
  ASSERT_TRUE(ops->addMoveOperationForDevice(disk, {{create->partition(), 36864}})) << failureText();
  endOfAction();
  auto queue = ops->operations();
  ASSERT_EQ(queue.size(), 1u);
  auto moved = std::dynamic_pointer_cast<PartCreateOperation>(queue[0]);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->base(), 36864);
  EXPECT_EQ(moved->partition(), create->partition());
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+8192 10240+4096 20480+4096 36864+4096");
  // One undo: the create where it was asked for.
  ops->undoManager()->undo();
  queue = ops->operations();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0], create);
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+8192 10240+4096 20480+4096 30720+4096");
}

TEST_F(GroupMoveQueueTest, DragsOnTwoDisksGiveEachItsOwnGroupMove) {
  REQUIRE_TOOL("sgdisk");
  std::string rawA, rawB;
  KXDiskRef a = image(Scheme::GPT, "diskA", kSpread, &rawA), b = image(Scheme::GPT, "diskB", kSpread, &rawB);
  const int64_t threeA = idAt(a, 20480), threeB = idAt(b, 20480);
  ASSERT_TRUE(ops->addMoveOperationForDevice(a, {{threeA, 40960}})) << failureText();
  endOfAction();
  auto moves = groupMoves();
  ASSERT_EQ(moves.size(), 1u);
  const auto groupA = moves[0];
  // Disk A's group move stands just before where B's goes.
  ASSERT_TRUE(ops->addMoveOperationForDevice(b, {{threeB, 45056}})) << failureText();
  endOfAction();
  moves = groupMoves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0], groupA);
  EXPECT_EQ(moves[0]->manualMoves(), (Moves{{threeA, 40960}}));
  EXPECT_TRUE(KXDiskRefEqual()(moves[1]->device(), b));
  EXPECT_EQ(moves[1]->manualMoves(), (Moves{{threeB, 45056}}));
  EXPECT_EQ(testsupport::layoutText(previewedLayout(a)), "2048+8192 10240+4096 40960+4096");
  EXPECT_EQ(testsupport::layoutText(previewedLayout(b)), "2048+8192 10240+4096 45056+4096");
}

TEST_F(GroupMoveQueueTest, ASecondDragJoinsTheFirstAndARefusedOneLeavesItAsItWas) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  KXDiskRef disk = image(Scheme::GPT, "twodrags", kSpread, &raw);
  const int64_t one = idAt(disk, 2048), two = idAt(disk, 10240), three = idAt(disk, 20480);
  ASSERT_TRUE(ops->addMoveOperationForDevice(disk, {{three, 40960}})) << failureText();
  endOfAction();
  // Three again (the later move wins) and two.
  ASSERT_TRUE(ops->addMoveOperationForDevice(disk, {{three, 49152}, {two, 30720}})) << failureText();
  endOfAction();
  auto moves = groupMoves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(ops->operations().size(), 1u);
  EXPECT_EQ(moves[0]->manualMoves(), (Moves{{two, 30720}, {three, 49152}}));
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+8192 30720+4096 49152+4096");

  // "one" onto "two"'s new place: the map refuses the overlap; the queue,
  // the preview and the undo history are as before the drag.
  const auto queued = ops->operations();
  {
    LogCapture quiet; // the replay names the group move it drops
    EXPECT_FALSE(ops->addMoveOperationForDevice(disk, {{one, 28672}}));
  }
  endOfAction();
  EXPECT_EQ(ops->operations(), queued);
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+8192 30720+4096 49152+4096");

  // One undo takes back the second drag, another the first.
  ops->undoManager()->undo();
  moves = groupMoves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]->manualMoves(), (Moves{{three, 40960}}));
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+8192 10240+4096 40960+4096");
  ops->undoManager()->undo();
  EXPECT_TRUE(ops->operations().empty());
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+8192 10240+4096 20480+4096");
}

// Cancelling the shrink a grow's room came from: no arrangement is left,
// and the replay drops the grow; the preview is the disk's map again.
TEST_F(GroupMoveQueueTest, ACancellationThatLeavesNoRoomDropsWhatNoLongerFits) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  const Layout full{{2048, 8192}, {10240, 8192}, {18432, 47040}}; // three to the end of the disk
  KXDiskRef disk = image(Scheme::GPT, "cancel", full, &raw);
  auto shrink = PartResizeOperation::resizeOperationForDevice(disk, *previewedAt(disk, 10240), 4096);
  ASSERT_TRUE(ops->addOperation(shrink)) << failureText();
  endOfAction();
  ASSERT_TRUE(grow(disk, 2048, 10240)) << failureText();
  endOfAction();
  ASSERT_EQ(groupMoves().size(), 1u);
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+10240 12288+4096 18432+47040");
  {
    LogCapture quiet; // the replay names the grow it drops
    ops->cancelOperation(shrink);
  }
  endOfAction();
  EXPECT_TRUE(ops->operations().empty());
  EXPECT_EQ(testsupport::layoutText(previewedLayout(disk)), "2048+8192 10240+8192 18432+47040");
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  EXPECT_FALSE(previewed->ignoreOverlappingZones());
}

TEST_F(GroupMoveQueueTest, ALogicalVolumeManagerNeverGetsAGroupMove) {
  REQUIRE_TOOL("sgdisk");
  std::string raw;
  auto disk = std::make_shared<VolumeManagerDisk>(sgdiskImage(
      dir, "lvm", kImageBytes, {"-n", "1:2048:10239", "-t", "1:0700", "-n", "2:10240:14335", "-t", "2:0700"}, &raw));
  const int64_t two = idAt(disk, 10240);
  ASSERT_GE(two, 0);
  EXPECT_FALSE(ops->addMoveOperationForDevice(disk, {{two, 40960}}));
  endOfAction();
  EXPECT_TRUE(ops->operations().empty());
  // A grow that would need "two" moved is refused by the map.
  {
    LogCapture quiet;
    EXPECT_FALSE(grow(disk, 2048, 12288));
  }
  endOfAction();
  EXPECT_TRUE(ops->operations().empty());
  // One that needs no move is queued alone.
  ASSERT_TRUE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk, *previewedAt(disk, 10240), 8192)))
      << failureText();
  endOfAction();
  EXPECT_EQ(ops->operations().size(), 1u);
  EXPECT_TRUE(groupMoves().empty());
}

} // namespace
