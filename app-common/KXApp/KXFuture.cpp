#include "app-common/KXApp/KXFuture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/foundation/assertion.h"

// ---------------------------------------------------------------- KXFuture

void KXFuture::addDelegate(KXFutureDelegate *delegate) {
  std::unique_lock<std::recursive_mutex> guard(lock_);
  if (resolved_) {
    guard.unlock();
    delegate->didResolveFuture(this);
    return;
  }
  delegates_.push_back(delegate);
}

void KXFuture::removeDelegate(KXFutureDelegate *delegate) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (resolved_)
    return;
  delegates_.erase(std::remove(delegates_.begin(), delegates_.end(), delegate), delegates_.end());
}

void KXFuture::wait() {
  if (valid())
    return;
  KXFutureSynchronizer synchronizer(shared_from_this());
  synchronizer.wait();
}

void KXFuture::waitUntilDate(std::chrono::system_clock::time_point date) {
  if (valid())
    return;
  KXFutureSynchronizer synchronizer(shared_from_this());
  synchronizer.waitUntilDate(date);
}

KXFutureValue KXFuture::value() {
  wait();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return primitiveValue();
}

void KXFuture::didResolve() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (resolved_)
    return;
  // Delegates added from inside a callback are told at once, because the
  // marker is installed before anyone is called; those already registered
  // are told in the order they registered.
  std::vector<KXFutureDelegate *> delegates = std::move(delegates_);
  delegates_.clear();
  resolved_ = true;
  for (KXFutureDelegate *delegate : delegates)
    delegate->didResolveFuture(this);
}

// ---------------------------------------------------- KXFutureSynchronizer

KXFutureSynchronizer::KXFutureSynchronizer(std::shared_ptr<KXFuture> future) : future_(std::move(future)) {
  future_->addDelegate(this);
}

KXFutureSynchronizer::~KXFutureSynchronizer() { future_->removeDelegate(this); }

std::unique_ptr<KXFutureSynchronizer> KXFutureSynchronizer::synchronizerWithFuture(std::shared_ptr<KXFuture> future) {
  return std::make_unique<KXFutureSynchronizer>(std::move(future));
}

void KXFutureSynchronizer::didResolveFuture(KXFuture *) {
  std::lock_guard<std::mutex> guard(mutex_);
  condition_ = 1;
  conditionChanged_.notify_all();
}

void KXFutureSynchronizer::wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  conditionChanged_.wait(guard, [this] { return condition_ == 1; });
}

void KXFutureSynchronizer::waitUntilDate(std::chrono::system_clock::time_point date) {
  std::unique_lock<std::mutex> guard(mutex_);
  conditionChanged_.wait_until(guard, date, [this] { return condition_ == 1; });
}

// ------------------------------------------------------------ KXValueFuture

namespace {
template <typename T> struct MakeShared : T {
  MakeShared() = default;
};
} // namespace

std::shared_ptr<KXValueFuture> KXValueFuture::future() { return std::make_shared<MakeShared<KXValueFuture>>(); }

KXValueFuture::~KXValueFuture() {
  if (otherFuture_)
    otherFuture_->removeDelegate(this);
}

void KXValueFuture::setValue(KXFutureValue value) {
  if (valid_.load(std::memory_order_acquire)) {
    char buf[256];
    snprintf(buf, sizeof buf, "*** Assertion failure in -[KXValueFuture setValue:] <KXValueFuture: %p>, %s:%u: %s",
             static_cast<void *>(this), "app-common/KXApp/KXFuture", __LINE__, "Cannot set futures twice!");
    assertion_failed(std::string(buf));
  }
  value_ = std::move(value);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  valid_.store(true, std::memory_order_release);
  didResolve();
}

KXFutureValue KXValueFuture::primitiveValue() const { return value_; }

void KXValueFuture::didResolveFuture(KXFuture *future) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!valid())
    setValue(future->value());
}

void KXValueFuture::takeValueFrom(std::shared_ptr<KXValueFuture> source) {
  if (source == otherFuture_)
    return;
  if (otherFuture_)
    otherFuture_->removeDelegate(this);
  otherFuture_ = std::move(source);
  if (otherFuture_)
    otherFuture_->addDelegate(this);
}

// ------------------------------------------------------------ KXErrorFuture

std::shared_ptr<KXErrorFuture> KXErrorFuture::future() { return std::make_shared<MakeShared<KXErrorFuture>>(); }

std::shared_ptr<const Error> KXErrorFuture::error() { return std::static_pointer_cast<const Error>(value()); }

void KXErrorFuture::setError(std::shared_ptr<const Error> error) { setValue(std::move(error)); }

bool KXErrorFuture::succeeded() { return error() == nullptr; }

// --------------------------------------------------------- KXCompoundFuture

std::shared_ptr<KXCompoundFuture>
KXCompoundFuture::futureWithChildren(std::vector<std::shared_ptr<KXFuture>> children) {
  auto future = std::make_shared<MakeShared<KXCompoundFuture>>();
  future->initWithChildren(std::move(children));
  return future;
}

void KXCompoundFuture::initWithChildren(std::vector<std::shared_ptr<KXFuture>> children) {
  children_ = std::move(children);
  waiting_.store(children_.size(), std::memory_order_release);
  if (children_.empty()) {
    // Valid from the start: resolve now so that delegates added later are
    // told at once like those of any resolved future.
    didResolve();
    return;
  }
  for (const auto &child : children_)
    child->addDelegate(this);
}

KXCompoundFuture::~KXCompoundFuture() {
  for (const auto &child : children_)
    child->removeDelegate(this);
}

void KXCompoundFuture::didResolveFuture(KXFuture *future) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (waiting_.load(std::memory_order_acquire) == 0)
    return;
  KXFutureValue childValue = future->value();
  value_ = childValue;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (childValue) {
    waiting_.store(0, std::memory_order_release);
    didResolve();
  } else if (waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    didResolve();
  }
}

bool KXCompoundFuture::valid() const { return waiting_.load(std::memory_order_acquire) == 0; }

KXFutureValue KXCompoundFuture::primitiveValue() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return value_;
}
