/*
 * Serves partition maps, open descriptors and disk caches for devices, and claims disks while they
 * are being changed. A map read opens a cache, which takes a device's descriptor holder; the
 * support classes may then queue jobs for a single worker thread, whose results are read in by a
 * second read of the map. Claims, unmounts and the list of open caches sit under the monitor, maps
 * under mapsLock_, and job state, details and warnings under the lock inside Jobs. Callbacks,
 * futures and notifications are handled with these locks let go, because they can lead back into
 * the controller.
 */
#include "shared/controllers/PartMapController.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <strings.h>
#include <unistd.h>
#include <pthread.h>

#include "app-common/KXApp/KXCondition.h"
#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs_app.h"
#include "platform/device/device.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"
#include "shared/controllers/PMCDiskCache.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/model/PartitionRef.h"

const char *const kPartMapControllerErrorDomain = "com.osgrove-systems.Tamsel.PartMapController";

namespace {

// The jobs thread's name, and the form a system that keeps 15 bytes of a
// name (Linux) is given: visibly shortened, every word still there.
constexpr const char *kBackgroundJobsThreadName = "Background Reading Jobs";
// This name is 15 characters long, so it just fits the limit, while the full name has 23 and is
// refused on Linux. Any new short name must stay within 15.
constexpr const char *kBackgroundJobsShortThreadName = "BG Reading Jobs";

// The lock and the instance are static locals made on first use, so code running during static
// initialisation of another source file can use them. sharedLock guards sharedInstance and nothing
// else.
std::mutex &sharedLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PartMapController> &sharedInstance() {
  static std::shared_ptr<PartMapController> instance;
  return instance;
}

// An error as a log line shows it.
std::string errorDescription(const std::optional<Error> &error) {
  if (!error)
    return "(null)";
  return "Error Domain=" + error->domain() + " Code=" + std::to_string(error->code()) + " \"" +
         error->localizedDescription() + "\"";
}

std::string deviceDescription(const KXDiskRef &device) { return device ? device->description() : "(null)"; }

// "%@" in a localised format becomes the argument.
std::string substitute(std::string format, const std::string &argument) {
  // Only the first marker is replaced, so a format with two markers is filled by nesting the
  // calls. For "Unable to get access to device “%@”. %@" the inner call puts in the device name
  // and the outer call, which now finds the second marker first, puts in the error text.
  const size_t at = format.find("%@");
  if (at != std::string::npos)
    format.replace(at, 2, argument);
  return format;
}

} // namespace

// Answers null for a null reference and for a map device that is not a KXDisk, so callers test the
// result. Map devices are handed round as const, which the cast takes off because opening and
// claiming need a changeable disk.
KXDiskRef kxDiskFromMapDevice(const MapDeviceRef &device) {
  return std::const_pointer_cast<KXDisk>(std::dynamic_pointer_cast<const KXDisk>(device));
}

// ---------------------------------------------------------------------------
// The jobs' shared state

struct PartMapController::Jobs {
  // Guards the fields below it. The jobs thread shares ownership of this struct, so the lock stays
  // valid for that thread even after the controller has gone.
  KXCondition lock; // jobLock
  std::deque<PMCJob> queue;
  // The number the next scheduled job gets. A job is cancelled when its number lies before
  // nextValidJobID, so cancelling means moving that mark or renumbering the job, and the job stays
  // in the queue.
  uint32_t nextJobID = 0;
  uint32_t nextValidJobID = 0;
  // Set by the first cancellation and not cleared again, not even by reset(). It is the answer to
  // currentJobCanceled when no job is running.
  bool anyCancellation = false;
  bool disableBackgroundJobs = false;
  std::optional<PMCJob> runningJob;
  // The devices that jobs were queued for since the queue was last empty or cancelled. Their
  // cached maps are dropped once the queue runs dry.
  KXDiskSet jobDevices;
  bool threadStarted = false;
  // Has a meaning only once threadStarted is true; readers check that first.
  std::thread::id threadID;
  bool updatePending = false;
  // What the delegate was last told: true after backgroundJobsRunning, false after
  // backgroundJobsFinished. It is not the live state, which is read from queue and runningJob.
  bool wasRunning = false;
  bool stop = false;
  // Values by device, then by partition ID, then by key.
  KXDiskMap<std::map<int64_t, std::map<std::string, std::any>>> cachedDetails;
  KXDiskMap<std::vector<std::string>> warnings;
};

// ---------------------------------------------------------------------------
// Life

PartMapController::PartMapController() : jobs_(std::make_shared<Jobs>()) {
  jobs_->lock.setName(std::string("jobLock"));
}

// The steps after construction need a shared pointer to the controller: inside the constructor
// weak_from_this() would be empty and shared_from_this() would throw. This is why new controllers
// come from here.
std::shared_ptr<PartMapController> PartMapController::create() {
  std::shared_ptr<PartMapController> made(new PartMapController);
  made->observeDisappearances();
  made->connectToDiskArbitration();
  return made;
}

void PartMapController::connectToDiskArbitration() {
  std::shared_ptr<KXDiskArbitrationProxy> proxy;
  try {
    proxy = KXDiskArbitration::delegateProxy();
  } catch (const KXDiskArbitrationException &e) {
    // Without the layer the controller serves disk images only.
    log_debug_printf("PartMapController without Disk Arbitration: %s", e.what());
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    diskArbitration_ = proxy;
  }
  // Not under the monitor: the replay of the present disks calls back.
  proxy->setDelegate(std::static_pointer_cast<KXDiskArbitrationDelegate>(shared_from_this()));
}

std::shared_ptr<KXDiskArbitrationProxy> PartMapController::diskArbitrationProxy() const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  return diskArbitration_;
}

unsigned PartMapController::answers() const {
  return KXDiskArbitrationDelegate::kAnswersDiskAppeared | KXDiskArbitrationDelegate::kAnswersShouldMount |
         KXDiskArbitrationDelegate::kAnswersShouldEject;
}

void PartMapController::observeDisappearances() {
  // The observer holds the controller weakly, so that the notification centre does not keep it
  // alive, and takes a strong reference only while a notification is handled.
  std::weak_ptr<PartMapController> weak = weak_from_this();
  NotificationCenter &center = NotificationCenter::defaultCenter();
  disappearances_ = ScopedObservation(center, center.addObserver(this, KXDiskDisappeared, nullptr,
                                                                 [weak](const Notification &notification) {
                                                                   auto controller = weak.lock();
                                                                   auto disk = notification.sharedObjectAs<KXDisk>();
                                                                   if (controller && disk)
                                                                     controller->diskDisappeared(disk);
                                                                 }));
}

// The stop flag is set under the lock and then broadcast, so a jobs thread that is idle wakes,
// sees it and returns. Without the broadcast the join below would wait for ever on an idle thread.
PartMapController::~PartMapController() {
  jobs_->lock.lock();
  jobs_->stop = true;
  jobs_->lock.unlock();
  jobs_->lock.broadcast();
  if (backgroundJobsThread_.joinable()) {
    // A job that drops the last reference destroys the controller on the
    // jobs thread itself, which then ends on its own.
    if (backgroundJobsThread_.get_id() == std::this_thread::get_id())
      backgroundJobsThread_.detach();
    else
      backgroundJobsThread_.join();
  }
}

std::shared_ptr<PartMapController> PartMapController::sharedController() {
  std::shared_ptr<PartMapController> made;
  {
    // The lock is held from the test to the assignment, so two first callers cannot make two
    // controllers: the second waits and gets the first one's. The services are told after the lock
    // is released.
    std::lock_guard<std::mutex> guard(sharedLock());
    if (sharedInstance())
      return sharedInstance();
    made = create();
    sharedInstance() = made;
  }
  PartitionMapServices::setShared(made);
  installJournalDeviceLookup();
  return made;
}

// Swaps the instance under the lock and lets the old one go at the end. A null controller leaves
// none, and the next sharedController() call then makes a new one.
void PartMapController::setSharedController(std::shared_ptr<PartMapController> controller) {
  std::shared_ptr<PartMapController> old;
  {
    std::lock_guard<std::mutex> guard(sharedLock());
    old = std::move(sharedInstance());
    sharedInstance() = controller;
  }
  PartitionMapServices::setShared(controller);
  if (controller)
    installJournalDeviceLookup();
  old.reset(); // outside the lock: its jobs thread is joined
}

// ---------------------------------------------------------------------------
// Errors

int PartMapController::lastErrorForDevice(const KXDiskRef &device) const {
  // A device with no recorded error answers 0. An entry is overwritten by a later error but is not
  // removed when a later open works.
  std::lock_guard<std::mutex> guard(lastErrorsLock_);
  auto it = lastErrors_.find(device);
  return it == lastErrors_.end() ? 0 : it->second;
}

void PartMapController::setLastError(int error, const KXDiskRef &device) {
  if (!device)
    return;
  std::lock_guard<std::mutex> guard(lastErrorsLock_);
  lastErrors_[device] = error;
}

void PartMapController::setFailureError(const std::optional<Error> &error) {
  std::lock_guard<std::mutex> guard(failureLock_);
  failureError_ = error;
}

std::optional<Error> PartMapController::failureError() const {
  std::lock_guard<std::mutex> guard(failureLock_);
  return failureError_;
}

// Reason and error share one slot: the text is wrapped in an error, so it replaces an earlier
// failureError() and failureReason() reads it back as that error's description.
void PartMapController::setFailureReason(const std::string &reason) {
  setFailureError(errorWithCode(kPMCErrorFailureReason, reason));
}

std::string PartMapController::failureReason() const {
  auto error = failureError();
  return error ? error->localizedDescription() : std::string();
}

// An empty description leaves the description key out of the user info altogether. claimDisk and
// unmountDisk use this to pass on only a code and the underlying error.
Error PartMapController::errorWithCode(long code, const std::string &description,
                                       std::shared_ptr<const Error> underlying) {
  Error::UserInfo info;
  if (!description.empty())
    info[kErrorLocalizedDescriptionKey] = description;
  return Error(kPartMapControllerErrorDomain, code, std::move(info), std::move(underlying));
}

