#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/foundation/assertion.h"
#include "platform/foundation/runloop.h"
#include "tests/support/test_pipe.h"

namespace {

const char *kPrivateMode = "com.osgrove-systems.test.private";

using testsupport::TestPipe;

// Runs one pass of the calling thread's loop without waiting.
RunLoopResult onePass(const std::string &mode = kRunLoopDefaultMode) {
  return RunLoop::current().runMode(mode, 0);
}

class RunLoopTest : public ::testing::Test {
protected:
  ScopedFakeClock clock;
  void TearDown() override {
    // Leave no posted work or due timers for the next test.
    clock.advance(1e6);
    onePass();
  }
};

} // namespace

TEST_F(RunLoopTest, TimersFireInDateOrderOnTheFakeClock) {
  std::vector<std::string> fired;
  auto rec = [&](const char *name) { return [&fired, name](Timer &) { fired.push_back(name); }; };
  auto close = Timer::scheduled(2.0, false, rec("close 2.0"));
  auto refresh = Timer::scheduled(0.1, false, rec("refresh 0.1"));
  auto reload = Timer::scheduled(0.05, false, rec("reload 0.05"));
  auto tick = Timer::scheduled(0.5, true, rec("tick"));

  onePass();
  EXPECT_TRUE(fired.empty()) << "nothing is due before the clock moves";

  clock.advance(0.049);
  onePass();
  EXPECT_TRUE(fired.empty());

  clock.advance(0.001);
  onePass();
  EXPECT_EQ(fired, (std::vector<std::string>{"reload 0.05"}));

  clock.advance(0.45);
  onePass(); // at 0.5: refresh (due at 0.1) before the tick (due at 0.5)
  EXPECT_EQ(fired, (std::vector<std::string>{"reload 0.05", "refresh 0.1", "tick"}));

  clock.advance(1.5);
  onePass(); // at 2.0: the tick fires once for its missed dates, then the close
  EXPECT_EQ(fired, (std::vector<std::string>{"reload 0.05", "refresh 0.1", "tick", "tick", "close 2.0"}));
  EXPECT_FALSE(close->isValid()) << "a one-shot timer is invalid after it fired";
  EXPECT_TRUE(tick->isValid());
  EXPECT_DOUBLE_EQ(tick->fireDate(), clock.now() + 0.5);
  tick->invalidate();

  clock.advance(10);
  onePass();
  EXPECT_EQ(fired.size(), 5u);
}

TEST_F(RunLoopTest, CancelledTimerNeverFires) {
  int firedA = 0, firedB = 0, firedC = 0;
  auto b = Timer::scheduled(2.0, false, [&](Timer &) { firedB++; });
  // C is cancelled by A's callback in the very pass in which both are due.
  std::shared_ptr<Timer> c = Timer::scheduled(1.5, true, [&](Timer &) { firedC++; });
  auto a = Timer::scheduled(1.0, false, [&](Timer &) {
    firedA++;
    c->invalidate();
  });

  std::thread([&] { b->invalidate(); }).join(); // cancelled from another thread
  EXPECT_FALSE(b->isValid());

  clock.advance(5);
  onePass();
  clock.advance(5);
  onePass();
  EXPECT_EQ(firedA, 1);
  EXPECT_EQ(firedB, 0);
  EXPECT_EQ(firedC, 0);

  // A timer invalidated before it was ever scheduled is refused.
  auto d = Timer::create(0.1, false, [&](Timer &) { firedA++; });
  d->invalidate();
  RunLoop::current().addTimer(d);
  clock.advance(1);
  EXPECT_EQ(onePass(), RunLoopResult::Finished);
  EXPECT_EQ(firedA, 1);
}

TEST_F(RunLoopTest, RepeatingTimerInvalidatingItselfStops) {
  int n = 0;
  Timer::scheduled(1.0, true, [&](Timer &t) {
    if (++n == 3)
      t.invalidate();
  });
  for (int i = 0; i < 6; i++) {
    clock.advance(1.0);
    onePass();
  }
  EXPECT_EQ(n, 3);
}

