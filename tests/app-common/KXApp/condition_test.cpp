#include "app-common/KXApp/KXCondition.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/foundation/assertion.h"

using namespace std::chrono_literals;

namespace {

// Runs `f`, expecting an AssertionFailure whose text holds `text`.
template <typename F> void expect_assertion(F f, const char *text) {
  try {
    f();
    ADD_FAILURE() << "no assertion failure, expected " << text;
  } catch (const AssertionFailure &failure) {
    EXPECT_NE(std::string(failure.what()).find(text), std::string::npos) << failure.what();
    EXPECT_NE(std::string(failure.what()).find("app-common/KXApp/KXCondition"), std::string::npos);
  }
}

} // namespace

TEST(KXCondition, SecondLockOnTheHoldingThreadFailsAtOnce) {
  KXCondition condition;
  condition.lock();
  expect_assertion([&] { condition.lock(); }, "Dead lock!");
  expect_assertion([&] { condition.tryLock(); }, "Dead lock!");
  condition.unlock();
}

TEST(KXCondition, UnlockByAnotherThreadFailsAndLeavesTheLockHeld) {
  KXCondition condition;
  condition.lock();
  std::thread other([&] {
    expect_assertion([&] { condition.unlock(); }, "Not locked!");
    EXPECT_FALSE(condition.tryLock()); // still held by the first thread
  });
  other.join();
  condition.unlock();
  EXPECT_TRUE(condition.tryLock());
  condition.unlock();
}

TEST(KXCondition, WaitingOrUnlockingWithoutTheLockFails) {
  KXCondition condition;
  expect_assertion([&] { condition.unlock(); }, "Not locked!");
  expect_assertion([&] { condition.wait(); }, "Not locked!");
  expect_assertion([&] { condition.waitUntilDate(std::chrono::system_clock::now()); }, "Not locked!");
}

TEST(KXCondition, TryLockOnALockHeldElsewhereAnswersFalseAtOnce) {
  KXCondition condition;
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    condition.lock();
    held = true;
    while (!done)
      std::this_thread::sleep_for(1ms);
    condition.unlock();
  });
  while (!held)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(condition.tryLock());
  done = true;
  holder.join();
}

TEST(KXCondition, TimedWaitsEndOnTimeAndKeepTheLock) {
  KXCondition condition;
  condition.lock();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(condition.waitUntilDate(std::chrono::system_clock::now() - 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(condition.waitUntilDate(std::chrono::system_clock::now() + 300ms));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  // Still the holder: a second lock is a deadlock, unlock works.
  expect_assertion([&] { condition.lock(); }, "Dead lock!");
  condition.unlock();
}

TEST(KXCondition, SignalWakesTheWaiterAsHolder) {
  KXCondition condition;
  bool ready = false;
  condition.lock();
  std::thread signaller([&] {
    condition.lock();
    ready = true;
    condition.signal();
    condition.unlock();
  });
  bool woken = true;
  while (!ready && woken)
    woken = condition.waitUntilDate(std::chrono::system_clock::now() + 20s);
  EXPECT_TRUE(ready);
  expect_assertion([&] { condition.lock(); }, "Dead lock!");
  condition.unlock();
  signaller.join();
}

TEST(KXCondition, Description) {
  KXCondition condition;
  std::string unnamed = condition.description();
  EXPECT_EQ(unnamed.rfind("<KXCondition: 0x", 0), 0u) << unnamed;
  EXPECT_EQ(unnamed.find('\''), std::string::npos);
  condition.setName("Helper");
  EXPECT_EQ(condition.description(), unnamed + " 'Helper'");
}

TEST(KXConditionDeathTest, DestroyingAHeldLockEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto *condition = new KXCondition;
        condition->lock();
        delete condition;
      },
      "!thread_with_lock");
}
