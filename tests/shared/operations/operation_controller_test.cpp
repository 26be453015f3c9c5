// The operation controller: where an operation enters the queue, the
// inverses of the queue's edits, one user action as one undo step, the
// owner lock, the replay on image disks (removals, tie-downs), the readers
// of previewed maps, and cancelling.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "tests/shared/operations/operation_test_support.h"

using namespace controllertest;
using namespace optest;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;

// An operation that is no disk operation, named for the tables; whether it
// must precede another comes from a shared table of name pairs.
class NamedOperation : public PartOperation {
public:
  using Rules = std::set<std::pair<std::string, std::string>>;
  static std::shared_ptr<NamedOperation> make(std::string name, std::shared_ptr<Rules> rules = nullptr) {
    auto op = std::make_shared<NamedOperation>();
    op->name = std::move(name);
    op->rules = std::move(rules);
    return op;
  }
  PartOperationRef clone() const override { return std::make_shared<NamedOperation>(*this); }
  std::string descriptiveName() const override { return name; }
  std::string command() const override { return name; }
  bool performWithContext(KXOperationContext &) override {
    performs++;
    return applies;
  }
  bool shouldPrecede(const PartOperation &other) const override {
    auto o = dynamic_cast<const NamedOperation *>(&other);
    return rules && o && rules->count({name, o->name});
  }
  std::string name;
  std::shared_ptr<Rules> rules;
  bool applies = true;
  int performs = 0;
};

std::vector<std::string> names(const std::vector<PartOperationRef> &queue) {
  std::vector<std::string> v;
  for (const auto &op : queue) {
    auto named = std::dynamic_pointer_cast<NamedOperation>(op);
    v.push_back(named ? named->name : op->className());
  }
  return v;
}

class RecordingControllerDelegate : public KXOperationControllerPendingOperationsDidChange {
public:
  void pendingOperationsDidChange() override { changes++; }
  std::atomic<int> changes{0};
};

// A GUID map that keeps asking for one more settling operation, and notes
// that it was asked.
class UnsettledGPTMap : public GPTPartitionMap {
public:
  static PartitionMapRef from(const PartitionMap &source) {
    return std::shared_ptr<UnsettledGPTMap>(new UnsettledGPTMap(dynamic_cast<const GPTPartitionMap &>(source)));
  }
  std::vector<std::shared_ptr<PartOperation>> tieDownUnknowns() override {
    asked = true;
    auto op = TestOperation::make(kxDiskFromMapDevice(device()), -1,
                                  [](PartitionMap &, KXOperationContext &) { return true; });
    op->writesMap = false;
    return {op};
  }
  bool asked = false;

protected:
  explicit UnsettledGPTMap(const GPTPartitionMap &source) : GPTPartitionMap(source) {}
  std::shared_ptr<PartitionMap> clone() const override {
    std::shared_ptr<UnsettledGPTMap> map(new UnsettledGPTMap(*this));
    map->asked = false; // each copy notes its own asking
    return map;
  }
};

// A disk operation whose map after is an unsettled copy of its map before.
class UnsettlingOperation : public PartDiskOperation {
public:
  static std::shared_ptr<UnsettlingOperation> make(const KXDiskRef &device) {
    return std::shared_ptr<UnsettlingOperation>(new UnsettlingOperation(device));
  }
  PartOperationRef clone() const override {
    return std::shared_ptr<UnsettlingOperation>(new UnsettlingOperation(*this));
  }
  std::string descriptiveName() const override { return "Unsettle"; }
  std::string command() const override { return "unsettle"; }
  bool needsToWritePartitionMap() const override { return false; }
  PartitionMapRef applyWithContext(KXOperationContext &) override {
    return UnsettledGPTMap::from(*partitionMapBefore());
  }

private:
  explicit UnsettlingOperation(const KXDiskRef &device) : PartDiskOperation(device, -1) {}
  UnsettlingOperation(const UnsettlingOperation &) = default;
};

// Runs one pass of the main run loop: the end of one user action, which
// closes the undo group its edits opened.
void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

class OperationControllerTest : public ControllerTest {
protected:
  void SetUp() override {
    ControllerTest::SetUp();
    ops = KXOperationController::create(controller);
    ops->setDelegate(&recorder);
  }
  void TearDown() override {
    endOfAction();
    ops->setDelegate(nullptr);
    ops.reset();
    ControllerTest::TearDown();
  }

