// The background-job convention on the map controller's jobs thread: a job
// stores its answer, a cancelled one stores nothing, an engine stops at the
// next continue callback after the cancellation, and every job releases its
// volume once and closes its cache.
#include <any>
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shared/support/PartitionSupportJob.h"
#include "tests/shared/support/support_test_classes.h"

using namespace supporttest;

namespace {

std::atomic<int> volumeReleases{0};
void releaseVolume(void *volume) {
  if (volume)
    volumeReleases++;
}

class ClosingDelegate : public DiskCacheDelegate {
public:
  void didCloseDiskCache(DiskCache &) override { closes++; }
  std::atomic<int> closes{0};
};

constexpr int64_t kPartitionID = 7;
constexpr const char *kAnswerKey = "TestAnswer";

class SupportBaseJobs : public SupportMapTest {
protected:
  void SetUp() override {
    SupportMapTest::SetUp();
    volumeReleases = 0;
    disk = imageDisk(Scheme::GPT);
    ASSERT_TRUE(controller->partitionMapForDevice(disk));
    cache = controller->diskCacheForDevice(disk, nullptr);
    ASSERT_TRUE(cache);
    cache->setDelegate(&closing);
    ASSERT_TRUE(cache->isOpen());
    holder = KXResourceHolder::holderWithResource(&volume, releaseVolume);
  }
  void TearDown() override {
    if (cache)
      cache->setDelegate(nullptr);
    SupportMapTest::TearDown();
  }

  PartitionSupportJobArgument argument() { return {holder, cache, disk}; }

  // Everything a job must leave behind, whatever happened to it.
  void expectReleasedAndClosed() {
    EXPECT_EQ(volumeReleases.load(), 1);
    EXPECT_EQ(holder->resource(), nullptr);
    EXPECT_GT(closing.closes.load(), 0);
    EXPECT_FALSE(cache->isOpen());
    // Dropping the last holder does not release the volume again.
    holder.reset();
    EXPECT_EQ(volumeReleases.load(), 1);
  }

  int volume = 0;
  KXDiskRef disk;
  std::shared_ptr<PMCDiskCache> cache;
  ClosingDelegate closing;
  std::shared_ptr<KXResourceHolder> holder;
};

TEST_F(SupportBaseJobs, AJobStoresItsAnswerReleasesTheVolumeAndClosesTheCache) {
  std::atomic<bool> onJobsThread{false};
  std::atomic<void *> sawVolume{nullptr};
  schedulePartitionSupportJob(controller, argument(), kPartitionID, kAnswerKey,
                              [&](const PartitionSupportJobArgument &a, PartMapController &c) {
                                onJobsThread = c.isBackgroundJobsThread();
                                sawVolume = a.volume->resource();
                                return std::any(uint64_t(123456));
                              });
  controller->waitForBackgroundJobsToFinish();
  EXPECT_TRUE(onJobsThread);
  EXPECT_EQ(sawVolume.load(), &volume);
  std::any stored = controller->valueForKey(kAnswerKey, kPartitionID, disk);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::any_cast<uint64_t>(stored), 123456u);
  expectReleasedAndClosed();
}

TEST_F(SupportBaseJobs, AJobCancelledBeforeItRunsStoresNothing) {
  // A job ahead of it holds the thread until the cancellation is made.
  auto gate = std::make_shared<controllertest::Gate>();
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, disk);
  ASSERT_TRUE(gate->waitForWaiting(1));
  std::atomic<int> worked{0};
  schedulePartitionSupportJob(controller, argument(), kPartitionID, kAnswerKey,
                              [&](const PartitionSupportJobArgument &, PartMapController &) {
                                worked++;
                                return std::any(std::string("answer"));
                              });
  controller->cancelBackgroundJobs();
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  EXPECT_EQ(worked.load(), 0);
  EXPECT_FALSE(controller->valueForKey(kAnswerKey, kPartitionID, disk).has_value());
  expectReleasedAndClosed();
}

TEST_F(SupportBaseJobs, AJobCancelledWhileTheEngineRunsStopsAtTheNextContinueCallback) {
  // A scanning engine that asks to go on after every step, held at its
  // first step until the test has cancelled the job.
  auto gate = std::make_shared<controllertest::Gate>();
  std::atomic<int> stepsDone{-1};
  schedulePartitionSupportJob(controller, argument(), kPartitionID, kAnswerKey,
                              [&, gate](const PartitionSupportJobArgument &, PartMapController &c) {
                                const uint64_t total = 1000;
                                uint64_t done = 0;
                                while (done < total && partitionSupportJobContinue(done, total, &c)) {
                                  if (done == 0)
                                    gate->pass();
                                  done++;
                                }
                                stepsDone = int(done);
                                return std::any(std::string("partial"));
                              });
  ASSERT_TRUE(gate->waitForWaiting(1));
  controller->cancelBackgroundJobs();
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  // One step ran before the cancellation; the next callback stopped it.
  EXPECT_EQ(stepsDone.load(), 1);
  EXPECT_FALSE(controller->valueForKey(kAnswerKey, kPartitionID, disk).has_value());
  expectReleasedAndClosed();
}

TEST(SupportBaseJobContinue, TheContinueCallbackWithoutAControllerStops) {
  EXPECT_EQ(partitionSupportJobContinue(0, 1, nullptr), 0);
}

} // namespace
