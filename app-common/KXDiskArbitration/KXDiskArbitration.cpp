/*
 * Runs the process's single disk service client: a detached thread reads events from the backend,
 * turns each disk reference into one registered disk object and tells the delegates, which are
 * reached through proxies. Requests go out from other threads too; their completions are kept by
 * token until the matching event arrives. A global lock ties this together: the thread holds it
 * while awake and gives it up to sleep or to call delegates, and the registry mutex is taken
 * inside it, not around it. A backend has to be installed before the first call that creates the
 * singleton, or that call throws.
 */
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <future>

#include "app-common/KXApp/KXNSStringExtensions.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "app-common/KXDiskArbitration/KXMountDelegate.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "shared/disk/DescriptorHolder.h"

namespace {

std::mutex gCreationMutex;
// Set once, under the creation mutex, and not cleared afterwards, so look-ups can read it without
// the mutex.
std::atomic<KXDiskArbitration *> gSingleton{nullptr};
std::shared_ptr<diskarb::Backend> gBackend; // under gCreationMutex
std::atomic<void (*)()> gGlobalLockRequestHook{nullptr};

} // namespace

// Gives the global lock up (once) for a scope and takes it back after.
class KXDiskArbitration::Unlocked {
public:
  // Gives up one level only: if the current thread holds the lock twice, other threads stay locked
  // out for the whole scope.
  explicit Unlocked(KXDiskArbitration &arbitration) : arbitration_(arbitration) { arbitration_.releaseGlobalLock(); }
  ~Unlocked() { arbitration_.acquireGlobalLock(); }
  Unlocked(const Unlocked &) = delete;
  Unlocked &operator=(const Unlocked &) = delete;

private:
  KXDiskArbitration &arbitration_;
};

// ---------------------------------------------------------------------------
// Creation

void KXDiskArbitration::installBackend(std::shared_ptr<Backend> backend) {
  // The singleton copies the backend pointer when it is created, so installing another one later
  // does not change the one in use.
  std::lock_guard<std::mutex> lock(gCreationMutex);
  gBackend = std::move(backend);
}

KXDiskArbitration *KXDiskArbitration::instanceIfExists() { return gSingleton.load(); }

KXDiskArbitration *KXDiskArbitration::instance() {
  if (KXDiskArbitration *singleton = gSingleton.load())
    return singleton;
  // The returned proxy is a temporary: its destructor runs at the end of this statement and takes
  // its entry out of the registry again.
  init(); // the proxy goes at once
  return gSingleton.load();
}

std::shared_ptr<KXDiskArbitrationProxy> KXDiskArbitration::init() {
  KXDiskArbitration *singleton = gSingleton.load();
  if (!singleton)
    singleton = createSingleton();
  return singleton->makeProxy();
}

std::shared_ptr<KXDiskArbitrationProxy> KXDiskArbitration::delegateProxy() {
  KXDiskArbitration *singleton = gSingleton.load();
  if (!singleton)
    return init();
  return singleton->makeProxy();
}

KXDiskArbitration *KXDiskArbitration::createSingleton() {
  std::lock_guard<std::mutex> lock(gCreationMutex);
  // Looked at again under the mutex, because another thread may have finished creating the
  // singleton while this one waited.
  if (KXDiskArbitration *singleton = gSingleton.load())
    return singleton;
  std::string why;
  // On failure nothing has been published yet, so a later call starts over and can succeed once a
  // backend is installed and starts.
  if (!gBackend || !gBackend->start(&why))
    throw KXDiskArbitrationException("diskArbitrationNotAvailable", "Unable to connect to Disk Arbitration");

  auto *singleton = new KXDiskArbitration();
  singleton->backend_ = gBackend;
  gSingleton.store(singleton);

  std::promise<void> started;
  std::future<void> running = started.get_future();
  std::thread([singleton, &started] { singleton->threadBody([&started] { started.set_value(); }); }).detach();
  // The wait keeps the promise on this stack frame alive for the thread, and ends only when the
  // run loop and the event source are in place. Work can then be handed to the thread.
  running.wait();
  DescriptorHolder::setCloseObserver(
      [singleton](const KXDiskRef &disk, bool writable) { singleton->descriptorClosed(disk, writable); });
  return singleton;
}

// The detached thread, the close observer and the global pointer all keep the bare address of the
// object, so it must outlive them.
KXDiskArbitration::~KXDiskArbitration() { assertion_failed("KXDiskArbitration is immortal"); }

std::shared_ptr<KXDiskArbitrationProxy> KXDiskArbitration::makeProxy() {
  std::shared_ptr<KXDiskArbitrationProxy> proxy(new KXDiskArbitrationProxy());
  GlobalLockGuard held(*this);
  std::lock_guard<std::mutex> lock(registryMutex_);
  // The entry refers to the proxy weakly, so the registry does not keep it alive. The raw pointer
  // is there for the destructor, which must find the entry when the weak reference has already
  // expired.
  proxies_[nextProxy_++] = ProxyEntry{proxy.get(), proxy};
  return proxy;
}

void KXDiskArbitration::setDelegate(const std::shared_ptr<KXDiskArbitrationDelegate> &) {
  assertion_failed("KXDiskArbitration delegation should only occur via a proxy");
}

// ---------------------------------------------------------------------------
// The global lock

void KXDiskArbitration::setGlobalLockRequestHook(void (*hook)()) { gGlobalLockRequestHook.store(hook); }

void KXDiskArbitration::acquireGlobalLock() {
  // The hook runs before the thread can block, and on nested acquisitions too, so it must not
  // count on the lock being free or held.
  if (void (*hook)() = gGlobalLockRequestHook.load())
    hook();
  globalLock_.lock();
  // Owner and depth are written only with the lock held. The lock is taken again by nested calls,
  // such as a look-up by name that goes on to the registry, and the depth counts those levels.
  owner_.store(std::this_thread::get_id());
  ++depth_;
}

void KXDiskArbitration::releaseGlobalLock() {
  // The owner is cleared only at the outermost level, for example on 1 to 0 but not on 2 to 1, and
  // before the unlock. Afterwards it could wipe out the id that the next owner has just stored.
  if (--depth_ == 0)
    owner_.store(std::thread::id());
  globalLock_.unlock();
}