TEST_F(RunLoopTest, ModesServeOnlyWhatWasAddedInThem) {
  std::vector<std::string> ran;
  auto &loop = RunLoop::current();
  loop.addTimer(Timer::create(1.0, false, [&](Timer &) { ran.push_back("default timer"); }));
  loop.addTimer(Timer::create(1.0, false, [&](Timer &) { ran.push_back("private timer"); }), kPrivateMode);
  loop.perform([&] { ran.push_back("default work"); });
  loop.perform([&] { ran.push_back("private work"); }, {kPrivateMode});
  loop.perform([&] { ran.push_back("common work"); }, {kRunLoopCommonModes});
  clock.advance(1.0);

  onePass(kPrivateMode);
  EXPECT_EQ(ran, (std::vector<std::string>{"private work", "private timer"}));
  ran.clear();
  onePass();
  EXPECT_EQ(ran, (std::vector<std::string>{"default work", "common work", "default timer"}));
  EXPECT_EQ(onePass(kPrivateMode), RunLoopResult::Finished) << "nothing is left in the private mode";
}

TEST_F(RunLoopTest, PostedWorkRunsLaterInPostingOrder) {
  std::vector<int> ran;
  auto &loop = RunLoop::current();
  for (int i = 0; i < 5; i++)
    loop.perform([&ran, i] { ran.push_back(i); });
  EXPECT_TRUE(ran.empty()) << "posted work never runs at once";
  // Work posted while work runs waits for the next pass.
  loop.perform([&] { loop.perform([&] { ran.push_back(99); }); });
  onePass();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  onePass();
  EXPECT_EQ(ran.back(), 99);
}

TEST_F(RunLoopTest, AnEmptyModeFinishesAtOnce) {
  EXPECT_EQ(RunLoop::current().runMode("nothing-here", 1e6), RunLoopResult::Finished);
  RunLoop::current().run(); // returns: nothing in the default mode
}

TEST_F(RunLoopTest, PerformAfterDelayCanBeCancelled) {
  int ran = 0;
  auto &loop = RunLoop::current();
  auto t1 = loop.performAfterDelay([&] { ran += 1; }, 0.5);
  auto t2 = loop.performAfterDelay([&] { ran += 10; }, 0.5);
  t2->invalidate();
  clock.advance(0.5);
  onePass();
  EXPECT_EQ(ran, 1);
}

TEST_F(RunLoopTest, NestedPrivateModeRunHoldsBackDefaultWork) {
  auto &loop = RunLoop::current();
  TestPipe p;
  std::vector<std::string> log;
  auto src = loop.addDescriptorSource(p.fd[0], POLLIN, [&](short) {
    p.drain();
    log.push_back("private source in " + loop.currentMode());
    loop.stop(); // stops the inner run only
  }, kPrivateMode);
  loop.perform([&] {
    log.push_back("outer work");
    loop.perform([&] { log.push_back("default work"); });
    p.poke();
    RunLoopResult r = loop.runMode(kPrivateMode, 1e6);
    log.push_back(r == RunLoopResult::Stopped ? "inner stopped" : "inner other");
  });
  EXPECT_EQ(loop.currentMode(), "");
  onePass();
  EXPECT_EQ(log, (std::vector<std::string>{"outer work", std::string("private source in ") + kPrivateMode,
                                           "inner stopped"}));
  onePass();
  EXPECT_EQ(log.back(), "default work");
  loop.removeSource(src);
}

TEST_F(RunLoopTest, SourcesRunBetweenAfterWaitingAndBeforeWaiting) {
  // The lock protocol of a thread that gives a lock up only while it sleeps.
  auto &loop = RunLoop::current();
  bool locked = true;
  std::vector<std::string> log;
  auto obs = loop.addObserver(kRunLoopBeforeWaiting | kRunLoopAfterWaiting, true, 0, [&](unsigned a) {
    locked = (a == kRunLoopAfterWaiting);
    log.push_back(locked ? "after" : "before");
  });
  TestPipe p;
  bool sawLock = false;
  auto src = loop.addDescriptorSource(p.fd[0], POLLIN, [&](short) {
    p.drain();
    sawLock = locked;
    log.push_back("source");
    loop.stop();
  });
  std::thread poker([&] { p.poke(); });
  EXPECT_EQ(loop.runMode(kRunLoopDefaultMode, 1e6), RunLoopResult::Stopped);
  poker.join();
  EXPECT_TRUE(sawLock);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "source");
  loop.removeObserver(obs);
  loop.removeSource(src);
}