Error PartMapController::operationFailedError(const std::string &descriptiveName) {
  return errorWithCode(kPMCErrorOperationFailed,
                       substitute(KXLocalizedString("The %@ operation failed."), descriptiveName));
}

Error PartMapController::diskChangedError() {
  return errorWithCode(kPMCErrorDiskChanged,
                       KXLocalizedString("The disk has changed since reading it to such an extent that Tamsel would "
                                         "be unable to commit all your queued operations. Please check to see what "
                                         "you now have queued and then you can try again."));
}

std::string PartMapController::rootDiskWarning() {
  // The ways round it on this system; the menu item that makes a boot disk
  // is named here once the program has one.
  return KXLocalizedString(
      "You cannot make changes to the disk from which your system booted.\n\nTo make changes to this disk, you "
      "should either start the computer from another disk or a live USB stick, or connect the disk to another "
      "computer.");
}

// ---------------------------------------------------------------------------
// Maps

FrozenPartitionMapRef PartMapController::cachedPartitionMapForDevice(const KXDiskRef &device) const {
  std::lock_guard<std::mutex> guard(mapsLock_);
  auto it = origPartitionMaps_.find(device);
  return it == origPartitionMaps_.end() ? nullptr : it->second;
}

namespace {

// The devices whose maps the calling thread is reading.  A support class
// that looks a partition up while the map of its own disk is read (an HFS
// Plus volume whose journal is on another partition of that disk) would
// otherwise wait for its own read.
thread_local std::vector<KXDiskRef> devicesReadByThisThread;

bool isReadByThisThread(const KXDiskRef &device) {
  KXDiskRefEqual same;
  for (const KXDiskRef &d : devicesReadByThisThread)
    if (same(d, device))
      return true;
  return false;
}

} // namespace

// Answers the cached map if there is one, otherwise reads it. Of several threads asking for the
// same device one reads and the others wait for it. Unless told not to wait, the reader also waits
// for the background jobs and reads the map a second time if they flushed it. Null means no
// device, one that is not visible, or a failed read.
FrozenPartitionMapRef PartMapController::partitionMapForDevice(const KXDiskRef &device, int options) {
  if (!device || !device->visible())
    return nullptr;
  // A read of the map this thread is reading answers the map as read from
  // the disk, before the support classes' data.
  if (isReadByThisThread(device))
    return cachedPartitionMapForDevice(device);
  // Entered before the wait below and taken off by the Reading object on each way out, the early
  // return included. Reads of different devices can nest on one thread, and since the last one
  // entered is the first to finish, pop_back removes the right entry.
  devicesReadByThisThread.push_back(device);
  struct Reading {
    ~Reading() { devicesReadByThisThread.pop_back(); }
  } reading;
  {
    std::unique_lock<std::mutex> guard(mapsLock_);
    // Waits while another thread reads this device. If that read succeeded, the map is found just
    // below; if it failed, there is none, and this thread takes over as the reader.
    mapsCondition_.wait(guard, [&] { return readingMaps_.count(device) == 0; });
    auto it = origPartitionMaps_.find(device);
    if (it != origPartitionMaps_.end())
      return it->second;
    readingMaps_.insert(device);
  }
  // Compared after the read to tell whether jobs were queued meanwhile. If the number was 7 before
  // and is 9 after, two jobs were scheduled and a change notice is owed when they finish.
  const uint32_t jobIDBefore = nextJobID();

  FrozenPartitionMapRef map = cachePartitionMapForDevice(device, options);
  // On the jobs thread the running job is the reader: waiting for the jobs
  // would wait for itself, so the read goes on as one that does not wait.
  const bool wait = !(options & kPMCMapOptionDontWait) && !isBackgroundJobsThread();
  if (wait && map) {
    waitForBackgroundJobsToFinish();
    // The jobs may have flushed the map so that their results are read in.
    map = cachedPartitionMapForDevice(device);
    // No map here means that the jobs ended and flushed it. The second read finds the details they
    // stored and so gives a fuller map.
    if (!map)
      map = cachePartitionMapForDevice(device, options);
  } else if (nextJobID() != jobIDBefore) {
    // The caller gets the map as it is now. The device is noted so that jobsDidEmpty announces a
    // change when the results are in and the map can be read again.
    std::lock_guard<std::mutex> guard(mapsLock_);
    notifyWhenJobsFinished_.insert(device);
  }

  {
    std::lock_guard<std::mutex> guard(mapsLock_);
    readingMaps_.erase(device);
  }
  mapsCondition_.notify_all();

  if (!map)
    return nullptr;
  // Sent after the device has left readingMaps_ and with no lock held, so an observer may ask for
  // the map at once and gets the cached one.
  notifyMapsChangedForDevices(KXDiskSet{device});
  return map;
}

// Reads the map from the disk whether or not one is cached, and stores it. It neither waits for
// jobs nor keeps other readers out; partitionMapForDevice does both round it. Null means that the
// cache could not be opened or that no map was detected.
FrozenPartitionMapRef PartMapController::cachePartitionMapForDevice(const KXDiskRef &device, int options) {
  if (!device)
    return nullptr;
  {
    std::lock_guard<std::mutex> guard(mapsLock_);
    origPartitionMaps_.erase(device);
  }
  // Taken before any warning is added. A map is often read twice in one request, and without this
  // test the second read would add the root disk and inconsistency warnings again.
  auto before = warningsForDevice(device);
  const bool hadWarnings = before && !before->empty();
  if (!hadWarnings && device->isRootDevice())
    addWarning(rootDiskWarning(), device);

  KXDiskCacheOptions cacheOptions;
  cacheOptions.setAllowInteraction(!(options & kPMCMapOptionNoInteraction));
  cacheOptions.setWritable(false);
  cacheOptions.setUncached(false);
  cacheOptions.setLock(KXDiskCacheLockNonShared);
  std::shared_ptr<PMCDiskCache> cache = diskCacheForDevice(device, &cacheOptions);
  if (!cache) {
    log_printf("Unable to get diskCache for %s, %s", deviceDescription(device).c_str(),
               errorDescription(failureError()).c_str());
    return nullptr;
  }
  // From here on a missing map means an unreadable disk, not a refused open.
  setLastError(EIO, device);

  FrozenPartitionMapRef result;
  std::shared_ptr<PartitionMap> detected =
      PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(*cache, device);
  if (detected) {
    const bool badMBR = detected->badMBR();
    FrozenPartitionMapRef frozen = PartitionMap::freeze(detected);
    {
      std::lock_guard<std::mutex> guard(mapsLock_);
      // Stored before the support classes run. If one of them asks for this device's map on this
      // thread, partitionMapForDevice answers from the cache and so has this first version to
      // give.
      origPartitionMaps_[device] = frozen;
    }
    result = frozen;
    if (frozen->isRecognised()) {
      // The support classes fill in the filesystem data (and may queue
      // jobs) on a copy, which is then the map as read from the disk.
      std::shared_ptr<PartitionMap> copy = frozen->copy();
      copy->setOriginalPartitionMap(copy);
      copy->updateFileSystemData();
      result = PartitionMap::freeze(copy);
      std::lock_guard<std::mutex> guard(mapsLock_);
      origPartitionMaps_[device] = result;
    }
    if (!hadWarnings && badMBR)
      addWarning(KXLocalizedString("This disk has a partition map inconsistency. Linux might detect this disk "
                                   "differently. Tamsel will fix this if you commit any operations."),
                 device);
  } else {
    flushPartitionMapsForDevice(device);
  }
  cache->close();
  // Counts reads that got as far as an open cache, including those that detected no map; a refused
  // open returns earlier and is not counted.
  readCounter_.fetch_add(1);
  return result;
}

// Puts a map in place of the cached one without reading the disk; a null map removes the entry.
// Observers are told in both cases.
void PartMapController::setPartitionMap(const FrozenPartitionMapRef &map, const KXDiskRef &device) {
  if (!device)
    return;
  {
    std::lock_guard<std::mutex> guard(mapsLock_);
    if (map)
      origPartitionMaps_[device] = map;
    else
      origPartitionMaps_.erase(device);
  }
  notifyMapsChangedForDevices(KXDiskSet{device});
}

void PartMapController::flushPartitionMapsForDevice(const KXDiskRef &device, bool details) {
  if (!device)
    return;
  {
    std::lock_guard<std::mutex> guard(mapsLock_);
    origPartitionMaps_.erase(device);
  }
  if (details)
    flushAllCachedDetailsForDevice(device);
}

std::vector<KXDiskRef> PartMapController::cachedDevices() const {
  std::lock_guard<std::mutex> guard(mapsLock_);
  std::vector<KXDiskRef> devices;
  for (const auto &[device, map] : origPartitionMaps_)
    devices.push_back(device);
  return devices;
}

void PartMapController::dumpOriginalPartitionMaps() const {
  std::vector<std::pair<KXDiskRef, FrozenPartitionMapRef>> maps;
  {
    // The references are copied out first, so the slow printing does not hold up threads that need
    // the maps.
    std::lock_guard<std::mutex> guard(mapsLock_);
    maps.assign(origPartitionMaps_.begin(), origPartitionMaps_.end());
  }
  for (const auto &[device, map] : maps)
    fprintf(stderr, "-- %s --\n%s\n", deviceDescription(device).c_str(), map ? map->description().c_str() : "(null)");
}

std::shared_ptr<PartitionObj> PartMapController::partitionFromUUID(const KXUUID &uuid) {
  return partitionFromUUID(uuid.stringValue());
}

// Finds the disk and partition ID behind the UUID and then asks for that disk's map, which can
// mean reading the disk and waiting for jobs. The partition belongs to that map, not to one being
// edited.
std::shared_ptr<PartitionObj> PartMapController::partitionFromUUID(const std::string &uuid) {
  std::shared_ptr<PartitionRef> ref = PartitionRef::partitionRefFromUUID(uuid);
  if (!ref)
    return nullptr;
  FrozenPartitionMapRef map = partitionMapForDevice(kxDiskFromMapDevice(ref->disk()));
  return map ? map->partitionByID(ref->partitionID()) : nullptr;
}