bool KXDiskArbitration::globalLockHeldByCurrentThread() const {
  // Needs no lock: only a thread itself stores its own id here, so a stale value belonging to
  // another thread still compares unequal.
  return owner_.load() == std::this_thread::get_id();
}

bool KXDiskArbitration::isThread() const { return std::this_thread::get_id() == threadId_; }

// ---------------------------------------------------------------------------
// The Disk Arbitration thread

void KXDiskArbitration::threadBody(std::function<void()> started) {
  pthread_setname_np(pthread_self(), "Disk Arbitrat");
  threadId_ = std::this_thread::get_id();
  runLoop_ = RunLoop::currentShared();
  source_ = runLoop_->addDescriptorSource(backend_->eventDescriptor(), POLLIN, [this](short) { handleEvents(); });
  // Asleep, the thread gives the lock up; awake, it holds it.
  runLoop_->addObserver(kRunLoopBeforeWaiting | kRunLoopAfterWaiting, true, 0, [this](unsigned activity) {
    if (activity & kRunLoopBeforeWaiting)
      releaseGlobalLock();
    else
      acquireGlobalLock();
  });
  // Reported before the global lock is taken, so that the creator's wait does not depend on who
  // holds the lock.
  started();

  // The loop must be entered with the lock held, because the first thing the observer does before
  // sleeping is release it. The release after the loop balances this one.
  acquireGlobalLock();
  runLoop_->run();
  releaseGlobalLock();
  log_printf("Disk Arbitration thread terminated!");
}

void KXDiskArbitration::handleEvents() {
  // One wake-up may stand for several events, so the queue is drained. After the termination event
  // the source is gone and nothing more is read.
  while (std::optional<diskarb::Event> event = backend_->nextEvent()) {
    handleEvent(*event);
    if (event->kind == diskarb::Event::Kind::Terminated)
      return;
  }
}

// Walks a list taken earlier, under the lock, and calls the delegates whose answer mask has the
// given bit. The strong reference keeps a delegate alive during its call, and a call that returns
// false ends the walk.
template <class Call>
void KXDiskArbitration::forEachDelegate(const std::vector<std::shared_ptr<KXDiskArbitrationProxy>> &proxies,
                                        unsigned answer, Call call) {
  for (const auto &proxy : proxies) {
    auto [delegate, answers] = proxy->delegateAndAnswers();
    if (delegate && (answers & answer))
      if (!call(*delegate))
        return;
  }
}

void KXDiskArbitration::handleEvent(const diskarb::Event &event) {
  using Kind = diskarb::Event::Kind;
  switch (event.kind) {
  case Kind::Appeared: {
    auto disk = managedFor(event.disk);
    // The object may have been registered earlier by a look-up, so what it cached can be older
    // than this event.
    disk->flushCachedInformation();
    diskAppeared(disk);
    break;
  }
  case Kind::Disappeared:
    diskDisappeared(managedFor(event.disk));
    break;
  case Kind::Changed: {
    auto disk = managedFor(event.disk);
    disk->flushCachedInformation();
    // The list is copied while the lock is held; the delegates are then called without it, so they
    // may block or make requests without holding up other threads.
    auto list = proxies();
    Unlocked unlocked(*this);
    forEachDelegate(list, KXDiskArbitrationDelegate::kAnswersPropertiesChanged, [&](KXDiskArbitrationDelegate &d) {
      d.diskArbitrationDiskPropertiesChanged(this, disk, event.keys);
      return true;
    });
    break;
  }
  case Kind::Completion:
    handleCompletion(event);
    break;
  case Kind::Approval:
    handleApproval(event);
    break;
  case Kind::ReleaseQuestion:
    handleReleaseQuestion(event);
    break;
  case Kind::Peek:
    handlePeek(event);
    break;
  case Kind::Terminated:
    // Without its source and with the loop stopped, the run call in the thread body returns and
    // the thread ends.
    runLoop_->removeSource(source_);
    runLoop_->stop();
    break;
  }
}

void KXDiskArbitration::diskAppeared(const std::shared_ptr<KXManagedDisk> &disk) {
  // Marked before the lock is given up, so code that takes the lock while delegates are being told
  // already sees the new state.
  disk->setVisible(true);
  auto list = proxies();
  Unlocked unlocked(*this);
  forEachDelegate(list, KXDiskArbitrationDelegate::kAnswersDiskAppeared, [&](KXDiskArbitrationDelegate &d) {
    d.diskArbitrationDiskAppeared(this, disk);
    return true;
  });
}

void KXDiskArbitration::diskDisappeared(const std::shared_ptr<KXManagedDisk> &disk) {
  disk->flushCachedInformation();
  // Has to come before the removal: a visibility change asserts that the disk is still managed,
  // and the removal ends that.
  disk->setVisible(false);
  // Taken out of the registry before anyone is told, so a look-up made from a callback does not
  // get this object back. The caller's shared pointer keeps it alive for the callbacks.
  removeDisk(disk);
  auto list = proxies();
  {
    Unlocked unlocked(*this);
    forEachDelegate(list, KXDiskArbitrationDelegate::kAnswersDiskDisappeared, [&](KXDiskArbitrationDelegate &d) {
      d.diskArbitrationDiskDisappeared(this, disk);
      return true;
    });
  }
  // The notification is posted only after the delegates have been told, and again without the
  // global lock.
  Unlocked unlocked(*this);
  NotificationCenter::defaultCenter().post(KXDiskDisappeared, std::shared_ptr<KXDisk>(disk));
}

