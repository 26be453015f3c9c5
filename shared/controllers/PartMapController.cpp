#include "shared/controllers/PartMapController.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <pthread.h>

#include "app-common/KXApp/KXCondition.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"
#include "shared/controllers/PMCDiskCache.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/model/PartitionRef.h"

const char *const kPartMapControllerErrorDomain = "com.osgrove-systems.Tamsel.PartMapController";

namespace {

// The jobs thread's name (15 bytes at most).
constexpr const char *kBackgroundJobsThreadName = "Background Read";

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
  const size_t at = format.find("%@");
  if (at != std::string::npos)
    format.replace(at, 2, argument);
  return format;
}

} // namespace

KXDiskRef kxDiskFromMapDevice(const MapDeviceRef &device) {
  return std::const_pointer_cast<KXDisk>(std::dynamic_pointer_cast<const KXDisk>(device));
}

// ---------------------------------------------------------------------------
// The jobs' shared state

struct PartMapController::Jobs {
  KXCondition lock; // jobLock
  std::deque<PMCJob> queue;
  uint32_t nextJobID = 0;
  uint32_t nextValidJobID = 0;
  bool anyCancellation = false;
  bool disableBackgroundJobs = false;
  std::optional<PMCJob> runningJob;
  KXDiskSet jobDevices;
  bool threadStarted = false;
  std::thread::id threadID;
  bool updatePending = false;
  bool wasRunning = false;
  bool stop = false;
  KXDiskMap<std::map<int64_t, std::map<std::string, std::any>>> cachedDetails;
  KXDiskMap<std::vector<std::string>> warnings;
};

// ---------------------------------------------------------------------------
// Life

PartMapController::PartMapController() : jobs_(std::make_shared<Jobs>()) {
  jobs_->lock.setName(std::string("jobLock"));
}

std::shared_ptr<PartMapController> PartMapController::create() {
  return std::shared_ptr<PartMapController>(new PartMapController);
}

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
    std::lock_guard<std::mutex> guard(sharedLock());
    if (sharedInstance())
      return sharedInstance();
    made = create();
    sharedInstance() = made;
  }
  PartitionMapServices::setShared(made);
  return made;
}

void PartMapController::setSharedController(std::shared_ptr<PartMapController> controller) {
  std::shared_ptr<PartMapController> old;
  {
    std::lock_guard<std::mutex> guard(sharedLock());
    old = std::move(sharedInstance());
    sharedInstance() = controller;
  }
  PartitionMapServices::setShared(controller);
  old.reset(); // outside the lock: its jobs thread is joined
}

// ---------------------------------------------------------------------------
// Errors

int PartMapController::lastErrorForDevice(const KXDiskRef &device) const {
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

void PartMapController::setFailureError(const Error &error) {
  std::lock_guard<std::mutex> guard(failureLock_);
  failureError_ = error;
}

std::optional<Error> PartMapController::failureError() const {
  std::lock_guard<std::mutex> guard(failureLock_);
  return failureError_;
}

void PartMapController::setFailureReason(const std::string &reason) {
  setFailureError(errorWithCode(kPMCErrorFailureReason, reason));
}

std::string PartMapController::failureReason() const {
  auto error = failureError();
  return error ? error->localizedDescription() : std::string();
}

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
  return KXLocalizedString(
      "You cannot make changes to the disk from which your system booted.\n\nTo make changes to this disk, you "
      "should either boot from an external drive, use Target Disk Mode with another Mac, or create a boot "
      "disk.\n\nYou can create a boot disk by selecting \xE2\x80\x9C" "Create Boot Disk\xE2\x80\xA6\xE2\x80\x9D "
      "from the Tamsel menu.");
}

// ---------------------------------------------------------------------------
// Maps

FrozenPartitionMapRef PartMapController::cachedPartitionMapForDevice(const KXDiskRef &device) const {
  std::lock_guard<std::mutex> guard(mapsLock_);
  auto it = origPartitionMaps_.find(device);
  return it == origPartitionMaps_.end() ? nullptr : it->second;
}

FrozenPartitionMapRef PartMapController::partitionMapForDevice(const KXDiskRef &device, int options) {
  if (!device || !device->visible())
    return nullptr;
  {
    std::unique_lock<std::mutex> guard(mapsLock_);
    mapsCondition_.wait(guard, [&] { return readingMaps_.count(device) == 0; });
    auto it = origPartitionMaps_.find(device);
    if (it != origPartitionMaps_.end())
      return it->second;
    readingMaps_.insert(device);
  }
  const uint32_t jobIDBefore = nextJobID();

  FrozenPartitionMapRef map = cachePartitionMapForDevice(device, options);
  // On the jobs thread the running job is the reader: waiting for the jobs
  // would wait for itself, so the read goes on as one that does not wait.
  const bool wait = !(options & kPMCMapOptionDontWait) && !isBackgroundJobsThread();
  if (wait && map) {
    waitForBackgroundJobsToFinish();
    // The jobs may have flushed the map so that their results are read in.
    map = cachedPartitionMapForDevice(device);
    if (!map)
      map = cachePartitionMapForDevice(device, options);
  } else if (nextJobID() != jobIDBefore) {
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
  notifyMapsChangedForDevices(KXDiskSet{device});
  return map;
}

FrozenPartitionMapRef PartMapController::cachePartitionMapForDevice(const KXDiskRef &device, int options) {
  if (!device)
    return nullptr;
  {
    std::lock_guard<std::mutex> guard(mapsLock_);
    origPartitionMaps_.erase(device);
  }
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
  readCounter_.fetch_add(1);
  return result;
}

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
    std::lock_guard<std::mutex> guard(mapsLock_);
    maps.assign(origPartitionMaps_.begin(), origPartitionMaps_.end());
  }
  for (const auto &[device, map] : maps)
    fprintf(stderr, "-- %s --\n%s\n", deviceDescription(device).c_str(), map ? map->description().c_str() : "(null)");
}