// Without devices the notification carries no kPMCDevicesKey entry at all. reset() uses this form,
// when the maps of no particular device are meant.
void PartMapController::notifyMapsChangedForDevices(const std::optional<KXDiskSet> &devices) {
  NotificationUserInfo info;
  if (devices)
    info[kPMCDevicesKey] = *devices;
  NotificationCenter::defaultCenter().post(PMCMapDidChangeNotification, this, std::move(info));
}

// ---------------------------------------------------------------------------
// Descriptors

namespace {

// The access an open kx_fd has: writability and lock, from its open flags.
KXDiskCacheOptions accessOfFD(::cache *fd) {
  KXDiskCacheOptions access;
  const int flags = fd ? kx_fd_open_flags(fd) : -1;
  // No descriptor, or one without open flags, answers the default options and does not count as an
  // error.
  if (flags < 0)
    return access;
  access.setWritable((flags & O_ACCMODE) == O_RDWR);
  access.setLock(KXDiskCacheOptions::lockForOpenFlags(flags));
  return access;
}

bool sameDisk(const KXDiskRef &a, const KXDiskRef &b) { return KXDiskRefEqual()(a, b); }

} // namespace

void PartMapController::setRawOpener(PMCRawOpener opener) {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  rawOpener_ = std::move(opener);
}

void PartMapController::setSleeper(PMCSleeper sleeper) {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  sleeper_ = std::move(sleeper);
}

// Opens the device and answers a raw descriptor, or a negative number with errno, the device's
// last error and, if asked for, the error object set. A delegate that can open disks with
// authorisation is used first; otherwise a set opener takes the place of device_open.
int PartMapController::rawFDForDevice(const KXDiskRef &device, const KXDiskCacheOptions *options, Error *error) {
  if (options == nullptr)
    assertion_failed("Options cannot be NULL");
  PMCRawOpener opener;
  PMCSleeper sleeper;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    opener = rawOpener_;
    sleeper = sleeper_;
  }
  const std::string path = device ? device->rawDiskDeviceName() : std::string();
  int fd = -1;
  int openError = 0;
  for (int attempt = 1; attempt <= 3; attempt++) {
    auto authOpen = std::dynamic_pointer_cast<PartMapControllerAuthOpen>(delegate());
    if (authOpen) {
      openError = 0;
      fd = authOpen->authOpenDisk(device, options, &openError);
      if (fd >= 0) {
        // The helper's descriptor carries the lock it was opened with.
        device_remember_lock(fd, options->openFlags() & DEVICE_LOCK_FLAGS);
        return fd;
      }
      if (openError == 0)
        openError = EIO;
    } else {
      errno = 0;
      fd = opener ? opener(path, options->openFlags()) : device_open(path.c_str(), options->openFlags());
      if (fd >= 0)
        return fd;
      openError = errno != 0 ? errno : EIO;
    }
    // Only a busy device is tried again. There are three attempts with a second's pause between
    // them, so a device that stays busy fails after about two seconds of waiting, while an error
    // such as EACCES ends the loop at the first attempt.
    if (openError != EBUSY || attempt == 3)
      break;
    if (sleeper)
      sleeper(1.0);
    else
      sleep(1);
  }
  setLastError(openError, device);
  if (error)
    *error = Error::posix(openError);
  log_printf("unable to open device %s for %s (%d)", deviceDescription(device).c_str(),
             options->writable() ? "writing" : "reading", openError);
  // Set last, because the logging above may change errno and callers such as changeAccessForFD
  // read it after the return.
  errno = openError;
  return fd < 0 ? fd : -1;
}

// Walks the children breadth first, so a disk comes after those of lesser depth;
// closeEverythingForDevice relies on this order when it goes backwards. The seen set keeps a disk
// that is reached by two parents, such as a volume spread over two partitions, from being listed
// twice. The device itself is not in the result.
std::vector<KXDiskRef> PartMapController::descendantsOfDevice(const KXDiskRef &device) {
  std::vector<KXDiskRef> found;
  if (!device)
    return found;
  KXDiskSet seen{device};
  std::deque<KXDiskRef> queue{device};
  while (!queue.empty()) {
    KXDiskRef next = std::move(queue.front());
    queue.pop_front();
    for (const KXDiskRef &child : next->children())
      if (child && seen.insert(child).second) {
        found.push_back(child);
        queue.push_back(child);
      }
  }
  return found;
}

// Answers the device's holder with one use counted for the caller, who gives it back with
// decrementUseCount. A device that is not open is opened as asked; an open one is shared, and its
// access is changed only for a writable request that it does not already meet. On failure the use
// is given back here and null returned.
DescriptorHolderRef PartMapController::fdForDevice(const KXDiskRef &device, const KXDiskCacheOptions *options,
                                                   Error *error) {
  if (options == nullptr)
    assertion_failed("Options cannot be null");
  DescriptorHolderRef holder = DescriptorHolder::holderForDevice(device, true);
  if (!holder) {
    if (error)
      *error = Error::posix(ENODEV);
    errno = ENODEV;
    return nullptr;
  }
  const bool exclusiveWrite = options->writable() && options->lock() != KXDiskCacheLockShared;
  if (exclusiveWrite)
    log_printf("Opening %s with non-shared lock", deviceDescription(device).c_str());

  std::optional<KXDiskCacheOptions> change;
  ::cache *fd = nullptr;
  {
    std::lock_guard<std::recursive_mutex> holderLock(holder->objectLock());
    fd = holder->fd();
    if (fd == nullptr) {
      Error openError;
      const int raw = rawFDForDevice(device, options, &openError);
      ::cache *made = raw >= 0 ? kx_fd_create(raw) : nullptr;
      // The raw descriptor was opened but could not be wrapped. Nothing owns it yet, so it is
      // closed here, after errno has been copied into the error.
      if (raw >= 0 && made == nullptr) {
        openError = Error::posix(errno);
        device_close(raw);
      }
      if (made == nullptr) {
        if (error)
          *error = openError;
        holder->decrementUseCount();
        errno = openError.domain() == kPOSIXErrorDomain ? static_cast<int>(openError.code()) : EIO;
        return nullptr;
      }
      holder->setFd(made);
      cache_release(made); // the holder keeps its own reference
    } else if (options->writable()) {
      // Only a writable request changes the access: to writable, and to the
      // lock it asks for.
      KXDiskCacheOptions current = accessOfFD(fd);
      // An open read-only descriptor with a non-shared lock that is asked for writable and shared
      // becomes exactly that, writable and shared. A read-only request does not come here, so it
      // cannot take write access from the others using the holder.
      KXDiskCacheOptions merged = current;
      merged.setWritable(true);
      merged.setLock(options->lock());
      if (!(merged == current))
        change = merged;
    }
  }
  // The jobs are paused before the holder's lock is taken again, so that a
  // running job waiting for that lock cannot hold up the pause.
  if (change && !changeAccessForFD(fd, &*change, error)) {
    holder->decrementUseCount();
    return nullptr;
  }

  if (exclusiveWrite) {
    // The disks below a device opened for exclusive writing are listed as claimed, so requests to
    // mount them are refused while the device is written. The descendants are collected before the
    // monitor is taken.
    std::vector<KXDiskRef> descendants = descendantsOfDevice(device);
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    claimedDisks_.insert(descendants.begin(), descendants.end());
  }
  return holder;
}

// Waits for the running job to end and then bars the next from starting; queued jobs stay where
// they are. It must not be called from within a job, which would wait for itself, and needs a
// resumeBackgroundJobs afterwards.
void PartMapController::pauseBackgroundJobs() {
  jobs_->lock.lock();
  while (jobs_->runningJob)
    jobs_->lock.wait();
  jobs_->disableBackgroundJobs = true;
  jobs_->lock.unlock();
}

void PartMapController::resumeBackgroundJobs() {
  jobs_->lock.lock();
  jobs_->disableBackgroundJobs = false;
  jobs_->lock.unlock();
  jobs_->lock.broadcast();
}

// Changes the access of an open descriptor by reopening the device beneath it. The cache object
// stays the same, so pointers to it that others hold remain good. The descriptor must belong to a
// holder. It takes a use of its own for the duration and gives it back on both outcomes.
bool PartMapController::changeAccessForFD(::cache *fd, const KXDiskCacheOptions *options, Error *error) {
  DescriptorHolderRef holder = DescriptorHolder::holderFromFD(fd, true);
  if (!holder)
    assertion_failed("Missing holder!");
  pauseBackgroundJobs();
  bool ok = true;
  {
    std::lock_guard<std::recursive_mutex> holderLock(holder->objectLock());
    const KXDiskCacheOptions current = accessOfFD(fd);
    // Looked at again, because another thread may have changed the access since the caller looked.
    // The write access must be equal, but the lock may rank higher than the one asked for: an open
    // exclusive lock is not weakened here.
    const bool serves = current.writable() == options->writable() &&
                        KXDiskCacheOptions::lockRank(current.lock()) >= KXDiskCacheOptions::lockRank(options->lock());
    if (!serves) {
      if (options->lock() != KXDiskCacheLockShared)
        closeEverythingForDevice(holder->device(), holder);
      // Marks the descriptor as being opened while the device has none. The outcome below either
      // puts in the new number or closes the object, so the mark does not outlast this block.
      kx_set_file_descriptor(fd, KX_FD_OPENING);
      const int raw = rawFDForDevice(holder->device(), options, error);
      if (raw < 0) {
        const int saved = errno;
        kx_close(fd);
        errno = saved;
        ok = false;
      } else {
        kx_set_file_descriptor(fd, raw);
      }
    }
  }
  resumeBackgroundJobs();
  holder->decrementUseCount();
  return ok;
}

