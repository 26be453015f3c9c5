// The map controller's background jobs: identifiers and the one thread,
// cancellation (across the wrap-around of identifiers), waiting, what
// cancelled jobs store, the status the delegate hears, closing everything.
#include <gtest/gtest.h>

#include <future>
#include <pthread.h>

#include "controller_test_support.h"

using namespace controllertest;

namespace {

// Several tests share one pattern: a first job stops at a Gate and so holds the jobs thread, the
// test then arranges the queue or the cancel, opens the gate and waits. This order makes the
// outcome independent of scheduling. Jobs write to locals of the test, so a test has to see its
// jobs finished before it returns.
class JobsTest : public ControllerTest {
protected:
  // Composes a path only and creates no image file. No test here reads a map through such a disk;
  // it serves as the target of jobs and the owner of details and warnings.
  KXDiskRef diskNamed(const std::string &name) { return VMDKDisk::diskWithPath(dir.file(name + ".vmdk")); }
};

// The buffer starts zeroed, so a failing call gives an empty string. Linux needs room for 16 bytes
// here, 15 characters and the terminator.
std::string currentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(JobsTest, TheFirstJobGetsIdentifierZeroAndStartsTheOneThread) {
  EXPECT_FALSE(controller->backgroundJobsThread());
  EXPECT_EQ(controller->nextJobID(), 0u);
  std::mutex m;
  std::vector<std::thread::id> threads;
  std::vector<std::string> names;
  std::vector<bool> onJobsThread;
  for (int i = 0; i < 3; i++)
    controller->scheduleJobOnTarget(
        [&] {
          // Should the jobs ever run on several threads, the lock keeps the vectors intact and the
          // mistake shows as differing thread ids rather than as a data race.
          std::lock_guard<std::mutex> lock(m);
          threads.push_back(std::this_thread::get_id());
          names.push_back(currentThreadName());
          onJobsThread.push_back(controller->isBackgroundJobsThread());
        },
        diskNamed("a"));
  // An identifier is taken when a job is scheduled, not when it runs: three calls starting at 0
  // leave 3 as the next one, however far the thread has come.
  EXPECT_EQ(controller->nextJobID(), 3u);
  auto thread = controller->backgroundJobsThread();
  ASSERT_TRUE(thread);
  controller->waitForBackgroundJobsToFinish();
  EXPECT_FALSE(controller->backgroundJobsRunning());
  // Needs no lock: the earlier jobs are finished, and this thread looks at the vector only after
  // the next wait. The job shows that an emptied queue does not end the thread.
  controller->scheduleJobOnTarget([&] { threads.push_back(std::this_thread::get_id()); }, diskNamed("b"));
  controller->waitForBackgroundJobsToFinish();
  EXPECT_EQ(controller->backgroundJobsThread(), thread);
  ASSERT_EQ(threads.size(), 4u);
  for (auto &t : threads)
    EXPECT_EQ(t, *thread);
  // "Background Reading Jobs" as far as the system keeps names (15 bytes).
  EXPECT_EQ(names, std::vector<std::string>(3, "BG Reading Jobs"));
  EXPECT_EQ(onJobsThread, std::vector<bool>(3, true));
  // The answer is about the calling thread, so it is false here although the jobs thread exists.
  EXPECT_FALSE(controller->isBackgroundJobsThread());
}

// Cancelling while the first of three jobs runs, then queueing a fourth:
// the first three are cancelled and the fourth is not, wherever the
// identifiers start (also just below 2^32, where they wrap around).
TEST_F(JobsTest, CancellingMarksTheRunningJobAndThoseQueuedBeforeAcrossWrapAround) {
  // From 0xFFFFFFFE the four jobs get 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1. From 0x7FFFFFFF they cross
  // the value where a signed 32-bit reading turns negative.
  for (uint32_t start : {0u, 0xFFFFFFFEu, 0x7FFFFFFFu}) {
    SCOPED_TRACE(start);
    controller->setNextJobIDForTesting(start);
    // A disk of its own for each start value keeps the details and warnings of one round out of
    // the checks of the next.
    auto disk = diskNamed("d" + std::to_string(start));
    auto gate = std::make_shared<Gate>();
    std::mutex m;
    std::vector<bool> cancelled(4);
    for (int i = 0; i < 3; i++)
      controller->scheduleJobOnTarget(
          [&, i, gate] {
            // Only the first job stops. With a single jobs thread the other two then stay queued
            // behind it, which gives one running and two waiting jobs at the cancel.
            if (i == 0)
              gate->pass();
            std::lock_guard<std::mutex> lock(m);
            cancelled[i] = controller->currentJobCanceled();
            controller->setValue(std::string("stored"), "key", i, disk);
            controller->addWarning("warning " + std::to_string(i), disk);
          },
          disk);
    // Without this wait the cancel could come before the first job has started, and a cancel of a
    // running job would not be tested.
    ASSERT_TRUE(gate->waitForWaiting(1));
    controller->cancelBackgroundJobs();
    controller->scheduleJobOnTarget(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          cancelled[3] = controller->currentJobCanceled();
          controller->setValue(std::string("stored"), "key", 3, disk);
          controller->addWarning("warning 3", disk);
        },
        disk);
    gate->open();
    controller->waitForBackgroundJobsToFinish();
    // Cancelled jobs still run and have to ask for themselves. For the start 0xFFFFFFFE the
    // cancelled identifiers are 0xFFFFFFFE, 0xFFFFFFFF and 0, and the survivor is 1, so a plain
    // less-than comparison would get them wrong.
    EXPECT_EQ(cancelled, (std::vector<bool>{true, true, true, false}));
    // What the cancelled jobs stored is dropped.
    for (int i = 0; i < 3; i++)
      EXPECT_FALSE(controller->valueForKey("key", i, disk).has_value()) << i;
    EXPECT_TRUE(controller->valueForKey("key", 3, disk).has_value());
    EXPECT_EQ(controller->warningsForDevice(disk), (std::vector<std::string>{"warning 3"}));
    // The sum is unsigned and wraps like the identifiers do: 0xFFFFFFFE + 4 is 2.
    EXPECT_EQ(controller->nextJobID(), start + 4);
  }
}