std::shared_ptr<PartitionObj> PartMapController::partitionFromUUID(const KXUUID &uuid) {
  return partitionFromUUID(uuid.stringValue());
}

std::shared_ptr<PartitionObj> PartMapController::partitionFromUUID(const std::string &uuid) {
  std::shared_ptr<PartitionRef> ref = PartitionRef::partitionRefFromUUID(uuid);
  if (!ref)
    return nullptr;
  FrozenPartitionMapRef map = partitionMapForDevice(kxDiskFromMapDevice(ref->disk()));
  return map ? map->partitionByID(ref->partitionID()) : nullptr;
}

void PartMapController::notifyMapsChangedForDevices(const std::optional<KXDiskSet> &devices) {
  NotificationUserInfo info;
  if (devices)
    info[kPMCDevicesKey] = *devices;
  NotificationCenter::defaultCenter().post(PMCMapDidChangeNotification, this, std::move(info));
}

// ---------------------------------------------------------------------------
// Caches

std::shared_ptr<PMCDiskCache> PartMapController::diskCacheForDevice(const KXDiskRef &device,
                                                                    const KXDiskCacheOptions *options) {
  if (!device)
    return nullptr;
  const KXDiskCacheOptions none;
  if (options == nullptr)
    options = &none;
  std::shared_ptr<DiskCache> inner;
  int openError = ENOTSUP;
  std::string deviceName;
  if (device->answersDiskCacheWithOptions()) {
    errno = 0;
    inner = device->diskCacheWithOptions(options);
    openError = errno != 0 ? errno : EIO;
    // The disk's identifier stands for the raw device name it lacks.
    deviceName = device->identifier();
  } else {
    // Device descriptors are not opened here yet.
    deviceName = device->rawDiskDeviceName();
  }
  if (inner)
    return PMCDiskCache::diskCacheWithCache(inner, nullptr, shared_from_this());

  auto underlying = std::make_shared<const Error>(Error::posix(openError));
  std::string description =
      openError == EBUSY
          ? substitute(KXLocalizedString("Unable to get access to device \xE2\x80\x9C%@\xE2\x80\x9D because it is in "
                                         "use by something else. Please quit all other applications and try again."),
                       deviceName)
          : substitute(substitute(KXLocalizedString("Unable to get access to device \xE2\x80\x9C%@\xE2\x80\x9D. %@"),
                                  deviceName),
                       underlying->localizedDescription());
  setFailureError(errorWithCode(kPMCErrorDeviceAccess, description, underlying));
  errno = openError;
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

void PartMapController::registerCache(PMCDiskCache &cache) {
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

MapDeviceRef PartMapController::getDiskForPartition(const PartitionObj &,
                                                    std::optional<std::chrono::steady_clock::time_point>) {
  return nullptr;
}

// ---------------------------------------------------------------------------
// Delegate

std::shared_ptr<PartMapControllerDelegate> PartMapController::delegate() const {
  std::lock_guard<std::recursive_mutex> guard(monitor_);
  return delegate_.lock();
}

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

bool PartMapController::droppingJobResultsLocked() const {
  return jobs_->threadStarted && jobs_->threadID == std::this_thread::get_id() && runningJobCanceledLocked();
}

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
    jobs_->threadID = backgroundJobsThread_.get_id();
  }
  jobs_->lock.unlock();
  jobs_->lock.broadcast();
}

void PartMapController::runBackgroundJobs(std::shared_ptr<Jobs> jobs, std::weak_ptr<PartMapController> weak) {
  pthread_setname_np(pthread_self(), kBackgroundJobsThreadName);
  for (;;) {
    jobs->lock.lock();
    while (jobs->queue.empty() && !jobs->stop)
      jobs->lock.wait();
    if (jobs->stop) {
      jobs->lock.unlock();
      return;
    }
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
        controller->jobsDidEmpty(devices);
        jobs->lock.lock();
      }
      std::optional<PMCJob> finished = std::move(jobs->runningJob);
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
  performOnMainThread([d, device] { d->didUpdateWarningsForDevice(device); });
}

// ---------------------------------------------------------------------------
// The whole

void PartMapController::closeEverything() {
  cancelBackgroundJobs();
  waitForBackgroundJobsToFinish();
  closeAllCaches();
}

void PartMapController::reset() {
  {
    std::lock_guard<std::mutex> guard(mapsLock_);
    origPartitionMaps_.clear();
  }
  cancelBackgroundJobs();
  jobs_->lock.lock();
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
