#include "platform/foundation/runloop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

// ---------------------------------------------------------------------------
// Timer

struct Timer::Private {
  mutable std::mutex m;
  bool valid = true;
  TimeInterval fireDate = 0;
  Callback callback;
  std::weak_ptr<RunLoop> loop; // set once scheduled
  bool scheduled = false;
  uint64_t seq = 0;
};

namespace {
std::atomic<uint64_t> g_timerSeq{1};
}

Timer::Timer(TimeInterval interval, bool repeats, Callback callback)
    : interval_(repeats ? std::max(interval, 0.0001) : std::max(interval, 0.0)), repeats_(repeats),
      p_(std::make_unique<Private>()) {
  p_->callback = std::move(callback);
  p_->fireDate = Clock::current()->now() + interval_;
  p_->seq = g_timerSeq.fetch_add(1);
}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::create(TimeInterval interval, bool repeats, Callback callback) {
  return std::shared_ptr<Timer>(new Timer(interval, repeats, std::move(callback)));
}

std::shared_ptr<Timer> Timer::scheduled(TimeInterval interval, bool repeats, Callback callback,
                                        const std::string &mode) {
  auto t = create(interval, repeats, std::move(callback));
  RunLoop::current().addTimer(t, mode);
  return t;
}

bool Timer::isValid() const {
  std::lock_guard<std::mutex> lock(p_->m);
  return p_->valid;
}

TimeInterval Timer::fireDate() const {
  std::lock_guard<std::mutex> lock(p_->m);
  return p_->fireDate;
}

// ---------------------------------------------------------------------------
// RunLoop internals

namespace {

using ModeSet = std::set<std::string>;

struct ObserverEntry {
  RunLoop::Token id;
  unsigned activities;
  bool repeats;
  int order;
  std::function<void(unsigned)> callback;
  ModeSet modes;
  std::atomic<bool> removed{false};
};

struct SourceEntry {
  RunLoop::Token id;
  int fd;
  short events;
  std::function<void(short)> callback;
  ModeSet modes;
  std::atomic<bool> removed{false};
};

struct PerformEntry {
  std::function<void()> work;
  ModeSet modes;
};

struct TimerEntry {
  std::shared_ptr<Timer> timer;
  ModeSet modes;
};

struct Frame {
  std::string mode;
  bool stopped = false;
};

// Never destroyed: run-loop threads may outlive main.
std::mutex &loopsMutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::vector<std::weak_ptr<RunLoop>> &loops() {
  static auto *v = new std::vector<std::weak_ptr<RunLoop>>;
  return *v;
}

std::shared_ptr<RunLoop> *g_mainLoop; // never destroyed
std::once_flag g_mainOnce;
thread_local std::shared_ptr<RunLoop> t_loop;


} // namespace

struct RunLoop::Private {
  mutable std::mutex m;
  pid_t owner = 0;
  int wakeFd = -1;
  ModeSet commonModes{kRunLoopDefaultMode};
  std::map<Timer *, TimerEntry> timers;
  std::vector<std::shared_ptr<ObserverEntry>> observers;
  std::vector<std::shared_ptr<SourceEntry>> sources;
  std::deque<PerformEntry> performs;
  std::vector<Frame *> frames;
  Token nextToken = 1;

  // With `m` held.
  bool matches(const ModeSet &modes, const std::string &mode) const {
    if (modes.count(mode))
      return true;
    return modes.count(kRunLoopCommonModes) && commonModes.count(mode);
  }

  bool modeIsEmptyLocked(const std::string &mode) const {
    for (const auto &[t, e] : timers)
      if (matches(e.modes, mode))
        return false;
    for (const auto &s : sources)
      if (matches(s->modes, mode))
        return false;
    for (const auto &p : performs)
      if (matches(p.modes, mode))
        return false;
    return true;
  }

  void drainWake() {
    uint64_t v;
    while (::read(wakeFd, &v, sizeof v) > 0) {
    }
  }

  void wake() {
    uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wakeFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
};

RunLoop::RunLoop() : p_(std::make_unique<Private>()) {
  p_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p_->wakeFd < 0)
    assertion_failed(std::string("RunLoop: eventfd failed: ") + strerror(errno));
}

