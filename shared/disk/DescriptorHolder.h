// Shared device descriptors: at most one open descriptor object (a kx_fd)
// per disk, shared and use-counted by everyone who reads or writes the disk,
// and closed 2.0 seconds after its last user lets go, from a timer on the
// main thread's run loop.  Uses that follow each other within that time
// share one open descriptor; a new use cancels the pending close.
//
// Usage: holderForDevice(disk, true) counts one use for the caller; while
// holding the holder's own lock (lock()/unlock()), the caller opens the
// device when fd() is null and hands the kx_fd to setFd(), or, when the open
// fails, calls decrementUseCount() and gives up.  Each disk cache built on
// the descriptor owns one use and drops it when it closes.
//
// One lock (the holder lock) guards both registries and every holder's
// state; the use count is atomic, so dropping a use that leaves others takes
// no lock.  Descriptors are closed with the holder lock given up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libfsutils/cache.h"
#include "shared/disk/KXDisk.h"

class Timer;

class DescriptorHolder : public std::enable_shared_from_this<DescriptorHolder> {
public:
  enum State : int { kStateNew = 0, kStateOpen = 1, kStateClosing = 2, kStateClosed = 3 };
  // Seconds between the last use and the close.
  static constexpr double kCloseDelay = 2.0;

  // With create false: the registered holder (no use counted), or null.
  // With create true: the registered holder with one more use counted, or a
  // new holder (one use, state new) registered under the disk.
  static std::shared_ptr<DescriptorHolder> holderForDevice(const KXDiskRef &disk, bool create);
  // The holder owning a descriptor object (one use counted when forUse), or
  // null when the descriptor belongs to none.
  static std::shared_ptr<DescriptorHolder> holderFromFD(const ::cache *fd, bool forUse);
  // Closes the disk's holder and waits until it is closed.  Must not be
  // called by a thread that still holds a use of it.
  static void closeDescriptorForDevice(const KXDiskRef &disk);
  // Closes every registered holder and waits until all are closed.
  static void closeAllDescriptors();

  // Called after a holder's descriptor was closed, on the closing thread
  // with the holder lock given up (the holder's state is still closing):
  // the disk and whether the descriptor was open for writing.  One
  // observer per process; an empty function removes it.  The Disk
  // Arbitration layer installs one (this library does not link it).
  using CloseObserver = std::function<void(const KXDiskRef &disk, bool writable)>;
  static void setCloseObserver(CloseObserver observer);

  explicit DescriptorHolder(const KXDiskRef &disk);
  ~DescriptorHolder();
  DescriptorHolder(const DescriptorHolder &) = delete;
  DescriptorHolder &operator=(const DescriptorHolder &) = delete;

  ::cache *fd() const;
  const KXDiskRef &device() const { return device_; }
  bool isOpen() const;
  State state() const;
  int32_t useCount() const { return useCount_.load(); }
  // Whether the descriptor is open for reading and writing.
  bool writable() const;

  // Hands the newly opened descriptor (retained) to a new holder.
  void setFd(::cache *fd);

  void incrementUseCount();
  void incrementUseCountLocked();
  void decrementUseCount();
  void decrementUseCountLocked();
  void decrementUseCountWithLockAcquired(bool lockAcquired);

  void close();
  void closeLocked();
  void closeAndWait();

  // Keeps another holder in use (one use counted) until this one closes.
  void addDependentDescriptor(const std::shared_ptr<DescriptorHolder> &holder);

  std::string description() const;

  // The holder object's own lock, held by whoever opens its descriptor.
  void lock() { objectLock_.lock(); }
  void unlock() { objectLock_.unlock(); }
  std::recursive_mutex &objectLock() { return objectLock_; }

  // The holder lock itself (the "Locked" forms expect it held).
  static std::unique_lock<std::mutex> acquireHolderLock();

private:
  void cancelTimerLocked();
  void scheduleCloseLocked();
  void timerFired(const Timer *timer);
  static void waitUntilClosedLocked(std::unique_lock<std::mutex> &guard, DescriptorHolder &holder);

  const KXDiskRef device_;
  ::cache *fd_ = nullptr;
  std::atomic<int32_t> useCount_{1};
  State state_ = kStateNew;
  std::shared_ptr<Timer> timer_;
  std::vector<std::shared_ptr<DescriptorHolder>> dependentDescriptors_;
  std::recursive_mutex objectLock_;
};

using DescriptorHolderRef = std::shared_ptr<DescriptorHolder>;
