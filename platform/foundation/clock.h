// The clock that run loops and timers measure time with.
//
// The process has one clock, the system's monotonic clock unless a test
// installs a fake one.  A fake clock stands still until the test advances
// it; advancing wakes every run loop so that timers that became due fire.
#pragma once

#include <memory>

// Seconds.
using TimeInterval = double;

// Whole milliseconds from `now` until `date`, rounded up, 0 when it has
// passed and INT_MAX at most: a poll(2) or Qt timer interval.
int millisecondsUntil(TimeInterval date, TimeInterval now);

class Clock {
public:
  virtual ~Clock() = default;
  // Seconds since an arbitrary fixed point; never goes backwards.
  virtual TimeInterval now() const = 0;
  // True for clocks that do not move by themselves: a run loop waiting for
  // a timer then sleeps until it is woken instead of for the real interval.
  virtual bool isFake() const { return false; }

  // The process clock.
  static std::shared_ptr<Clock> current();
  // Installs `clock` as the process clock; null restores the system clock.
  // Timers scheduled before keep their fire dates, so install before
  // scheduling any.
  static void install(std::shared_ptr<Clock> clock);
  static std::shared_ptr<Clock> system();
};

class FakeClock : public Clock {
public:
  explicit FakeClock(TimeInterval start = 1000.0);
  TimeInterval now() const override;
  bool isFake() const override { return true; }
  // Moves time forward (negative steps are ignored) and wakes every run loop.
  void advance(TimeInterval seconds);

private:
  struct State;
  std::shared_ptr<State> state_;
};

// Installs a fake clock for the life of the object (tests).
class ScopedFakeClock {
public:
  ScopedFakeClock();
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock &) = delete;
  ScopedFakeClock &operator=(const ScopedFakeClock &) = delete;

  FakeClock &clock() { return *clock_; }
  TimeInterval now() const { return clock_->now(); }
  void advance(TimeInterval seconds) { clock_->advance(seconds); }

private:
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
};