  KXDiskRef gptDisk(const std::string &name) {
    return ImageDisk::make(sgdiskImage(dir, name, kImageBytes,
                                       {"-n", "1:2048:+8M", "-t", "1:0700", "-n", "2:20480:+4M", "-t", "2:0700"},
                                       &raw));
  }
  int64_t idAt(const KXDiskRef &disk, int64_t base) {
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    if (map)
      for (auto &p : map->partitions())
        if (p->base() == base)
          return p->partitionID();
    return -1;
  }
  // A disk operation that applies while `applies` holds, overwriting (4) or
  // resizing and overwriting (7) a partition.
  std::shared_ptr<TestOperation> overwrite(const KXDiskRef &disk, int64_t id, uint32_t flags,
                                           std::shared_ptr<std::atomic<bool>> applies = nullptr) {
    auto op = TestOperation::make(disk, id, [applies](PartitionMap &, KXOperationContext &) {
      return !applies || applies->load();
    });
    op->writesMap = false;
    op->affected = KXAffectedPartitions{
        KXAffectedPartition::affectedPartitionWithPartition(PartitionRef::partitionRefWithDisk(disk, id), flags)};
    return op;
  }

  std::shared_ptr<KXOperationController> ops;
  RecordingControllerDelegate recorder;
  std::string raw;
};

// ---------------------------------------------------------------- insertion

