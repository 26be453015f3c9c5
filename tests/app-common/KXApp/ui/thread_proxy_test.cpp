// The four proxy kinds and the dropped ones, in one table, and what a call
// keeps alive.  The main thread serves its run loop through Qt's event loop
// (offscreen); delays move by the fake clock.
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app-common/KXApp/KXThreadProxy.h"
#include "platform/foundation/runloop.h"
#include "tests/app-common/KXApp/ui/proxy_target.h"
#include "tests/support/ui/gui_test.h"

using kxapptest::Gate;
using kxapptest::Journal;
using kxapptest::Target;

namespace {

enum class Caller { Main, Worker };
enum class Where { Main, Caller, NewThread, Nowhere };

struct KindCase {
  const char *name;
  int kind;
  Caller caller;
  bool oneWay;
  // Whether the call has run when the caller gets control back.
  bool ranAtReturn;
  // What the caller gets from answer(21); one-way calls get nothing.
  int result;
  Where where;
};

const KindCase kKindCases[] = {
    {"kind 0 from a worker runs on the main thread and answers after it ran", 0, Caller::Worker, false, true, 42,
     Where::Main},
    {"kind 0 on the main thread runs at once", 0, Caller::Main, false, true, 42, Where::Main},
    {"kind 0 one-way from a worker returns before it runs", 0, Caller::Worker, true, false, 0, Where::Main},
    {"kind 0 one-way on the main thread still goes through the run loop", 0, Caller::Main, true, false, 0,
     Where::Main},
    {"kind 1 runs on a new thread and the caller gets zero", 1, Caller::Worker, false, false, 0, Where::NewThread},
    {"kind 2 with a result is kind 0", 2, Caller::Worker, false, true, 42, Where::Main},
    {"kind 3 runs on the caller's loop after the delay, not before", 3, Caller::Worker, false, false, 0,
     Where::Caller},
    {"kind 3 on the main thread", 3, Caller::Main, false, false, 0, Where::Caller},
    {"kind 5 runs nothing", 5, Caller::Main, false, false, 0, Where::Nowhere},
    {"kind -1 from a worker runs nothing", -1, Caller::Worker, true, false, 0, Where::Nowhere},
};

constexpr TimeInterval kDelay = 2.0;

class ThreadProxyTest : public uitest::GuiTest {};

TEST_F(ThreadProxyTest, Kinds) {
  const std::thread::id mainThread = std::this_thread::get_id();
  for (const KindCase &c : kKindCases) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    // Kind 1's call waits at a gate, so that it cannot have run when its
    // caller gets control back.
    auto gate = c.kind == 1 ? std::make_shared<Gate>() : nullptr;
    auto target = std::make_shared<Target>(journal, gate);
    const auto proxy = c.kind == 3 ? KXThreadProxy<Target>::delayedProxyWithObject(target, kDelay)
                                   : KXThreadProxy<Target>::proxyWithObject(target, c.kind);
    EXPECT_EQ(proxy.kind(), c.kind);
    EXPECT_EQ(proxy.object(), target);

    int result = -1;
    size_t ranAtReturn = 0;
    std::thread::id caller;
    // Kind 3: the caller's loop is run by the caller; the journal's size
    // before the delay and half-way through it.
    size_t beforeDelay = 0, halfway = 0;
    auto call = [&] {
      caller = std::this_thread::get_id();
      if (c.oneWay) {
        proxy.invokeOneWay(&Target::note, std::string("one-way"));
        result = 0;
      } else {
        result = proxy.invoke(&Target::answer, 21);
      }
      ranAtReturn = journal->size();
      if (c.kind == 3 && c.caller == Caller::Worker) {
        RunLoop &loop = RunLoop::current();
        loop.runMode(kRunLoopDefaultMode, 0);
        beforeDelay = journal->size();
        clock().advance(kDelay / 2);
        loop.runMode(kRunLoopDefaultMode, 0);
        halfway = journal->size();
        clock().advance(kDelay);
        loop.runMode(kRunLoopDefaultMode, 0);
      }
    };

    if (c.caller == Caller::Main) {
      call();
      if (c.kind == 3) {
        ASSERT_TRUE(uitest::spinRunLoopOnce());
        beforeDelay = journal->size();
        advanceClock(kDelay / 2);
        halfway = journal->size();
        advanceClock(kDelay);
      }
    } else {
      std::atomic<bool> finished{false};
      std::thread worker([&] {
        call();
        finished = true;
      });
      // A caller that waits needs the main thread serving; one that does
      // not is joined first, so that nothing of the main thread can run its
      // call before it has returned.
      if (c.ranAtReturn) {
        EXPECT_TRUE(uitest::processEventsUntil([&] { return finished.load(); }));
      }
      worker.join();
    }

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ranAtReturn, c.ranAtReturn ? 1u : 0u);
    if (c.kind == 3) {
      EXPECT_EQ(beforeDelay, 0u);
      EXPECT_EQ(halfway, 0u);
    }

