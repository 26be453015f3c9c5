// Stress (short by default; TAMSEL_STRESS_FACTOR multiplies the rounds): the
// main thread adds, cancels and undoes while another thread reads previewed
// maps and the queue and marks the maps stale, as the map controller's
// background readers and Disk Arbitration callbacks do.  Run under the
// sanitizers here and under ThreadSanitizer in its own tree.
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
      // Every operation applies: a replay on the reader's thread never
      // removes one (the undo manager belongs to this thread).
      auto op = TestOperation::make(disk, id, [](PartitionMap &, KXOperationContext &) { return true; });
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

} // namespace