TEST_F(OperationControllerTest, WhereANewOperationGoes) {
  struct Case {
    const char *what;
    std::vector<std::string> queue;
    NamedOperation::Rules rules; // (a, b): a must precede b
    std::string added;
    size_t position;
    std::vector<size_t> moved;
    std::vector<std::string> after;
  } cases[] = {
      {"a group move between a shrink and a create", {"Shrink", "Create"},
       {{"Shrink", "Move"}, {"Move", "Create"}}, "Move", 1, {}, {"Shrink", "Move", "Create"}},
      {"an expand-map before a create", {"Create"}, {{"Expand", "Create"}}, "Expand", 0, {}, {"Expand", "Create"}},
      {"after S, which must precede one that must come before it", {"S", "T"},
       {{"T", "X"}, {"X", "S"}, {"S", "T"}}, "X", 2, {}, {"S", "T", "X"}},
      {"before A, taking C along", {"A", "B", "C"}, {{"X", "A"}, {"C", "X"}}, "X", 0, {2}, {"C", "X", "A", "B"}},
      {"no rule: at the end", {"A", "B"}, {}, "X", 2, {}, {"A", "B", "X"}},
      {"moved operations keep their order", {"A", "B", "C", "D"},
       {{"X", "A"}, {"B", "X"}, {"D", "X"}}, "X", 0, {1, 3}, {"B", "D", "X", "A", "C"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ops->cancelAllOperations();
    auto rules = std::make_shared<NamedOperation::Rules>(c.rules);
    for (const auto &n : c.queue)
      ops->addOp(NamedOperation::make(n, rules));
    auto added = NamedOperation::make(c.added, rules);
    std::vector<size_t> moved;
    EXPECT_EQ(ops->getInsertLocationForOperation(*added, &moved), c.position);
    EXPECT_EQ(moved, c.moved);
    ops->insertOperation(added);
    EXPECT_EQ(names(ops->operations()), c.after);
    endOfAction();
  }
}

// ---------------------------------------------------------------- inverses

TEST_F(OperationControllerTest, EveryEditIsUndoneAndRedoneExactly) {
  std::mt19937 random(4711);
  int moves[3] = {0, 0, 0}; // from below, above and equal to to
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    ops->cancelAllOperations();
    endOfAction();
    ops->undoManager()->removeAllActions();
    std::vector<std::vector<std::string>> states{names(ops->operations())};
    int made = 0;
    for (int step = 0; step < 40; step++) {
      const size_t n = ops->operations().size();
      const int kind = n == 0 ? 0 : int(random() % 5);
      auto fresh = NamedOperation::make("op" + std::to_string(made++));
      switch (kind) {
      case 0:
        ops->addOp(fresh);
        break;
      case 1:
        ops->insertOp(fresh, random() % (n + 1));
        break;
      case 2:
        ops->removeOpAtIndex(random() % n);
        break;
      case 3:
        ops->replaceOpAtIndex(random() % n, fresh);
        break;
      default: {
        const size_t from = random() % n, to = random() % (n + 1);
        moves[from < to ? 0 : from > to ? 1 : 2]++;
        ops->moveOp(from, to);
      }
      }
      endOfAction();
      states.push_back(names(ops->operations()));
    }
    for (size_t back = states.size() - 1; back-- > 0;) {
      ASSERT_TRUE(ops->undoManager()->canUndo());
      ops->undoManager()->undo();
      ASSERT_EQ(names(ops->operations()), states[back]) << "after undoing to state " << back;
    }
    EXPECT_FALSE(ops->undoManager()->canUndo());
    while (ops->undoManager()->canRedo())
      ops->undoManager()->redo();
    EXPECT_EQ(names(ops->operations()), states.back());
  }
  EXPECT_GT(moves[0], 0);
  EXPECT_GT(moves[1], 0);
  EXPECT_GT(moves[2], 0);
}

// ---------------------------------------------------------------- one action, one step

TEST_F(OperationControllerTest, OneAddIsOneUndoStep) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("step");
  const int64_t p2 = idAt(disk, 20480);
  ASSERT_NE(p2, -1);

  // A second pure overwrite of the partition drops the first; one undo
  // brings it back and removes the second.
  auto first = overwrite(disk, p2, KXOverwritesPartition);
  ASSERT_TRUE(ops->addOperation(first)) << (controller->failureError() ? controller->failureError()->localizedDescription() : "");
  endOfAction();
  auto second = overwrite(disk, p2, KXOverwritesPartition);
  ASSERT_TRUE(ops->addOperation(second));
  endOfAction();
  EXPECT_EQ(ops->operations(), std::vector<PartOperationRef>{second});
  ops->undoManager()->undo();
  EXPECT_EQ(ops->operations(), std::vector<PartOperationRef>{first});
  ops->undoManager()->redo();
  EXPECT_EQ(ops->operations(), std::vector<PartOperationRef>{second});

  // One that also moves and resizes the partition stays.
  auto resizing = overwrite(disk, p2, KXMovesPartition | KXResizesPartition | KXOverwritesPartition);
  ASSERT_TRUE(ops->addOperation(resizing));
  endOfAction();
  auto third = overwrite(disk, p2, KXOverwritesPartition);
  ASSERT_TRUE(ops->addOperation(third));
  endOfAction();
  EXPECT_EQ(ops->operations(), (std::vector<PartOperationRef>{resizing, third}));

  // A refused add leaves the queue, the previewed maps and the undo history
  // as they were, with the operation's reason.
  std::vector<PartOperationRef> queued = ops->operations();
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  auto refused = TestOperation::make(disk, p2, [](PartitionMap &, KXOperationContext &) {
    PartMapController::sharedController()->setFailureReason("refused by the test");
    return false;
  });
  refused->writesMap = false;
  refused->affected = KXAffectedPartitions{KXAffectedPartition::affectedPartitionWithPartition(
      PartitionRef::partitionRefWithDisk(disk, p2), KXOverwritesPartition)};
  {
    LogCapture capture;
    EXPECT_FALSE(ops->addOperation(refused));
    EXPECT_TRUE(capture.contains("Removing operation "));
  }
  endOfAction();
  EXPECT_EQ(ops->operations(), queued);
  FrozenPartitionMapRef again = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isEqual(*previewed));
  ASSERT_TRUE(controller->failureError());
  EXPECT_EQ(controller->failureError()->localizedDescription(), "refused by the test");
  // The history still holds the last add, then the one before.
  ops->undoManager()->undo();
  EXPECT_EQ(ops->operations(), std::vector<PartOperationRef>{resizing});
  ops->undoManager()->undo();
  EXPECT_EQ(ops->operations(), std::vector<PartOperationRef>{second});
}

// ---------------------------------------------------------------- the owner lock

TEST_F(OperationControllerTest, TheOwnerLock) {
  // Twice on one thread.
  ops->lock();
  ops->lock();
  ops->unlock();
  // Another thread can neither unlock it nor take it meanwhile.
  std::string failure;
  std::thread([&] {
    try {
      ops->unlock();
    } catch (const AssertionFailure &e) {
      failure = e.what();
    }
  }).join();
  EXPECT_NE(failure.find("unlock called on wrong thread!"), std::string::npos) << failure;
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    ops->lock();
    taken = true;
    ops->unlock();
  });
  // A replay asked for meanwhile runs at the last unlock.
  auto counted = NamedOperation::make("counted");
  ops->addOp(counted);
  ops->mapsDidChange();
  const int performs = counted->performs;
  EXPECT_FALSE(taken.load());
  ops->unlock();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(counted->performs, performs + 1);
}

// ---------------------------------------------------------------- the replay