TEST_F(RunLoopTest, ClosedDescriptorSourceIsRemoved) {
  auto &loop = RunLoop::current();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  int fd = fds[0];
  std::vector<short> calls;
  loop.addDescriptorSource(fd, POLLIN, [&](short rev) { calls.push_back(rev); });
  close(fd); // the owner forgot to remove it first
  onePass();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0] & POLLNVAL);
  EXPECT_EQ(onePass(), RunLoopResult::Finished);
}

TEST_F(RunLoopTest, OtherThreadsPostToTheMainThread) {
  ASSERT_TRUE(RunLoop::isMainThread());
  auto &main = RunLoop::main();
  EXPECT_EQ(&main, &RunLoop::current());
  TestPipe keepAlive; // keeps the default mode from being empty
  auto src = main.addDescriptorSource(keepAlive.fd[0], POLLIN, [](short) {});

  std::vector<int> order;
  std::atomic<bool> waitedForResult{false};
  std::thread worker([&] {
    EXPECT_FALSE(RunLoop::isMainThread());
    EXPECT_NE(&RunLoop::current(), &RunLoop::main());
    performOnMainThread([&] { order.push_back(1); });
    int result = 0;
    performOnMainThread([&] { result = 42; order.push_back(2); }, true);
    waitedForResult = result == 42;
    RunLoop::main().perform([&] { RunLoop::main().stop(); });
  });
  EXPECT_EQ(main.runMode(kRunLoopDefaultMode, 1e6), RunLoopResult::Stopped);
  worker.join();
  EXPECT_TRUE(waitedForResult);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // On the main thread a waited-for call runs at once.
  bool ran = false;
  performOnMainThread([&] { ran = true; }, true);
  EXPECT_TRUE(ran);
  main.removeSource(src);
}

TEST_F(RunLoopTest, EveryThreadHasItsOwnLoop) {
  std::atomic<bool> ok{false};
  std::thread t([&] {
    auto &loop = RunLoop::current();
    int fired = 0;
    Timer::scheduled(0.1, false, [&](Timer &) { fired++; loop.stop(); });
    // The fake clock stands still: advancing it from another thread wakes us.
    std::thread advancer([&] {
      // Wait until the loop sleeps in its run before advancing.
      while (loop.currentMode().empty())
        std::this_thread::yield();
      clock.advance(0.1);
    });
    RunLoopResult r = loop.runMode(kRunLoopDefaultMode, 1e6);
    advancer.join();
    ok = fired == 1 && r == RunLoopResult::Stopped;
  });
  t.join();
  EXPECT_TRUE(ok);
}

