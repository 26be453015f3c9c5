// Cross-thread use of the foundation layer, run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/foundation/defaults.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"
#include "tests/support/fixtures.h"

TEST(FoundationThreads, PostsFromManyThreadsAllRunOnTheLoopThread) {
  constexpr int kThreads = 4, kPosts = 200;
  // Posters hold the loop by a shared pointer: the loop thread may end
  // (and let go of its loop) while a poster is still inside perform().
  std::shared_ptr<RunLoop> loopRef;
  std::atomic<RunLoop *> loopPtr{nullptr};
  std::atomic<int> ran{0};
  std::thread::id loopThreadId;
  std::atomic<bool> wrongThread{false};
  std::thread loopThread([&] {
    auto &loop = RunLoop::current();
    loopRef = RunLoop::currentShared();
    loopThreadId = std::this_thread::get_id();
    // A repeating timer far away keeps the mode from being empty.
    auto keep = Timer::scheduled(1e6, true, [](Timer &) {});
    loopPtr = &loop;
    while (ran.load() < kThreads * kPosts)
      loop.runMode(kRunLoopDefaultMode, 1e6, true);
    keep->invalidate();
  });
  while (!loopPtr.load())
    std::this_thread::yield();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++)
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; i++)
        loopRef->perform([&] {
          if (std::this_thread::get_id() != loopThreadId)
            wrongThread = true;
          ran++;
        });
    });
  for (auto &p : posters)
    p.join();
  loopThread.join();
  EXPECT_EQ(ran.load(), kThreads * kPosts);
  EXPECT_FALSE(wrongThread);
}

TEST(FoundationThreads, TimersCancelledFromOtherThreadsWhileTheClockMoves) {
  ScopedFakeClock clock;
  std::atomic<RunLoop *> loopPtr{nullptr};
  std::atomic<bool> done{false};
  std::atomic<int> fired{0};
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < 100; i++)
    timers.push_back(Timer::create(0.01 * (i + 1), false, [&](Timer &) { fired++; }));
  std::thread loopThread([&] {
    auto &loop = RunLoop::current();
    for (auto &t : timers)
      loop.addTimer(t);
    auto keep = Timer::scheduled(1e6, true, [](Timer &) {});
    loopPtr = &loop;
    while (!done)
      loop.runMode(kRunLoopDefaultMode, 0.05);
    keep->invalidate();
  });
  while (!loopPtr.load())
    std::this_thread::yield();
  std::thread canceller([&] {
    for (size_t i = 0; i < timers.size(); i += 2)
      timers[i]->invalidate();
  });
  for (int i = 0; i < 200; i++)
    clock.advance(0.01);
  canceller.join();
  // Every timer is due now; let the loop see it, then end.
  clock.advance(10);
  while (fired.load() < 50)
    std::this_thread::yield();
  done = true;
  loopPtr.load()->wakeUp();
  clock.advance(1);
  loopThread.join();
  // The odd ones were never cancelled; the even ones may have fired before
  // their cancel only.
  EXPECT_GE(fired.load(), 50);
  EXPECT_LE(fired.load(), 100);
}

TEST(FoundationThreads, NotificationCenterUnderConcurrentUse) {
  NotificationCenter center;
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto tok = center.addObserver(nullptr, "N", nullptr, [&](const Notification &) { delivered++; });
      center.removeObserver(tok);
    }
  });
  auto stable = center.addObserver(nullptr, "N", nullptr, [&](const Notification &) { delivered++; });
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; t++)
    posters.emplace_back([&] {
      for (int i = 0; i < 500; i++)
        center.post("N");
    });
  for (auto &p : posters)
    p.join();
  stop = true;
  churn.join();
  center.removeObserver(stable);
  EXPECT_GE(delivered.load(), 1500);
}

TEST(FoundationThreads, DefaultsReadWhileWritten) {
  testsupport::TempDir dir;
  UserDefaults d("tsan", dir.file("Tamsel/tsan.plist"));
  d.registerDefaults({{"verifyWrites", false}});
  std::thread writer([&] {
    for (int i = 0; i < 20; i++)
      d.setBool("verifyWrites", i % 2 == 0);
  });
  int reads = 0;
  for (int i = 0; i < 2000; i++)
    reads += d.boolForKey("verifyWrites") ? 1 : 0;
  writer.join();
  EXPECT_FALSE(d.boolForKey("verifyWrites"));
  (void)reads;
}
