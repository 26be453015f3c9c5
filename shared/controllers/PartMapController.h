// The partition map controller: the one process-wide owner of what the
// program holds open on disks.  It reads the on-disk map of every device
// once and keeps it frozen, hands out the disk caches the model and the
// operations read and write through (PMCDiskCache) and keeps them in its
// registry, remembers the last open error of each device and the failure
// error of the last operation step, and runs the slow filesystem analyses on
// one background thread, whose results (details and warnings) it keeps per
// device.
//
// It also claims disks for the program's exclusive use, unmounts them,
// waits for the slices of partitions a commit creates, refuses mounts and
// ejects of what it holds, and gives everything back after a commit.
//
// Threads: the main thread, the commit's worker, the jobs thread and the
// Disk Arbitration thread call in.  Locks: the maps lock (maps, devices being
// read, devices awaiting a notice), the jobs lock (queue, identifiers,
// details, warnings), the controller's monitor (a recursive lock: cache
// registry, claim tables, unmounted disks, delegate), the watch lock (the
// waiters for slices) and the last-errors lock.  No two of the maps lock,
// the jobs lock, the watch lock and the monitor are held together, and none
// is held while a notification is posted, a future is resolved, a disk is
// asked to claim, mount or unmount, or the delegate is called.  Where
// a descriptor holder's own lock is taken too, it comes first, then the
// monitor, then the descriptor registry's lock; the jobs are paused before
// a holder's lock is taken.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app-common/KXApp/KXFuture.h"
#include "app-common/KXDiskArbitration/KXDiskArbitration.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification.h"
#include "shared/disk/DescriptorHolder.h"
#include "shared/disk/DiskCache.h"
#include "shared/disk/KXDisk.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionMapServices.h"
#include "shared/model/PartitionRef.h"

class PMCDiskCache;
class PartMapController;
class KXCondition;

// The engine's error domain and its codes.
extern const char *const kPartMapControllerErrorDomain; // "com.osgrove-systems.Tamsel.PartMapController"
enum PartMapControllerErrorCode : long {
  kPMCErrorDeviceAccess = 1,       // a device cannot be opened (underlying error attached)
  kPMCErrorOperationFailed = 2,    // an operation failed without giving a reason
  kPMCErrorDiskChanged = 3,        // the queue can no longer be committed
  kPMCErrorNoMoveArrangement = 4,  // the move solver found no arrangement
  kPMCErrorFailureReason = 5,      // the description is the reason given
  kPMCErrorUnmountFailed = 6,      // an unmount failed (underlying error attached)
  kPMCErrorClaimFailed = 7,        // a claim failed (underlying error attached)
};

// Posted when on-disk maps change.  The object is the controller; the user
// info is empty (every device changed) or holds kPMCDevicesKey, a KXDiskSet.
inline constexpr const char *PMCMapDidChangeNotification = "PMCMapDidChangeNotification";
inline constexpr const char *kPMCDevicesKey = "PMCDevicesKey";

// Chunks of the block cache over a device's descriptor.
inline constexpr int kPMCMaxChunkCount = 2000;

// Map read options (bits of the integer).
inline constexpr int kPMCMapOptionNoInteraction = 1 << 0; // no user interaction while opening
inline constexpr int kPMCMapOptionDontWait = 1 << 1;      // do not wait for background jobs

// Disks as keys: equal when the disks say they are.
struct KXDiskRefHash {
  size_t operator()(const KXDiskRef &disk) const { return disk ? disk->hash() : 0; }
};
struct KXDiskRefEqual {
  bool operator()(const KXDiskRef &a, const KXDiskRef &b) const {
    return a == b || (a && b && a->isEqual(*b));
  }
};
using KXDiskSet = std::unordered_set<KXDiskRef, KXDiskRefHash, KXDiskRefEqual>;
template <class V> using KXDiskMap = std::unordered_map<KXDiskRef, V, KXDiskRefHash, KXDiskRefEqual>;

// The disk object behind a model device, or null when it is not a KXDisk.
KXDiskRef kxDiskFromMapDevice(const MapDeviceRef &device);

// What the controller tells its delegate (the main window's controller).
// Every call has a no-op default; the calls come on the main thread.
class PartMapControllerDelegate {
public:
  virtual ~PartMapControllerDelegate() = default;
  // Background jobs started running, and all have finished.
  virtual void backgroundJobsRunning() {}
  virtual void backgroundJobsFinished() {}
  // The warnings of the device changed (null: of every device).
  virtual void didUpdateWarningsForDevice(const KXDiskRef &device) { (void)device; }
};