// Reopens a device that is already open, with the same write access but a non-shared lock,
// whatever lock it had before. A device with no open descriptor fails with ENOENT; a failed reopen
// leaves the descriptor closed.
bool PartMapController::closeAndReopenDescriptorsForDevice(const KXDiskRef &device) {
  DescriptorHolderRef holder = DescriptorHolder::holderForDevice(device, false);
  ::cache *fd = holder ? holder->fd() : nullptr;
  if (!fd) {
    errno = ENOENT;
    return false;
  }
  holder = DescriptorHolder::holderFromFD(fd, true);
  if (!holder) {
    errno = ENOENT;
    return false;
  }
  bool ok = true;
  {
    std::lock_guard<std::recursive_mutex> holderLock(holder->objectLock());
    KXDiskCacheOptions options;
    options.setWritable(accessOfFD(fd).writable());
    options.setAllowInteraction(true);
    options.setLock(KXDiskCacheLockNonShared);
    kx_set_file_descriptor(fd, KX_FD_OPENING);
    Error error;
    const int raw = rawFDForDevice(device, &options, &error);
    if (raw < 0) {
      kx_close(fd);
      log_printf("Unable to reopen device %s: %s", deviceDescription(device).c_str(),
                 errorDescription(error).c_str());
      ok = false;
    } else {
      kx_set_file_descriptor(fd, raw);
    }
  }
  holder->decrementUseCount();
  return ok;
}

void PartMapController::releaseFD(::cache *fd) {
  if (DescriptorHolderRef holder = DescriptorHolder::holderFromFD(fd, false))
    holder->decrementUseCount();
}

void PartMapController::releaseAndCloseFD(::cache *fd) {
  if (DescriptorHolderRef holder = DescriptorHolder::holderFromFD(fd, false)) {
    holder->decrementUseCount();
    holder->close();
  }
}

bool PartMapController::isDiskClaimed(const KXDiskRef &device) const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  return claimedDisks_.count(device) != 0;
}

std::vector<KXDiskRef> PartMapController::claimedDisks() const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  return std::vector<KXDiskRef>(claimedDisks_.begin(), claimedDisks_.end());
}

// Closes the caches on the device and below it first, and then the descriptors they use. The
// holder passed as exceptFor, together with its caches, is left alone, which lets
// changeAccessForFD clear the way for a stronger lock without closing the descriptor it is working
// on.
void PartMapController::closeEverythingForDevice(const KXDiskRef &device, const DescriptorHolderRef &exceptFor) {
  if (!device)
    return;
  // The caches of the device and of every disk below it.
  for (const std::shared_ptr<PMCDiskCache> &cache : registeredCaches()) {
    if (exceptFor && cache->holder() == exceptFor)
      continue;
    KXDiskRef owner = cache->device();
    if (!owner)
      continue;
    bool below = sameDisk(owner, device);
    KXDiskSet seen{owner};
    std::deque<KXDiskRef> queue{owner};
    while (!below && !queue.empty()) {
      KXDiskRef next = std::move(queue.front());
      queue.pop_front();
      for (const KXDiskRef &parent : next->parents()) {
        if (!parent || !seen.insert(parent).second)
          continue;
        if (sameDisk(parent, device)) {
          below = true;
          break;
        }
        queue.push_back(parent);
      }
    }
    if (below)
      cache->close();
  }
  // Then their descriptors, deepest first.
  std::vector<KXDiskRef> disks{device};
  for (KXDiskRef &d : descendantsOfDevice(device))
    disks.push_back(std::move(d));
  // The list runs from the device down to its deepest descendants, so walking it backwards closes
  // a volume before the partition it lies on, and the device last.
  for (auto it = disks.rbegin(); it != disks.rend(); ++it) {
    if (exceptFor && sameDisk(*it, exceptFor->device()))
      continue;
    DescriptorHolderRef holder = DescriptorHolder::holderForDevice(*it, false);
    if (!holder)
      continue;
    holder->close();
    if (holder->isOpen())
      log_printf("Holder not closed! (leaked reference?)");
  }
}

// ---------------------------------------------------------------------------
// Caches

std::shared_ptr<PMCDiskCache> PartMapController::diskCacheForDevice(const KXDiskRef &device,
                                                                    const KXDiskCacheOptions *options) {
  // Disks that make their own caches, such as images, are asked for one and need no descriptor;
  // for the rest the descriptor comes from fdForDevice. Either way the result is a PMCDiskCache
  // tied to this controller. Null leaves a readable message in failureError() and the cause in
  // errno.
  if (!device)
    return nullptr;
  const KXDiskCacheOptions none;
  if (options == nullptr)
    options = &none;
  std::string deviceName;
  std::optional<Error> openError;
  if (device->answersDiskCacheWithOptions()) {
    errno = 0;
    std::shared_ptr<DiskCache> inner = device->diskCacheWithOptions(options);
    if (inner)
      return PMCDiskCache::diskCacheWithCache(inner, nullptr, shared_from_this());
    openError = Error::posix(errno != 0 ? errno : EIO);
    // The disk's identifier stands for the raw device name it lacks.
    deviceName = device->identifier();
  } else {
    deviceName = device->rawDiskDeviceName();
    Error error;
    DescriptorHolderRef holder = fdForDevice(device, options, &error);
    if (holder) {
      ::cache *fd = holder->fd();
      std::shared_ptr<DiskCache> inner;
      if (options->uncached()) {
        inner = DiskCache::diskCacheWithCache(fd);
      } else {
        plist::Dictionary parameters;
        parameters[kDCMaxChunkCount] = plist::Value(int64_t(kPMCMaxChunkCount));
        inner = DiskCache::diskCacheWithFileDescriptor(fd, &parameters);
      }
      std::shared_ptr<PMCDiskCache> made;
      if (inner)
        made = PMCDiskCache::diskCacheWithCache(inner, holder, shared_from_this());
      // Saved before the use is given back, since that may close the descriptor and change errno,
      // which is needed for the error below.
      const int saved = errno;
      // The wrapper holds its own use.
      holder->decrementUseCount();
      if (made)
        return made;
      error = Error::posix(saved != 0 ? saved : EIO);
    }
    openError = error;
  }

  auto underlying = std::make_shared<const Error>(*openError);
  // A busy device gets a message with advice, as quitting other programs may help; other causes
  // are shown with their own description. The original error is kept as the underlying one in both
  // cases.
  const bool busy = underlying->domain() == kPOSIXErrorDomain && underlying->code() == EBUSY;
  std::string description =
      busy ? substitute(KXLocalizedString("Unable to get access to device \xE2\x80\x9C%@\xE2\x80\x9D because it is in "
                                          "use by something else. Please quit all other applications and try again."),
                        deviceName)
           : substitute(substitute(KXLocalizedString("Unable to get access to device \xE2\x80\x9C%@\xE2\x80\x9D. %@"),
                                   deviceName),
                        underlying->localizedDescription());
  setFailureError(errorWithCode(kPMCErrorDeviceAccess, description, underlying));
  errno = underlying->domain() == kPOSIXErrorDomain ? static_cast<int>(underlying->code()) : EIO;
  return nullptr;
}

std::shared_ptr<MapDiskCache> PartMapController::diskCacheForDevice(const MapDeviceRef &device, uint32_t options) {
  KXDiskRef disk = kxDiskFromMapDevice(device);
  if (!disk) {
    errno = ENODEV;
    return nullptr;
  }
  const KXDiskCacheOptions word{options};
  return diskCacheForDevice(disk, &word);
}

namespace {

// Closing a whole disk written to has the disk service tell the kernel of
// its partitions without waiting; a slice may leave, move or come back
// under another number meanwhile.  A slice of that disk is looked for once
// that is done.
void waitForSlicesOf(const KXDiskRef &device) {
  if (KXDiskArbitration *arbitration = KXDiskArbitration::instanceIfExists())
    arbitration->waitForPartitionRereads(device);
}

} // namespace

// Gives a cache in which offset 0 is the partition's first byte. It is a window on the whole
// disk's cache, so the data passes through the disk's descriptor and not the partition's own.
// Logical volumes and disks without a raw device make their cache through the partition object
// instead.
std::shared_ptr<PMCDiskCache> PartMapController::diskCacheForPartition(PartitionObj &partition,
                                                                       const KXDiskCacheOptions *options) {
  const KXDiskCacheOptions none;
  if (options == nullptr)
    options = &none;
  const PartitionMap *map = partition.partitionMap();
  KXDiskRef device = map ? kxDiskFromMapDevice(map->device()) : nullptr;
  if (!device) {
    log_printf("Unable to get access to device %s", deviceDescription(device).c_str());
    errno = ENODEV;
    return nullptr;
  }
  const bool ownCaches = device->answersDiskCacheWithOptions();
  if (device->isLogicalVolumeManager() || (device->rawDiskDeviceName().empty() && !ownCaches))
    return std::dynamic_pointer_cast<PMCDiskCache>(partition.diskCacheWithOptions(options->word));

  // A writable cache holds the partition's own device while the whole disk
  // is written; a disk that makes its own caches (an image) has no such
  // device, and its own cache is all there is to hold.
  DescriptorHolderRef sliceHolder;
  KXDiskCacheOptions deviceOptions = *options;
  if (options->writable() && !ownCaches) {
    KXDiskCacheOptions sliceOptions;
    sliceOptions.setWritable(true);
    sliceOptions.setUncached(true);
    sliceOptions.setLock(options->lock());
    // Has to come before partition.disk() is asked, or the lookup may meet a slice that is about
    // to go or to be renumbered.
    waitForSlicesOf(device);
    KXDiskRef slice = kxDiskFromMapDevice(partition.disk());
    Error error = Error::posix(ENODEV);
    if (slice)
      sliceHolder = fdForDevice(slice, &sliceOptions, &error);
    if (!sliceHolder) {
      log_printf("Unable to get access to partition: %s (mode: %u)", partition.description().c_str(),
                 static_cast<unsigned>(options->lock()));
      setFailureError(error);
      return nullptr;
    }
    // The lock asked for is now held on the slice. The whole disk is therefore opened shared, so
    // that caches on its other partitions can be open at the same time.
    deviceOptions.setLock(KXDiskCacheLockShared);
  }

  std::shared_ptr<PMCDiskCache> deviceCache = diskCacheForDevice(device, &deviceOptions);
  if (!deviceCache) {
    log_printf("Unable to get access to device %s", deviceDescription(device).c_str());
    if (sliceHolder)
      sliceHolder->decrementUseCount();
    return nullptr;
  }
  // For a partition that begins at byte 1048576, a read at offset 4096 of the window reaches byte
  // 1052672 of the disk.
  std::shared_ptr<DiskCache> window = DiskCache::windowCacheWithCache(
      *deviceCache, static_cast<uint64_t>(partition.baseInBytes()), partition.sizeInBytes());
  std::shared_ptr<PMCDiskCache> made;
  if (window) {
    if (sliceHolder)
      sliceHolder->addDependentDescriptor(deviceCache->holder());
    // The wrapper is tied to the slice's holder where there is one, so the partition's device
    // stays held for as long as the cache is open. Otherwise the whole disk's holder takes that
    // part.
    made = PMCDiskCache::diskCacheWithCache(window, sliceHolder ? sliceHolder : deviceCache->holder(),
                                            shared_from_this());
    if (made && sliceHolder)
      made->setDropsCachedPagesOnClose(true);
  } else {
    log_printf("Unable to get access to device %s", deviceDescription(device).c_str());
  }
  const int saved = errno;
  // The local wrapper and the local slice use have done their work and are given back on success
  // and failure alike. What the result needs is kept by the window and by the new wrapper.
  deviceCache->close();
  if (sliceHolder)
    sliceHolder->decrementUseCount();
  errno = saved;
  return made;
}