void KXDiskArbitration::handleApproval(const diskarb::Event &event) {
  using diskarb::ApprovalKind;
  auto disk = managedFor(event.disk);
  auto list = proxies();
  // Stays empty unless a delegate refuses, so with no interested delegate the operation is
  // approved.
  std::optional<diskarb::Dissenter> dissenter;
  {
    Unlocked unlocked(*this);
    unsigned answer = event.approval == ApprovalKind::Mount     ? KXDiskArbitrationDelegate::kAnswersShouldMount
                      : event.approval == ApprovalKind::Unmount ? KXDiskArbitrationDelegate::kAnswersShouldUnmount
                                                                : KXDiskArbitrationDelegate::kAnswersShouldEject;
    forEachDelegate(list, answer, [&](KXDiskArbitrationDelegate &d) {
      std::optional<std::string> reason;
      bool approves = event.approval == ApprovalKind::Mount     ? d.diskArbitrationShouldMountDisk(this, disk, &reason)
                      : event.approval == ApprovalKind::Unmount ? d.diskArbitrationShouldUnmountDisk(this, disk, &reason)
                                                                : d.diskArbitrationShouldEjectDisk(this, disk, &reason);
      // The first refusal decides: returning false ends the walk, so later delegates are not
      // asked. The status is the general error whatever the reason; only the text comes from the
      // delegate.
      if (!approves)
        dissenter = diskarb::Dissenter{kDAReturnError, reason};
      return approves;
    });
  }
  if (!dissenter && event.approval == ApprovalKind::Eject) {
    // Proxies may have come or gone while the lock was given up, so the list is taken afresh. This
    // second round only informs delegates of an eject that none of them refused.
    auto again = proxies();
    Unlocked unlocked(*this);
    forEachDelegate(again, KXDiskArbitrationDelegate::kAnswersMightEject, [&](KXDiskArbitrationDelegate &d) {
      d.diskArbitrationMightEjectDisk(this, disk);
      return true;
    });
  }
  // Each question gets one answer, sent with the lock held again.
  backend_->answerApproval(event.token, dissenter);
}

void KXDiskArbitration::handleCompletion(const diskarb::Event &event) {
  auto it = pending_.find(event.token);
  if (it == pending_.end())
    return; // not ours, or answered already
  // Moved out and erased before it runs: a completion may start another request, which changes the
  // map, and the same token must not be answered twice.
  Completion completion = std::move(it->second);
  pending_.erase(it);
  completion(managedFor(event.disk), event.dissenter);
}

void KXDiskArbitration::handleReleaseQuestion(const diskarb::Event &event) {
  auto it = claims_.find(event.token);
  // A claim that was released, or whose callback cannot decide on releases, has no entry here, and
  // the request is refused without a reason.
  if (it == claims_.end() || !it->second.release) {
    backend_->answerRelease(event.token, diskarb::Dissenter{kDAReturnError, std::nullopt});
    return;
  }
  std::shared_ptr<KXDiskClaimCallback> owner = it->second.callback; // keeps `release` alive
  KXDiskClaimReleaseCallback *release = it->second.release;
  auto disk = managedFor(event.disk);
  std::string reason;
  bool releases;
  {
    Unlocked unlocked(*this);
    // Asked without the lock, so the callback may take its time. The claims map can change
    // meanwhile, which is why the entry is later erased by token and not through the iterator.
    releases = release->shouldReleaseDisk(disk, &reason);
  }
  if (!releases) {
    backend_->answerRelease(event.token, diskarb::Dissenter{kDAReturnError, reason.empty()
                                                                                 ? std::nullopt
                                                                                 : std::optional<std::string>(reason)});
    return;
  }
  // The claim is given up: the disk is no longer claimed here, so a later
  // claim asks the service again.
  claims_.erase(event.token);
  if (auto da = std::dynamic_pointer_cast<KXDADisk>(disk))
    da->setClaimed(false);
  backend_->answerRelease(event.token, std::nullopt);
}

// ---------------------------------------------------------------------------
// Look-ups

std::shared_ptr<KXManagedDisk> KXDiskArbitration::managedFor(const diskarb::DiskRef &ref) {
  // Wraps the reference in a new disk object, then trades it for the one already registered under
  // that reference, if there is one. This is what makes successive events for a disk reach the
  // same object.
  return managedDisk(KXDADisk::KXD_diskFromDADiskRef(ref), false);
}

KXDiskRef KXDiskArbitration::diskFromDADiskRef(const diskarb::DiskRef &ref) { return managedFor(ref); }

KXDiskRef KXDiskArbitration::diskFromBSDName(const std::string &name) {
  if (name.empty())
    return nullptr;
  {
    // The guard ends with this block, so the failure is logged without the global lock.
    GlobalLockGuard held(*this);
    if (std::optional<diskarb::DiskRef> ref = backend_->diskForName(name))
      return diskFromDADiskRef(*ref);
  }
  log_printf("Could not get disk reference for %s", name.c_str());
  return nullptr;
}

KXDiskRef KXDiskArbitration::diskFromBSDNameOfInstance(const std::string &name) {
  // Does not create the singleton, so it can be called where starting the service is not wanted;
  // the answer is then null.
  KXDiskArbitration *singleton = instanceIfExists();
  return singleton ? singleton->diskFromBSDName(name) : nullptr;
}

KXDiskRef KXDiskArbitration::diskFromBSDNameInUTF8String(const char *name) {
  if (!name)
    return nullptr;
  GlobalLockGuard held(*this);
  if (std::optional<diskarb::DiskRef> ref = backend_->diskForName(name))
    return diskFromDADiskRef(*ref);
  return nullptr;
}

KXDiskRef KXDiskArbitration::diskFromIOMedia(uint32_t media) {
  GlobalLockGuard held(*this);
  if (std::optional<diskarb::DiskRef> ref = backend_->diskForDevice(media))
    return diskFromDADiskRef(*ref);
  return nullptr;
}

std::optional<std::vector<KXDiskRef>> KXDiskArbitration::visibleDisks() {
  GlobalLockGuard held(*this);
  std::lock_guard<std::mutex> lock(registryMutex_);
  // No value means that no disk has become visible so far. Once one has, the list stays, and an
  // empty list means that they have all gone.
  if (!visibleDisks_)
    return std::nullopt;
  return std::vector<KXDiskRef>(visibleDisks_->begin(), visibleDisks_->end());
}

std::vector<std::shared_ptr<KXDiskArbitrationProxy>> KXDiskArbitration::proxies() {
  std::vector<std::shared_ptr<KXDiskArbitrationProxy>> list;
  GlobalLockGuard held(*this);
  std::lock_guard<std::mutex> lock(registryMutex_);
  for (const auto &[serial, entry] : proxies_)
    if (auto proxy = entry.proxy.lock())
      list.push_back(std::move(proxy));
  return list;
}

// ---------------------------------------------------------------------------
// Look-ups by media UUID, root and path

