// The Disk Arbitration layer: one object per process (the singleton)
// connected to the disk service, the "Disk Arbitrat" thread on whose run
// loop every event of the service arrives, the registry that maps every
// disk to exactly one KXDADisk, and the proxies through which clients set
// their delegates.
//
// One recursive lock, the global lock, guards the layer.  The thread holds
// it whenever it handles an event and gives it up while its run loop sleeps
// (a run-loop observer), so a look-up or request on another thread waits
// until the thread is idle.  Where client code runs:
//
//   delegates (appeared, disappeared, changed)       thread, lock given up
//   KXDiskDisappeared observers                      thread, lock given up
//   delegates (should mount/unmount/eject, might eject)  thread, given up
//   mount, unmount, eject, rename results            thread, lock held
//   claim results and release questions              thread, lock given up
//   the replay of a proxy's setDelegate              caller's, given up
//
// Code that runs with the lock held must not wait for a thread that needs
// it.  The global lock comes before a disk's own lock; a proxy's own lock
// comes before the global lock (its replay calls look-ups).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app-common/KXDiskArbitration/KXDADisk.h"
#include "platform/diskarb/diskarb.h"
#include "platform/foundation/runloop.h"
#include "shared/disk/KXDiskArbitrationErrors.h"
#include "shared/disk/KXUUID.h"

class KXDiskArbitrationProxy;
class KXDiskArbitrationRegistration;
class KXMountDelegate;

// The private run-loop mode in which diskFromUUID waits for a medium.
inline constexpr const char *kKXDiskArbitrationDiskFromUUIDMode = "com.osgrove-systems.KXDiskArbitration.diskFromUUID";

// What a peek callback calls: a target object and an operation of it that
// takes the disk and the context given at registration.  A derived class's
// operation is passed as static_cast<KXDiskPeekSelector>(&Derived::op).
class KXDiskPeekTarget {
public:
  virtual ~KXDiskPeekTarget() = default;
};
using KXDiskPeekSelector = void (KXDiskPeekTarget::*)(const KXDiskRef &disk, void *context);

// One slot of the peek table.  The tag's low 4 bits are the slot's index,
// the upper 60 bits its generation, which every unregistration advances; the
// tag is the context the service hands back with each peek, so a peek that
// carries an older tag is ignored.  A slot is free while its target is null.
struct KXDiskArbitrationRegistrationPrivate {
  uint64_t tag = 0;
  KXDiskPeekTarget *target = nullptr; // not kept alive
  KXDiskPeekSelector selector = nullptr;
  void *context = nullptr;

  unsigned slotIndex() const { return static_cast<unsigned>(tag & 0xF); }
  uint64_t generation() const { return tag >> 4; }
};

// A client's peek registration; unregisters when it goes.
class KXDiskArbitrationRegistration {
public:
  explicit KXDiskArbitrationRegistration(KXDiskArbitrationRegistrationPrivate *reg) : _reg(reg) {} // initWithReg
  ~KXDiskArbitrationRegistration() { unregister(); }
  KXDiskArbitrationRegistration(const KXDiskArbitrationRegistration &) = delete;
  KXDiskArbitrationRegistration &operator=(const KXDiskArbitrationRegistration &) = delete;

  // The slot, null once unregistered.
  KXDiskArbitrationRegistrationPrivate *reg() const { return _reg; }
  void unregister();

private:
  friend class KXDiskArbitration;
  KXDiskArbitrationRegistrationPrivate *_reg; // guarded by the global lock
};

// KXDiskDisappeared, posted after a disk disappeared, is named in
// shared/disk/KXDiskArbitrationErrors.h.
// The name of the notification that a disk's details changed.
inline constexpr const char *KXDiskChangedNotification = "KXDiskChangedNotification";

// A named failure of the layer ("diskArbitrationNotAvailable").
class KXDiskArbitrationException : public std::runtime_error {
public:
  KXDiskArbitrationException(std::string name, std::string reason)
      : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}
  const std::string &name() const { return name_; }
  const std::string &reason() const { return reason_; }

private:
  std::string name_;
  std::string reason_;
};