TEST_F(OperationControllerTest, AReplayRemovesWhatNoLongerApplies) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("replay");
  const int64_t p2 = idAt(disk, 20480);
  auto create = PartCreateOperation::createOperationForDevice(disk, "new", "MS_Data_Partition", 40960, 8192, -1);
  auto destroy = PartDestroyOperation::destroyOperationForDevice(disk, p2);
  ASSERT_TRUE(ops->addOperation(create));
  endOfAction();
  ASSERT_TRUE(ops->addOperation(destroy));
  endOfAction();
  // The delete goes ahead of the create: a delete comes before the disk's
  // group move, which comes before a create.
  EXPECT_EQ(ops->operations(), (std::vector<PartOperationRef>{destroy, create}));
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  EXPECT_TRUE(previewed->partitionByID(create->partition()));
  EXPECT_FALSE(previewed->partitionByID(p2));

  // Another program deletes partition 2; the maps are read again.
  testsupport::run_tool_ok({"sgdisk", "-d", "2", raw});
  controller->closeEverything();
  controller->flushPartitionMapsForDevice(disk);
  const int changes = recorder.changes;
  {
    LogCapture capture;
    EXPECT_FALSE(ops->recomputeAllPartitionMaps());
    EXPECT_TRUE(capture.contains("Removing operation PartOperation { Operation Type: PartDestroyOperation"));
    EXPECT_TRUE(capture.contains(" as it will not work."));
  }
  EXPECT_EQ(ops->operations(), std::vector<PartOperationRef>{create});
  EXPECT_FALSE(ops->undoManager()->canUndo()); // maps were read again
  EXPECT_GT(recorder.changes, changes);
  previewed = ops->partitionMapForDevice(disk);
  ASSERT_TRUE(previewed);
  EXPECT_TRUE(previewed->partitionByID(create->partition()));

  // A removal without a new read keeps the history.
  auto applies = std::make_shared<std::atomic<bool>>(true);
  auto fragile = overwrite(disk, idAt(disk, 2048), KXOverwritesPartition, applies);
  ASSERT_TRUE(ops->addOperation(fragile));
  endOfAction();
  applies->store(false);
  {
    LogCapture capture;
    EXPECT_FALSE(ops->recomputeAllPartitionMaps());
  }
  EXPECT_EQ(ops->operations(), std::vector<PartOperationRef>{create});
  EXPECT_TRUE(ops->undoManager()->canUndo());
}

TEST_F(OperationControllerTest, AnUndoWhoseReplayDropsAnOperationClearsTheHistory) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("undodrop");
  auto applies = std::make_shared<std::atomic<bool>>(true);
  auto fragile = overwrite(disk, idAt(disk, 2048), KXOverwritesPartition, applies);
  auto later = overwrite(disk, idAt(disk, 20480), KXOverwritesPartition);
  ASSERT_TRUE(ops->addOperation(fragile));
  endOfAction();
  ASSERT_TRUE(ops->addOperation(later));
  endOfAction();
  applies->store(false);
  LogCapture capture;
  ops->undoManager()->undo();
  EXPECT_TRUE(capture.contains("Operation removed after undo/redo!"));
  EXPECT_TRUE(ops->operations().empty());
  EXPECT_FALSE(ops->undoManager()->canUndo());
  EXPECT_FALSE(ops->undoManager()->canRedo());
}

TEST_F(OperationControllerTest, TieDownsGiveUpAfterTwoRounds) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("tiedown");
  ops->undoManager()->removeAllActions();
  auto unsettling = UnsettlingOperation::make(disk);
  ops->lock();
  ops->addOp(unsettling); // queued without an undo step of its own
  ops->undoManager()->removeAllActions();
  {
    LogCapture capture;
    EXPECT_TRUE(ops->recomputeAllPartitionMaps());
    EXPECT_TRUE(capture.contains("Failed to tie down unknowns!"));
  }
  ops->unlock();
  endOfAction();
  // Two rounds of hidden additions, none of them undoable.
  std::vector<PartOperationRef> queue = ops->operations();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0], unsettling);
  EXPECT_EQ(queue[1]->className(), "TestOperation");
  EXPECT_EQ(queue[2]->className(), "TestOperation");
  EXPECT_FALSE(ops->undoManager()->canUndo());
  // The maps the replay published were not changed by the asking.
  auto published = std::dynamic_pointer_cast<const UnsettledGPTMap>(ops->cachedPartitionMapForDevice(disk));
  ASSERT_TRUE(published);
  EXPECT_FALSE(published->asked);
  auto before = std::dynamic_pointer_cast<const UnsettledGPTMap>(unsettling->partitionMapAfter());
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->asked);
}

