// The foundation's main run loop served by Qt's event loop (exec()).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "tests/support/test_pipe.h"
#include "tests/platform/ui/ui_test_app.h"

using uitest::execFrom;
using uitest::execUntil;

namespace {

const char *kPrivateMode = "com.osgrove-systems.test.ui.private";

using testsupport::TestPipe;

// Runs Qt's loop until work posted now on the main run loop has run: every
// earlier pass of the binding is over by then.
bool turnTheLoop() {
  bool ran = false;
  RunLoop::main().perform([&] { ran = true; });
  return execUntil([&] { return ran; });
}

void oneShotAndRepeatingTimersUnderTheSystemClock() {
  int oneShot = 0, repeating = 0, cancelled = 0;
  Timer::scheduled(0.01, false, [&](Timer &) { oneShot++; });
  Timer::scheduled(0.005, true, [&](Timer &t) {
    if (++repeating == 3)
      t.invalidate();
  });
  auto never = Timer::scheduled(0.01, false, [&](Timer &) { cancelled++; });
  never->invalidate();
  bool last = false;
  Timer::scheduled(0.05, false, [&](Timer &) { last = true; });
  ASSERT_TRUE(execUntil([&] { return last && oneShot == 1 && repeating == 3; }));
  ASSERT_TRUE(turnTheLoop());
  EXPECT_EQ(oneShot, 1);
  EXPECT_EQ(repeating, 3) << "an invalidated repeating timer stops";
  EXPECT_EQ(cancelled, 0);
}

void fakeClockTimersFireOnlyAfterAdvanceInDateOrder() {
  ScopedFakeClock clock;
  std::vector<std::string> fired;
  auto rec = [&](const char *name) { return [&fired, name](Timer &) { fired.push_back(name); }; };
  auto late = Timer::scheduled(0.3, false, rec("0.3"));
  auto first = Timer::scheduled(0.1, false, rec("0.1"));
  auto second = Timer::scheduled(0.2, false, rec("0.2"));
  ASSERT_TRUE(turnTheLoop());
  ASSERT_TRUE(turnTheLoop());
  EXPECT_TRUE(fired.empty()) << "nothing is due before the clock moves";

  bool firedInHandler = true;
  ASSERT_TRUE(execFrom(
      [&] {
        clock.advance(0.25);
        firedInHandler = !fired.empty();
      },
      [&] { return fired.size() == 2; }));
  EXPECT_FALSE(firedInHandler) << "due timers fire in a later turn of the event loop";
  EXPECT_EQ(fired, (std::vector<std::string>{"0.1", "0.2"}));
  ASSERT_TRUE(execFrom([&] { clock.advance(0.05); }, [&] { return fired.size() == 3; }));
  EXPECT_EQ(fired.back(), "0.3");
}

void performInsideAQtHandlerRunsAfterIt() {
  std::vector<std::string> log;
  bool ran = false;
  ASSERT_TRUE(execFrom(
      [&] {
        log.push_back("handler begins");
        RunLoop::main().perform([&] {
          log.push_back("posted work");
          ran = true;
        });
        log.push_back("handler ends");
      },
      [&] { return ran; }));
  EXPECT_EQ(log, (std::vector<std::string>{"handler begins", "handler ends", "posted work"}));
}

void waitingMainThreadPostFromAWorker() {
  std::atomic<bool> workerDone{false};
  bool ranOnMain = false;
  int value = 0;
  int seenByWorker = -1;
  std::thread worker;
  ASSERT_TRUE(execFrom(
      [&] {
        worker = std::thread([&] {
          performOnMainThread(
              [&] {
                ranOnMain = RunLoop::isMainThread();
                value = 42;
              },
              true);
          seenByWorker = value;
          workerDone = true;
        });
      },
      [&] { return workerDone.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(seenByWorker, 42) << "the worker returns with the work done";
}

void pipeSourceFiresWhenAThreadWrites() {
  auto &loop = RunLoop::main();
  TestPipe kept, removed;
  std::atomic<int> keptCalls{0}, removedCalls{0};
  auto keptSource = loop.addDescriptorSource(kept.fd[0], POLLIN, [&](short) {
    kept.drain();
    keptCalls++;
  });
  auto removedSource = loop.addDescriptorSource(removed.fd[0], POLLIN, [&](short) {
    removed.drain();
    removedCalls++;
  });
  ASSERT_TRUE(turnTheLoop()); // the binding watches both now
  loop.removeSource(removedSource);
  ASSERT_TRUE(turnTheLoop());
  std::thread writer;
  ASSERT_TRUE(execFrom(
      [&] {
        writer = std::thread([&] {
          removed.poke();
          kept.poke();
        });
      },
      [&] { return keptCalls > 0; }));
  writer.join();
  ASSERT_TRUE(turnTheLoop());
  EXPECT_EQ(keptCalls, 1);
  EXPECT_EQ(removedCalls, 0) << "a source removed before the write does not fire";
  loop.removeSource(keptSource);
}

void modalDialogInATimerDoesNotStopOtherTimers() {
  int ticksWhileOpen = 0;
  bool dialogOpen = false, dialogClosed = false;
  int dialogResult = -1;
  std::shared_ptr<Timer> ticker;
  Timer::scheduled(0.005, false, [&](Timer &) {
    QDialog dialog;
    ticker = Timer::scheduled(0.005, true, [&](Timer &) {
      if (dialogOpen)
        ticksWhileOpen++;
    });
    Timer::scheduled(0.05, true, [&](Timer &closer) {
      if (ticksWhileOpen >= 3) {
        closer.invalidate();
        dialog.done(7);
      }
    });
    dialogOpen = true;
    dialogResult = dialog.exec();
    dialogOpen = false;
    dialogClosed = true;
  });
  ASSERT_TRUE(execUntil([&] { return dialogClosed; }));
  ticker->invalidate();
  EXPECT_EQ(dialogResult, 7) << "the dialog was closed by a foundation timer";
  EXPECT_GE(ticksWhileOpen, 3);
}

void modalDialogUnderTheFakeClock() {
  ScopedFakeClock clock;
  bool dialogClosed = false;
  std::vector<std::string> fired;
  Timer::scheduled(1.0, false, [&](Timer &) {
    QDialog dialog;
    Timer::scheduled(1.0, false, [&](Timer &) { fired.push_back("inner"); });
    Timer::scheduled(2.0, false, [&](Timer &) { dialog.done(1); });
    fired.push_back("open");
    dialog.exec();
    fired.push_back("closed");
    dialogClosed = true;
  });
  // A Qt timer moves the clock one second whenever the last step has been
  // seen, also inside the dialog's loop (QCoreApplication::exit would end
  // that loop too).
  size_t steps = 0;
  QTimer stepper;
  QObject::connect(&stepper, &QTimer::timeout, [&] {
    if (fired.size() == steps && steps < 3) {
      steps++;
      clock.advance(1.0);
    }
  });
  stepper.start(2);
  ASSERT_TRUE(execUntil([&] { return dialogClosed; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"open", "inner", "closed"}));
}

void privateModeRunInsideAQtHandler() {
  auto &loop = RunLoop::main();
  TestPipe p;
  std::vector<std::string> log;
  bool defaultTimerFired = false;
  auto src = loop.addDescriptorSource(p.fd[0], POLLIN, [&](short) {
    p.drain();
    log.push_back("private source in " + loop.currentMode());
    loop.stop();
  }, kPrivateMode);
  bool done = false;
  ASSERT_TRUE(execFrom(
      [&] {
        loop.perform([&] {
          log.push_back("default work");
          done = true;
        });
        Timer::scheduled(0, false, [&](Timer &) { defaultTimerFired = true; });
        p.poke();
        RunLoopResult r = loop.runMode(kPrivateMode, 30);
        log.push_back(r == RunLoopResult::Stopped ? "private run returned" : "private run timed out");
      },
      [&] { return done && defaultTimerFired; }));
  EXPECT_EQ(log, (std::vector<std::string>{std::string("private source in ") + kPrivateMode,
                                           "private run returned", "default work"}));
  loop.removeSource(src);
}

void privateModeTimersAreNotServedByQt() {
  int privateFired = 0;
  auto t = Timer::create(0.001, false, [&](Timer &) { privateFired++; });
  RunLoop::main().addTimer(t, kPrivateMode);
  bool later = false;
  Timer::scheduled(0.02, false, [&](Timer &) { later = true; });
  ASSERT_TRUE(execUntil([&] { return later; }));
  EXPECT_EQ(privateFired, 0);
  EXPECT_EQ(RunLoop::main().runMode(kPrivateMode, 30, true), RunLoopResult::HandledSource);
  EXPECT_EQ(privateFired, 1);
}

void quitFromAFoundationTimer() {
  bool fired = false;
  Timer::scheduled(0.001, false, [&](Timer &) {
    fired = true;
    QCoreApplication::quit();
  });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(fired);
  EXPECT_EQ(RunLoop::main().currentMode(), "") << "no pass is left running";
}

struct LoopCase {
  const char *name;
  void (*run)();
};

const LoopCase kLoopCases[] = {
    {"OneShotAndRepeatingTimersUnderTheSystemClock", oneShotAndRepeatingTimersUnderTheSystemClock},
    {"FakeClockTimersFireOnlyAfterAdvanceInDateOrder", fakeClockTimersFireOnlyAfterAdvanceInDateOrder},
    {"PerformInsideAQtHandlerRunsAfterIt", performInsideAQtHandlerRunsAfterIt},
    {"WaitingMainThreadPostFromAWorker", waitingMainThreadPostFromAWorker},
    {"PipeSourceFiresWhenAThreadWrites", pipeSourceFiresWhenAThreadWrites},
    {"ModalDialogInATimerDoesNotStopOtherTimers", modalDialogInATimerDoesNotStopOtherTimers},
    {"ModalDialogUnderTheFakeClock", modalDialogUnderTheFakeClock},
    {"PrivateModeRunInsideAQtHandler", privateModeRunInsideAQtHandler},
    {"PrivateModeTimersAreNotServedByQt", privateModeTimersAreNotServedByQt},
    {"QuitFromAFoundationTimer", quitFromAFoundationTimer},
};

class LoopUnderExec : public ::testing::TestWithParam<LoopCase> {};

} // namespace

TEST_P(LoopUnderExec, Behaves) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(RunLoopBinding, LoopUnderExec, ::testing::ValuesIn(kLoopCases),
                         [](const ::testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.name); });