// What a client is told.  Every operation is optional: answers() says which
// ones the delegate has (the bits below); the others are never called.  The
// first argument is always the singleton.
class KXDiskArbitrationDelegate {
public:
  enum Answers : unsigned {
    kAnswersDiskAppeared = 1u << 0,
    kAnswersDiskDisappeared = 1u << 1,
    kAnswersPropertiesChanged = 1u << 2,
    kAnswersShouldMount = 1u << 3,
    kAnswersShouldUnmount = 1u << 4,
    kAnswersShouldEject = 1u << 5,
    kAnswersMightEject = 1u << 6,
  };

  virtual ~KXDiskArbitrationDelegate() = default;
  // Asked once, when the delegate is set.
  virtual unsigned answers() const { return 0; }

  virtual void diskArbitrationDiskAppeared(KXDiskArbitration *, const KXDiskRef &) {}
  virtual void diskArbitrationDiskDisappeared(KXDiskArbitration *, const KXDiskRef &) {}
  virtual void diskArbitrationDiskPropertiesChanged(KXDiskArbitration *, const KXDiskRef &,
                                                    const std::vector<std::string> &) {}
  // True approves; false refuses, with the reason stored through `reason`
  // (which starts empty).
  virtual bool diskArbitrationShouldMountDisk(KXDiskArbitration *, const KXDiskRef &, std::optional<std::string> *) {
    return true;
  }
  virtual bool diskArbitrationShouldUnmountDisk(KXDiskArbitration *, const KXDiskRef &,
                                                std::optional<std::string> *) {
    return true;
  }
  virtual bool diskArbitrationShouldEjectDisk(KXDiskArbitration *, const KXDiskRef &, std::optional<std::string> *) {
    return true;
  }
  virtual void diskArbitrationMightEjectDisk(KXDiskArbitration *, const KXDiskRef &) {}
};

// What the singleton and its proxies both answer.
class KXDiskArbitrationInterface {
public:
  virtual ~KXDiskArbitrationInterface() = default;
  virtual std::shared_ptr<KXDiskArbitrationDelegate> delegate() const = 0;
  virtual void setDelegate(const std::shared_ptr<KXDiskArbitrationDelegate> &delegate) = 0;
  virtual KXDiskRef diskFromBSDName(const std::string &name) = 0;
  virtual KXDiskRef diskFromBSDNameInUTF8String(const char *name) = 0;
  // `media` is the kernel's device number, major << 20 | minor.
  virtual KXDiskRef diskFromIOMedia(uint32_t media) = 0;
};

class KXDiskArbitration : public KXDiskArbitrationInterface, public KXDiskArbitrationErrors {
public:
  using Backend = diskarb::Backend;

  // The backend the singleton connects through; installed before first use.
  static void installBackend(std::shared_ptr<Backend> backend);

  // ---- creation and locking
  // The singleton, created on first use.
  static KXDiskArbitration *instance();
  // The singleton when it exists, else null (never creates it).
  static KXDiskArbitration *instanceIfExists();

  // Holds the global lock for a scope.
  class GlobalLockGuard {
  public:
    explicit GlobalLockGuard(KXDiskArbitration &arbitration) : arbitration_(arbitration) {
      arbitration_.acquireGlobalLock();
    }
    ~GlobalLockGuard() { arbitration_.releaseGlobalLock(); }
    GlobalLockGuard(const GlobalLockGuard &) = delete;
    GlobalLockGuard &operator=(const GlobalLockGuard &) = delete;

  private:
    KXDiskArbitration &arbitration_;
  };
  // A new proxy, owned by the caller.  The first call creates the singleton
  // (raising "diskArbitrationNotAvailable" when the service cannot be
  // reached; nothing is published then); later calls only make proxies.
  static std::shared_ptr<KXDiskArbitrationProxy> init();
  // A new proxy (creating the singleton when there is none).
  static std::shared_ptr<KXDiskArbitrationProxy> delegateProxy();

  void acquireGlobalLock();
  void releaseGlobalLock();
  // Tests: called on every request of the global lock, before it is taken.
  static void setGlobalLockRequestHook(void (*hook)());
  bool globalLockHeldByCurrentThread() const;
  bool isThread() const;
  Backend &session() const { return *backend_; }

  // The singleton has no delegate: delegate() is always null, setDelegate
  // is a broken invariant.
  std::shared_ptr<KXDiskArbitrationDelegate> delegate() const override { return nullptr; }
  void setDelegate(const std::shared_ptr<KXDiskArbitrationDelegate> &delegate) override;