RunLoop::~RunLoop() {
  // Break the timers' links back to this loop before they go.
  for (auto &[t, e] : p_->timers) {
    std::lock_guard<std::mutex> lock(e.timer->p_->m);
    e.timer->p_->loop.reset();
  }
  if (p_->wakeFd >= 0)
    ::close(p_->wakeFd);
}

std::shared_ptr<RunLoop> RunLoop::makeForThisThread() {
  std::shared_ptr<RunLoop> loop(new RunLoop());
  std::lock_guard<std::mutex> lock(loopsMutex());
  std::erase_if(loops(), [](const std::weak_ptr<RunLoop> &w) { return w.expired(); });
  loops().push_back(loop);
  return loop;
}

bool RunLoop::isMainThread() { return gettid() == getpid(); }

std::shared_ptr<RunLoop> RunLoop::mainShared() {
  std::call_once(g_mainOnce, [] {
    g_mainLoop = new std::shared_ptr<RunLoop>(makeForThisThread());
    (*g_mainLoop)->p_->owner = getpid();
  });
  return *g_mainLoop;
}

RunLoop &RunLoop::main() { return *mainShared(); }

std::shared_ptr<RunLoop> RunLoop::currentShared() {
  if (isMainThread())
    return mainShared();
  if (!t_loop) {
    t_loop = makeForThisThread();
    t_loop->p_->owner = gettid();
  }
  return t_loop;
}

RunLoop &RunLoop::current() { return *currentShared(); }

void RunLoop::wakeAll() {
  std::vector<std::shared_ptr<RunLoop>> live;
  {
    std::lock_guard<std::mutex> lock(loopsMutex());
    for (auto &w : loops())
      if (auto l = w.lock())
        live.push_back(std::move(l));
  }
  for (auto &l : live)
    l->wakeUp();
}

void RunLoop::wakeUp() { p_->wake(); }

int RunLoop::wakeDescriptor() const { return p_->wakeFd; }

void RunLoop::addCommonMode(const std::string &mode) {
  std::lock_guard<std::mutex> lock(p_->m);
  p_->commonModes.insert(mode);
}

std::string RunLoop::currentMode() const {
  std::lock_guard<std::mutex> lock(p_->m);
  return p_->frames.empty() ? std::string() : p_->frames.back()->mode;
}

void RunLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(p_->m);
    if (p_->frames.empty())
      return;
    p_->frames.back()->stopped = true;
  }
  p_->wake();
}

// --- timers

void RunLoop::addTimer(const std::shared_ptr<Timer> &timer, const std::string &mode) {
  if (!timer)
    return;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    {
      std::lock_guard<std::mutex> tlock(timer->p_->m);
      if (!timer->p_->valid)
        return;
      if (timer->p_->scheduled) {
        auto other = timer->p_->loop.lock();
        if (other.get() != this)
          return; // on another loop (or its loop is gone)
      } else {
        timer->p_->scheduled = true;
        timer->p_->loop = weak_from_this();
      }
    }
    auto &entry = p_->timers[timer.get()];
    entry.timer = timer;
    entry.modes.insert(mode);
  }
  p_->wake();
}

void Timer::invalidate() {
  std::shared_ptr<RunLoop> loop;
  Callback dropped;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    if (!p_->valid)
      return;
    p_->valid = false;
    dropped = std::move(p_->callback);
    p_->callback = nullptr;
    loop = p_->loop.lock();
  }
  // Keep this timer alive while its loop lets go of it.
  auto self = shared_from_this();
  if (loop) {
    std::lock_guard<std::mutex> lock(loop->p_->m);
    loop->p_->timers.erase(this);
  }
  // `dropped` (and whatever it captured) goes here, outside every lock.
}

std::shared_ptr<Timer> RunLoop::performAfterDelay(std::function<void()> work, TimeInterval delay,
                                                  const std::string &mode) {
  auto t = Timer::create(delay, false, [w = std::move(work)](Timer &) { w(); });
  addTimer(t, mode);
  return t;
}