// The delegate's raw open (PartMapControllerAuthOpen): a delegate that also
// derives from this class opens the controller's raw devices, with the
// system's authorisation, through the privileged helper.
class PartMapControllerAuthOpen {
public:
  virtual ~PartMapControllerAuthOpen() = default;
  // An open descriptor of the disk's raw device opened as the options say,
  // or -1 with the errno value in *error.
  virtual int authOpenDisk(const KXDiskRef &disk, const KXDiskCacheOptions *options, int *error) = 0;
};

// The delegate's part in unmounts (PartMapControllerUnmounting): a delegate
// that also derives from this class decides whether a failed unmount is
// tried again and hears of every unmount.  Called on the thread that
// unmounts (the commit's worker).
class PartMapControllerUnmounting {
public:
  virtual ~PartMapControllerUnmounting() = default;
  // The disk did not unmount: true tries again.
  virtual bool controllerFailedToUnmountDisk(PartMapController &controller, const KXDiskRef &disk) = 0;
  virtual void controllerDidUnmountDisk(PartMapController &controller, const KXDiskRef &disk) = 0;
};

// Options of claimDisk: also unmount every descendant of the disk.
inline constexpr int kPMCClaimUnmountDescendants = 1 << 0;

// The disks Disk Arbitration sees now (its visibleDisks).
using PMCVisibleDisksSource = std::function<std::vector<KXDiskRef>()>;
// A disk peek callback: called with each new disk before anyone else hears
// of it.  The registrar answers the registration, which ends when the last
// reference to it goes, or null when it cannot register.
using PMCDiskPeekCallback = std::function<void(const KXDiskRef &disk)>;
using PMCDiskPeekRegistrar = std::function<std::shared_ptr<void>(PMCDiskPeekCallback callback)>;

// Partition references as keys: equal when the references say they are.
struct PartitionRefHash {
  size_t operator()(const std::shared_ptr<PartitionRef> &ref) const { return ref ? ref->hash() : 0; }
};
struct PartitionRefEqual {
  bool operator()(const std::shared_ptr<PartitionRef> &a, const std::shared_ptr<PartitionRef> &b) const {
    return a == b || (a && b && a->isEqual(*b));
  }
};

// What opens a raw device when the delegate does not: called with the raw
// device name and open(2) flags (O_RDWR or O_RDONLY plus the lock bits of
// platform/device); a descriptor, or -1 with errno.
using PMCRawOpener = std::function<int(const std::string &path, int flags)>;
// What waits between attempts to open a busy device (seconds).
using PMCSleeper = std::function<void(double seconds)>;

// One queued background job: its identifier, the work and the device it
// reads.
struct PMCJob {
  uint32_t identifier = 0;
  std::function<void()> work;
  KXDiskRef device;
};