    switch (c.where) {
    case Where::Main:
      EXPECT_TRUE(uitest::processEventsUntil([&] { return journal->size() >= 1; }));
      EXPECT_EQ(journal->threadOf(0), mainThread);
      break;
    case Where::NewThread:
      gate->open();
      ASSERT_TRUE(journal->waitFor(1));
      EXPECT_NE(journal->threadOf(0), mainThread);
      EXPECT_NE(journal->threadOf(0), caller);
      break;
    case Where::Caller:
      ASSERT_EQ(journal->size(), 1u);
      EXPECT_EQ(journal->threadOf(0), caller);
      break;
    case Where::Nowhere:
      EXPECT_TRUE(uitest::spinRunLoopOnce());
      advanceClock(10 * kDelay);
      break;
    }
    EXPECT_EQ(journal->size(), c.where == Where::Nowhere ? 0u : 1u);
    if (journal->size() == 1) {
      EXPECT_EQ(journal->entries()[0], c.oneWay ? "one-way" : "answer 21");
    }
  }
}

TEST_F(ThreadProxyTest, ConstMethodsAndTheOperationsOfEveryObject) {
  auto journal = std::make_shared<Journal>();
  auto target = std::make_shared<Target>(journal);
  EXPECT_EQ(mainThreadProxy(target).kind(), 0);
  EXPECT_EQ(createThreadProxy(target).kind(), 1);
  EXPECT_EQ(safeMainThreadProxy(target).kind(), 2);
  const auto delayed = delayedProxy(target, 1.5);
  EXPECT_EQ(delayed.kind(), 3);
  EXPECT_EQ(delayed.delay(), 1.5);
  EXPECT_EQ(mainThreadProxy(target).invoke(&Target::name), "target");
}

// A kind-1 call holds its target while it runs, and only until then.
class Mortal : public Target {
public:
  using Target::Target;
  ~Mortal() override { journal_->add("destroyed"); }
};

TEST_F(ThreadProxyTest, ACallKeepsItsTargetAliveUntilItHasRun) {
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  auto target = std::make_shared<Mortal>(journal, gate);
  std::weak_ptr<Mortal> watch = target;
  const auto proxy = createThreadProxy(target);
  proxy.invoke(&Mortal::note, std::string("running"));
  target.reset(); // the owner lets go right after the call
  EXPECT_FALSE(watch.expired()) << "the call holds its target";
  EXPECT_NE(proxy.object(), nullptr) << "the proxy reaches it while the call holds it";
  gate->open();
  ASSERT_TRUE(journal->waitFor(2));
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"running", "destroyed"}));
  EXPECT_TRUE(watch.expired());
}

TEST_F(ThreadProxyTest, ACallWhoseTargetIsGoneDoesNothing) {
  auto journal = std::make_shared<Journal>();
  auto target = std::make_shared<Target>(journal);
  const std::vector<KXThreadProxy<Target>> proxies = {mainThreadProxy(target), createThreadProxy(target),
                                                      safeMainThreadProxy(target), delayedProxy(target, 0.5)};
  target.reset();
  for (const auto &proxy : proxies) {
    EXPECT_EQ(proxy.object(), nullptr);
    EXPECT_EQ(proxy.invoke(&Target::answer, 21), 0);
    proxy.invokeOneWay(&Target::note, std::string("gone"));
  }
  EXPECT_TRUE(uitest::spinRunLoopOnce());
  advanceClock(1);
  EXPECT_EQ(journal->size(), 0u);
}

} // namespace