  // ---- look-ups (any thread)
  KXDiskRef diskFromDADiskRef(const diskarb::DiskRef &ref);
  // Empty names answer null without asking; an unknown name is logged.
  KXDiskRef diskFromBSDName(const std::string &name) override;
  // The singleton's diskFromBSDName (null when there is no singleton yet).
  static KXDiskRef diskFromBSDNameOfInstance(const std::string &name);
  KXDiskRef diskFromBSDNameInUTF8String(const char *name) override;
  KXDiskRef diskFromIOMedia(uint32_t media) override;
  // The present disks; nothing when no disk was ever visible.
  std::optional<std::vector<KXDiskRef>> visibleDisks();
  std::vector<std::shared_ptr<KXDiskArbitrationProxy>> proxies();

  // The disk whose medium has the UUID, waiting up to `timeout` seconds
  // (process clock) for it to appear; null for a null UUID and when none
  // appeared in time.  The wait runs the calling thread's run loop in
  // kKXDiskArbitrationDiskFromUUIDMode only, so nothing else of the thread
  // runs meanwhile; on the Disk Arbitration thread the global lock stays
  // held for as long.  Without a timeout only a present medium is found.
  KXDiskRef diskFromUUID(const std::optional<KXUUID> &uuid, TimeInterval timeout);
  KXDiskRef diskFromUUID(const std::optional<KXUUID> &uuid) { return diskFromUUID(uuid, 0); }
  // The disk that holds the root file system; for a root on a disk image,
  // the firmware's boot partition when it can be found.  Settled by the
  // first call: a failure answers null ever after.
  KXDiskRef diskBackingRoot();
  // The disk that holds the file at `path`, following disk images to the
  // disk that holds their image file.  Null when the path's file system is
  // on no block device.
  KXDiskRef diskBackingPath(const std::string &path);
  // The partition GUID of the first hard-drive node of an EFI device path
  // whose partition format and signature type are GPT; nothing otherwise,
  // and nothing for a malformed path.
  static std::optional<KXUUID> bootPartitionUUIDFromDevicePath(const std::vector<uint8_t> &devicePath);

  // ---- peek callbacks
  // Sends `selector` to `target` with each disk that appears and matches
  // (every key of `match` equal in the disk's description; every disk when
  // there is no dictionary), on the Disk Arbitration thread with the global
  // lock held, before any delegate hears of the disk; registrations in
  // ascending `order`.  Null when all 16 slots are in use (or without a
  // target or operation).  Keep the answer: the registration ends when the
  // last reference to it goes.
  std::shared_ptr<KXDiskArbitrationRegistration> registerDiskPeekCallback(
      const std::optional<plist::Dictionary> &match, int64_t order, KXDiskPeekTarget *target,
      KXDiskPeekSelector selector, void *context);
  // Ends a registration (once; later calls do nothing).
  void unregister(KXDiskArbitrationRegistration *registration);
  // Tests: the peek slots (null before the first registration).
  const std::array<KXDiskArbitrationRegistrationPrivate, 16> *peekTable() const { return peekTable_.get(); }

  // ---- registry (used by the disks and the event handlers)
  std::shared_ptr<KXManagedDisk> managedDisk(const std::shared_ptr<KXManagedDisk> &disk, bool flushIfOld);
  void removeDisk(const std::shared_ptr<KXManagedDisk> &disk);
  void diskWillChangeDiskRefTo(KXManagedDisk *disk, const diskarb::DiskRef &ref);
  void diskVisibilityDidChange(KXManagedDisk *disk);
  void removeProxy(KXDiskArbitrationProxy *proxy);
  // Called while a disk is destroyed: drops its own entries only.
  void forgetDisk(KXManagedDisk *disk);

  // ---- delegation support
  bool delegatesRespondToSelector(unsigned answer);
  void updateRegistrations();

