#include "shared/disk/DescriptorHolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"

namespace {

struct DiskHash {
  size_t operator()(const KXDiskRef &disk) const { return disk->hash(); }
};
struct DiskEqual {
  bool operator()(const KXDiskRef &a, const KXDiskRef &b) const { return a->isEqual(*b); }
};

// The holder lock and everything it guards besides the holders' own state.
struct Holders {
  std::mutex mutex;
  std::condition_variable closed;
  std::unordered_map<KXDiskRef, DescriptorHolderRef, DiskHash, DiskEqual> byDevice;
  std::unordered_map<const ::cache *, DescriptorHolderRef> byDescriptor;
};

Holders &holders() {
  static Holders *h = new Holders; // used until the process ends
  return *h;
}

// The close observer, apart from the holder lock (it is called without it).
std::mutex &observerMutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::shared_ptr<DescriptorHolder::CloseObserver> &closeObserver() {
  static auto *observer = new std::shared_ptr<DescriptorHolder::CloseObserver>;
  return *observer;
}

} // namespace

std::unique_lock<std::mutex> DescriptorHolder::acquireHolderLock() {
  return std::unique_lock<std::mutex>(holders().mutex);
}

DescriptorHolder::DescriptorHolder(const KXDiskRef &disk) : device_(disk ? disk->copy() : nullptr) {}

DescriptorHolder::~DescriptorHolder() {
  if (useCount_.load() != 0)
    log_printf("Leaked descriptor reference! %s", description().c_str());
  if (timer_)
    timer_->invalidate();
  if (fd_) {
    kx_close(fd_);
    cache_release(fd_);
  }
}

// ---- class operations

DescriptorHolderRef DescriptorHolder::holderForDevice(const KXDiskRef &disk, bool create) {
  if (!disk)
    return nullptr;
  Holders &h = holders();
  std::lock_guard<std::mutex> guard(h.mutex);
  auto it = h.byDevice.find(disk);
  if (it != h.byDevice.end()) {
    if (create)
      it->second->incrementUseCountLocked();
    return it->second;
  }
  if (!create)
    return nullptr;
  auto holder = std::make_shared<DescriptorHolder>(disk);
  h.byDevice.emplace(holder->device_, holder);
  return holder;
}

DescriptorHolderRef DescriptorHolder::holderFromFD(const ::cache *fd, bool forUse) {
  Holders &h = holders();
  std::lock_guard<std::mutex> guard(h.mutex);
  auto it = h.byDescriptor.find(fd);
  if (it == h.byDescriptor.end())
    return nullptr;
  if (forUse)
    it->second->incrementUseCountLocked();
  return it->second;
}

void DescriptorHolder::waitUntilClosedLocked(std::unique_lock<std::mutex> &guard, DescriptorHolder &holder) {
  holders().closed.wait(guard, [&] { return holder.state_ != kStateOpen && holder.state_ != kStateClosing; });
}

void DescriptorHolder::closeDescriptorForDevice(const KXDiskRef &disk) {
  if (!disk)
    return;
  Holders &h = holders();
  std::unique_lock<std::mutex> guard(h.mutex);
  auto it = h.byDevice.find(disk);
  if (it == h.byDevice.end())
    return;
  DescriptorHolderRef holder = it->second;
  holder->closeLocked();
  waitUntilClosedLocked(guard, *holder);
}

void DescriptorHolder::closeAllDescriptors() {
  Holders &h = holders();
  std::unique_lock<std::mutex> guard(h.mutex);
  std::set<DescriptorHolderRef> all;
  for (auto &[disk, holder] : h.byDevice)
    all.insert(holder);
  for (auto &[fd, holder] : h.byDescriptor)
    all.insert(holder);
  for (auto &holder : all)
    holder->closeLocked();
  for (auto &holder : all)
    waitUntilClosedLocked(guard, *holder);
}

void DescriptorHolder::setCloseObserver(CloseObserver observer) {
  std::lock_guard<std::mutex> guard(observerMutex());
  closeObserver() = observer ? std::make_shared<CloseObserver>(std::move(observer)) : nullptr;
}

// ---- state

::cache *DescriptorHolder::fd() const {
  std::lock_guard<std::mutex> guard(holders().mutex);
  return fd_;
}

DescriptorHolder::State DescriptorHolder::state() const {
  std::lock_guard<std::mutex> guard(holders().mutex);
  return state_;
}

bool DescriptorHolder::isOpen() const {
  State s = state();
  return s == kStateOpen || s == kStateClosing;
}

bool DescriptorHolder::writable() const {
  ::cache *descriptor = fd();
  return descriptor && is_kx_fd(descriptor) && kx_fd_is_writable(descriptor);
}

void DescriptorHolder::setFd(::cache *newFd) {
  Holders &h = holders();
  std::lock_guard<std::mutex> guard(h.mutex);
  if (state_ != kStateNew)
    assertion_failed("Descriptor has already been set!");
  if (newFd == nullptr)
    assertion_failed("Cannot set newFd to NULL!");
  fd_ = cache_retain(newFd);
  h.byDescriptor[fd_] = shared_from_this();
  state_ = kStateOpen;
}

// ---- uses

void DescriptorHolder::incrementUseCount() {
  std::lock_guard<std::mutex> guard(holders().mutex);
  incrementUseCountLocked();
}