// ---------------------------------------------------------------------------
// The HFS Plus engine's external journal device

namespace {

// The descriptor use a journal device keeps until the last reference to its
// cache object goes.
struct JournalDeviceUse {
  cache_weak_ref *reference = nullptr;
  DescriptorHolderRef holder;
  bool dropsCachedPages = false;
};

// Called while the storage library finalizes the cache (with its registry
// locked, where nothing may be released): the use is given back on the main
// thread.
void journalDeviceReleased(void *userData) {
  auto *use = static_cast<JournalDeviceUse *>(userData);
  performOnMainThread([use] {
    if (use->holder) {
      if (use->dropsCachedPages)
        dropCachedPagesOfHolder(*use->holder);
      use->holder->decrementUseCount();
    }
    delete use;
  });
}

::cache *journalDeviceLookup(const char *uuid, int bits) {
  std::shared_ptr<PartMapController> controller;
  {
    // Only the reference is taken under the lock. The lookup that follows may read a partition map
    // and take long, and other threads must be able to reach the shared controller meanwhile.
    std::lock_guard<std::mutex> guard(sharedLock());
    controller = sharedInstance();
  }
  if (!controller || uuid == nullptr) {
    errno = ENODEV;
    return nullptr;
  }
  return controller->cacheForPartitionUUID(uuid, static_cast<uint32_t>(bits));
}

} // namespace

// One installation is enough for the life of the process: the lookup asks for the current shared
// controller at each call, so replacing the controller needs no new one.
void PartMapController::installJournalDeviceLookup() {
  static std::once_flag once;
  std::call_once(once, [] { hfs_set_journal_device_lookup(&journalDeviceLookup); });
}

::cache *PartMapController::cacheForPartitionUUID(const std::string &uuid, uint32_t bits) {
  // Answers a cache object with a reference for the caller, or null with nothing kept. The
  // partition is found by its UUID, which may read its disk's map. The lock is set to exclusive
  // whatever the bits say, since a journal has one user.
  std::shared_ptr<PartitionObj> partition = partitionFromUUID(uuid);
  if (!partition) {
    errno = ENOENT;
    return nullptr;
  }
  KXDiskCacheOptions options{bits};
  options.setLock(KXDiskCacheLockExclusive);
  std::shared_ptr<PMCDiskCache> diskCache = diskCacheForPartition(*partition, &options);
  ::cache *object = diskCache ? diskCache->cache() : nullptr;
  if (!object) {
    if (diskCache)
      diskCache->close();
    return nullptr;
  }
  cache_retain(object);
  ::cache *bottom = cache_bottom_provider(object);
  if (bottom && bottom != object)
    cache_retain(bottom);
  auto *use = new JournalDeviceUse;
  // The wrapper is about to be closed, and its use of the descriptor with it. A use of the holder
  // is therefore taken over here and tied by the weak reference to the life of the cache object;
  // journalDeviceReleased gives it back.
  use->holder = diskCache->holder();
  use->dropsCachedPages = diskCache->dropsCachedPagesOnClose();
  if (use->holder)
    use->holder->incrementUseCount();
  cache_weak_ref_create(&use->reference, object, &journalDeviceReleased, use);
  // The engine's references keep the object; the use above keeps the device.
  diskCache->setDropsCachedPagesOnClose(false);
  // The wrapper's page dropping is turned off just before this, because the engine is only now
  // starting to use the cache. The wish is remembered in the use and carried out when the object
  // goes.
  diskCache->close();
  return object;
}

void PartMapController::registerCache(PMCDiskCache &cache) {
  // Entries are keyed by address and hold the cache weakly, so being registered does not keep a
  // cache open. registeredCaches skips those whose object has already gone.
  std::shared_ptr<PMCDiskCache> strong = std::static_pointer_cast<PMCDiskCache>(cache.shared_from_this());
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  caches_[&cache] = strong;
}

void PartMapController::unregisterCache(PMCDiskCache &cache) {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  caches_.erase(&cache);
}

std::vector<std::shared_ptr<PMCDiskCache>> PartMapController::registeredCaches() const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  std::vector<std::shared_ptr<PMCDiskCache>> all;
  for (const auto &[pointer, weak] : caches_)
    if (auto strong = weak.lock())
      all.push_back(std::move(strong));
  return all;
}

void PartMapController::closeAllCaches() {
  for (auto &cache : registeredCaches())
    cache->close();
  DescriptorHolder::closeAllDescriptors();
}

// ---------------------------------------------------------------------------
// Claims and unmounts

std::shared_ptr<KXErrorFuture> PartMapController::claimDiskAsync(const KXDiskRef &disk) {
  // Answers a future for the claim. A disk already listed as claimed gets one that is finished
  // without error, and one being claimed gets the future of that claim, so a disk has at most one
  // claim under way. claimSucceededForDisk or claimFailedForDisk finishes it.
  if (!disk) {
    auto refused = KXErrorFuture::future();
    refused->setError(Error::posix(ENODEV));
    return refused;
  }
  std::shared_ptr<KXErrorFuture> future;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    if (claimedDisks_.count(disk) == 0) {
      auto under = claimingDisks_.find(disk);
      if (under != claimingDisks_.end())
        return under->second;
      future = KXErrorFuture::future();
      claimingDisks_[disk] = future;
    }
  }
  if (!future) {
    auto claimed = KXErrorFuture::future();
    claimed->setError(nullptr);
    return claimed;
  }
  log_printf("Claiming %s", deviceDescription(disk).c_str());
  // The answer may come at once, on this thread: the future is recorded and
  // the monitor left by now.
  disk->claimWithCallback(std::static_pointer_cast<KXDiskClaimCallback>(shared_from_this()));
  return future;
}

// The disk is listed as claimed before the future is finished, so whoever acts on the answer
// already finds isDiskClaimed true. The future is taken out under the monitor but finished outside
// it, as that may run other code. An answer with no recorded future still enters the disk.
void PartMapController::claimSucceededForDisk(const KXDiskRef &disk) {
  log_printf("Claim succeeded for %s", deviceDescription(disk).c_str());
  std::shared_ptr<KXErrorFuture> future;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    auto under = claimingDisks_.find(disk);
    if (under != claimingDisks_.end()) {
      future = std::move(under->second);
      claimingDisks_.erase(under);
    }
    if (disk)
      claimedDisks_.insert(disk);
  }
  if (future)
    future->setError(nullptr);
}

void PartMapController::claimFailedForDisk(const KXDiskRef &disk, int32_t errorCode,
                                           const std::optional<std::string> &reason) {
  log_printf("Claim failed for %s %s (%x) %s", deviceDescription(disk).c_str(),
             KXDiskArbitrationErrors::stringForErrorCode(errorCode).c_str(), static_cast<unsigned>(errorCode),
             reason ? reason->c_str() : "(null)");
  std::shared_ptr<KXErrorFuture> future;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    auto under = claimingDisks_.find(disk);
    if (under != claimingDisks_.end()) {
      future = std::move(under->second);
      claimingDisks_.erase(under);
    }
  }
  if (future)
    future->setError(KXDiskArbitrationErrors::diskArbitrationErrorWithCode(errorCode, reason));
}

// Claims the disk and then unmounts it, with its descendants too if the option asks for that. The
// claim comes first so that the disk cannot be mounted again in between. If a later step fails,
// the claim and the unmounts already made stay recorded until releaseClaimedDisks.
bool PartMapController::claimDisk(const KXDiskRef &disk, int options, Error *error) {
  std::shared_ptr<const Error> claimError = claimDiskAsync(disk)->error();
  if (claimError)
    return setError(error, errorWithCode(kPMCErrorClaimFailed, {}, claimError));
  if (!unmountDisk(disk, 0, error))
    return false;
  if (options & kPMCClaimUnmountDescendants)
    for (const KXDiskRef &descendant : descendantsOfDevice(disk))
      if (!unmountDisk(descendant, 0, error))
        return false;
  return true;
}

bool PartMapController::unmountDisk(const KXDiskRef &disk, uint32_t options, Error *error) {
  if (!disk)
    return setError(error, errorWithCode(kPMCErrorUnmountFailed, {}, std::make_shared<const Error>(Error::posix(ENODEV))));
  for (;;) {
    Error unmountError;
    const bool unmounted = disk->unmountWithOptions(options, &unmountError);
    auto unmounting = std::dynamic_pointer_cast<PartMapControllerUnmounting>(delegate());
    if (unmounted) {
      log_printf("Unmounted %s", deviceDescription(disk).c_str());
      {
        std::lock_guard<std::recursive_mutex> guard(monitor_);
        // Recorded so that releaseClaimedDisks can mount the disk again. The case below where
        // nothing was mounted is a success too but makes no entry, so such a disk is not mounted
        // afterwards.
        unmountedDisks_.insert(disk);
      }
      if (unmounting)
        unmounting->controllerDidUnmountDisk(*this, disk);
      return true;
    }
    // Nothing was mounted.
    if (unmountError.domain() == KXDiskArbitrationErrorDomain &&
        (unmountError.code() == kDAReturnNotMounted || unmountError.code() == kDAReturnBadArgument))
      return true;
    // The delegate may ask for another try, for instance once a program has let go of the volume.
    // There is no limit on the tries: the loop goes on until the unmount works or the delegate
    // says no.
    if (unmounting && unmounting->controllerFailedToUnmountDisk(*this, disk))
      continue;
    log_printf("Failed to unmount %s: %s", deviceDescription(disk).c_str(), errorDescription(unmountError).c_str());
    return setError(error, errorWithCode(kPMCErrorUnmountFailed, {}, std::make_shared<const Error>(unmountError)));
  }
}

