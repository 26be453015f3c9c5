// The framework's lock: a plain (non-recursive) mutex with one condition
// variable that remembers its holder and turns misuse (locking twice on one
// thread, unlocking or waiting without holding it) into an assertion failure
// instead of a deadlock.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>

class KXCondition {
public:
  KXCondition();
  // The lock must be free; destroying a held lock ends the process.
  ~KXCondition();
  KXCondition(const KXCondition &) = delete;
  KXCondition &operator=(const KXCondition &) = delete;

  void lock();
  bool tryLock();
  void unlock();
  void wait();
  // Waits until `date` at the latest: true when woken by signal or
  // broadcast, false when the deadline passed or the wait failed.  The
  // caller holds the lock again in both cases.
  bool waitUntilDate(std::chrono::system_clock::time_point date);
  void broadcast();
  void signal();

  void setName(std::optional<std::string> name) { name_ = std::move(name); }
  const std::optional<std::string> &name() const { return name_; }
  std::string description() const;

private:
  void check(bool ok, const char *operation, const char *text, unsigned line) const;
  void recordHolder(const char *operation, unsigned line);

  pthread_mutex_t mutex_;
  pthread_cond_t condition_;
  std::optional<std::string> name_;
  // Written only by the thread that holds `mutex_`; read unlocked only to
  // compare with the calling thread.
  std::atomic<std::thread::id> thread_with_lock_{};
};