// ---------------------------------------------------------------- readers

TEST_F(OperationControllerTest, ReadersOfPreviewedMaps) {
  REQUIRE_TOOL("sgdisk");
  // A disk that is not visible.
  auto hidden = ImageDisk::make(flatImage(dir, "hidden", kImageBytes));
  hidden->isVisible = false;
  EXPECT_FALSE(ops->partitionMapForDevice(hidden));

  // Option 4 without an entry reads nothing.
  KXDiskRef disk = gptDisk("readers");
  const uint32_t reads = controller->readCounter();
  EXPECT_FALSE(ops->partitionMapForDevice(disk, 4));
  EXPECT_EQ(controller->readCounter(), reads);

  // A reader on another thread that finds the maps stale and nobody owning
  // the lock replays once and gets the new map.
  const int64_t p2 = idAt(disk, 20480);
  auto shrink = TestOperation::make(disk, p2, [p2](PartitionMap &map, KXOperationContext &) {
    return map.resizePartitionWithID(p2, 4096);
  });
  shrink->writesMap = false;
  ASSERT_TRUE(ops->addOperation(shrink));
  endOfAction();
  const int applies = shrink->applies;
  ops->mapsDidChange();
  FrozenPartitionMapRef seen;
  std::thread([&] { seen = ops->partitionMapForDevice(disk); }).join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->partitionByID(p2)->size(), 4096u);
  EXPECT_EQ(shrink->applies, applies + 1);
  EXPECT_EQ(seen, ops->cachedPartitionMapForDevice(disk));

  // A change notice marks the maps stale and tells the delegate; a map the
  // replay reads itself does not.
  int changes = recorder.changes;
  ops->mapsDidChange();
  EXPECT_EQ(recorder.changes, changes + 1);
  ops->recomputeAllPartitionMaps();
  KXDiskRef other = gptDisk("readers-other");
  auto onOther = TestOperation::make(other, -1, [](PartitionMap &, KXOperationContext &) { return true; });
  onOther->writesMap = false;
  ops->lock();
  ops->addOp(onOther);
  const int otherApplies = onOther->applies;
  EXPECT_TRUE(ops->recomputeAllPartitionMaps()); // reads the other disk's map during the replay
  EXPECT_EQ(onOther->applies, otherApplies + 1); // no restart
  ops->unlock();

  // A map stored while still mutable is kept as a frozen copy.
  PartitionMapRef editable = seen->copy();
  ops->setPartitionMap(editable, disk);
  FrozenPartitionMapRef kept = ops->cachedPartitionMapForDevice(disk);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept.get(), editable.get());
  EXPECT_TRUE(kept->immutable());
  EXPECT_FALSE(editable->immutable());

  // The map controller must hand out frozen maps.
  PartitionMapRef loose = controller->partitionMapForDevice(other)->copy();
  controller->setPartitionMap(loose, other);
  ops->setPartitionMap(nullptr, other);
  std::string failure;
  try {
    ops->partitionMapForDevice(other);
  } catch (const AssertionFailure &e) {
    failure = e.what();
  }
  EXPECT_NE(failure.find("Map should be immutable!"), std::string::npos) << failure;
  controller->flushPartitionMapsForDevice(other);
}

// ---------------------------------------------------------------- cancelling

TEST_F(OperationControllerTest, CancellingOperations) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = gptDisk("cancel");
  auto op = overwrite(disk, idAt(disk, 2048), KXOverwritesPartition);
  ASSERT_TRUE(ops->addOperation(op));
  endOfAction();
  // An equal copy is not the queued object.
  ops->cancelOperation(op->clone());
  EXPECT_EQ(ops->operations().size(), 1u);
  ops->cancelOperation(op);
  EXPECT_TRUE(ops->operations().empty());
  endOfAction();
  ops->undoManager()->undo();
  EXPECT_EQ(ops->operations(), std::vector<PartOperationRef>{op});

  // Cancelling everything ends with the map controller's reset.
  ASSERT_FALSE(controller->cachedDevices().empty());
  ops->cancelAllOperations();
  EXPECT_TRUE(ops->operations().empty());
  EXPECT_TRUE(controller->cachedDevices().empty());
  EXPECT_EQ(ops->numVisibleOperations(), 0u);
}

} // namespace