std::optional<TimeInterval> RunLoop::nextTimerDate(const std::string &mode) const {
  std::optional<TimeInterval> best;
  std::lock_guard<std::mutex> lock(p_->m);
  for (const auto &[t, e] : p_->timers) {
    if (!p_->matches(e.modes, mode))
      continue;
    std::lock_guard<std::mutex> tlock(t->p_->m);
    if (t->p_->valid && (!best || t->p_->fireDate < *best))
      best = t->p_->fireDate;
  }
  return best;
}

std::vector<RunLoop::DescriptorSource> RunLoop::descriptorSources(const std::string &mode) const {
  std::vector<DescriptorSource> list;
  std::lock_guard<std::mutex> lock(p_->m);
  for (const auto &s : p_->sources)
    if (p_->matches(s->modes, mode))
      list.push_back({s->fd, s->events});
  return list;
}

// --- posted work, observers, sources

void RunLoop::perform(std::function<void()> work, const std::vector<std::string> &modes) {
  if (!work)
    return;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    p_->performs.push_back(PerformEntry{std::move(work), ModeSet(modes.begin(), modes.end())});
  }
  p_->wake();
}

RunLoop::Token RunLoop::addObserver(unsigned activities, bool repeats, int order,
                                    std::function<void(unsigned)> callback, const std::string &mode) {
  std::lock_guard<std::mutex> lock(p_->m);
  auto e = std::make_shared<ObserverEntry>();
  e->id = p_->nextToken++;
  e->activities = activities;
  e->repeats = repeats;
  e->order = order;
  e->callback = std::move(callback);
  e->modes.insert(mode);
  p_->observers.push_back(e);
  return e->id;
}

void RunLoop::removeObserver(Token token) {
  std::shared_ptr<ObserverEntry> gone;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    for (auto it = p_->observers.begin(); it != p_->observers.end(); ++it)
      if ((*it)->id == token) {
        gone = *it;
        gone->removed = true;
        p_->observers.erase(it);
        break;
      }
  }
}

RunLoop::Token RunLoop::addDescriptorSource(int fd, short events, std::function<void(short)> callback,
                                            const std::string &mode) {
  Token id;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    auto e = std::make_shared<SourceEntry>();
    e->id = id = p_->nextToken++;
    e->fd = fd;
    e->events = events;
    e->callback = std::move(callback);
    e->modes.insert(mode);
    p_->sources.push_back(e);
  }
  p_->wake();
  return id;
}

void RunLoop::removeSource(Token token) {
  std::shared_ptr<SourceEntry> gone;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    for (auto it = p_->sources.begin(); it != p_->sources.end(); ++it)
      if ((*it)->id == token) {
        gone = *it;
        gone->removed = true;
        p_->sources.erase(it);
        break;
      }
  }
  p_->wake();
}

// --- running

namespace {

struct FrameGuard {
  std::mutex &m;
  std::vector<Frame *> &frames;
  Frame *frame;
  ~FrameGuard() {
    std::lock_guard<std::mutex> lock(m);
    std::erase(frames, frame);
  }
};

} // namespace

// Leaves the wake descriptor readable for whoever watches it from outside
// (a binding to another event loop) when this run may have taken a wake
// that was not for it: work of this mode posted after its last turn, or
// anything, when the mode is not one of the common modes.
void RunLoop::passOnWake(const std::string &mode) {
  bool again = false;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    if (!p_->commonModes.count(mode)) {
      again = true;
    } else {
      for (const auto &pe : p_->performs)
        if (p_->matches(pe.modes, mode)) {
          again = true;
          break;
        }
    }
  }
  if (again)
    p_->wake();
}

void RunLoop::notify(const std::string &mode, unsigned activity) {
  std::vector<std::shared_ptr<ObserverEntry>> todo;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    for (auto &o : p_->observers)
      if ((o->activities & activity) && p_->matches(o->modes, mode))
        todo.push_back(o);
    std::stable_sort(todo.begin(), todo.end(), [](const auto &a, const auto &b) { return a->order < b->order; });
    // One-shot observers leave before they are called.
    for (auto &o : todo)
      if (!o->repeats) {
        o->removed = true;
        std::erase(p_->observers, o);
      }
  }
  for (auto &o : todo) {
    if (o->repeats && o->removed)
      continue;
    o->callback(activity);
  }
}