KXDiskRef KXDiskArbitration::diskFromUUID(const std::optional<KXUUID> &uuid, TimeInterval timeout) {
  if (!uuid)
    return nullptr;
  const std::string text = uuid->stringValue();
  // The watch comes first, so a medium that arrives after the first look
  // still wakes the wait.
  const int watch = backend_->watchMediaUUID(text);
  // The wait runs the calling thread's own loop in a private mode, so sources registered only for
  // other modes are not served during it.
  RunLoop &loop = RunLoop::current();
  std::optional<diskarb::DiskRef> found;
  auto take = [&] {
    if (watch >= 0) {
      uint64_t count;
      // Drained before the look, so an arrival after the drain leaves the descriptor readable and
      // wakes the wait again. The loop ends when a read returns nothing, so the descriptor has to
      // be non-blocking.
      while (read(watch, &count, sizeof count) > 0) {
      }
    }
    if (!found)
      found = backend_->diskForMediaUUID(text);
    // The first look happens before the private mode is entered; stopping the loop then could end
    // a run that belongs to the caller.
    if (found && loop.currentMode() == kKXDiskArbitrationDiskFromUUIDMode)
      loop.stop();
  };
  take();
  // A timeout of zero or less means a single look. So does a failed watch, since nothing could
  // then end the wait early.
  if (!found && timeout > 0 && watch >= 0) {
    const RunLoop::Token source =
        loop.addDescriptorSource(watch, POLLIN, [&](short) { take(); }, kKXDiskArbitrationDiskFromUUIDMode);
    loop.runMode(kKXDiskArbitrationDiskFromUUIDMode, timeout);
    loop.removeSource(source);
  }
  if (watch >= 0)
    backend_->endMediaWatch(watch);
  return found ? diskFromDADiskRef(*found) : nullptr;
}

// Walks the nodes of a firmware device path to the first hard drive node and returns its partition
// UUID. For nodes of 12, 6, 42 and 4 bytes, 64 in all, the offset goes 0, 12, 18; 46 bytes are
// left there, enough for the 42 of the hard drive node.
std::optional<KXUUID> KXDiskArbitration::bootPartitionUUIDFromDevicePath(const std::vector<uint8_t> &devicePath) {
  constexpr size_t kHardDriveNodeLength = 42;
  constexpr size_t kNodeHeaderLength = 4; // type, subtype, 16-bit length
  constexpr uint8_t kMediaType = 4, kHardDriveSubtype = 1, kGPTFormat = 2, kGUIDSignature = 2;
  size_t at = 0;
  while (devicePath.size() - at >= kHardDriveNodeLength) {
    const uint8_t *node = devicePath.data() + at;
    if (node[0] == kMediaType && node[1] == kHardDriveSubtype) {
      // Only a GPT partition identified by a GUID has a usable UUID. Any other hard drive node
      // ends the search, even if more nodes follow.
      if (node[40] != kGPTFormat || node[41] != kGUIDSignature)
        return std::nullopt;
      // The signature fills the 16 bytes from 24 to 39, just before the format byte at 40.
      return KXUUID::uuidFromLittleEndianBytesPtr(node + 24);
    }
    // The length is stored low byte first: the bytes 0x2A and 0x00 give 42. Since it may not
    // exceed what is left, the offset stays within the path and the subtraction in the loop
    // condition cannot wrap.
    const size_t length = static_cast<size_t>(node[2] | node[3] << 8);
    // A node shorter than its own header would never move the walk on.
    if (length < kNodeHeaderLength || length > devicePath.size() - at)
      return std::nullopt;
    at += length;
  }
  return std::nullopt;
}

KXDiskRef KXDiskArbitration::diskBackingRoot() {
  GlobalLockGuard held(*this);
  if (rootDisk_)
    return rootDisk_;
  if (rootDiskLooked_)
    return nullptr;
  // Set before the look-up, so a failure is remembered as well: later calls return null without
  // asking the backend again.
  rootDiskLooked_ = true;
  std::optional<std::string> device = backend_->blockDeviceOfPath("/");
  if (!device || device->empty())
    return nullptr;
  KXDiskRef disk = diskFromBSDName(*device);
  if (!disk)
    return nullptr;
  // Cached before the image checks, so each early return below leaves the image's own disk as the
  // lasting answer. Only a boot partition that is found replaces it.
  rootDisk_ = disk;
  auto image = std::dynamic_pointer_cast<KXDADisk>(disk);
  if (!image || !image->isDiskImage())
    return disk;

  // A root on a disk image: the disk to answer is the one the firmware
  // booted from.
  std::optional<std::vector<uint8_t>> bootPath = backend_->firmwareBootDevicePath();
  if (!bootPath)
    return disk;
  std::optional<KXUUID> partition = bootPartitionUUIDFromDevicePath(*bootPath);
  if (!partition)
    return disk;
  if (KXDiskRef boot = diskFromUUID(partition)) {
    rootDisk_ = boot;
    return boot;
  }
  return disk;
}

// Follows disk images down to the disk that really holds the data. If the path lies on an image
// whose file is on a second image, and that one's file is on a plain disk, three rounds lead to
// the plain disk.
KXDiskRef KXDiskArbitration::diskBackingPath(const std::string &path) {
  GlobalLockGuard held(*this);
  KXDiskRef found;
  std::string current = path;
  for (;;) {
    std::optional<std::string> device = backend_->blockDeviceOfPath(current);
    // When the walk fails part of the way, the last image disk reached is the answer; on the first
    // round that is null.
    if (!device)
      return found;
    if (device->empty())
      return nullptr;
    KXDiskRef disk = diskFromBSDName(*device);
    if (!disk)
      return found;
    auto image = std::dynamic_pointer_cast<KXDADisk>(disk);
    if (!image || !image->isDiskImage())
      return disk;
    std::optional<std::string> file = backend_->imageBackingFile(image->diskRef());
    // Only an absolute path can be looked up in the next round; with anything else the image's own
    // disk is the best answer.
    if (!file || file->empty() || file->front() != '/')
      return disk;
    found = disk;
    current = *file;
  }
}

// ---------------------------------------------------------------------------
// Peek callbacks

