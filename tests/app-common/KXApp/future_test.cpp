#include "app-common/KXApp/KXFuture.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/assertion.h"

using namespace std::chrono_literals;

namespace {

// Records every notification it receives.
struct Recorder : KXFutureDelegate {
  std::vector<KXFuture *> seen;
  std::vector<std::thread::id> threads;
  std::vector<int> *order = nullptr;
  int tag = 0;
  void didResolveFuture(KXFuture *future) override {
    seen.push_back(future);
    threads.push_back(std::this_thread::get_id());
    if (order)
      order->push_back(tag);
  }
};

KXFutureValue text(const char *s) { return std::make_shared<const std::string>(s); }
std::string text_of(const KXFutureValue &v) { return v ? *std::static_pointer_cast<const std::string>(v) : "(null)"; }

} // namespace

TEST(KXFuture, DelegatesAreToldOnceInOrderBeforeOrAfterResolution) {
  auto future = KXValueFuture::future();
  std::vector<int> order;
  Recorder first, second, late, removed;
  first.order = second.order = &order;
  first.tag = 1;
  second.tag = 2;
  future->addDelegate(&first);
  future->addDelegate(&removed);
  future->addDelegate(&second);
  future->removeDelegate(&removed);
  EXPECT_FALSE(future->valid());

  future->setValue(text("done"));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(removed.seen.empty());

  std::thread adder([&] { future->addDelegate(&late); });
  std::thread::id adderId = adder.get_id();
  adder.join();
  ASSERT_EQ(late.seen.size(), 1u);
  EXPECT_EQ(late.threads[0], adderId);
  future->removeDelegate(&first); // does nothing once resolved
  EXPECT_EQ(first.seen.size(), 1u);
  EXPECT_EQ(text_of(future->value()), "done");
}

TEST(KXFuture, NullResolvesAndASecondValueIsRefused) {
  auto future = KXErrorFuture::future();
  future->setValue(nullptr);
  EXPECT_TRUE(future->valid());
  EXPECT_EQ(future->value(), nullptr);
  EXPECT_TRUE(future->succeeded());
  try {
    future->setError(Error::posix(EIO));
    ADD_FAILURE() << "second value accepted";
  } catch (const AssertionFailure &failure) {
    EXPECT_NE(std::string(failure.what()).find("Cannot set futures twice!"), std::string::npos);
  }
  EXPECT_TRUE(future->succeeded());
}

TEST(KXFuture, ErrorFutureCarriesItsError) {
  auto future = KXErrorFuture::future();
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    future->setError(Error::posix(ENOSPC));
  });
  EXPECT_FALSE(future->succeeded()); // waits
  ASSERT_NE(future->error(), nullptr);
  EXPECT_EQ(future->error()->code(), ENOSPC);
  setter.join();
}

TEST(KXFuture, TakeValueFromAResolvedSourceResolvesAtOnce) {
  auto source = KXValueFuture::future();
  source->setValue(text("from source"));
  auto dependent = KXValueFuture::future();
  Recorder recorder;
  dependent->addDelegate(&recorder);
  dependent->takeValueFrom(source);
  EXPECT_TRUE(dependent->valid());
  EXPECT_EQ(text_of(dependent->value()), "from source");
  dependent->takeValueFrom(source); // the same source again: nothing
  EXPECT_EQ(recorder.seen.size(), 1u);
}

TEST(KXFuture, TakeValueFromFollowsTheLatestSourceOnly) {
  auto oldSource = KXValueFuture::future();
  auto newSource = KXValueFuture::future();
  auto dependent = KXValueFuture::future();
  dependent->takeValueFrom(oldSource);
  dependent->takeValueFrom(newSource);
  oldSource->setValue(text("old"));
  EXPECT_FALSE(dependent->valid());
  newSource->setValue(text("new"));
  EXPECT_EQ(text_of(dependent->value()), "new");
}

TEST(KXFuture, CompoundResolvesWhenAllChildrenDid) {
  auto a = KXErrorFuture::future(), b = KXErrorFuture::future(), c = KXErrorFuture::future();
  auto compound = KXCompoundFuture::futureWithChildren({a, b, c});
  a->setError(nullptr);
  b->setError(nullptr);
  EXPECT_FALSE(compound->valid());
  c->setError(nullptr);
  EXPECT_TRUE(compound->valid());
  EXPECT_EQ(compound->value(), nullptr);
}

TEST(KXFuture, CompoundFailsWithTheFirstError) {
  auto a = KXErrorFuture::future(), b = KXErrorFuture::future(), c = KXErrorFuture::future();
  auto compound = KXCompoundFuture::futureWithChildren({a, b, c});
  Recorder recorder;
  compound->addDelegate(&recorder);
  b->setError(Error::posix(EBUSY));
  EXPECT_TRUE(compound->valid());
  EXPECT_EQ(recorder.seen.size(), 1u);
  c->setError(Error::posix(EIO));
  a->setError(nullptr);
  auto error = std::static_pointer_cast<const Error>(compound->value());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), EBUSY);
  EXPECT_EQ(recorder.seen.size(), 1u);
}

TEST(KXFuture, CompoundOfResolvedChildrenAndOfNone) {
  auto done = KXErrorFuture::future();
  done->setError(nullptr);
  EXPECT_TRUE(KXCompoundFuture::futureWithChildren({done})->valid());

  auto empty = KXCompoundFuture::futureWithChildren({});
  EXPECT_TRUE(empty->valid());
  empty->wait();
  EXPECT_EQ(empty->value(), nullptr);
  Recorder late;
  empty->addDelegate(&late);
  EXPECT_EQ(late.seen.size(), 1u);
}

TEST(KXFuture, WaitUntilAPastDateReturnsPromptlyUnresolved) {
  auto future = KXValueFuture::future();
  auto start = std::chrono::steady_clock::now();
  future->waitUntilDate(std::chrono::system_clock::now() - 1s);
  EXPECT_FALSE(future->valid());
  future->waitUntilDate(std::chrono::system_clock::now() + 100ms);
  EXPECT_FALSE(future->valid());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(KXFuture, WaitReturnsOnceResolvedOnAnotherThread) {
  auto future = KXValueFuture::future();
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      future->wait();
      if (text_of(future->value()) == "v")
        ++woken;
    });
  std::this_thread::sleep_for(10ms);
  future->setValue(text("v"));
  for (auto &t : waiters)
    t.join();
  EXPECT_EQ(woken, 4);
}