TEST_F(JobsTest, FlushingADevicesDetailsCancelsOnlyThatDevicesJobs) {
  auto x = diskNamed("x"), y = diskNamed("y");
  auto gate = std::make_shared<Gate>();
  std::mutex m;
  std::map<std::string, bool> cancelled;
  // Builds a job that records its cancel state under a name. The name and the wait flag are
  // parameters that end with this call, so the job copies them; the lock and the map are locals of
  // the test and are taken by reference.
  auto job = [&](const std::string &name, bool wait) {
    return [&, name, wait, gate] {
      if (wait)
        gate->pass();
      std::lock_guard<std::mutex> lock(m);
      cancelled[name] = controller->currentJobCanceled();
    };
  };
  controller->scheduleJobOnTarget(job("x running", true), x);
  // The jobs of y stand on both sides of the queued job of x. A cancel that marked everything up
  // to some identifier would also hit this one.
  controller->scheduleJobOnTarget(job("y before", false), y);
  controller->scheduleJobOnTarget(job("x queued", false), x);
  controller->scheduleJobOnTarget(job("y after", false), y);
  ASSERT_TRUE(gate->waitForWaiting(1));
  controller->setValue(std::string("v"), "key", 1, x);
  controller->setValue(std::string("v"), "key", 1, y);
  controller->flushAllCachedDetailsForDevice(x);
  EXPECT_FALSE(controller->valueForKey("key", 1, x).has_value());
  EXPECT_TRUE(controller->valueForKey("key", 1, y).has_value());
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  // A job appears in the map only if it ran, so the comparison also shows that a cancelled job is
  // not taken out of the queue.
  EXPECT_EQ(cancelled, (std::map<std::string, bool>{
                           {"x running", true}, {"y before", false}, {"x queued", true}, {"y after", false}}));
}