// Claims the device of a partition. If the partition is on the disk now, its slice is claimed and
// unmounted before the return; if not, the future stays open until peekAtDisk sees the slice
// appear. Null means that the partition has no device.
std::shared_ptr<KXErrorFuture> PartMapController::claimPartition(const PartitionObj &partition) {
  const PartitionMap *map = partition.partitionMap();
  KXDiskRef device = map ? kxDiskFromMapDevice(map->device()) : nullptr;
  if (!device) {
    log_printf("Unable to get device for partition!");
    return nullptr;
  }
  // A disk that makes its own caches (an image) has no slices: nothing else
  // can mount its partitions.
  if (device->answersDiskCacheWithOptions()) {
    auto nothing = KXErrorFuture::future();
    nothing->setError(nullptr);
    return nothing;
  }
  FrozenPartitionMapRef onDisk = partitionMapForDevice(device);
  std::shared_ptr<PartitionObj> present = onDisk ? onDisk->partitionByID(partition.partitionID()) : nullptr;
  KXDiskRef slice = present ? kxDiskFromMapDevice(present->disk()) : nullptr;
  std::shared_ptr<PartitionRef> ref = PartitionRef::partitionRefWithPartition(partition);

  if (slice) {
    auto future = KXErrorFuture::future();
    Error error;
    if (!claimDisk(slice, kPMCClaimUnmountDescendants, &error)) {
      future->setError(error);
      return future;
    }
    future->setError(nullptr);
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    // Recorded only after the claim has worked, so a failed one can be tried again by a new call.
    claimedPartitions_[ref] = future;
    return future;
  }

  // A partition this commit creates: its slice is claimed when it appears.
  std::shared_ptr<KXErrorFuture> future;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    auto recorded = claimedPartitions_.find(ref);
    if (recorded != claimedPartitions_.end())
      return recorded->second;
    future = KXErrorFuture::future();
    claimedPartitions_[ref] = future;
  }
  // Called after the future is recorded, because a slice may appear as soon as the registration is
  // made and peekAtDisk looks only at what is recorded.
  watchForDisksOnDevice(device);
  return future;
}

// One registration serves the disks of every device, which is why the parameter has no name. The
// lock taken first is held throughout, so two callers cannot both find no registration and make
// two. If registering fails the field stays null, and the next call tries again.
void PartMapController::watchForDisksOnDevice(const KXDiskRef &) {
  // Not under the monitor: registering takes Disk Arbitration's lock, which
  // its thread holds while a peek takes the monitor.
  std::lock_guard<std::mutex> registering(peekRegistrationLock_);
  PMCDiskPeekRegistrar registrar;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    if (peekRegistration_)
      return;
    registrar = peekRegistrar_;
  }
  std::shared_ptr<void> registration;
  if (registrar) {
    std::weak_ptr<PartMapController> weak = weak_from_this();
    registration = registrar([weak](const KXDiskRef &disk) {
      if (auto controller = weak.lock())
        controller->peekAtDisk(disk);
    });
  } else {
    registration = registerPeekWithDiskArbitration();
  }
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  peekRegistration_ = std::move(registration);
}

namespace {

// The peek target the layer calls: it keeps the controller alive for the
// peek and lets a peek that comes after the controller went do nothing.
class PMCPeekTarget : public KXDiskPeekTarget {
public:
  explicit PMCPeekTarget(std::weak_ptr<PartMapController> controller) : controller_(std::move(controller)) {}
  void peek(const KXDiskRef &disk, void *) {
    if (auto controller = controller_.lock())
      controller->peekAtDisk(disk);
  }

private:
  std::weak_ptr<PartMapController> controller_;
};

// The target and its registration; the registration ends first.
struct PMCPeekRegistration {
  std::unique_ptr<PMCPeekTarget> target;
  // Members are destroyed in the reverse of their order here, so this one must stay below target:
  // the layer holds a plain pointer to the target until the registration ends.
  std::shared_ptr<KXDiskArbitrationRegistration> registration;
};

} // namespace

std::shared_ptr<void> PartMapController::registerPeekWithDiskArbitration() {
  if (!diskArbitrationProxy())
    return nullptr;
  KXDiskArbitration *arbitration = KXDiskArbitration::instanceIfExists();
  if (!arbitration)
    return nullptr;
  auto made = std::make_shared<PMCPeekRegistration>();
  made->target = std::make_unique<PMCPeekTarget>(weak_from_this());
  made->registration = arbitration->registerDiskPeekCallback(
      std::nullopt, 0, made->target.get(), static_cast<KXDiskPeekSelector>(&PMCPeekTarget::peek), nullptr);
  if (!made->registration) {
    log_printf("Unable to register the disk peek callback");
    return nullptr;
  }
  return made;
}

// Checks a disk that is just appearing against the partitions waiting to be claimed. A match
// starts the claim of the disk and passes its outcome to the future that claimPartition handed
// out. Only the first match counts, and a disk without a parent cannot be a partition.
void PartMapController::peekAtDisk(const KXDiskRef &disk) {
  KXDiskRef parent = disk ? disk->firstParent() : nullptr;
  if (!parent)
    return;
  std::lock_guard<std::mutex> peeking(peekLock_);
  const std::optional<KXUUID> mediaUUID = disk->mediaUUID();
  const int64_t mediaBase = disk->mediaBase();

  std::vector<std::pair<std::shared_ptr<PartitionRef>, std::shared_ptr<KXErrorFuture>>> candidates;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    for (const auto &[ref, future] : claimedPartitions_)
      if (sameDisk(kxDiskFromMapDevice(ref->disk()), parent))
        candidates.emplace_back(ref, future);
  }
  // The parent's map is looked at with no lock of the controller's held.
  FrozenPartitionMapRef parentMap = cachedPartitionMapForDevice(parent);
  for (const auto &[ref, recorded] : candidates) {
    const std::string uuid = ref->uuid();
    bool matches = !uuid.empty() && mediaUUID && strcasecmp(mediaUUID->stringValue().c_str(), uuid.c_str()) == 0;
    if (!matches && parentMap) {
      std::shared_ptr<PartitionObj> partition = parentMap->partitionByID(ref->partitionID());
      // With no matching UUID the place decides: a waiting partition that the parent's map puts at
      // byte 1048576 matches a disk whose media begins at that byte. A partition the cached map
      // does not know cannot match this way.
      matches = partition && partition->baseInBytes() == mediaBase;
    }
    if (!matches)
      continue;
    recorded->takeValueFrom(claimDiskAsync(disk));
    return;
  }
}

void PartMapController::mountDiskLater(const KXDiskRef &disk) {
  if (!disk)
    return;
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  unmountedDisks_.insert(disk);
}

// Ends the claims and mounts again what was unmounted. The lists are emptied before the first
// mount, because diskArbitrationShouldMountDisk looks at claimedDisks_ and would refuse a disk
// still listed there. Claims still waiting for their answer are not touched.
void PartMapController::releaseClaimedDisks() {
  KXDiskSet unmounted, claimed;
  std::unordered_map<std::shared_ptr<PartitionRef>, std::shared_ptr<KXErrorFuture>, PartitionRefHash,
                     PartitionRefEqual>
      partitions;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    unmounted.swap(unmountedDisks_);
    claimed.swap(claimedDisks_);
    partitions.swap(claimedPartitions_);
  }
  partitions.clear(); // the futures go outside the monitor
  for (const KXDiskRef &disk : unmounted)
    disk->mountWithCallback(nullptr);
  for (const KXDiskRef &disk : claimed)
    disk->unclaim();
}

std::vector<KXDiskRef> PartMapController::unmountedDisks() const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  return std::vector<KXDiskRef>(unmountedDisks_.begin(), unmountedDisks_.end());
}

std::vector<KXDiskRef> PartMapController::claimingDisks() const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  std::vector<KXDiskRef> disks;
  for (const auto &[disk, future] : claimingDisks_)
    disks.push_back(disk);
  return disks;
}

size_t PartMapController::claimedPartitionCount() const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  return claimedPartitions_.size();
}

// ---------------------------------------------------------------------------
// Disk Arbitration's calls

bool PartMapController::diskArbitrationShouldMountDisk(const KXDiskRef &disk, std::optional<std::string> *reason) {
  if (!isDiskClaimed(disk))
    return true;
  if (reason)
    *reason = KXLocalizedString("Disk is being used by Tamsel");
  return false;
}

bool PartMapController::diskArbitrationShouldEjectDisk(const KXDiskRef &disk, std::optional<std::string> *reason) {
  // The whole disk is asked for before the monitor is taken.
  KXDiskRef whole = disk ? disk->wholeDisk() : nullptr;
  bool claimed;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    // A partition is refused as well when only its whole disk is claimed. Mount requests look at
    // the disk alone.
    claimed = claimedDisks_.count(disk) != 0 || (whole && claimedDisks_.count(whole) != 0);
  }
  if (!claimed)
    return true;
  if (reason)
    *reason = KXLocalizedString("Disk is being used by Tamsel");
  return false;
}

// A disk that has gone can be neither unclaimed nor mounted again, so it leaves both lists.
// Observers are told only if a map was cached, since otherwise there was nothing to show.
void PartMapController::diskDisappeared(const KXDiskRef &disk) {
  if (!disk)
    return;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    claimedDisks_.erase(disk);
    unmountedDisks_.erase(disk);
  }
  if (cachedPartitionMapForDevice(disk)) {
    flushPartitionMapsForDevice(disk);
    notifyMapsChangedForDevices(KXDiskSet{disk});
  }
}

