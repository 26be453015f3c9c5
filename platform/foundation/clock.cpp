#include "platform/foundation/clock.h"

#include <climits>
#include <cmath>
#include <mutex>
#include <time.h>

#include "platform/foundation/runloop.h"

namespace {

class SystemClock : public Clock {
public:
  TimeInterval now() const override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
};

// Never destroyed: threads that outlive main (the run loops of immortal
// singletons) still ask for the time while static objects are destroyed.
std::mutex &clockMutex() {
  static std::mutex *mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<Clock> &installedClock() {
  static std::shared_ptr<Clock> *clock = new std::shared_ptr<Clock>(Clock::system());
  return *clock;
}

} // namespace

std::shared_ptr<Clock> Clock::system() {
  static std::shared_ptr<Clock> *clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

std::shared_ptr<Clock> Clock::current() {
  std::lock_guard<std::mutex> lock(clockMutex());
  return installedClock();
}

void Clock::install(std::shared_ptr<Clock> clock) {
  {
    std::lock_guard<std::mutex> lock(clockMutex());
    installedClock() = clock ? std::move(clock) : system();
  }
  RunLoop::wakeAll();
}

struct FakeClock::State {
  mutable std::mutex m;
  TimeInterval now;
};

FakeClock::FakeClock(TimeInterval start) : state_(std::make_shared<State>()) { state_->now = start; }

TimeInterval FakeClock::now() const {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->now;
}

void FakeClock::advance(TimeInterval seconds) {
  if (seconds > 0) {
    std::lock_guard<std::mutex> lock(state_->m);
    state_->now += seconds;
  }
  RunLoop::wakeAll();
}

ScopedFakeClock::ScopedFakeClock() : clock_(std::make_shared<FakeClock>()), previous_(Clock::current()) {
  Clock::install(clock_);
}

ScopedFakeClock::~ScopedFakeClock() { Clock::install(previous_); }

int millisecondsUntil(TimeInterval date, TimeInterval now) {
  double ms = std::ceil((date - now) * 1000.0);
  if (!(ms > 0))
    return 0;
  if (ms > INT_MAX)
    return INT_MAX;
  return static_cast<int>(ms);
}
