// Run loops: one per thread that asks for it (the main thread's among them).
//
// A run loop runs in one mode at a time and serves only what was added in
// that mode: timers, descriptor sources, observers and posted work.  The
// default mode serves normal work; a private mode (any other name) lets a
// thread wait for one thing while nothing else of the thread runs.  Runs
// nest: a callback may run its own thread's loop again, in any mode.
//
// Everything may be added, removed or posted from any thread; callbacks run
// on the loop's thread with no lock of the loop held.  A run loop is run
// only by its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"

inline constexpr const char *kRunLoopDefaultMode = "DefaultRunLoopMode";
// Stands for every mode in the loop's set of common modes (initially the
// default mode alone; see RunLoop::addCommonMode).
inline constexpr const char *kRunLoopCommonModes = "CommonRunLoopModes";

// Activities an observer can watch (bit values).
enum RunLoopActivity : unsigned {
  kRunLoopEntry = 1u << 0,
  kRunLoopBeforeTimers = 1u << 1,
  kRunLoopBeforeSources = 1u << 2,
  kRunLoopBeforeWaiting = 1u << 5,
  kRunLoopAfterWaiting = 1u << 6,
  kRunLoopExit = 1u << 7,
  kRunLoopAllActivities = 0x0FFFFFFFu,
};

enum class RunLoopResult {
  Finished = 1,      // the mode had nothing to serve
  Stopped = 2,       // stop() was called
  TimedOut = 3,      // the time given ran out
  HandledSource = 4, // one source or timer was served (when asked to return then)
};

class RunLoop;

// A one-shot or repeating timer.  Added to one run loop, in one or more
// modes, it fires there until it is invalidated (a one-shot timer
// invalidates itself before it fires).  The loop keeps a scheduled timer
// alive.
class Timer : public std::enable_shared_from_this<Timer> {
public:
  using Callback = std::function<void(Timer &)>;

  // A timer that fires `interval` seconds from now (by the process clock),
  // and then every `interval` seconds when it repeats.  Not yet scheduled.
  static std::shared_ptr<Timer> create(TimeInterval interval, bool repeats, Callback callback);
  // The same, scheduled on the calling thread's run loop in `mode`.
  static std::shared_ptr<Timer> scheduled(TimeInterval interval, bool repeats, Callback callback,
                                          const std::string &mode = kRunLoopDefaultMode);

  // Stops the timer for good and takes it off its loop.  A timer
  // invalidated before it starts firing never fires.  (A callback already
  // running on the loop's thread is not waited for: callers that cancel from
  // another thread and share state with the callback guard that state.)
  void invalidate();
  bool isValid() const;

  TimeInterval fireDate() const;
  TimeInterval interval() const { return interval_; }
  bool repeats() const { return repeats_; }

  ~Timer();

private:
  friend class RunLoop;
  struct Private;
  Timer(TimeInterval interval, bool repeats, Callback callback);