void PartMapController::setVisibleDisksSource(PMCVisibleDisksSource source) {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  visibleDisksSource_ = std::move(source);
}

void PartMapController::setDiskPeekRegistrar(PMCDiskPeekRegistrar registrar) {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  peekRegistrar_ = std::move(registrar);
}

// ---------------------------------------------------------------------------
// Waiting for a slice

// What a match looks at of a disk, read before any lock is taken.
struct PartMapController::DiskFacts {
  KXDiskRef disk;
  std::string uuid;
  std::string name;
  int64_t base = -1;
  KXDiskRef parent;
  uint32_t partitionNumber = 0;

  explicit DiskFacts(const KXDiskRef &d) : disk(d) {
    if (!d)
      return;
    if (auto media = d->mediaUUID())
      uuid = media->stringValue();
    name = d->mediaBSDName();
    base = d->mediaBase();
    parent = d->firstParent();
    partitionNumber = d->partitionID();
  }
};

// Where both sides have a UUID, it alone decides, and a different one is no match even at the same
// base. Otherwise name, base and parent must all agree: with the prefix "sda" the name "sdaa1"
// begins rightly and is longer, but its parent is another disk, so it is turned down.
bool PartMapController::watchMatches(const WatchContext &watch, const DiskFacts &facts) {
  if (!facts.disk)
    return false;
  if (!watch.uuid.empty() && !facts.uuid.empty())
    return strcasecmp(facts.uuid.c_str(), watch.uuid.c_str()) == 0;
  // Without a UUID (a slice the disk service could not read, such as one
  // only root may open, has the kernel's facts only): a partition of the
  // same whole disk (a longer name with the same beginning may be another
  // disk's) at the same byte base.
  return !watch.prefix.empty() && facts.name.size() > watch.prefix.size() &&
         facts.name.compare(0, watch.prefix.size(), watch.prefix) == 0 && facts.base == watch.base &&
         sameDisk(facts.parent, watch.wholeDisk);
}

// Finds the disk for a partition among those visible now or, given a deadline, waits for it to
// appear. Null means not found in time, no device, or a disk that makes its own caches and so has
// no slices. Without a deadline it does not wait.
MapDeviceRef PartMapController::getDiskForPartition(const PartitionObj &partition,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const PartitionMap *map = partition.partitionMap();
  KXDiskRef device = map ? kxDiskFromMapDevice(map->device()) : nullptr;
  if (!device || device->answersDiskCacheWithOptions())
    return nullptr;
  waitForSlicesOf(device);

  WatchContext watch;
  watch.uuid = partition.uuid();
  watch.prefix = device->partitionNamePrefix();
  watch.wholeDisk = device;
  watch.base = partition.baseInBytes();
  {
    std::lock_guard<std::mutex> guard(watchLock_);
    // Entered before the visible disks are listed. A disk that appears between the listing and the
    // wait would otherwise be missed by both.
    watchList_.push_front(&watch);
  }

  PMCVisibleDisksSource source;
  {
    std::lock_guard<std::recursive_mutex> guard(monitor_);
    source = visibleDisksSource_;
  }
  if (!source && diskArbitrationProxy())
    if (KXDiskArbitration *arbitration = KXDiskArbitration::instanceIfExists())
      source = [arbitration] { return arbitration->visibleDisks().value_or(std::vector<KXDiskRef>{}); };
  KXDiskRef found;
  uint32_t foundNumber = 0;
  if (source)
    for (const KXDiskRef &disk : source()) {
      DiskFacts facts(disk);
      if (!watchMatches(watch, facts))
        continue;
      // The first match is taken, but one without a partition number gives way to a later one that
      // has a number. With matches numbered 0, 2 and 3 the answer is the one numbered 2.
      if (!found || (foundNumber == 0 && facts.partitionNumber != 0)) {
        found = disk;
        foundNumber = facts.partitionNumber;
      }
    }

  std::unique_lock<std::mutex> guard(watchLock_);
  if (!found && deadline)
    watchCondition_.wait_until(guard, *deadline, [&] { return watch.disk != nullptr; });
  if (!found)
    found = std::move(watch.disk);
  // The watch lives on this function's stack, so it has to leave the list before the return, while
  // the lock is held; diskArbitrationDiskAppeared would otherwise write to memory that is gone.
  watchList_.remove(&watch);
  return found;
}

void PartMapController::diskArbitrationDiskAppeared(const KXDiskRef &disk) {
  const DiskFacts facts(disk);
  if (!facts.disk)
    return;
  bool stored = false;
  {
    std::lock_guard<std::mutex> guard(watchLock_);
    for (WatchContext *watch : watchList_)
      if (watchMatches(*watch, facts)) {
        watch->disk = disk;
        stored = true;
        break;
      }
  }
  // Waiters share one condition, so all of them are woken and each looks at its own watch; waking
  // just one could pick a waiter whose disk has not come.
  if (stored)
    watchCondition_.notify_all();
}

// ---------------------------------------------------------------------------
// Delegate

std::shared_ptr<PartMapControllerDelegate> PartMapController::delegate() const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  return delegate_.lock();
}

// A delegate that was told of running jobs is told that they finished before it is replaced, so
// its display does not stay busy. Clearing wasRunning also lets the next status update tell the
// new delegate of jobs still running. The delegate is held weakly.
void PartMapController::setDelegate(const std::shared_ptr<PartMapControllerDelegate> &delegate) {
  jobs_->lock.lock();
  const bool wasRunning = jobs_->wasRunning;
  jobs_->wasRunning = false;
  jobs_->lock.unlock();
  if (wasRunning)
    if (auto old = this->delegate())
      old->backgroundJobsFinished();
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  delegate_ = delegate;
}

// Compares the live state with what the delegate was last told and reports only a change. If jobs
// begin and end before this runs, the queue is empty and wasRunning still false, so nothing is
// said. The delegate is called after the lock is released.
void PartMapController::updateBackgroundJobsStatus() {
  enum class Tell { Nothing, Running, Finished } tell = Tell::Nothing;
  jobs_->lock.lock();
  jobs_->updatePending = false;
  if (jobs_->queue.empty() && !jobs_->runningJob) {
    if (jobs_->wasRunning)
      tell = Tell::Finished;
    jobs_->wasRunning = false;
  } else if (!jobs_->wasRunning) {
    jobs_->wasRunning = true;
    tell = Tell::Running;
  }
  jobs_->lock.unlock();
  if (tell == Tell::Nothing)
    return;
  if (auto d = delegate()) {
    if (tell == Tell::Running)
      d->backgroundJobsRunning();
    else
      d->backgroundJobsFinished();
  }
}

// Needs jobLock held. While an update is waiting on the main thread no second one is posted, since
// the waiting one reads the state at the time it runs and so covers later changes too.
void PartMapController::postBackgroundJobsStatusLocked() {
  if (jobs_->updatePending)
    return;
  jobs_->updatePending = true;
  std::weak_ptr<PartMapController> weak = weak_from_this();
  performOnMainThread([weak] {
    if (auto controller = weak.lock())
      controller->updateBackgroundJobsStatus();
  });
}

// ---------------------------------------------------------------------------
// Background jobs

bool PartMapController::isCancelledLocked(const Jobs &jobs, uint32_t identifier) {
  // The sign of the 32-bit difference, so that wrap-around is harmless.
  return static_cast<int32_t>(identifier - jobs.nextValidJobID) < 0;
}

bool PartMapController::runningJobCanceledLocked() const {
  if (jobs_->runningJob)
    return isCancelledLocked(*jobs_, jobs_->runningJob->identifier);
  return jobs_->anyCancellation;
}

// True only on the jobs thread within a cancelled job, so values and warnings set by other threads
// are still stored while a cancelled job winds down.
bool PartMapController::droppingJobResultsLocked() const {
  return jobs_->threadStarted && jobs_->threadID == std::this_thread::get_id() && runningJobCanceledLocked();
}

// Queues the work and starts the jobs thread with the first job. Jobs run one at a time in the
// order they were queued. A job without a device runs like the rest but has no map flushed after
// it.
void PartMapController::scheduleJobOnTarget(std::function<void()> work, const KXDiskRef &device) {
  jobs_->lock.lock();
  PMCJob job;
  job.identifier = jobs_->nextJobID++;
  job.work = std::move(work);
  job.device = device;
  jobs_->queue.push_back(std::move(job));
  if (device)
    jobs_->jobDevices.insert(device);
  if (!jobs_->threadStarted) {
    jobs_->threadStarted = true;
    backgroundJobsThread_ = std::thread(&PartMapController::runBackgroundJobs, jobs_, weak_from_this());
    // Set while the lock is still held. The new thread needs the lock before it can take a job, so
    // by the time a job runs its thread can be recognised.
    jobs_->threadID = backgroundJobsThread_.get_id();
  }
  jobs_->lock.unlock();
  jobs_->lock.broadcast();
}