  // ---- requests (any thread; results on the Disk Arbitration thread)
  void KXDA_mountDisk(const std::shared_ptr<KXDADisk> &disk, const std::optional<std::string> &path,
                      uint32_t options, const std::shared_ptr<KXDiskMountCallback> &callback);
  void KXDA_unmountDisk(const std::shared_ptr<KXDADisk> &disk, uint32_t options,
                        const std::shared_ptr<KXDiskUnmountCallback> &callback);
  void KXDA_ejectDisk(const std::shared_ptr<KXDADisk> &disk, uint32_t options,
                      const std::shared_ptr<KXDiskEjectCallback> &callback);
  void KXDA_claimDisk(const std::shared_ptr<KXDADisk> &disk, uint32_t options,
                      const std::shared_ptr<KXDiskClaimCallback> &callback);
  void KXDA_releaseDisk(const std::shared_ptr<KXDADisk> &disk);
  void KXDA_renameDisk(const std::shared_ptr<KXDADisk> &disk, const std::string &newName, uint32_t options,
                       const std::shared_ptr<KXDiskRenameCallback> &callback);
  // ---- the kernel's partitions (Linux)
  // Brings the kernel's slices of the disk's whole disk in line with the
  // map on it and waits for the answer: kDAReturnSuccess, or the status of
  // the first failure (a slice in use: kDAReturnBusy; without root
  // kDAReturnNotPrivileged), its text through `reason`.  Slices that
  // appear are peeked at before any other program can mount them.  Disks
  // that are not the service's (disk images opened as files) have no
  // kernel slices: success (no disk: kDAReturnBadArgument).  It waits for the Disk Arbitration thread, so
  // on that thread, or with the global lock held, it refuses with
  // kDAReturnBadArgument.  Closing a writable descriptor of a whole disk
  // (DescriptorHolder) does the same without waiting.
  int32_t rereadPartitions(const KXDiskRef &disk, std::optional<std::string> *reason = nullptr);
  // Waits until the kernel has been told of the partitions of the disk's
  // whole disk as far as asked so far (a closed writable descriptor asks
  // without waiting) and this layer knows the slices that came and went,
  // so that a slice looked for next is found under its new number.  False
  // when that took too long.  At once (true) for disks that are not the
  // service's, and on the Disk Arbitration thread or with the global lock
  // held, where the wait could not end.
  bool waitForPartitionRereads(const KXDiskRef &disk);

  // Mount and unmount through the privileged helper tool.
  void setUseHelperToMount(bool useHelper);
  // The helper's road (taken by KXDA_mountDisk and KXDA_unmountDisk while
  // the switch is on): the command "mount" (or "unmount"), 1, the disk's
  // kernel name and the options in decimal; the mount point is not sent.
  // Each returns at once; a worker thread of the layer issues the command
  // and waits for it, and the result reaches the callback object like a
  // Disk Arbitration completion (on the thread, global lock held, after a
  // flush of the disk's cached information).  When the command cannot be
  // issued the callback object hears failure 10002 with no reason.
  void KXDA_mountDiskWithHelper(const std::shared_ptr<KXDADisk> &disk, const std::optional<std::string> &path,
                                uint32_t options, const std::shared_ptr<KXDiskMountCallback> &callback);
  void KXDA_unmountDiskWithHelper(const std::shared_ptr<KXDADisk> &disk, uint32_t options,
                                  const std::shared_ptr<KXDiskUnmountCallback> &callback);
  // Runs `work` on the Disk Arbitration thread with the global lock held.
  void performOnDiskArbitrationThread(std::function<void()> work);

  // ---- appearance handling (Disk Arbitration thread, global lock held)
  void diskAppeared(const std::shared_ptr<KXManagedDisk> &disk);
  void diskDisappeared(const std::shared_ptr<KXManagedDisk> &disk);

  KXDiskArbitration(const KXDiskArbitration &) = delete;
  KXDiskArbitration &operator=(const KXDiskArbitration &) = delete;

private:
  KXDiskArbitration() = default;
  ~KXDiskArbitration() override; // immortal

  struct DiskEntry {
    std::weak_ptr<KXManagedDisk> disk;
    std::optional<diskarb::DiskRef> ref; // the key it has in diskFromDiskRef
  };
  struct MapEntry {
    KXManagedDisk *raw;
    std::weak_ptr<KXManagedDisk> disk;
  };
  struct ProxyEntry {
    KXDiskArbitrationProxy *raw;
    std::weak_ptr<KXDiskArbitrationProxy> proxy;
  };
  using Completion = std::function<void(const KXDiskRef &, const std::optional<diskarb::Dissenter> &)>;
  struct ClaimEntry {
    diskarb::DiskRef ref;
    std::shared_ptr<KXDiskClaimCallback> callback;
    KXDiskClaimReleaseCallback *release = nullptr;
  };
  class Unlocked; // gives the global lock up for a scope