  const TimeInterval interval_;
  const bool repeats_;
  std::unique_ptr<Private> p_;
};

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
  using Token = uint64_t; // identifies an observer or a source; 0 is none

  // The calling thread's loop, created on first use.  A thread's loop goes
  // when the thread ends (the main thread's never does): other threads that
  // post to it hold it through currentShared().
  static RunLoop &current();
  static std::shared_ptr<RunLoop> currentShared();
  // The main thread's loop (the process's first thread); may be asked from
  // any thread.
  static RunLoop &main();
  static std::shared_ptr<RunLoop> mainShared();
  static bool isMainThread();

  ~RunLoop();
  RunLoop(const RunLoop &) = delete;
  RunLoop &operator=(const RunLoop &) = delete;

  // Timers.  Adding an invalid timer, or a timer already on another loop,
  // does nothing.
  void addTimer(const std::shared_ptr<Timer> &timer, const std::string &mode = kRunLoopDefaultMode);

  // Posted work: runs once, in order of posting among the work of the mode
  // the loop runs in, on the loop's thread.  Never runs at once, even when
  // posted from the loop's own thread.
  void perform(std::function<void()> work, const std::vector<std::string> &modes = {kRunLoopDefaultMode});
  // Work run once, `delay` seconds from now; answers its timer (invalidate
  // it to cancel).
  std::shared_ptr<Timer> performAfterDelay(std::function<void()> work, TimeInterval delay,
                                           const std::string &mode = kRunLoopDefaultMode);

  // Observers: `callback` runs with the activity whenever the loop reaches
  // one of `activities` in `mode`; in ascending `order`, then by age.  A
  // non-repeating observer is removed after its first call.
  Token addObserver(unsigned activities, bool repeats, int order, std::function<void(unsigned)> callback,
                    const std::string &mode = kRunLoopDefaultMode);
  void removeObserver(Token token);

  // Descriptor sources: `callback` runs with poll(2)'s revents when `fd` is
  // ready for `events` (POLLIN, POLLOUT) while the loop runs in `mode`.  The
  // descriptor stays the caller's; remove the source before closing it.  A
  // descriptor that is no longer open (POLLNVAL) gets one last call and its
  // source is removed.
  Token addDescriptorSource(int fd, short events, std::function<void(short)> callback,
                            const std::string &mode = kRunLoopDefaultMode);
  void removeSource(Token token);

  // Runs the loop in `mode` for at most `seconds` (by the process clock; 0 is
  // one pass without waiting), or until stop(), or, when
  // `returnAfterSourceHandled`, until one source, timer or posted work was
  // served.  Answers Finished at once when the mode has nothing to serve.
  RunLoopResult runMode(const std::string &mode, TimeInterval seconds, bool returnAfterSourceHandled = false);
  // Runs the default mode until stop() or until it has nothing to serve.
  void run();

  // Makes the innermost running runMode() return Stopped; from any thread.
  // Nothing happens when the loop is not running.
  void stop();
  // The mode of the innermost run, or an empty string when not running.
  std::string currentMode() const;
  bool isRunning() const { return !currentMode().empty(); }

  // Wakes the loop when it sleeps (so that it reconsiders its work).
  void wakeUp();

  // Adds a mode to the set that kRunLoopCommonModes stands for.
  void addCommonMode(const std::string &mode);

  // For binding the loop to another event loop (the GUI's): a descriptor
  // that becomes readable whenever the loop has been woken, and the fire
  // date of the earliest timer of `mode`.  The binding runs
  // runMode(mode, 0) when either comes due; the pass clears the descriptor.
  int wakeDescriptor() const;
  std::optional<TimeInterval> nextTimerDate(const std::string &mode = kRunLoopDefaultMode) const;
  // The descriptor sources of `mode` (those added in it, and in the common
  // modes when `mode` is one), in the order they were added, so that the
  // other event loop can wake when one of them is ready.  A pass leaves the
  // wake descriptor readable when posted work of its mode is still waiting,
  // and a run of a mode outside the common modes leaves it readable too (it
  // may have taken a wake meant for the common modes' work).
  struct DescriptorSource {
    int fd;
    short events;
  };
  std::vector<DescriptorSource> descriptorSources(const std::string &mode = kRunLoopDefaultMode) const;

  // Wakes every run loop of the process (the fake clock uses it).
  static void wakeAll();

private:
  struct Private;
  struct ReadySource;
  friend class Timer;
  RunLoop();
  static std::shared_ptr<RunLoop> makeForThisThread();
  // The steps of a runMode() pass, for the mode it runs in.
  void notify(const std::string &mode, unsigned activity);
  bool doPerforms(const std::string &mode);
  bool doTimers(const std::string &mode, bool returnAfterSourceHandled);
  std::vector<ReadySource> pollSources(const std::string &mode, int timeoutMs, bool *woken);
  bool serveSources(const std::vector<ReadySource> &ready, bool returnAfterSourceHandled);
  void passOnWake(const std::string &mode);
  std::unique_ptr<Private> p_;
};

// Posts work to the main thread's run loop in the common modes.  With
// `waitUntilDone` the caller waits until it has run (on the main thread
// itself it then runs at once).
void performOnMainThread(std::function<void()> work, bool waitUntilDone = false);