std::shared_ptr<KXDiskArbitrationRegistration>
KXDiskArbitration::registerDiskPeekCallback(const std::optional<plist::Dictionary> &match, int64_t order,
                                            KXDiskPeekTarget *target, KXDiskPeekSelector selector, void *context) {
  if (!target || !selector) {
    log_printf("A disk peek callback needs a target and an operation");
    return nullptr;
  }
  GlobalLockGuard held(*this);
  // The table is made on first use and then stays, because registrations point straight at its
  // slots.
  if (!peekTable_)
    peekTable_ = std::make_unique<std::array<KXDiskArbitrationRegistrationPrivate, 16>>();
  for (unsigned index = 0; index < peekTable_->size(); ++index) {
    KXDiskArbitrationRegistrationPrivate &slot = (*peekTable_)[index];
    if (slot.target)
      continue;
    slot.target = target;
    slot.selector = selector;
    slot.context = context;
    // The low four bits carry the slot's index and the rest tells its successive uses apart. Slot
    // 3 with tag 0 registers as 3; unregistering adds 16, so its next client gets 19, and 19 & 15
    // is 3 again.
    slot.tag = (slot.tag & ~uint64_t(0xF)) | index;
    backend_->registerPeek(match, order, slot.tag);
    return std::make_shared<KXDiskArbitrationRegistration>(&slot);
  }
  // All sixteen slots are taken; the caller gets null and nothing was registered.
  return nullptr;
}

void KXDiskArbitration::unregister(KXDiskArbitrationRegistration *registration) {
  if (!registration)
    return;
  GlobalLockGuard held(*this);
  KXDiskArbitrationRegistrationPrivate *slot = registration->_reg;
  if (!slot)
    return; // already unregistered: its slot may serve another client now
  // The backend knows the registration by its current tag, so this comes before the tag moves on.
  // From then on, peek events already queued under the old tag no longer match.
  backend_->unregisterPeek(slot->tag);
  slot->tag += 16;
  slot->target = nullptr;
  registration->_reg = nullptr;
}

void KXDiskArbitrationRegistration::unregister() {
  if (!_reg)
    return;
  if (KXDiskArbitration *singleton = KXDiskArbitration::instanceIfExists())
    singleton->unregister(this);
  _reg = nullptr;
}

void KXDiskArbitration::handlePeek(const diskarb::Event &event) {
  if (!peekTable_)
    return;
  // A copy, so the callback can unregister itself without changing the values being used here.
  const KXDiskArbitrationRegistrationPrivate slot = (*peekTable_)[event.token & 0xF];
  if (slot.tag != event.token || !slot.target)
    return; // unregistered (and perhaps reused) since
  // Unlike delegates, a peek target is called with the global lock held, so it must not wait for
  // another thread that needs the lock.
  auto disk = managedFor(event.disk);
  (slot.target->*slot.selector)(disk, slot.context);
}

// ---------------------------------------------------------------------------
// Registry

std::shared_ptr<KXManagedDisk> KXDiskArbitration::managedDisk(const std::shared_ptr<KXManagedDisk> &disk,
                                                               bool flushIfOld) {
  if (!disk)
    return nullptr;
  // A managed disk is already the registered object and is returned as it is, even when a flush
  // was asked for.
  if (disk->managed())
    return disk;

  GlobalLockGuard held(*this);
  std::shared_ptr<KXManagedDisk> found;
  std::vector<std::shared_ptr<KXManagedDisk>> candidates;
  // Disks of the service's own type are matched by reference through the map. Other kinds have no
  // reference and are compared one by one with isEqual.
  auto *da = dynamic_cast<KXDADisk *>(disk.get());
  const std::optional<diskarb::DiskRef> ref = da ? std::optional(da->diskRef()) : std::nullopt;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    if (ref) {
      auto it = diskFromDiskRef_.find(*ref);
      if (it != diskFromDiskRef_.end())
        found = it->second.disk.lock(); // null for an object being destroyed
    } else {
      for (const auto &[raw, entry] : disks_)
        if (auto candidate = entry.disk.lock())
          candidates.push_back(std::move(candidate));
    }
  }
  // Compared (and let go) outside the registry's mutex.
  for (const auto &candidate : candidates)
    if (!found && candidate->isEqual(*disk))
      found = candidate;
  // The object passed in is dropped in favour of the registered one, so callers must go on with
  // the returned pointer and not with their argument.
  if (found) {
    if (flushIfOld)
      found->flushCachedInformation();
    return found;
  }

  // Set before the visibility update below, which asserts that the disk is managed.
  disk->setManaged(true);
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    // The entry holds the disk weakly, so being registered does not keep it alive.
    disks_[disk.get()] = DiskEntry{disk, ref};
    // A null reference gets no mapping, since unrelated disks would share that key. Assigning also
    // replaces a mapping left by an object that is being destroyed.
    if (ref && !ref->isNull())
      diskFromDiskRef_[*ref] = MapEntry{disk.get(), disk};
  }
  diskVisibilityDidChange(disk.get());
  return disk;
}

void KXDiskArbitration::removeDisk(const std::shared_ptr<KXManagedDisk> &disk) {
  if (!disk || !disk->managed())
    return;
  GlobalLockGuard held(*this);
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = disks_.find(disk.get());
    // A disk that says it is managed must have an entry, and a mapping for its reference must lead
    // back to it; anything else means the two maps have come apart.
    if (it == disks_.end())
      assertion_failed("Unable to find disk!");
    if (it->second.ref) {
      auto mapped = diskFromDiskRef_.find(*it->second.ref);
      if (mapped != diskFromDiskRef_.end()) {
        if (mapped->second.raw != disk.get())
          assertion_failed("Unable to find disk!");
        diskFromDiskRef_.erase(mapped);
      }
    }
    disks_.erase(it);
  }
  disk->setManaged(false);
}

void KXDiskArbitration::forgetDisk(KXManagedDisk *disk) {
  // Takes the registry mutex alone, so it does not wait for a thread that holds the global lock
  // during longer work.
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = disks_.find(disk);
  if (it == disks_.end())
    return;
  if (it->second.ref) {
    auto mapped = diskFromDiskRef_.find(*it->second.ref);
    // The reference may meanwhile have been mapped to a newer object, and that mapping must stay.
    // Comparing the raw pointers tells the two apart.
    if (mapped != diskFromDiskRef_.end() && mapped->second.raw == disk)
      diskFromDiskRef_.erase(mapped);
  }
  disks_.erase(it);
}