// Runs posted work that was waiting when the call began.
bool RunLoop::doPerforms(const std::string &mode) {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    for (auto it = p_->performs.begin(); it != p_->performs.end();) {
      if (p_->matches(it->modes, mode)) {
        todo.push_back(std::move(it->work));
        it = p_->performs.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto &w : todo)
    w();
  return !todo.empty();
}

// Fires every timer of the mode that is due, each once, earliest first.
bool RunLoop::doTimers(const std::string &mode, bool returnAfterSourceHandled) {
  TimeInterval now = Clock::current()->now();
  struct Due {
    std::shared_ptr<Timer> timer;
    TimeInterval date;
    uint64_t seq;
  };
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> lock(p_->m);
    for (auto &[t, e] : p_->timers) {
      if (!p_->matches(e.modes, mode))
        continue;
      std::lock_guard<std::mutex> tlock(t->p_->m);
      if (t->p_->valid && t->p_->fireDate <= now)
        due.push_back({e.timer, t->p_->fireDate, t->p_->seq});
    }
  }
  std::sort(due.begin(), due.end(),
            [](const Due &a, const Due &b) { return a.date != b.date ? a.date < b.date : a.seq < b.seq; });
  bool fired = false;
  for (auto &d : due) {
    Timer &t = *d.timer;
    Timer::Callback cb;
    bool oneShot = false;
    {
      std::lock_guard<std::mutex> tlock(t.p_->m);
      if (!t.p_->valid)
        continue; // invalidated by an earlier callback of this pass
      if (t.repeats_) {
        // Missed firings are not made up: the next date is the first
        // multiple of the interval after now.
        double n = std::floor((now - t.p_->fireDate) / t.interval_) + 1;
        t.p_->fireDate += n * t.interval_;
        cb = t.p_->callback;
      } else {
        t.p_->valid = false;
        cb = std::move(t.p_->callback);
        t.p_->callback = nullptr;
        oneShot = true;
      }
    }
    if (oneShot) {
      std::lock_guard<std::mutex> lock(p_->m);
      p_->timers.erase(&t);
    }
    fired = true;
    if (cb)
      cb(t);
    if (returnAfterSourceHandled)
      break;
  }
  return fired;
}

struct RunLoop::ReadySource {
  std::shared_ptr<SourceEntry> source;
  short revents;
};

// Polls the wake descriptor and the mode's sources for at most `timeoutMs`;
// answers the sources that are ready.  Sets *woken when the poll consumed a
// wake-up: what it announced (a perform, a timer or a clock change) must be
// looked at before the loop sleeps again.
std::vector<RunLoop::ReadySource> RunLoop::pollSources(const std::string &mode, int timeoutMs, bool *woken) {
  std::vector<std::shared_ptr<SourceEntry>> list;
  std::vector<struct pollfd> fds;
  fds.push_back({p_->wakeFd, POLLIN, 0});
  {
    std::lock_guard<std::mutex> lock(p_->m);
    for (auto &s : p_->sources)
      if (p_->matches(s->modes, mode)) {
        list.push_back(s);
        fds.push_back({s->fd, s->events, 0});
      }
  }
  std::vector<ReadySource> ready;
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    return ready;
  if (fds[0].revents) {
    p_->drainWake();
    *woken = true;
  }
  for (size_t i = 1; i < fds.size(); i++)
    if (fds[i].revents)
      ready.push_back({list[i - 1], fds[i].revents});
  return ready;
}

// Serves ready sources (one only, when asked to return after one).
bool RunLoop::serveSources(const std::vector<ReadySource> &ready, bool returnAfterSourceHandled) {
  bool handled = false;
  for (const auto &r : ready) {
    if (r.source->removed)
      continue;
    if (r.revents & POLLNVAL) {
      log_printf("RunLoop: descriptor %d of a source is not open; removing the source", r.source->fd);
      removeSource(r.source->id);
    }
    handled = true;
    r.source->callback(r.revents);
    if (returnAfterSourceHandled)
      break;
  }
  return handled;
}