  static KXDiskArbitration *createSingleton();
  std::shared_ptr<KXManagedDisk> managedFor(const diskarb::DiskRef &ref);
  template <class Call> void forEachDelegate(const std::vector<std::shared_ptr<KXDiskArbitrationProxy>> &proxies,
                                             unsigned answer, Call call);
  std::shared_ptr<KXDiskArbitrationProxy> makeProxy();
  void registerCallback(unsigned answer, diskarb::ApprovalKind kind);
  void threadBody(std::function<void()> started);
  // The DescriptorHolder close observer: a writable whole disk let go.
  void descriptorClosed(const KXDiskRef &disk, bool writable);
  void handleEvents();
  void handleEvent(const diskarb::Event &event);
  void handleCompletion(const diskarb::Event &event);
  void handleApproval(const diskarb::Event &event);
  void handleReleaseQuestion(const diskarb::Event &event);
  void handlePeek(const diskarb::Event &event);
  void addPending(uint64_t token, Completion completion);
  void performWithHelper(std::string commandLine, std::shared_ptr<KXMountDelegate> delegate);
  static KXDiskRef asDisk(const std::shared_ptr<KXManagedDisk> &disk) { return disk; }

  std::shared_ptr<Backend> backend_;

  // The global lock: recursive, with its owner and depth.
  std::recursive_mutex globalLock_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;

  // Registry: weak references, guarded by registryMutex_, which is taken
  // last (nothing else is taken, and no strong reference is dropped, while
  // it is held).
  std::mutex registryMutex_;
  std::unordered_map<KXManagedDisk *, DiskEntry> disks_;
  std::unordered_map<diskarb::DiskRef, MapEntry, diskarb::DiskRefHash> diskFromDiskRef_;
  std::map<uint64_t, ProxyEntry> proxies_; // by creation order
  uint64_t nextProxy_ = 1;
  std::optional<std::vector<std::shared_ptr<KXManagedDisk>>> visibleDisks_;

  // Under the global lock.
  unsigned registrations_ = 0;
  bool useHelperToMount_ = false;
  std::map<uint64_t, Completion> pending_;
  std::map<uint64_t, ClaimEntry> claims_;
  std::unique_ptr<std::array<KXDiskArbitrationRegistrationPrivate, 16>> peekTable_;
  bool rootDiskLooked_ = false; // the marker: set before the first look
  KXDiskRef rootDisk_;

  std::thread::id threadId_;
  std::shared_ptr<RunLoop> runLoop_;
  RunLoop::Token source_ = 0;
};

class KXDiskArbitrationProxy : public KXDiskArbitrationInterface {
public:
  ~KXDiskArbitrationProxy() override;

  // Read under the proxy's own lock (so it waits for a running replay).
  std::shared_ptr<KXDiskArbitrationDelegate> delegate() const override;
  // The delegate and its answers, read together under the proxy's lock.
  std::pair<std::shared_ptr<KXDiskArbitrationDelegate>, unsigned> delegateAndAnswers() const;
  // The delegate's answers mask, read without a lock.
  unsigned answers() const { return answers_.load(); }

  // Stores the delegate (not kept alive) and replays the present disks to
  // it on the calling thread, then updates the approval registrations.
  void setDelegate(const std::shared_ptr<KXDiskArbitrationDelegate> &delegate) override;

  KXDiskRef diskFromBSDName(const std::string &name) override;
  KXDiskRef diskFromBSDNameInUTF8String(const char *name) override;
  KXDiskRef diskFromIOMedia(uint32_t media) override;

  bool ownLockHeldByCurrentThread() const { return lockOwner_.load() == std::this_thread::get_id(); }

private:
  friend class KXDiskArbitration;
  KXDiskArbitrationProxy() = default;

  mutable std::recursive_mutex lock_;
  std::atomic<std::thread::id> lockOwner_{};
  std::weak_ptr<KXDiskArbitrationDelegate> delegate_;
  std::atomic<unsigned> answers_{0};
};
