#include "app-common/KXApp/KXCondition.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"

// The owner checks are part of the framework library; a program that
// compiles this file itself may leave them out with KXAPP_NO_OWNER_CHECKS.
#ifndef KXAPP_NO_OWNER_CHECKS
#define KX_CONDITION_CHECK(ok, operation, text) check((ok), (operation), (text), __LINE__)
#else
#define KX_CONDITION_CHECK(ok, operation, text) ((void)0)
#endif

namespace {
constexpr const char *kSourceFile = "app-common/KXApp/KXCondition";
}

KXCondition::KXCondition() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&condition_, nullptr);
}

KXCondition::~KXCondition() {
  if (thread_with_lock_.load(std::memory_order_relaxed) != std::thread::id()) {
    // Process-ending in every build: a held lock is about to vanish.
    log_printf("Assertion !thread_with_lock failed in ~KXCondition (%s:%u)", kSourceFile, __LINE__);
    abort();
  }
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

void KXCondition::check(bool ok, const char *operation, const char *text, unsigned line) const {
  if (ok)
    return;
  char buf[512];
  snprintf(buf, sizeof buf, "*** Assertion failure in -[KXCondition %s] %s, %s:%u: %s", operation,
           description().c_str(), kSourceFile, line, text);
  assertion_failed(std::string(buf));
}

void KXCondition::recordHolder(const char *operation, unsigned line) {
  (void)operation;
  (void)line;
  KX_CONDITION_CHECK(thread_with_lock_.load(std::memory_order_relaxed) == std::thread::id(), operation,
                     "Already locked!");
  thread_with_lock_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void KXCondition::lock() {
  KX_CONDITION_CHECK(thread_with_lock_.load(std::memory_order_relaxed) != std::this_thread::get_id(), "lock",
                     "Dead lock!");
  pthread_mutex_lock(&mutex_);
#ifndef KXAPP_NO_OWNER_CHECKS
  if (thread_with_lock_.load(std::memory_order_relaxed) != std::thread::id()) {
    pthread_mutex_unlock(&mutex_);
    check(false, "lock", "Already locked!", __LINE__);
  }
#endif
  thread_with_lock_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool KXCondition::tryLock() {
  KX_CONDITION_CHECK(thread_with_lock_.load(std::memory_order_relaxed) != std::this_thread::get_id(), "tryLock",
                     "Dead lock!");
  if (pthread_mutex_trylock(&mutex_) != 0)
    return false;
#ifndef KXAPP_NO_OWNER_CHECKS
  if (thread_with_lock_.load(std::memory_order_relaxed) != std::thread::id()) {
    pthread_mutex_unlock(&mutex_);
    check(false, "tryLock", "Already locked!", __LINE__);
  }
#endif
  thread_with_lock_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void KXCondition::unlock() {
  KX_CONDITION_CHECK(thread_with_lock_.load(std::memory_order_relaxed) == std::this_thread::get_id(), "unlock",
                     "Not locked!");
  thread_with_lock_.store(std::thread::id(), std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}

void KXCondition::wait() {
  KX_CONDITION_CHECK(thread_with_lock_.load(std::memory_order_relaxed) == std::this_thread::get_id(), "wait",
                     "Not locked!");
  thread_with_lock_.store(std::thread::id(), std::memory_order_relaxed);
  pthread_cond_wait(&condition_, &mutex_);
  recordHolder("wait", __LINE__);
}

bool KXCondition::waitUntilDate(std::chrono::system_clock::time_point date) {
  KX_CONDITION_CHECK(thread_with_lock_.load(std::memory_order_relaxed) == std::this_thread::get_id(),
                     "waitUntilDate", "Not locked!");
  // Seconds since 1970 and the rest of the second in nanoseconds.
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch());
  long long nanoseconds = sinceEpoch.count();
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  if (deadline.tv_nsec < 0) {
    deadline.tv_nsec += 1000000000;
    deadline.tv_sec -= 1;
  }
  if (deadline.tv_sec < 0) {
    deadline.tv_sec = 0;
    deadline.tv_nsec = 0;
  }
  thread_with_lock_.store(std::thread::id(), std::memory_order_relaxed);
  int rc = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
  recordHolder("waitUntilDate", __LINE__);
  return rc == 0;
}

void KXCondition::broadcast() { pthread_cond_broadcast(&condition_); }
void KXCondition::signal() { pthread_cond_signal(&condition_); }

std::string KXCondition::description() const {
  char buf[64];
  snprintf(buf, sizeof buf, "<KXCondition: %p>", static_cast<const void *>(this));
  std::string text = buf;
  if (name_)
    text += " '" + *name_ + "'";
  return text;
}