void KXDiskArbitration::diskWillChangeDiskRefTo(KXManagedDisk *disk, const diskarb::DiskRef &ref) {
  GlobalLockGuard held(*this);
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = disks_.find(disk);
  if (it == disks_.end())
    return; // not registered: nothing to keep in step
  // The old mapping goes first, or look-ups by the former reference would still find this disk.
  if (it->second.ref) {
    auto mapped = diskFromDiskRef_.find(*it->second.ref);
    if (mapped != diskFromDiskRef_.end() && mapped->second.raw == disk)
      diskFromDiskRef_.erase(mapped);
    it->second.ref.reset();
  }
  // With a null reference the disk stays registered but can no longer be found by reference.
  if (!ref.isNull()) {
    diskFromDiskRef_[ref] = MapEntry{disk, it->second.disk};
    it->second.ref = ref;
  }
}

void KXDiskArbitration::diskVisibilityDidChange(KXManagedDisk *disk) {
  if (!disk->managed())
    assertion_failed("Visibility changed for non managed disk!");
  GlobalLockGuard held(*this);
  // Letting go of the last reference can run a destructor, and forgetDisk needs the same mutex,
  // which is not recursive. Being declared before the mutex guard, this is destroyed after the
  // guard has unlocked.
  std::shared_ptr<KXManagedDisk> dropped; // let go after the mutex
  std::lock_guard<std::mutex> lock(registryMutex_);
  if (disk->visible()) {
    if (!visibleDisks_)
      visibleDisks_.emplace();
    for (const auto &present : *visibleDisks_)
      if (present.get() == disk)
        return;
    // The visible list owns its entries, unlike the registry's weak ones, so they live at least
    // until they leave the list.
    visibleDisks_->push_back(std::static_pointer_cast<KXManagedDisk>(disk->copy()));
  } else if (visibleDisks_) {
    for (auto it = visibleDisks_->begin(); it != visibleDisks_->end(); ++it)
      if (it->get() == disk) {
        dropped = std::move(*it);
        visibleDisks_->erase(it);
        break;
      }
  }
}

void KXDiskArbitration::removeProxy(KXDiskArbitrationProxy *proxy) {
  GlobalLockGuard held(*this);
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    std::erase_if(proxies_, [proxy](const auto &item) { return item.second.raw == proxy; });
  }
  // Done after the registry mutex is released, because the check for interested delegates locks it
  // again.
  updateRegistrations();
}

// ---------------------------------------------------------------------------
// Approval registrations

bool KXDiskArbitration::delegatesRespondToSelector(unsigned answer) {
  // Each proxy keeps its delegate's answers beside it: reading them takes
  // no proxy lock (a proxy's lock may be held by a thread replaying disks
  // to its delegate, which in turn may wait for the global lock).  An entry
  // is removed by its proxy's destructor before the proxy's fields go.
  GlobalLockGuard held(*this);
  std::lock_guard<std::mutex> lock(registryMutex_);
  for (const auto &[serial, entry] : proxies_)
    if (!entry.proxy.expired() && (entry.raw->answers() & answer))
      return true;
  return false;
}

void KXDiskArbitration::registerCallback(unsigned answer, diskarb::ApprovalKind kind) {
  // The bits record what the backend was last told, so it hears only of changes: a second delegate
  // with the same answer sends nothing, and only the departure of the last one turns the
  // registration off.
  const bool registered = registrations_ & answer;
  const bool wanted = delegatesRespondToSelector(answer);
  if (registered && !wanted) {
    backend_->setApprovalRegistered(kind, false);
    registrations_ &= ~answer;
  } else if (!registered && wanted) {
    registrations_ |= answer;
    backend_->setApprovalRegistered(kind, true);
  }
}

void KXDiskArbitration::updateRegistrations() {
  // Held across all three kinds, so that no other thread changes the proxies or the recorded bits
  // between a check and the matching call. Nested acquisitions inside only raise the depth.
  GlobalLockGuard held(*this);
  registerCallback(KXDiskArbitrationDelegate::kAnswersShouldMount, diskarb::ApprovalKind::Mount);
  registerCallback(KXDiskArbitrationDelegate::kAnswersShouldUnmount, diskarb::ApprovalKind::Unmount);
  registerCallback(KXDiskArbitrationDelegate::kAnswersShouldEject, diskarb::ApprovalKind::Eject);
}

// ---------------------------------------------------------------------------
// Requests

namespace {

// The completion of mount, unmount, eject and rename: the disk's cached
// information goes first, then the callback object hears, lock held.
template <class Callback, class Succeeded, class Failed>
std::function<void(const KXDiskRef &, const std::optional<diskarb::Dissenter> &)>
flushingCompletion(std::shared_ptr<Callback> callback, Succeeded succeeded, Failed failed) {
  // The closure owns the callback object, which therefore lives until the completion has run, even
  // if the caller lets go of it. The flush happens without a callback too.
  return [callback, succeeded, failed](const KXDiskRef &disk, const std::optional<diskarb::Dissenter> &dissenter) {
    disk->flushCachedInformation();
    if (!callback)
      return;
    if (!dissenter)
      ((*callback).*succeeded)(disk);
    else
      ((*callback).*failed)(disk, dissenter->status, dissenter->text);
  };
}

} // namespace

// Callers hold the global lock from before the backend call that yields the token. The Disk
// Arbitration thread needs that lock to handle events, so even an immediate completion finds its
// entry here.
void KXDiskArbitration::addPending(uint64_t token, Completion completion) { pending_[token] = std::move(completion); }

void KXDiskArbitration::setUseHelperToMount(bool useHelper) {
  GlobalLockGuard held(*this);
  useHelperToMount_ = useHelper;
}

void KXDiskArbitration::performOnDiskArbitrationThread(std::function<void()> work) {
  runLoop_->perform(std::move(work));
}

void KXDiskArbitration::KXDA_mountDisk(const std::shared_ptr<KXDADisk> &disk, const std::optional<std::string> &path,
                                       uint32_t options, const std::shared_ptr<KXDiskMountCallback> &callback) {
  GlobalLockGuard held(*this);
  if (useHelperToMount_) {
    KXDA_mountDiskWithHelper(disk, path, options, callback);
    return;
  }
  // The backend call is evaluated first to supply the token. The result arrives later through
  // handleCompletion, on the Disk Arbitration thread.
  addPending(backend_->mount(disk->diskRef(), path, options),
             flushingCompletion(callback, &KXDiskMountCallback::mountSucceededForDisk,
                                &KXDiskMountCallback::mountFailedForDisk));
}