class PartMapController : public PartitionMapServices,
                          public KXDiskClaimCallback,
                          public KXDiskArbitrationDelegate,
                          public std::enable_shared_from_this<PartMapController> {
public:
  // The one controller of the process, made (and installed as the model's
  // map services) on first use.
  static std::shared_ptr<PartMapController> sharedController();
  // Installs a controller as the shared one and as the model's map services
  // (null removes it).
  static void setSharedController(std::shared_ptr<PartMapController> controller);
  // A new controller, not installed.
  static std::shared_ptr<PartMapController> create();

  // Stops and joins the jobs thread.
  ~PartMapController() override;
  PartMapController(const PartMapController &) = delete;
  PartMapController &operator=(const PartMapController &) = delete;

  // ---- maps

  // The on-disk map of the device, read on the first request; other threads
  // asking meanwhile wait for that one read.  Null for an invisible disk and
  // when the map cannot be read.
  FrozenPartitionMapRef partitionMapForDevice(const KXDiskRef &device, int options = 0);
  // The map held for the device, or null; never reads.
  FrozenPartitionMapRef cachedPartitionMapForDevice(const KXDiskRef &device) const;
  // Replaces the device's map (after a commit wrote it) and posts the notice.
  void setPartitionMap(const FrozenPartitionMapRef &map, const KXDiskRef &device);
  // Reads the device's map from the disk now and keeps it (null when it
  // cannot be read).
  FrozenPartitionMapRef cachePartitionMapForDevice(const KXDiskRef &device, int options);
  // Forgets the device's map; with `details` also its details and warnings.
  void flushPartitionMapsForDevice(const KXDiskRef &device, bool details);
  void flushPartitionMapsForDevice(const KXDiskRef &device) { flushPartitionMapsForDevice(device, true); }
  std::vector<KXDiskRef> cachedDevices() const;
  // "-- device --\nmap\n" per device on standard error.
  void dumpOriginalPartitionMaps() const;
  // Maps read from disk so far.
  uint32_t readCounter() const { return readCounter_.load(); }
  // The partition with that UUID in the map of its device, or null.
  std::shared_ptr<PartitionObj> partitionFromUUID(const KXUUID &uuid);
  std::shared_ptr<PartitionObj> partitionFromUUID(const std::string &uuid) override;

  // ---- errors

  int lastErrorForDevice(const KXDiskRef &device) const;
  void setLastError(int error, const KXDiskRef &device);
  // None clears it.
  void setFailureError(const std::optional<Error> &error);
  std::optional<Error> failureError() const;
  // Keeps an error of code 5 whose description is `reason`.
  void setFailureReason(const std::string &reason);
  // The failure error's description, or an empty text.
  std::string failureReason() const;
  static std::string rootDiskWarning();
  // An error of the engine's domain; an empty description leaves none.
  static Error errorWithCode(long code, const std::string &description = {},
                             std::shared_ptr<const Error> underlying = nullptr);
  // The commit's errors: "The %@ operation failed." and the changed disk.
  static Error operationFailedError(const std::string &descriptiveName);
  static Error diskChangedError();

  // ---- descriptors

  // Opens the disk's raw device as the options say (which must not be
  // null): through the delegate when it adopts PartMapControllerAuthOpen,
  // else through the raw opener.  A busy device is tried three times, one
  // second apart.  A descriptor, or a negative value with the device's last
  // error set and a POSIX error in *error.
  int rawFDForDevice(const KXDiskRef &device, const KXDiskCacheOptions *options, Error *error = nullptr);
  // The device's shared descriptor holder with one use counted for the
  // caller (options must not be null), or null with a POSIX error.  An open
  // descriptor serves a read-only request as it is; a writable one is
  // reopened when its access or lock falls short.  A writable request with
  // a non-shared or exclusive lock records the device's descendants as
  // claimed.
  DescriptorHolderRef fdForDevice(const KXDiskRef &device, const KXDiskCacheOptions *options, Error *error = nullptr);
  // Reopens the descriptor with the access and lock asked for unless its
  // own serve them; a stronger lock than shared first closes everything
  // else of the device and its descendants.  The background jobs are
  // paused meanwhile.  False when the reopen fails: the kx_fd is then closed.
  bool changeAccessForFD(::cache *fd, const KXDiskCacheOptions *options, Error *error = nullptr);
  // Reopens the device's descriptor with the same writability and a
  // non-shared lock; false when the device has no descriptor or the reopen
  // fails (the kx_fd is then closed).
  bool closeAndReopenDescriptorsForDevice(const KXDiskRef &device);
  // Drop one use of the descriptor's holder; the second also closes it.
  void releaseFD(::cache *fd);
  void releaseAndCloseFD(::cache *fd);

  // Devices claimed by the program or opened for writing under a
  // non-shared or exclusive lock (their mounts are refused).
  bool isDiskClaimed(const KXDiskRef &device) const;
  std::vector<KXDiskRef> claimedDisks() const;
  // The device's descendants, children breadth first (each once).
  static std::vector<KXDiskRef> descendantsOfDevice(const KXDiskRef &device);

  // Test seams: the raw open used when the delegate does not open (null:
  // device_open), and the wait between attempts (null: a real sleep).
  void setRawOpener(PMCRawOpener opener);
  void setSleeper(PMCSleeper sleeper);

  // ---- caches

  // A disk cache over the whole device (null options: all fields 0), or
  // null with the failure error set (code 1).  Uncached: straight on the
  // device's kx_fd; else a block cache of 2000 chunks over it.
  std::shared_ptr<PMCDiskCache> diskCacheForDevice(const KXDiskRef &device, const KXDiskCacheOptions *options);
  std::shared_ptr<MapDiskCache> diskCacheForDevice(const MapDeviceRef &device, uint32_t options) override;
  // A disk cache over the partition's byte range of its map's device, or
  // null (logged).  A writable one also holds the partition's own device
  // (with the lock asked for) and the whole device with a shared lock.
  std::shared_ptr<PMCDiskCache> diskCacheForPartition(PartitionObj &partition, const KXDiskCacheOptions *options);
  // Closes the caches of the device and its descendants and then their
  // descriptors, deepest first, except those of `exceptFor`.
  void closeEverythingForDevice(const KXDiskRef &device, const DescriptorHolderRef &exceptFor);
  void closeEverythingForDevice(const KXDiskRef &device) { closeEverythingForDevice(device, nullptr); }

  // The external journal device of an HFS Plus volume: the storage-library
  // cache of the partition with that UUID, opened with `bits` and an
  // exclusive lock, or null.  The caller gets one reference to the cache and
  // one to its bottom provider (when that is another object) and gives up
  // both; the device stays held until the cache's last reference goes.
  ::cache *cacheForPartitionUUID(const std::string &uuid, uint32_t bits);
  void registerCache(PMCDiskCache &cache);
  void unregisterCache(PMCDiskCache &cache);
  // Closes every cache handed out, then every device descriptor.
  void closeAllCaches();
  // The caches handed out and not yet closed.
  std::vector<std::shared_ptr<PMCDiskCache>> registeredCaches() const;
  // The controller's monitor.
  std::recursive_mutex &monitor() const { return monitor_; }

  // ---- background jobs

  // Queues `work` as a job reading `device`; the first job ever starts the
  // jobs thread.
  void scheduleJobOnTarget(std::function<void()> work, const KXDiskRef &device);
  // Whether the running job has been cancelled (with no job running: whether
  // any cancellation has happened).
  bool currentJobCanceled() const;
  // Cancels every job queued so far; their devices lose maps and details.
  void cancelBackgroundJobs();
  // Waits until no job is queued or running.
  void waitForBackgroundJobsToFinish();
  bool backgroundJobsRunning() const;
  // Whether the calling thread is the jobs thread.
  bool isBackgroundJobsThread() const;
  // The jobs thread, once started.
  std::optional<std::thread::id> backgroundJobsThread() const;
  // The identifier the next job gets.
  uint32_t nextJobID() const;
  void setNextJobIDForTesting(uint32_t identifier);

  // Details: values the filesystem analyses store per partition.  An empty
  // value removes the key.  From a cancelled job nothing is stored.
  void setValue(const std::any &value, const std::string &key, int64_t partitionID, const KXDiskRef &device);
  void setValue(const std::any &value, const std::string &key, const PartitionObj &partition,
                const KXDiskRef &device);
  std::any valueForKey(const std::string &key, int64_t partitionID, const KXDiskRef &device) const;
  std::any valueForKey(const std::string &key, const PartitionObj &partition, const KXDiskRef &device) const;
  // Drops the device's details and warnings (a root disk keeps the root
  // warning) and cancels its jobs.
  void flushAllCachedDetailsForDevice(const KXDiskRef &device);

  // Warnings: texts per device, in the order added.
  void addWarning(const std::string &warning, const KXDiskRef &device);
  std::optional<std::vector<std::string>> warningsForDevice(const KXDiskRef &device) const;
  void notifyWarningsUpdatedForDevice(const KXDiskRef &device);
  // Posts the change notice on the calling thread (nullopt: every device).
  void notifyMapsChangedForDevices(const std::optional<KXDiskSet> &devices);

  // ---- delegate

  std::shared_ptr<PartMapControllerDelegate> delegate() const;
  // Not retained.  A delegate told that jobs run hears that they finished
  // before it is replaced.
  void setDelegate(const std::shared_ptr<PartMapControllerDelegate> &delegate);
  // Tells the delegate whether jobs run; runs on the main thread.
  void updateBackgroundJobsStatus();

  // ---- the whole

  // Cancels and waits for the jobs, then closes every cache.
  void closeEverything();
  // Drops every map, detail and warning, cancels the jobs and posts the
  // notices for every device.
  void reset();

  // ---- claims and unmounts

  // A future that resolves with the claim of the disk (null error: claimed).
  // A claimed disk answers one already resolved; a claim under way answers
  // its own future.  Otherwise the disk is asked to claim itself, with the
  // controller as its callback, once the future is recorded.
  std::shared_ptr<KXErrorFuture> claimDiskAsync(const KXDiskRef &disk);
  // Claims the disk (waiting for the claim) and unmounts it; with
  // kPMCClaimUnmountDescendants also every descendant, children breadth
  // first, up to the first failure.  A failed claim is code 7 with the claim's
  // error underneath; a failed unmount code 6.
  bool claimDisk(const KXDiskRef &disk, int options, Error *error = nullptr);
  // Unmounts the disk (blocking).  A disk that was not mounted, or that
  // cannot be, counts as unmounted; a delegate that adopts
  // PartMapControllerUnmounting may have a failure tried again.  The disk is
  // mounted again when the claims are released.
  bool unmountDisk(const KXDiskRef &disk, uint32_t options, Error *error = nullptr);
  // Claims the partition's slice and unmounts it and its descendants for a
  // commit: a future with the outcome (recorded on success).  A partition
  // whose slice is still to come answers one future, the same each time,
  // which the slice's claim resolves when it appears.  On a disk that makes
  // its own caches there is no slice: a future resolved with success.  Null
  // when the partition belongs to no device.
  std::shared_ptr<KXErrorFuture> claimPartition(const PartitionObj &partition);
  // The answers to the disks' claims.
  void claimSucceededForDisk(const KXDiskRef &disk) override;
  void claimFailedForDisk(const KXDiskRef &disk, int32_t errorCode, const std::optional<std::string> &reason) override;
  // Registers (once) the peek at new disks through which the slices of
  // awaited partitions are claimed.
  void watchForDisksOnDevice(const KXDiskRef &disk);
  // A new disk, seen before anyone else hears of it: the slice of an awaited
  // partition (same media UUID, else same parent and byte base in the
  // parent's map) is claimed, and the partition's future takes the claim's
  // outcome.
  void peekAtDisk(const KXDiskRef &disk);
  // Disks to mount again when the claims are released (null: nothing).
  void mountDiskLater(const KXDiskRef &disk);
  // After a commit: mounts every disk unmounted or put aside for mounting,
  // unclaims every claimed disk and forgets the claimed partitions.
  void releaseClaimedDisks();
  // Disks unmounted by the controller or put aside for mounting.
  std::vector<KXDiskRef> unmountedDisks() const;
  // The claims under way.
  std::vector<KXDiskRef> claimingDisks() const;
  // The number of partitions claimed for a commit or awaited.
  size_t claimedPartitionCount() const;

  // ---- Disk Arbitration's calls (on its thread)

  // The proxy of the Disk Arbitration layer whose delegate the controller
  // is (null when the layer could not be reached at creation).
  std::shared_ptr<KXDiskArbitrationProxy> diskArbitrationProxy() const;
  // The delegate's answers: appearances, mount and eject approvals.
  unsigned answers() const override;
  void diskArbitrationDiskAppeared(KXDiskArbitration *, const KXDiskRef &disk) override {
    diskArbitrationDiskAppeared(disk);
  }
  bool diskArbitrationShouldMountDisk(KXDiskArbitration *, const KXDiskRef &disk,
                                      std::optional<std::string> *reason) override {
    return diskArbitrationShouldMountDisk(disk, reason);
  }
  bool diskArbitrationShouldEjectDisk(KXDiskArbitration *, const KXDiskRef &disk,
                                      std::optional<std::string> *reason) override {
    return diskArbitrationShouldEjectDisk(disk, reason);
  }

  // A disk appeared: handed to the first waiter for a slice it matches.
  void diskArbitrationDiskAppeared(const KXDiskRef &disk);
  // False with the reason "Disk is being used by Tamsel" for a claimed disk.
  bool diskArbitrationShouldMountDisk(const KXDiskRef &disk, std::optional<std::string> *reason);
  // The same, also when the disk's whole disk is claimed.
  bool diskArbitrationShouldEjectDisk(const KXDiskRef &disk, std::optional<std::string> *reason);
  // A disk went away ("KXDiskDisappeared"): it is no longer claimed or
  // unmounted, and a map held for it is dropped, with a change notice.
  void diskDisappeared(const KXDiskRef &disk);
  // Where Disk Arbitration's present disks come from and how a peek is
  // registered, in place of the layer's own (its visibleDisks, and a peek
  // callback of order 0 for every disk); without a layer and without
  // these: no disks, no peeks.
  void setVisibleDisksSource(PMCVisibleDisksSource source);
  void setDiskPeekRegistrar(PMCDiskPeekRegistrar registrar);

  // ---- the model's services

  // The slice of the partition among the present disks: the one with the
  // partition's UUID; without one, a partition of its map's whole disk whose
  // name begins with that disk's partition prefix and that lies at the
  // partition's byte base (a numbered partition winning a tie).  Waits until
  // the deadline for it to appear; no deadline, or one past, does not wait.
  // A partition of a disk that makes its own caches has no slice.
  MapDeviceRef getDiskForPartition(const PartitionObj &partition,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) override;

private:
  struct Jobs;
  PartMapController();

  static void runBackgroundJobs(std::shared_ptr<Jobs> jobs, std::weak_ptr<PartMapController> controller);
  void jobsDidEmpty(const KXDiskSet &devices);
  void postBackgroundJobsStatusLocked();
  static bool isCancelledLocked(const Jobs &jobs, uint32_t identifier);
  bool runningJobCanceledLocked() const;
  // A cancelled job on the jobs thread: what it stores is dropped.
  bool droppingJobResultsLocked() const;
  // Pauses the jobs (waiting for a running one) and resumes them.
  void pauseBackgroundJobs();
  void resumeBackgroundJobs();
  // Installs the journal device look-up of the HFS Plus engine (once).
  static void installJournalDeviceLookup();
  // Observes "KXDiskDisappeared" (once the controller is shared).
  void observeDisappearances();
  // Takes a proxy of the Disk Arbitration layer and becomes its delegate
  // (the present disks are replayed to it).
  void connectToDiskArbitration();
  // The layer's peek registration of `peekAtDisk`.
  std::shared_ptr<void> registerPeekWithDiskArbitration();

  // One waiter for a slice: what it matches and the disk once found.
  struct WatchContext {
    std::string uuid;     // the partition's UUID, or empty
    std::string prefix;   // the whole disk's partition name prefix
    KXDiskRef wholeDisk;  // the partition's map's device
    int64_t base = 0;     // the partition's byte base
    KXDiskRef disk;       // the disk found
  };
  using WatchList = std::list<WatchContext *>;
  struct DiskFacts;
  static bool watchMatches(const WatchContext &watch, const DiskFacts &facts);

  // Maps (mapsLock_).
  mutable std::mutex mapsLock_;
  std::condition_variable mapsCondition_;
  KXDiskSet readingMaps_;
  KXDiskMap<FrozenPartitionMapRef> origPartitionMaps_;
  KXDiskSet notifyWhenJobsFinished_;
  std::atomic<uint32_t> readCounter_{0};

  // Failure error.
  mutable std::mutex failureLock_;
  std::optional<Error> failureError_;

  // Last errors.
  mutable std::mutex lastErrorsLock_;
  KXDiskMap<int> lastErrors_;

  // The monitor: the cache registry, the claimed disks, the delegate and
  // the test seams.
  mutable std::recursive_mutex monitor_;
  std::unordered_map<PMCDiskCache *, std::weak_ptr<PMCDiskCache>> caches_;
  KXDiskSet claimedDisks_;
  KXDiskMap<std::shared_ptr<KXErrorFuture>> claimingDisks_;
  std::unordered_map<std::shared_ptr<PartitionRef>, std::shared_ptr<KXErrorFuture>, PartitionRefHash,
                     PartitionRefEqual>
      claimedPartitions_;
  KXDiskSet unmountedDisks_;
  std::shared_ptr<void> peekRegistration_;
  PMCDiskPeekRegistrar peekRegistrar_;
  PMCVisibleDisksSource visibleDisksSource_;
  std::weak_ptr<PartMapControllerDelegate> delegate_;
  PMCRawOpener rawOpener_;
  PMCSleeper sleeper_;

  // Peeks are taken one at a time; the peek is registered once.
  std::mutex peekLock_;
  std::mutex peekRegistrationLock_;

  // The waiters for slices (watchLock_).
  std::mutex watchLock_;
  std::condition_variable watchCondition_;
  WatchList watchList_;

  ScopedObservation disappearances_;
  // The Disk Arbitration layer's proxy (under the monitor).
  std::shared_ptr<KXDiskArbitrationProxy> diskArbitration_;

  // Jobs, details and warnings: shared with the jobs thread, which may
  // outlive a controller destroyed by one of its own jobs.
  std::shared_ptr<Jobs> jobs_;
  std::thread backgroundJobsThread_;
};
