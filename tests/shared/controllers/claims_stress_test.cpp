// Stress (short by default; TAMSEL_STRESS_FACTOR multiplies the rounds):
// claims and their answers from threads standing for Disk Arbitration's,
// appearances, peeks, waits for slices, disappearances and releases, all
// at once.  Run under the sanitizers here and under ThreadSanitizer in its
// own tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <random>

#include "claim_test_support.h"
#include "controller_test_support.h"

using namespace controllertest;

namespace {

int rounds(int base) {
  const char *factor = std::getenv("TAMSEL_STRESS_FACTOR");
  const int f = factor ? std::max(1, std::atoi(factor)) : 1;
  return base * f;
}

class ClaimStressTest : public ControllerTest {
protected:
  AnswerThread answersA, answersB;
};

TEST_F(ClaimStressTest, ClaimsAnswersAppearancesAndDisappearancesAtOnce) {
  REQUIRE_TOOL("sfdisk");
  std::string raw;
  sfdiskImage(dir, "stress", 8 << 20, "label: dos\nstart=2048, size=4096, type=7\n", &raw);
  auto whole = ScriptedDisk::make(raw);
  whole->size = 8 << 20;
  // Slices: partition 1 as it is on the disk, and the slice of a partition
  // still to be created at 8192.
  auto slice = ScriptedDisk::make(raw + "1", whole->log);
  slice->base = 2048 * 512;
  slice->number = 1;
  auto created = ScriptedDisk::make(raw + "2", whole->log);
  created->base = 8192 * 512;
  created->number = 2;
  whole->adopt(slice);
  whole->adopt(created);
  std::vector<std::shared_ptr<ScriptedDisk>> disks{whole, slice, created};
  for (int i = 0; i < 4; i++)
    disks.push_back(ScriptedDisk::make("sdz" + std::to_string(i), whole->log));
  const int n = rounds(150);
  for (size_t i = 0; i < disks.size(); i++) {
    disks[i]->answers = i % 2 ? &answersA : &answersB;
    for (int k = 0; k < 3 * n; k++)
      disks[i]->claimScript.push_back(k % 3 == 2 ? Answer{kDAReturnBusy, std::string("busy")} : Answer{});
  }
  controller->setVisibleDisksSource([whole, slice] { return std::vector<KXDiskRef>{whole, slice}; });
  controller->setDiskPeekRegistrar([](PMCDiskPeekCallback) { return std::make_shared<int>(0); });

  FrozenPartitionMapRef onDisk = controller->partitionMapForDevice(whole);
  ASSERT_TRUE(onDisk);
  std::shared_ptr<PartitionMap> edited = onDisk->copy();
  ASSERT_TRUE(edited->createPartitionOfType("Linux_Ext2FS", 8192, 4096, std::nullopt, -1, nullptr));
  FrozenPartitionMapRef written = PartitionMap::freeze(edited);
  controller->setPartitionMap(written, whole);
  std::shared_ptr<PartitionObj> first, toCome;
  for (auto &p : written->partitions())
    (p->base() == 2048 ? first : toCome) = p;
  ASSERT_TRUE(first && toCome);

  std::mutex futuresMutex;
  std::vector<std::shared_ptr<KXErrorFuture>> futures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&, t] {
      std::mt19937 random{unsigned(t)};
      for (int i = 0; i < n; i++) {
        auto future = controller->claimDiskAsync(disks[random() % disks.size()]);
        std::lock_guard<std::mutex> lock(futuresMutex);
        futures.push_back(std::move(future));
      }
    });
  // Disk Arbitration's thread: appearances, peeks and the questions.
  threads.emplace_back([&] {
    std::mt19937 random{7};
    for (int i = 0; i < n; i++) {
      auto &d = disks[random() % disks.size()];
      controller->peekAtDisk(d);
      controller->diskArbitrationDiskAppeared(d);
      std::optional<std::string> reason;
      controller->diskArbitrationShouldMountDisk(d, &reason);
      controller->diskArbitrationShouldEjectDisk(d, &reason);
    }
  });
  // Disappearances and releases.
  threads.emplace_back([&] {
    std::mt19937 random{11};
    for (int i = 0; i < n; i++) {
      controller->diskDisappeared(disks[random() % disks.size()]);
      if (i % 16 == 0)
        controller->releaseClaimedDisks();
      if (i % 8 == 0)
        controller->mountDiskLater(disks[random() % disks.size()]);
    }
  });
  // The commit's worker: partitions claimed, slices waited for.
  threads.emplace_back([&] {
    for (int i = 0; i < n / 4; i++) {
      auto future = controller->claimPartition(*toCome);
      controller->getDiskForPartition(*first, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
      controller->getDiskForPartition(*toCome, std::chrono::steady_clock::now());
      ASSERT_TRUE(future);
    }
  });
  for (auto &t : threads)
    t.join();
  // Claims that the peeks asked for are answered too: the answer threads
  // deliver in order, so a last message through each comes after them.
  for (AnswerThread *answers : {&answersA, &answersB}) {
    std::promise<void> delivered;
    answers->post([&] { delivered.set_value(); });
    delivered.get_future().wait();
  }

  // Every claim is answered; then nothing is left under way.
  for (auto &future : futures) {
    std::shared_ptr<const Error> error = future->error();
    if (error) {
      EXPECT_EQ(error->code(), kDAReturnBusy);
    }
  }
  EXPECT_TRUE(controller->claimingDisks().empty());
  controller->releaseClaimedDisks();
  EXPECT_TRUE(controller->claimedDisks().empty());
  EXPECT_TRUE(controller->unmountedDisks().empty());
  EXPECT_EQ(controller->claimedPartitionCount(), 0u);
}

} // namespace