void KXDiskArbitration::KXDA_unmountDisk(const std::shared_ptr<KXDADisk> &disk, uint32_t options,
                                         const std::shared_ptr<KXDiskUnmountCallback> &callback) {
  GlobalLockGuard held(*this);
  if (useHelperToMount_) {
    KXDA_unmountDiskWithHelper(disk, options, callback);
    return;
  }
  addPending(backend_->unmount(disk->diskRef(), options),
             flushingCompletion(callback, &KXDiskUnmountCallback::unmountSucceededForDisk,
                                &KXDiskUnmountCallback::unmountFailedForDisk));
}

void KXDiskArbitration::KXDA_mountDiskWithHelper(const std::shared_ptr<KXDADisk> &disk,
                                                 const std::optional<std::string> &, uint32_t options,
                                                 const std::shared_ptr<KXDiskMountCallback> &callback) {
  // This way has no token and no pending entry: the mount delegate carries the disk and the
  // callback, and hears when the helper's command has finished.
  performWithHelper(stringWithArguments({"mount", "1", disk->mediaBSDName(), std::to_string(options)}),
                    KXMountDelegate::delegateWithDisk(disk, callback, false));
}

void KXDiskArbitration::KXDA_unmountDiskWithHelper(const std::shared_ptr<KXDADisk> &disk, uint32_t options,
                                                   const std::shared_ptr<KXDiskUnmountCallback> &callback) {
  performWithHelper(stringWithArguments({"unmount", "1", disk->mediaBSDName(), std::to_string(options)}),
                    KXMountDelegate::delegateWithDisk(disk, callback, true));
}

// The helper client hands a finished command to its delegate on the main
// thread, where a blocking mount or unmount may be waiting for it; so the
// command goes without a delegate, a worker of its own waits for the
// response, and the mount delegate hears on the Disk Arbitration thread.
void KXDiskArbitration::performWithHelper(std::string commandLine, std::shared_ptr<KXMountDelegate> delegate) {
  std::shared_ptr<KXHelperCommand> command = KXHelperCommand::commandWithString(std::move(commandLine));
  // The worker is detached and keeps the command and the delegate alive through its own
  // references.
  std::thread([this, command, delegate] {
    pthread_setname_np(pthread_self(), "DA Helper Req");
    KXHelperTool &tool = KXHelperTool::sharedInstance();
    if (tool.issue(command)) {
      tool.waitForCommandResponse(*command);
    } else {
      // A command that could not be issued is given a failure status and takes the same way back,
      // so the delegate hears in either case.
      command->setStatus(HELPER_UNAVAILABLE);
      command->setData(std::nullopt);
    }
    performOnDiskArbitrationThread([command, delegate] { delegate->helperToolCommandDidFinish(*command); });
  }).detach();
}

void KXDiskArbitration::KXDA_ejectDisk(const std::shared_ptr<KXDADisk> &disk, uint32_t options,
                                       const std::shared_ptr<KXDiskEjectCallback> &callback) {
  GlobalLockGuard held(*this);
  addPending(backend_->eject(disk->diskRef(), options),
             flushingCompletion(callback, &KXDiskEjectCallback::ejectSucceededForDisk,
                                &KXDiskEjectCallback::ejectFailedForDisk));
}

void KXDiskArbitration::KXDA_renameDisk(const std::shared_ptr<KXDADisk> &disk, const std::string &newName,
                                        uint32_t options, const std::shared_ptr<KXDiskRenameCallback> &callback) {
  GlobalLockGuard held(*this);
  addPending(backend_->rename(disk->diskRef(), newName, options),
             flushingCompletion(callback, &KXDiskRenameCallback::renameSucceededForDisk,
                                &KXDiskRenameCallback::renameFailedForDisk));
}

void KXDiskArbitration::KXDA_claimDisk(const std::shared_ptr<KXDADisk> &disk, uint32_t options,
                                       const std::shared_ptr<KXDiskClaimCallback> &callback) {
  GlobalLockGuard held(*this);
  // A callback that also decides on releases is recognised by its type, and the backend is told
  // whether to ask. A null callback gives null here.
  auto *release = dynamic_cast<KXDiskClaimReleaseCallback *>(callback.get());
  const diskarb::DiskRef ref = disk->diskRef();
  const uint64_t token = backend_->claim(ref, options, release != nullptr);
  if (release)
    claims_[token] = ClaimEntry{ref, callback, release};
  addPending(token, [this, callback, token](const KXDiskRef &target,
                                            const std::optional<diskarb::Dissenter> &dissenter) {
    if (!dissenter) {
      if (auto da = std::dynamic_pointer_cast<KXDADisk>(target))
        da->setClaimed(true);
    } else {
      claims_.erase(token);
    }
    // The bookkeeping above needs the lock; the claim callback is then called without it, unlike
    // those of mount, unmount, eject and rename.
    Unlocked unlocked(*this);
    if (!callback)
      return;
    if (!dissenter)
      callback->claimSucceededForDisk(target);
    else
      callback->claimFailedForDisk(target, dissenter->status, dissenter->text);
  });
}

void KXDiskArbitration::KXDA_releaseDisk(const std::shared_ptr<KXDADisk> &disk) {
  GlobalLockGuard held(*this);
  const diskarb::DiskRef ref = disk->diskRef();
  backend_->unclaim(ref);
  // After this, a release question still on its way for the disk finds no entry and is refused.
  std::erase_if(claims_, [&](const auto &item) { return item.second.ref == ref; });
}

// ---------------------------------------------------------------------------
// The kernel's partitions