TEST_F(JobsTest, WhenTheQueueEmptiesTheJobsDevicesLoseTheirMapsButKeepTheirDetails) {
  REQUIRE_TOOL("sgdisk");
  auto a = VMDKDisk::diskWithPath(sgdiskImage(dir, "a", 8 << 20, {"-n", "1:2048:+1M", "-t", "1:0700"}));
  auto b = VMDKDisk::diskWithPath(sgdiskImage(dir, "b", 8 << 20, {"-n", "1:2048:+1M", "-t", "1:0700"}));
  ASSERT_TRUE(controller->partitionMapForDevice(a));
  ASSERT_TRUE(controller->partitionMapForDevice(b));
  auto gate = std::make_shared<Gate>();
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, a);
  // Stores its result after the map was read, so the held map cannot contain it.
  controller->scheduleJobOnTarget([&] { controller->setValue(7, "size", 1, a); }, a);
  ASSERT_TRUE(gate->waitForWaiting(1));
  // While jobs are queued the map stays.
  EXPECT_TRUE(controller->cachedPartitionMapForDevice(a));
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  // Checked right after the wait, so the flush has to be done before waitForBackgroundJobsToFinish
  // returns.
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(a));
  EXPECT_EQ(std::any_cast<int>(controller->valueForKey("size", 1, a)), 7);
  // A device without jobs keeps its map.
  EXPECT_TRUE(controller->cachedPartitionMapForDevice(b));
}

TEST_F(JobsTest, CancellingFlushesTheMapsAndDetailsOfTheCancelledJobsDevices) {
  REQUIRE_TOOL("sgdisk");
  auto a = VMDKDisk::diskWithPath(sgdiskImage(dir, "a", 8 << 20, {"-n", "1:2048:+1M", "-t", "1:0700"}));
  ASSERT_TRUE(controller->partitionMapForDevice(a));
  controller->setValue(1, "k", 1, a);
  auto gate = std::make_shared<Gate>();
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, a);
  ASSERT_TRUE(gate->waitForWaiting(1));
  controller->cancelBackgroundJobs();
  // The gate is still closed here: maps and details go with the cancel call itself, not when the
  // job ends.
  EXPECT_FALSE(controller->cachedPartitionMapForDevice(a));
  EXPECT_FALSE(controller->valueForKey("k", 1, a).has_value());
  // A cancel only marks the running job; it does not interrupt it.
  EXPECT_TRUE(controller->backgroundJobsRunning());
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  EXPECT_FALSE(controller->backgroundJobsRunning());
  // With no job running, any cancellation so far answers YES.
  EXPECT_TRUE(controller->currentJobCanceled());
}

TEST_F(JobsTest, DetailsAreStoredAndRemovedPerPartition) {
  auto d = diskNamed("d");
  // Before the first cancel the answer is false when no job runs.
  EXPECT_FALSE(controller->currentJobCanceled());
  controller->setValue(std::string("one"), "a", 1, d);
  // This value shares the partition with the first and the next one shares the key, so a store
  // that ignored either part would overwrite something.
  controller->setValue(std::string("two"), "b", 1, d);
  controller->setValue(std::string("three"), "a", 2, d);
  EXPECT_EQ(std::any_cast<std::string>(controller->valueForKey("a", 1, d)), "one");
  EXPECT_EQ(std::any_cast<std::string>(controller->valueForKey("a", 2, d)), "three");
  // An empty std::any is how a single value is removed; other keys of the partition stay.
  controller->setValue(std::any(), "a", 1, d);
  EXPECT_FALSE(controller->valueForKey("a", 1, d).has_value());
  EXPECT_TRUE(controller->valueForKey("b", 1, d).has_value());
  // Removing from a device without details makes nothing.
  controller->setValue(std::any(), "a", 1, diskNamed("none"));
  EXPECT_FALSE(controller->valueForKey("a", 1, diskNamed("none")).has_value());
}

