// Threads meeting on KXCondition and the futures: run under ThreadSanitizer.
#include "app-common/KXApp/KXCondition.h"
#include "app-common/KXApp/KXFuture.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(KXConditionThreads, CounterUnderTheLock) {
  KXCondition condition;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        condition.lock();
        ++counter;
        condition.broadcast();
        condition.unlock();
      }
    });
  condition.lock();
  while (counter < 8000)
    condition.waitUntilDate(std::chrono::system_clock::now() + std::chrono::seconds(5));
  condition.unlock();
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(KXFutureThreads, ResolveWhileOthersWaitAndRegister) {
  for (int round = 0; round < 50; ++round) {
    auto a = KXErrorFuture::future(), b = KXErrorFuture::future();
    auto compound = KXCompoundFuture::futureWithChildren({a, b});
    auto dependent = KXErrorFuture::future();
    dependent->takeValueFrom(a);
    struct Counter : KXFutureDelegate {
      std::atomic<int> calls{0};
      void didResolveFuture(KXFuture *) override { ++calls; }
    } counter;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { a->setError(nullptr); });
    threads.emplace_back([&] { b->setError(Error::posix(EIO)); });
    threads.emplace_back([&] { compound->addDelegate(&counter); });
    threads.emplace_back([&] { EXPECT_TRUE(dependent->succeeded()); });
    threads.emplace_back([&] { compound->wait(); });
    for (auto &t : threads)
      t.join();
    EXPECT_EQ(counter.calls, 1);
    auto error = std::static_pointer_cast<const Error>(compound->value());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), EIO);
  }
}
