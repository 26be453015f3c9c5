// Stress (short by default; TAMSEL_STRESS_FACTOR multiplies the rounds):
// maps read and flushed, jobs scheduled and cancelled, details flushed and
// caches made, copied and closed, all at once from several threads.  Run
// under the sanitizers here and under ThreadSanitizer in its own tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "controller_test_support.h"

using namespace controllertest;

namespace {

int rounds(int base) {
  const char *factor = std::getenv("TAMSEL_STRESS_FACTOR");
  const int f = factor ? std::max(1, std::atoi(factor)) : 1;
  return base * f;
}

class ControllerStressTest : public ControllerTest {};

TEST_F(ControllerStressTest, ReadsFlushesJobsAndCachesAtOnce) {
  REQUIRE_TOOL("sgdisk");
  std::vector<KXDiskRef> disks;
  for (int i = 0; i < 2; i++)
    disks.push_back(VMDKDisk::diskWithPath(
        sgdiskImage(dir, "s" + std::to_string(i), 8 << 20, {"-n", "1:2048:+1M", "-t", "1:8300", "-n", "2:0:+1M"})));
  NoticeRecorder notices;
  const int n = rounds(40);
  std::atomic<int> maps{0}, jobsDone{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < 2; t++)
    threads.emplace_back([&, t] {
      std::mt19937 random{unsigned(t)};
      for (int i = 0; i < n; i++) {
        auto &d = disks[random() % disks.size()];
        if (controller->partitionMapForDevice(d, int(random() % 4)))
          maps++;
      }
    });
  threads.emplace_back([&] {
    std::mt19937 random(7);
    for (int i = 0; i < n; i++) {
      auto &d = disks[random() % disks.size()];
      switch (random() % 3) {
      case 0: controller->flushPartitionMapsForDevice(d, false); break;
      case 1: controller->flushPartitionMapsForDevice(d); break;
      default: controller->flushAllCachedDetailsForDevice(d); break;
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    std::mt19937 random(11);
    for (int i = 0; i < n; i++) {
      auto &d = disks[random() % disks.size()];
      controller->scheduleJobOnTarget(
          [&, d, i] {
            for (int k = 0; k < 100 && !controller->currentJobCanceled(); k++)
              std::this_thread::yield();
            controller->setValue(i, "stress", 1, d);
            controller->addWarning("stress", d);
            jobsDone++;
          },
          d);
      if (random() % 4 == 0)
        controller->cancelBackgroundJobs();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < n; i++) {
      KXDiskCacheOptions options;
      auto c = controller->diskCacheForDevice(disks[size_t(i) % disks.size()], &options);
      ASSERT_TRUE(c);
      auto copy = c->copy();
      uint8_t sector[512];
      EXPECT_TRUE(c->readFrom(0, sector, sizeof sector));
      c->close();
      if (copy) {
        EXPECT_TRUE(copy->readFrom(512, sector, sizeof sector));
      }
    }
  });
  for (auto &t : threads)
    t.join();
  controller->waitForBackgroundJobsToFinish();
  EXPECT_EQ(jobsDone.load(), n);
  EXPECT_GT(maps.load(), 0);
  EXPECT_TRUE(controller->registeredCaches().empty());
  // Afterwards the maps read as before.
  for (auto &d : disks)
    EXPECT_TRUE(controller->partitionMapForDevice(d));
  RunLoop::main().runMode(kRunLoopDefaultMode, 0);
}

} // namespace
