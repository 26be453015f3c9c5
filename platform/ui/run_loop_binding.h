// The main thread's run loop, driven by Qt's event loop.
//
// While a RunLoopBinding exists, Qt's event loop (exec(), and every nested
// loop Qt runs: menus, modal dialogs, drags) runs one pass of the main run
// loop's default mode whenever the loop has work: when it was woken (posted
// work, main-thread posts from other threads, a timer added, the fake clock
// advanced), when its earliest default-mode timer comes due, or when one of
// its default-mode (or common-mode) descriptor sources is ready.  After each
// pass it looks again at the timers and sources.  Under a fake clock it arms
// no Qt timer: advancing the clock wakes the loop.
//
// Private modes are not served by Qt: they keep working as nested runs of
// the foundation loop (RunLoop::runMode) made by whoever waits in them.
#pragma once

#include <QObject>
#include <map>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTimer;

class RunLoopBinding : public QObject {
  Q_OBJECT
public:
  // On the main thread, which must have a QCoreApplication.
  explicit RunLoopBinding(QObject *parent = nullptr);
  ~RunLoopBinding() override;

  // Passes run so far (for tests).
  unsigned long passes() const { return passes_; }

private:
  void pass();
  void rearm();
  void syncSources();
  void armTimer(size_t depth);

  QSocketNotifier *wake_ = nullptr;
  // One single-shot timer per nesting depth of passes: a Qt timer does not
  // fire again while its own handler runs, and a pass may run a nested Qt
  // loop (a modal dialog opened by a foundation timer) that must go on
  // serving the run loop.
  std::vector<QTimer *> timers_;
  // One notifier per descriptor and direction of the mode's sources.
  std::map<std::pair<int, int>, QSocketNotifier *> sources_;
  size_t depth_ = 0;
  unsigned long passes_ = 0;
};