// A timer that moves the clock makes the next timer due; the wake-up that
// move sends must not be swallowed by the pass's look at ready sources, or
// the loop would sleep with a due timer (for ever, on the fake clock).
TEST_F(RunLoopTest, ClockMovedByATimerFiresTheNextTimerInTheSameRun) {
  std::atomic<int> state{0}; // 1: stopped by the second timer
  std::atomic<RunLoop *> loopOf{nullptr};
  std::thread t([&] {
    auto &loop = RunLoop::current();
    loopOf = &loop;
    Timer::scheduled(0, false, [&](Timer &) { clock.advance(0.1); });
    Timer::scheduled(0.1, false, [&](Timer &) {
      state = 1;
      loop.stop();
    });
    loop.runMode(kRunLoopDefaultMode, 1e6);
  });
  // A hang is reported, not waited out: after 20 s the loop is woken by
  // moving the clock past its deadline.
  for (int i = 0; i < 2000 && state.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool stoppedByTheTimer = state.load() == 1;
  if (!stoppedByTheTimer)
    clock.advance(2e6);
  t.join();
  EXPECT_TRUE(stoppedByTheTimer) << "the loop slept with a due timer";
}

TEST_F(RunLoopTest, RunningAnotherThreadsLoopIsRefused) {
  RunLoop *mainLoop = &RunLoop::main();
  std::atomic<bool> refused{false};
  std::thread t([&] {
    try {
      mainLoop->runMode(kRunLoopDefaultMode, 0);
    } catch (const AssertionFailure &) {
      refused = true;
    }
  });
  t.join();
  EXPECT_TRUE(refused);
}

TEST(RunLoopSystemClock, TimerFiresWithTheRealClock) {
  // A short real wait; only the order of events is checked, never the time.
  auto &loop = RunLoop::current();
  int fired = 0;
  Timer::scheduled(0.01, false, [&](Timer &) { fired++; });
  EXPECT_EQ(loop.runMode(kRunLoopDefaultMode, 30, true), RunLoopResult::HandledSource);
  EXPECT_EQ(fired, 1);
}

TEST_F(RunLoopTest, DescriptorSourcesListEachModesSources) {
  auto &loop = RunLoop::current();
  const char *kOtherCommon = "com.osgrove-systems.test.common";
  loop.addCommonMode(kOtherCommon);
  TestPipe a, b, c;
  auto inDefault = loop.addDescriptorSource(a.fd[0], POLLIN, [](short) {});
  auto inCommon = loop.addDescriptorSource(b.fd[1], POLLOUT, [](short) {}, kRunLoopCommonModes);
  auto inPrivate = loop.addDescriptorSource(c.fd[0], POLLIN, [](short) {}, kPrivateMode);

  auto fds = [&](const std::string &mode) {
    std::vector<std::pair<int, short>> list;
    for (const auto &s : loop.descriptorSources(mode))
      list.emplace_back(s.fd, s.events);
    return list;
  };
  using List = std::vector<std::pair<int, short>>;
  EXPECT_EQ(fds(kRunLoopDefaultMode), (List{{a.fd[0], POLLIN}, {b.fd[1], POLLOUT}}));
  EXPECT_EQ(fds(kOtherCommon), (List{{b.fd[1], POLLOUT}}));
  EXPECT_EQ(fds(kPrivateMode), (List{{c.fd[0], POLLIN}}));
  EXPECT_EQ(fds("nothing-here"), List{});

  loop.removeSource(inCommon);
  EXPECT_EQ(fds(kRunLoopDefaultMode), (List{{a.fd[0], POLLIN}}));
  EXPECT_EQ(fds(kOtherCommon), List{});
  loop.removeSource(inDefault);
  loop.removeSource(inPrivate);
  EXPECT_EQ(fds(kRunLoopDefaultMode), List{});
  EXPECT_EQ(fds(kPrivateMode), List{});
}

// What a binding to another event loop sees of the wake descriptor: it runs
// one pass of the default mode whenever the descriptor is readable.
TEST_F(RunLoopTest, WakeDescriptorTellsABindingWhenDefaultWorkWaits) {
  auto &loop = RunLoop::current();
  auto readable = [&] {
    struct pollfd p{loop.wakeDescriptor(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  onePass();
  EXPECT_FALSE(readable()) << "a pass clears the wake";

  // Work posted by work of the same pass waits for the next pass, and the
  // descriptor says so.
  std::vector<std::string> log;
  loop.perform([&] { loop.perform([&] { log.push_back("second"); }); log.push_back("first"); });
  EXPECT_TRUE(readable());
  onePass();
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
  EXPECT_TRUE(readable());
  onePass();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(readable());

  // A pass of an empty default mode clears the wake too (a binding would
  // otherwise be woken again and again).
  loop.wakeUp();
  EXPECT_EQ(onePass(), RunLoopResult::Finished);
  EXPECT_FALSE(readable());

  // A run of a private mode takes every wake, also one meant for default
  // work posted meanwhile: it leaves the descriptor readable when it ends.
  TestPipe p;
  auto src = loop.addDescriptorSource(p.fd[0], POLLIN, [&](short) {
    p.drain();
    loop.perform([&] { log.push_back("default work"); });
    loop.stop();
  }, kPrivateMode);
  p.poke();
  EXPECT_EQ(loop.runMode(kPrivateMode, 1e6), RunLoopResult::Stopped);
  EXPECT_TRUE(readable());
  onePass();
  EXPECT_EQ(log.back(), "default work");
  EXPECT_FALSE(readable());
  loop.removeSource(src);
  EXPECT_EQ(loop.runMode(kPrivateMode, 0), RunLoopResult::Finished);
}
