// Stress (short by default; TAMSEL_STRESS_FACTOR multiplies the rounds): the
// main thread adds, cancels and undoes while another thread reads previewed
// maps and the queue and marks the maps stale, as the map controller's
// background readers and Disk Arbitration callbacks do, and while a commit
// runs on a worker.  Replays off the main thread remove operations; the
// undo manager is used from the main thread only.  Run under the sanitizers
// here and under ThreadSanitizer in its own tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <random>
#include <thread>

#include "shared/controllers/KXOperationController.h"
#include "tests/shared/operations/operation_test_support.h"

using namespace controllertest;
using namespace optest;

namespace {

int rounds(int base) {
  const char *factor = std::getenv("TAMSEL_STRESS_FACTOR");
  const int f = factor ? std::max(1, std::atoi(factor)) : 1;
  return base * f;
}

class OperationControllerStressTest : public ControllerTest {};

TEST_F(OperationControllerStressTest, EditsUndosAndReadersAtOnce) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "stress", 32 << 20, {"-n", "1:2048:+8M", "-n", "2:20480:+4M"}));
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(onDisk);
  std::vector<int64_t> ids;
  for (const auto &p : onDisk->partitions())
    ids.push_back(p->partitionID());
  auto ops = KXOperationController::create(controller);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::mt19937 random{7};
    while (!done) {
      if (ops->partitionMapForDevice(disk))
        reads++;
      (void)ops->operations();
      (void)ops->numVisibleOperations();
      if (random() % 4 == 0)
        ops->mapsDidChange();
      // A pause between reads: a reader that never lets go of the owner
      // lock starves the editing thread (under ThreadSanitizer for
      // minutes), which tests nothing more.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::mt19937 random{11};
  const int n = rounds(60);
  for (int i = 0; i < n; i++) {
    const int what = int(random() % 4);
    std::vector<PartOperationRef> queue = ops->operations();
    if (what == 0 && !queue.empty()) {
      ops->cancelOperation(queue[random() % queue.size()]);
    } else if (what == 1 && ops->undoManager()->canUndo()) {
      ops->undoManager()->undo();
    } else {
      const int64_t id = ids[random() % ids.size()];
      // Every other operation no longer applies once a replay runs on the
      // reader's thread: that replay removes it there, while this thread
      // undoes and adds with its own undo manager.
      const bool fragile = random() % 2;
      auto op = TestOperation::make(disk, id, [fragile](PartitionMap &, KXOperationContext &) {
        return !fragile || RunLoop::isMainThread();
      });
      op->writesMap = false;
      op->affected = KXAffectedPartitions{KXAffectedPartition::affectedPartitionWithPartition(
          PartitionRef::partitionRefWithDisk(disk, id), random() % 2 ? KXOverwritesPartition : 7u)};
      EXPECT_TRUE(ops->addOperation(op));
    }
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  // The queue and the previewed map agree once everybody is done.
  EXPECT_TRUE(ops->recomputeAllPartitionMaps());
  EXPECT_TRUE(ops->partitionMapForDevice(disk));
  ops->cancelAllOperations();
  ops.reset();
}

TEST_F(OperationControllerStressTest, CommitWhileTheUndoMenuIsUsed) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "commit", 32 << 20, {"-n", "1:2048:+8M", "-n", "2:20480:+4M"}));
  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(disk);
  ASSERT_TRUE(onDisk);
  auto ops = KXOperationController::create(controller);
  const int n = rounds(8);
  for (int round = 0; round < n; round++) {
    // Three adds, three undo steps; the last no longer applies on the
    // commit's worker, whose first replay removes it there.
    for (int k = 0; k < 3; k++) {
      const int64_t id = onDisk->partitions()[size_t(k) % 2]->partitionID();
      auto op = TestOperation::make(disk, id, [k](PartitionMap &, KXOperationContext &) {
        return k < 2 || RunLoop::isMainThread();
      });
      op->writesMap = false;
      op->affected = KXAffectedPartitions{KXAffectedPartition::affectedPartitionWithPartition(
          PartitionRef::partitionRefWithDisk(disk, id), 7u)};
      ASSERT_TRUE(ops->addOperation(op));
      RunLoop::main().runMode(kRunLoopDefaultMode, 0);
    }
    std::atomic<bool> done{false};
    bool result = true;
    std::thread worker([&] {
      result = ops->commitAllOperations();
      done = true;
      RunLoop::main().wakeUp();
    });
    // The Edit menu: its titles and states are read, and an undo chosen,
    // while the commit runs.
    while (!done) {
      std::shared_ptr<UndoManager> manager = ops->undoManager();
      (void)manager->canUndo();
      (void)manager->canRedo();
      (void)manager->undoActionName();
      if (manager->canUndo() && round % 2)
        manager->undo();
      RunLoop::main().runMode(kRunLoopDefaultMode, 0.001);
    }
    worker.join();
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
    // Without an undo first the queue no longer fitted: nothing ran.  The
    // history was cleared on this thread either way.
    if (round % 2 == 0) {
      EXPECT_FALSE(result);
    }
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
    EXPECT_FALSE(ops->undoManager()->canUndo());
    ops->cancelAllOperations();
    RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  }
  ops.reset();
}

} // namespace