RunLoopResult RunLoop::runMode(const std::string &mode, TimeInterval seconds, bool returnAfterSourceHandled) {
  if (gettid() != p_->owner)
    assertion_failed("RunLoop::runMode called on a thread that does not own the loop");

  Frame frame{mode};
  {
    std::lock_guard<std::mutex> lock(p_->m);
    if (p_->modeIsEmptyLocked(mode)) {
      // A pass of a common mode clears the wake; another mode's leaves it.
      if (p_->commonModes.count(mode))
        p_->drainWake();
      return RunLoopResult::Finished;
    }
    p_->frames.push_back(&frame);
  }
  FrameGuard guard{p_->m, p_->frames, &frame};

  // Set when a poll consumed a wake-up (see pollSources).
  bool woken = false;
  const TimeInterval deadline = Clock::current()->now() + std::max(seconds, 0.0);
  RunLoopResult result = RunLoopResult::TimedOut;

  auto stopped = [&] {
    std::lock_guard<std::mutex> lock(p_->m);
    return frame.stopped;
  };

  notify(mode, kRunLoopEntry);
  for (;;) {
    if (stopped()) {
      result = RunLoopResult::Stopped;
      break;
    }
    notify(mode, kRunLoopBeforeTimers);
    notify(mode, kRunLoopBeforeSources);
    woken = false; // what woke the last wait is looked at now
    bool handled = doPerforms(mode);
    if (!(handled && returnAfterSourceHandled))
      handled = doTimers(mode, returnAfterSourceHandled) || handled;
    if (!(handled && returnAfterSourceHandled))
      handled = serveSources(pollSources(mode, 0, &woken), returnAfterSourceHandled) || handled;
    if (handled && returnAfterSourceHandled) {
      result = RunLoopResult::HandledSource;
      break;
    }
    if (stopped()) {
      result = RunLoopResult::Stopped;
      break;
    }
    auto clock = Clock::current();
    TimeInterval now = clock->now();
    if (now >= deadline) {
      result = RunLoopResult::TimedOut;
      break;
    }
    bool workPending = false;
    {
      std::lock_guard<std::mutex> lock(p_->m);
      if (p_->modeIsEmptyLocked(mode)) {
        result = RunLoopResult::Finished;
        break;
      }
      for (const auto &pe : p_->performs)
        if (p_->matches(pe.modes, mode))
          workPending = true;
    }
    int timeoutMs = 0;
    // A wake-up taken by the look at ready sources (after the timers were
    // looked at: a timer may have become due) means no sleep this pass.
    if (!workPending && !woken) {
      if (clock->isFake()) {
        timeoutMs = -1; // only advancing the clock (which wakes us) moves time
      } else {
        TimeInterval until = deadline;
        if (auto next = nextTimerDate(mode))
          until = std::min(until, *next);
        timeoutMs = until > now + 1e9 ? -1 : millisecondsUntil(until, now);
      }
    }
    notify(mode, kRunLoopBeforeWaiting);
    std::vector<ReadySource> ready = pollSources(mode, timeoutMs, &woken);
    notify(mode, kRunLoopAfterWaiting);
    handled = serveSources(ready, returnAfterSourceHandled);
    if (handled && returnAfterSourceHandled) {
      result = RunLoopResult::HandledSource;
      break;
    }
  }
  notify(mode, kRunLoopExit);
  passOnWake(mode);
  return result;
}

void RunLoop::run() {
  for (;;) {
    RunLoopResult r = runMode(kRunLoopDefaultMode, 1e10);
    if (r == RunLoopResult::Stopped || r == RunLoopResult::Finished)
      return;
  }
}

// ---------------------------------------------------------------------------

void performOnMainThread(std::function<void()> work, bool waitUntilDone) {
  if (!work)
    return;
  if (!waitUntilDone) {
    RunLoop::main().perform(std::move(work), {kRunLoopCommonModes});
    return;
  }
  if (RunLoop::isMainThread()) {
    work();
    return;
  }
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  RunLoop::main().perform(
      [w = std::move(work), done] {
        struct Signal {
          Done &d;
          ~Signal() {
            std::lock_guard<std::mutex> lock(d.m);
            d.done = true;
            d.cv.notify_all();
          }
        } signal{*done};
        w();
      },
      {kRunLoopCommonModes});
  std::unique_lock<std::mutex> lock(done->m);
  done->cv.wait(lock, [&] { return done->done; });
}