int32_t KXDiskArbitration::rereadPartitions(const KXDiskRef &disk, std::optional<std::string> *reason) {
  if (!disk)
    return kDAReturnBadArgument;
  auto da = std::dynamic_pointer_cast<KXDADisk>(disk);
  if (!da)
    return kDAReturnSuccess;
  // The answer is delivered on the Disk Arbitration thread with the global lock held. Waiting on
  // that thread, or while holding the lock, would block for good.
  if (isThread() || globalLockHeldByCurrentThread()) {
    log_printf("rereadPartitions cannot wait for the Disk Arbitration thread here: %s",
               da->description().c_str());
    if (reason)
      *reason = "rereadPartitions cannot wait on the Disk Arbitration thread or with its lock held";
    return kDAReturnBadArgument;
  }
  // Shared because the completion is stored as a copyable function, and a promise cannot be
  // copied.
  auto answered = std::make_shared<std::promise<std::optional<diskarb::Dissenter>>>();
  std::future<std::optional<diskarb::Dissenter>> answer = answered->get_future();
  {
    GlobalLockGuard held(*this);
    addPending(backend_->rereadPartitions(da->diskRef()),
               [answered](const KXDiskRef &, const std::optional<diskarb::Dissenter> &dissenter) {
                 answered->set_value(dissenter);
               });
  }
  // Waits only after the guard's block has ended; the thread that delivers the answer needs the
  // lock.
  const std::optional<diskarb::Dissenter> dissenter = answer.get();
  if (!dissenter)
    return kDAReturnSuccess;
  if (reason)
    *reason = dissenter->text;
  // A refusal with status 0 would read as success, so it is turned into the general error.
  return dissenter->status ? dissenter->status : kDAReturnError;
}

bool KXDiskArbitration::waitForPartitionRereads(const KXDiskRef &disk) {
  auto da = std::dynamic_pointer_cast<KXDADisk>(disk);
  // True here only means that there is nothing to wait for, or that waiting is impossible on this
  // thread, not that a reread has finished.
  if (!da || isThread() || globalLockHeldByCurrentThread())
    return true;
  const diskarb::DiskRef ref = da->diskRef();
  if (ref.isNull())
    return true;
  // A reread waits at most a minute for the peeks and another for the
  // claims they made.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  if (backend_->waitForRereads(ref, deadline))
    return true;
  log_printf("The kernel was not told of the partitions of %s in time", da->description().c_str());
  return false;
}

void KXDiskArbitration::descriptorClosed(const KXDiskRef &disk, bool writable) {
  if (!writable)
    return;
  auto da = std::dynamic_pointer_cast<KXDADisk>(disk);
  if (!da)
    return;
  // Neither the global lock nor a wait: the closing thread may be one the
  // Disk Arbitration thread waits for.
  const diskarb::DiskRef ref = da->diskRef();
  // Only a whole disk has a partition table to read again: name and whole name agree for disk2,
  // but not for disk2s1, whose whole is disk2.
  if (ref.isNull() || ref.name != ref.wholeName)
    return;
  // A writer that opened the disk again tells the kernel when it lets go.
  if (DescriptorHolderRef again = DescriptorHolder::holderForDevice(disk, false); again && again->writable())
    return;
  // No completion is stored for this token, so handleCompletion finds no entry for its event and
  // drops it.
  backend_->rereadPartitions(ref); // its failures are logged by the service
}

// ---------------------------------------------------------------------------
// Proxies

KXDiskArbitrationProxy::~KXDiskArbitrationProxy() {
  // Asks for an existing singleton only, so that destroying a proxy cannot start the service.
  if (KXDiskArbitration *singleton = KXDiskArbitration::instanceIfExists())
    singleton->removeProxy(this);
}

std::shared_ptr<KXDiskArbitrationDelegate> KXDiskArbitrationProxy::delegate() const {
  return delegateAndAnswers().first;
}

std::pair<std::shared_ptr<KXDiskArbitrationDelegate>, unsigned> KXDiskArbitrationProxy::delegateAndAnswers() const {
  std::lock_guard<std::recursive_mutex> own(lock_);
  auto delegate = delegate_.lock();
  // The answers count only while the delegate lives; once it is gone, the mask is 0 and no event
  // matches.
  return {delegate, delegate ? answers_.load() : 0u};
}

void KXDiskArbitrationProxy::setDelegate(const std::shared_ptr<KXDiskArbitrationDelegate> &delegate) {
  KXDiskArbitration *singleton = KXDiskArbitration::instance();
  {
    // The proxy's own lock first, then the global lock: the replay below
    // holds the proxy's lock while its delegate may take the global lock
    // (look-ups), so taking them the other way round here could deadlock
    // with a replay of the same proxy on another thread.
    std::unique_lock<std::recursive_mutex> own(lock_);
    // Taken by hand and not with a guard, since it has to be released in the middle, before the
    // delegate is called. Both branches below release it once.
    singleton->acquireGlobalLock();
    // The proxy's lock is recursive, so a delegate may set a delegate again during its replay; the
    // inner call then restores the outer owner and not an empty one.
    const std::thread::id outer = lockOwner_.load();
    lockOwner_.store(std::this_thread::get_id());
    delegate_ = delegate;
    // The answers are read once and cached, so a delegate whose answers change has to be set again
    // for that to take effect.
    const unsigned answers = delegate ? delegate->answers() : 0;
    answers_.store(answers);
    if (answers & KXDiskArbitrationDelegate::kAnswersDiskAppeared) {
      // A new delegate is first told of the disks that are already visible. Other threads asking
      // this proxy for its delegate wait on its lock until the replay is over.
      std::optional<std::vector<KXDiskRef>> visible = singleton->visibleDisks();
      singleton->releaseGlobalLock();
      if (visible)
        for (const auto &disk : *visible)
          delegate->diskArbitrationDiskAppeared(singleton, disk);
    } else {
      singleton->releaseGlobalLock();
    }
    lockOwner_.store(outer);
  }
  // Runs after the proxy's lock is released. Only now does the backend learn whether mount,
  // unmount and eject questions are wanted.
  singleton->updateRegistrations();
}

KXDiskRef KXDiskArbitrationProxy::diskFromBSDName(const std::string &name) {
  // Creates the singleton if there is none yet, so a look-up through a proxy can throw when the
  // service is not available.
  return KXDiskArbitration::instance()->diskFromBSDName(name);
}

KXDiskRef KXDiskArbitrationProxy::diskFromBSDNameInUTF8String(const char *name) {
  return KXDiskArbitration::instance()->diskFromBSDNameInUTF8String(name);
}

KXDiskRef KXDiskArbitrationProxy::diskFromIOMedia(uint32_t media) {
  return KXDiskArbitration::instance()->diskFromIOMedia(media);
}