void DescriptorHolder::incrementUseCountLocked() {
  cancelTimerLocked();
  useCount_.fetch_add(1);
}

void DescriptorHolder::decrementUseCount() { decrementUseCountWithLockAcquired(false); }

void DescriptorHolder::decrementUseCountLocked() { decrementUseCountWithLockAcquired(true); }

void DescriptorHolder::decrementUseCountWithLockAcquired(bool lockAcquired) {
  const int32_t count = useCount_.fetch_sub(1) - 1;
  if (count == -1) {
    useCount_.fetch_add(1);
    assertion_failed("Reference count mismatch!");
  }
  if (count != 0)
    return;
  std::unique_lock<std::mutex> guard(holders().mutex, std::defer_lock);
  if (!lockAcquired)
    guard.lock();
  // A use counted meanwhile keeps the descriptor: only the holder of the
  // last use schedules or performs the close.
  if (useCount_.load() == 0) {
    if (state_ == kStateOpen)
      scheduleCloseLocked();
    else if (state_ == kStateClosing)
      closeLocked();
  }
}

// ---- the delayed close

void DescriptorHolder::cancelTimerLocked() {
  if (!timer_)
    return;
  // The timer's callback holds this holder: keep it alive past invalidate.
  DescriptorHolderRef keep = weak_from_this().lock();
  std::shared_ptr<Timer> timer = std::move(timer_);
  timer_.reset();
  timer->invalidate();
}

void DescriptorHolder::scheduleCloseLocked() {
  cancelTimerLocked();
  DescriptorHolderRef self = shared_from_this();
  auto timer = Timer::create(kCloseDelay, false, [self](Timer &fired) { self->timerFired(&fired); });
  timer_ = timer;
  RunLoop::main().addTimer(timer, kRunLoopDefaultMode);
}

void DescriptorHolder::timerFired(const Timer *timer) {
  std::lock_guard<std::mutex> guard(holders().mutex);
  // A timer cancelled while its callback was on its way does nothing.
  if (timer_.get() != timer)
    return;
  timer_.reset();
  closeLocked();
}

// ---- closing

void DescriptorHolder::close() {
  std::lock_guard<std::mutex> guard(holders().mutex);
  closeLocked();
}

void DescriptorHolder::closeAndWait() {
  std::unique_lock<std::mutex> guard(holders().mutex);
  closeLocked();
  waitUntilClosedLocked(guard, *this);
}

void DescriptorHolder::closeLocked() {
  if (state_ != kStateOpen && state_ != kStateClosing)
    return;
  state_ = kStateClosing;
  if (useCount_.load() != 0)
    return;
  Holders &h = holders();
  DescriptorHolderRef keep = shared_from_this();
  cancelTimerLocked();
  auto it = h.byDevice.find(device_);
  if (it != h.byDevice.end() && it->second.get() == this)
    h.byDevice.erase(it);
  if (fd_) {
    h.byDescriptor.erase(fd_);
    useCount_.fetch_add(1); // busy while closing
    ::cache *old = fd_;
    fd_ = nullptr;
    const bool wasWritable = is_kx_fd(old) && kx_fd_is_writable(old);
    // The devices written while this one was held (a slice's whole disk):
    // they stay open while their use is counted here.
    std::vector<int> written;
    for (const DescriptorHolderRef &dependent : dependentDescriptors_)
      if (dependent->fd_ && is_kx_fd(dependent->fd_) && kx_fd_is_writable(dependent->fd_))
        written.push_back(kx_file_descriptor(dependent->fd_));
    const int own = !written.empty() && is_kx_fd(old) ? kx_file_descriptor(old) : -1;
    h.mutex.unlock();
    if (own >= 0) {
      // The kernel caches a slice's pages apart from its whole disk's: once
      // the whole disk's writes are on the device, the slice's cached pages
      // are dropped, so that its other readers see what was written.
      for (int fd : written)
        if (fd >= 0)
          fdatasync(fd);
      posix_fadvise(own, 0, 0, POSIX_FADV_DONTNEED);
    }
    kx_close(old);
    int err = errno;
    cache_release(old);
    std::shared_ptr<CloseObserver> observer;
    {
      std::lock_guard<std::mutex> guard(observerMutex());
      observer = closeObserver();
    }
    if (observer && device_)
      (*observer)(device_, wasWritable);
    errno = err;
    h.mutex.lock();
    useCount_.fetch_sub(1);
  }
  state_ = kStateClosed;
  h.closed.notify_all();
  std::vector<DescriptorHolderRef> dependents = std::move(dependentDescriptors_);
  dependentDescriptors_.clear();
  for (auto &dependent : dependents)
    dependent->decrementUseCountLocked();
}

void DescriptorHolder::addDependentDescriptor(const DescriptorHolderRef &holder) {
  if (!holder)
    return;
  std::lock_guard<std::mutex> guard(holders().mutex);
  holder->incrementUseCountLocked();
  dependentDescriptors_.push_back(holder);
}

std::string DescriptorHolder::description() const {
  std::string name = device_ ? device_->mediaBSDName() : std::string();
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "<DescriptorHolder: %p %s (%u)", static_cast<const void *>(this),
                name.empty() ? "(null)" : name.c_str(), static_cast<unsigned>(useCount_.load()));
  return buffer;
}