TEST_F(JobsTest, TheDelegateHearsRunningOnceAndFinishedOnceOnTheMainThread) {
  auto gate = std::make_shared<Gate>();
  auto d = diskNamed("d");
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, d);
  controller->scheduleJobOnTarget([] {}, d);
  // The call arrives through the main run loop, so the test has to run the loop. The first job
  // stands at the gate meanwhile, which keeps the jobs from finishing too early.
  ASSERT_TRUE(runMainLoopUntil([&] { return delegate->count("running") == 1; }));
  // Added while the jobs are already running, so it must not cause a second "running".
  controller->scheduleJobOnTarget([] {}, d);
  gate->open();
  ASSERT_TRUE(runMainLoopUntil([&] { return delegate->count("finished") == 1; }));
  // One more pass without waiting delivers calls that are already queued, so a surplus call would
  // show in the count.
  RunLoop::main().runMode(kRunLoopDefaultMode, 0);
  auto calls = delegate->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "running");
  EXPECT_EQ(calls[1].what, "finished");
  for (auto &c : calls)
    EXPECT_TRUE(c.onMainThread);
}

TEST_F(JobsTest, AReplacedDelegateHearsThatTheJobsFinished) {
  auto gate = std::make_shared<Gate>();
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, diskNamed("d"));
  ASSERT_TRUE(runMainLoopUntil([&] { return delegate->count("running") == 1; }));
  auto next = std::make_shared<RecordingDelegate>();
  controller->setDelegate(next);
  // The loop has not run since the change and the job is still at the gate: setDelegate itself
  // tells the old delegate, which closes the pair begun by "running".
  EXPECT_EQ(delegate->count("finished"), 1);
  EXPECT_EQ(controller->delegate(), next);
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  // The new delegate was never told that jobs run, so it hears nothing.
  RunLoop::main().runMode(kRunLoopDefaultMode, 0.05);
  EXPECT_EQ(next->count("finished"), 0);
  // The delegate is not retained.
  next.reset();
  EXPECT_FALSE(controller->delegate());
}

TEST_F(JobsTest, CloseEverythingCancelsWaitsAndClosesTheCaches) {
  REQUIRE_TOOL("sgdisk");
  auto a = VMDKDisk::diskWithPath(sgdiskImage(dir, "a", 8 << 20, {"-n", "1:2048:+1M"}));
  KXDiskCacheOptions options;
  auto cache = controller->diskCacheForDevice(a, &options);
  ASSERT_TRUE(cache);
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> sawCancel{false};
  controller->scheduleJobOnTarget(
      [&, gate] {
        gate->pass();
        sawCancel = controller->currentJobCanceled();
      },
      a);
  ASSERT_TRUE(gate->waitForWaiting(1));
  // closeEverything blocks until the running job ends, and that job waits for the gate this thread
  // opens. Called on this thread it would never return.
  std::thread closer([&] { controller->closeEverything(); });
  // closeEverything waits for the running job, which now sees its cancel.
  while (!controller->currentJobCanceled())
    std::this_thread::yield();
  // Opened only once the cancel is visible; earlier, the job could finish uncancelled and
  // sawCancel would stay false.
  gate->open();
  closer.join();
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(controller->backgroundJobsRunning());
  // The test still holds the cache, so it was closed explicitly and not just released.
  EXPECT_FALSE(cache->isOpen());
  EXPECT_TRUE(controller->registeredCaches().empty());
}

TEST(JobsLifetimeTest, DestroyingTheControllerStopsItsThread) {
  auto controller = PartMapController::create();
  std::atomic<int> ran{0};
  controller->scheduleJobOnTarget([&] { ran++; }, nullptr);
  controller->waitForBackgroundJobsToFinish();
  controller.reset(); // joins the idle thread
  EXPECT_EQ(ran.load(), 1);

  // A job that holds the last reference destroys the controller on the jobs
  // thread; the thread then ends by itself.
  auto doomed = PartMapController::create();
  std::promise<void> done;
  std::weak_ptr<PartMapController> weak = doomed;
  // The job's copy keeps the controller alive after the test gives up its own reference.
  doomed->scheduleJobOnTarget([keep = doomed, &done]() mutable { done.set_value(); }, nullptr);
  doomed.reset();
  // Tells only that the job's body ran. Its captured reference is released later, hence the
  // polling that follows.
  done.get_future().wait();
  // Waits at most 6000 times 10 ms, about a minute, so a controller that is never destroyed fails
  // the test instead of hanging it.
  for (int i = 0; i < 6000 && !weak.expired(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

} // namespace