// The jobs thread's loop. It is static and owns the shared state but only a weak reference to the
// controller, so an idle thread does not keep the controller alive. The outer loop waits for work,
// and the inner one runs jobs until the queue is empty.
void PartMapController::runBackgroundJobs(std::shared_ptr<Jobs> jobs, std::weak_ptr<PartMapController> weak) {
  if (pthread_setname_np(pthread_self(), kBackgroundJobsThreadName) != 0)
    pthread_setname_np(pthread_self(), kBackgroundJobsShortThreadName);
  for (;;) {
    jobs->lock.lock();
    while (jobs->queue.empty() && !jobs->stop)
      jobs->lock.wait();
    if (jobs->stop) {
      jobs->lock.unlock();
      return;
    }
    // Held while the queue is worked off, so the controller cannot be destroyed under a running
    // job, and letting go of it elsewhere does not cut the queue short.
    std::shared_ptr<PartMapController> controller = weak.lock();
    if (!controller) {
      jobs->lock.unlock();
      return;
    }
    controller->postBackgroundJobsStatusLocked();
    for (;;) {
      while (jobs->disableBackgroundJobs && !jobs->stop)
        jobs->lock.wait();
      if (jobs->stop || jobs->queue.empty())
        break;
      jobs->runningJob = std::move(jobs->queue.front());
      jobs->queue.pop_front();
      // The work is copied and run unlocked, so a job may itself schedule jobs or store values. A
      // cancelled job is run as well: it has to ask currentJobCanceled and stop by itself.
      std::function<void()> work = jobs->runningJob->work;
      jobs->lock.unlock();

      if (work)
        work();
      work = nullptr;

      jobs->lock.lock();
      if (jobs->queue.empty()) {
        KXDiskSet devices = std::move(jobs->jobDevices);
        jobs->jobDevices.clear();
        jobs->lock.unlock();
        // Done while runningJob is still set. Threads in waitForBackgroundJobsToFinish thus go on
        // only after the maps are flushed, and partitionMapForDevice then finds no map and reads
        // the results in.
        controller->jobsDidEmpty(devices);
        jobs->lock.lock();
      }
      std::optional<PMCJob> finished = std::move(jobs->runningJob);
      // Moving from an optional leaves it engaged, so without the reset the job would count as
      // running for ever and the waiting threads would not go on. The job itself is destroyed
      // below with the lock released, because its captured objects may run code of their own.
      jobs->runningJob.reset();
      jobs->lock.unlock();
      jobs->lock.broadcast();
      finished.reset();
      jobs->lock.lock();
      if (jobs->queue.empty())
        break;
    }
    if (!jobs->stop)
      controller->postBackgroundJobsStatusLocked();
    jobs->lock.unlock();
    // The last reference may go here: the controller then ends this thread.
    controller.reset();
  }
}

// Drops the maps of the devices the jobs worked on, so that the next read takes in the results.
// The details are kept, as they are those results. A change is announced only for devices whose
// reader did not wait.
void PartMapController::jobsDidEmpty(const KXDiskSet &devices) {
  KXDiskSet notify;
  for (const KXDiskRef &device : devices) {
    flushPartitionMapsForDevice(device, false);
    std::lock_guard<std::mutex> guard(mapsLock_);
    if (notifyWhenJobsFinished_.erase(device))
      notify.insert(device);
  }
  if (!notify.empty())
    notifyMapsChangedForDevices(notify);
}

bool PartMapController::currentJobCanceled() const {
  jobs_->lock.lock();
  const bool cancelled = runningJobCanceledLocked();
  jobs_->lock.unlock();
  return cancelled;
}

// Cancels the jobs issued so far: with the next number at 12, jobs up to 11 become invalid and job
// 12 will be valid. The queue is not emptied and nothing is waited for. The maps of the devices
// concerned are flushed, as they may lack the results that are now dropped.
void PartMapController::cancelBackgroundJobs() {
  jobs_->lock.lock();
  jobs_->nextValidJobID = jobs_->nextJobID;
  jobs_->anyCancellation = true;
  KXDiskSet devices = std::move(jobs_->jobDevices);
  jobs_->jobDevices.clear();
  jobs_->lock.unlock();
  for (const KXDiskRef &device : devices)
    flushPartitionMapsForDevice(device);
}

// Returns when the queue is empty and no job is running, cancelled jobs included. On the jobs
// thread it would wait for the very job that calls it.
void PartMapController::waitForBackgroundJobsToFinish() {
  jobs_->lock.lock();
  while (!jobs_->queue.empty() || jobs_->runningJob)
    jobs_->lock.wait();
  jobs_->lock.unlock();
}

bool PartMapController::backgroundJobsRunning() const {
  jobs_->lock.lock();
  const bool running = !jobs_->queue.empty() || jobs_->runningJob.has_value();
  jobs_->lock.unlock();
  return running;
}

bool PartMapController::isBackgroundJobsThread() const {
  jobs_->lock.lock();
  const bool on = jobs_->threadStarted && jobs_->threadID == std::this_thread::get_id();
  jobs_->lock.unlock();
  return on;
}

std::optional<std::thread::id> PartMapController::backgroundJobsThread() const {
  jobs_->lock.lock();
  std::optional<std::thread::id> id;
  if (jobs_->threadStarted)
    id = jobs_->threadID;
  jobs_->lock.unlock();
  return id;
}

uint32_t PartMapController::nextJobID() const {
  jobs_->lock.lock();
  const uint32_t id = jobs_->nextJobID;
  jobs_->lock.unlock();
  return id;
}

// Moves both marks together, so that the jobs scheduled next count as valid wherever the numbering
// is made to start.
void PartMapController::setNextJobIDForTesting(uint32_t identifier) {
  jobs_->lock.lock();
  jobs_->nextJobID = identifier;
  jobs_->nextValidJobID = identifier;
  jobs_->lock.unlock();
}

// ---------------------------------------------------------------------------
// Details and warnings

void PartMapController::setValue(const std::any &value, const std::string &key, int64_t partitionID,
                                 const KXDiskRef &device) {
  if (!device)
    return;
  jobs_->lock.lock();
  if (!droppingJobResultsLocked()) {
    // An empty value removes the key instead of storing an empty entry. Removal leaves the
    // device's and the partition's own maps in place, even when they become empty.
    if (value.has_value()) {
      jobs_->cachedDetails[device][partitionID][key] = value;
    } else {
      auto d = jobs_->cachedDetails.find(device);
      if (d != jobs_->cachedDetails.end()) {
        auto p = d->second.find(partitionID);
        if (p != d->second.end())
          p->second.erase(key);
      }
    }
  }
  jobs_->lock.unlock();
}

void PartMapController::setValue(const std::any &value, const std::string &key, const PartitionObj &partition,
                                 const KXDiskRef &device) {
  setValue(value, key, partition.partitionID(), device);
}

std::any PartMapController::valueForKey(const std::string &key, int64_t partitionID, const KXDiskRef &device) const {
  std::any value;
  jobs_->lock.lock();
  auto d = jobs_->cachedDetails.find(device);
  if (d != jobs_->cachedDetails.end()) {
    auto p = d->second.find(partitionID);
    if (p != d->second.end()) {
      auto v = p->second.find(key);
      if (v != p->second.end())
        value = v->second;
    }
  }
  jobs_->lock.unlock();
  return value;
}

std::any PartMapController::valueForKey(const std::string &key, const PartitionObj &partition,
                                        const KXDiskRef &device) const {
  return valueForKey(key, partition.partitionID(), device);
}

// Forgets a device's details and warnings and cancels its jobs, but not those of other devices.
// The boot disk keeps its standing warning, which is put back in the same step so that no reader
// sees it missing.
void PartMapController::flushAllCachedDetailsForDevice(const KXDiskRef &device) {
  if (!device)
    return;
  const bool root = device->isRootDevice();
  jobs_->lock.lock();
  jobs_->cachedDetails.erase(device);
  if (root)
    jobs_->warnings[device] = {rootDiskWarning()};
  else
    jobs_->warnings.erase(device);
  KXDiskRefEqual same;
  if (jobs_->runningJob && same(jobs_->runningJob->device, device) &&
      !isCancelledLocked(*jobs_, jobs_->runningJob->identifier)) {
    // Suppose job 7 runs on this device with 8 queued for it and 9 for another. The mark moves to
    // 8, which cancels 7, and job 8 is renumbered 7 below and so is cancelled too, while 9 stays
    // valid. Since jobs run in order, moving the mark past the running one cannot catch another
    // device's valid job.
    jobs_->nextValidJobID = jobs_->runningJob->identifier + 1;
    jobs_->anyCancellation = true;
  }
  for (PMCJob &job : jobs_->queue)
    if (same(job.device, device)) {
      job.identifier = jobs_->nextValidJobID - 1;
      jobs_->anyCancellation = true;
    }
  jobs_->jobDevices.erase(device);
  jobs_->lock.unlock();
  notifyWarningsUpdatedForDevice(device);
}

void PartMapController::addWarning(const std::string &warning, const KXDiskRef &device) {
  if (!device)
    return;
  jobs_->lock.lock();
  // Decided under the lock and kept, so that the delegate is told exactly when a warning was
  // stored.
  const bool dropped = droppingJobResultsLocked();
  if (!dropped)
    jobs_->warnings[device].push_back(warning);
  jobs_->lock.unlock();
  if (!dropped)
    notifyWarningsUpdatedForDevice(device);
}

std::optional<std::vector<std::string>> PartMapController::warningsForDevice(const KXDiskRef &device) const {
  std::optional<std::vector<std::string>> copy;
  jobs_->lock.lock();
  auto it = jobs_->warnings.find(device);
  if (it != jobs_->warnings.end())
    copy = it->second;
  jobs_->lock.unlock();
  return copy;
}

void PartMapController::notifyWarningsUpdatedForDevice(const KXDiskRef &device) {
  std::shared_ptr<PartMapControllerDelegate> d = delegate();
  if (!d)
    return;
  // The strong reference to the delegate travels with the call, so it still exists when the main
  // thread gets round to it.
  performOnMainThread([d, device] { d->didUpdateWarningsForDevice(device); });
}

// ---------------------------------------------------------------------------
// The whole

void PartMapController::closeEverything() {
  // The order matters: a running job may have caches open, so the jobs are cancelled to end them
  // soon and waited for before the caches and descriptors are closed.
  cancelBackgroundJobs();
  waitForBackgroundJobsToFinish();
  closeAllCaches();
}

// Forgets maps, details and warnings for all devices and cancels the jobs without waiting for
// them. A job still running cannot bring old values back, because setValue and addWarning drop
// what a cancelled job stores. Open caches and claims are left as they are.
void PartMapController::reset() {
  {
    std::lock_guard<std::mutex> guard(mapsLock_);
    origPartitionMaps_.clear();
  }
  cancelBackgroundJobs();
  jobs_->lock.lock();
  // Taken out by move, so the lock is held only briefly. The members are then cleared explicitly,
  // because a moved-from container is not bound to be empty.
  auto details = std::move(jobs_->cachedDetails);
  auto warnings = std::move(jobs_->warnings);
  jobs_->cachedDetails.clear();
  jobs_->warnings.clear();
  jobs_->lock.unlock();
  details.clear(); // released outside the lock
  warnings.clear();
  notifyWarningsUpdatedForDevice(nullptr);
  notifyMapsChangedForDevices(std::nullopt);
}
