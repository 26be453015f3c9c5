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

std::mutex g_clockMutex;

std::shared_ptr<Clock> &installedClock() {
  static std::shared_ptr<Clock> clock = Clock::system();
  return clock;
}

} // namespace

std::shared_ptr<Clock> Clock::system() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<Clock> Clock::current() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return installedClock();
}

void Clock::install(std::shared_ptr<Clock> clock) {
  {
    std::lock_guard<std::mutex> lock(g_clockMutex);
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
