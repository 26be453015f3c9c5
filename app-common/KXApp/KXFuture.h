// Set-once futures: objects that stand for a result arriving later, that any
// thread can wait for, and that tell their delegates exactly once when the
// result arrives.
//
// Values are object references (`KXFutureValue`, null allowed); an error
// future's value is an Error.  Futures are shared objects: make them with the
// class factories and keep them in shared pointers.  Delegates are not owned:
// a delegate removes itself before it goes away.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "platform/foundation/error.h"

using KXFutureValue = std::shared_ptr<const void>;

class KXFuture;

class KXFutureDelegate {
public:
  virtual ~KXFutureDelegate() = default;
  virtual void didResolveFuture(KXFuture *future) = 0;
};

class KXFuture : public std::enable_shared_from_this<KXFuture> {
public:
  virtual ~KXFuture() = default;
  KXFuture(const KXFuture &) = delete;
  KXFuture &operator=(const KXFuture &) = delete;

  // Tells `delegate` at once (on this thread) when already resolved,
  // otherwise once when the future resolves.
  void addDelegate(KXFutureDelegate *delegate);
  // Removes every registration of `delegate`; nothing once resolved.
  void removeDelegate(KXFutureDelegate *delegate);

  void wait();
  // Waits at most until `date`; test `valid()` afterwards.
  void waitUntilDate(std::chrono::system_clock::time_point date);

  virtual bool valid() const = 0;
  // Waits, then answers the value.
  KXFutureValue value();

protected:
  KXFuture() = default;
  virtual KXFutureValue primitiveValue() const = 0;
  // Called by subclasses exactly once, when the value is fixed.
  void didResolve();

  // Guards the delegate list and the notification; recursive because a
  // future resolving from a delegate callback takes it again.
  mutable std::recursive_mutex lock_;

private:
  bool resolved_ = false; // the resolved marker: the list is gone for good
  std::vector<KXFutureDelegate *> delegates_;
};

// Waits for one future (the helper of `wait` and `waitUntilDate`).
class KXFutureSynchronizer : public KXFutureDelegate {
public:
  explicit KXFutureSynchronizer(std::shared_ptr<KXFuture> future);
  ~KXFutureSynchronizer() override;
  static std::unique_ptr<KXFutureSynchronizer> synchronizerWithFuture(std::shared_ptr<KXFuture> future);

  void didResolveFuture(KXFuture *future) override;
  void wait();
  void waitUntilDate(std::chrono::system_clock::time_point date);

private:
  std::shared_ptr<KXFuture> future_;
  std::mutex mutex_;
  std::condition_variable conditionChanged_;
  int condition_ = 0; // 1 once the future resolved
};

class KXValueFuture : public KXFuture, public KXFutureDelegate {
public:
  ~KXValueFuture() override;
  static std::shared_ptr<KXValueFuture> future();

  // Resolves the future; a second call is an assertion failure
  // ("Cannot set futures twice!") and leaves the first value.
  void setValue(KXFutureValue value);
  // Resolves this future with `source`'s value when that resolves.
  void takeValueFrom(std::shared_ptr<KXValueFuture> source);

  bool valid() const override { return valid_.load(std::memory_order_acquire); }
  void didResolveFuture(KXFuture *future) override;

protected:
  KXValueFuture() = default;
  KXFutureValue primitiveValue() const override;

private:
  KXFutureValue value_;
  std::atomic<bool> valid_{false};
  std::shared_ptr<KXValueFuture> otherFuture_;
};

class KXErrorFuture : public KXValueFuture {
public:
  static std::shared_ptr<KXErrorFuture> future();

  // Waits; the error, or null for success.
  std::shared_ptr<const Error> error();
  void setError(std::shared_ptr<const Error> error);
  void setError(const Error &error) { setError(std::make_shared<const Error>(error)); }
  // Waits; true when resolved without an error.
  bool succeeded();

protected:
  KXErrorFuture() = default;
};

// Resolves when all children resolved with null (with null), or at once with
// the first non-null value a child resolves with.
class KXCompoundFuture : public KXFuture, public KXFutureDelegate {
public:
  ~KXCompoundFuture() override;
  static std::shared_ptr<KXCompoundFuture> futureWithChildren(std::vector<std::shared_ptr<KXFuture>> children);

  bool valid() const override;
  void didResolveFuture(KXFuture *future) override;

protected:
  KXCompoundFuture() = default;
  KXFutureValue primitiveValue() const override;

private:
  void initWithChildren(std::vector<std::shared_ptr<KXFuture>> children);

  std::vector<std::shared_ptr<KXFuture>> children_;
  KXFutureValue value_;
  std::atomic<uint64_t> waiting_{0};
};
