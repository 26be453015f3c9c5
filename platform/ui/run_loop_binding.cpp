#include "platform/ui/run_loop_binding.h"

#include <QSocketNotifier>
#include <QTimer>
#include <climits>
#include <cmath>
#include <poll.h>
#include <set>

#include "platform/foundation/assertion.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/ui_application.h"

RunLoopBinding::RunLoopBinding(QObject *parent) : QObject(parent) {
  if (!RunLoop::isMainThread())
    assertion_failed("RunLoopBinding: made on a thread other than the main thread");
  wake_ = new QSocketNotifier(RunLoop::main().wakeDescriptor(), QSocketNotifier::Read, this);
  connect(wake_, &QSocketNotifier::activated, this, &RunLoopBinding::pass);
  rearm();
}

RunLoopBinding::~RunLoopBinding() = default;

void RunLoopBinding::pass() {
  struct Depth {
    size_t &depth;
    explicit Depth(size_t &d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  };
  {
    Depth inPass(depth_);
    passes_++;
    // A nested Qt loop entered during this pass is served by the timer of
    // the next depth.
    armTimer(depth_);
    try {
      RunLoop::main().runMode(kRunLoopDefaultMode, 0);
    } catch (...) {
      // What is left of the pass runs in the next one.
      ui::logEscapedException(std::current_exception());
      RunLoop::main().wakeUp();
    }
  }
  for (size_t d = depth_ + 1; d < timers_.size(); d++)
    timers_[d]->stop();
  rearm();
}

void RunLoopBinding::armTimer(size_t depth) {
  while (timers_.size() <= depth) {
    auto *t = new QTimer(this);
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
    connect(t, &QTimer::timeout, this, &RunLoopBinding::pass);
    timers_.push_back(t);
  }
  QTimer *t = timers_[depth];
  auto clock = Clock::current();
  auto next = RunLoop::main().nextTimerDate(kRunLoopDefaultMode);
  if (!next || clock->isFake()) {
    t->stop();
    return;
  }
  t->start(millisecondsUntil(*next, clock->now()));
}

void RunLoopBinding::rearm() {
  armTimer(depth_);
  syncSources();
}

void RunLoopBinding::syncSources() {
  std::set<std::pair<int, int>> wanted;
  for (const auto &s : RunLoop::main().descriptorSources(kRunLoopDefaultMode)) {
    if (s.events & POLLIN)
      wanted.insert({s.fd, QSocketNotifier::Read});
    if (s.events & POLLOUT)
      wanted.insert({s.fd, QSocketNotifier::Write});
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    // Deleted later: this may run inside the notifier's own signal.
    it->second->setEnabled(false);
    it->second->deleteLater();
    it = sources_.erase(it);
  }
  for (const auto &key : wanted) {
    if (sources_.count(key))
      continue;
    auto *n = new QSocketNotifier(key.first, static_cast<QSocketNotifier::Type>(key.second), this);
    connect(n, &QSocketNotifier::activated, this, &RunLoopBinding::pass);
    sources_[key] = n;
  }
}
