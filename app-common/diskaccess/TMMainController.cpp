#include "app-common/diskaccess/TMMainController.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>

#include "platform/device/device.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"

namespace {

std::mutex &mainControllerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<TMDiskAccessController> &mainControllerSlot() {
  static std::shared_ptr<TMDiskAccessController> controller;
  return controller;
}

// A busy device is tried again after a second while fewer than this many
// waits have been counted, over both roads together.
constexpr int kBusyCountLimit = 5;

} // namespace

TMDiskAccessController::TMDiskAccessController()
    : authController_(std::make_shared<TMAuthorisationController>()),
      plainOpen_([](const char *path, int flags) { return device_open(path, flags); }),
      sleep_([] { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

void TMDiskAccessController::setMainController(std::shared_ptr<TMDiskAccessController> controller) {
  std::lock_guard<std::mutex> guard(mainControllerMutex());
  mainControllerSlot() = std::move(controller);
}

std::shared_ptr<TMDiskAccessController> TMDiskAccessController::mainController() {
  std::lock_guard<std::mutex> guard(mainControllerMutex());
  return mainControllerSlot();
}

void TMDiskAccessController::setAuthController(std::shared_ptr<TMAuthorisationController> controller) {
  authController_ = std::move(controller);
}

void TMDiskAccessController::setPlainOpen(PlainOpen open) { plainOpen_ = std::move(open); }

void TMDiskAccessController::setSleep(std::function<void()> sleep) { sleep_ = std::move(sleep); }

// device_open applies the lock bits (flock alone on a device this process
// holds by a claim) and answers EBUSY for a held lock, so a lock held
// elsewhere waits like a busy device.
int TMDiskAccessController::authOpenDisk(const KXDiskRef &disk, const KXDiskCacheOptions *options, int *error) {
  std::string path = disk ? disk->rawDiskDeviceName() : std::string();
  int flags = options ? options->openFlags() : O_RDONLY;
  int waits = 0;
  for (;;) {
    int fd = plainOpen_(path.c_str(), flags);
    if (fd >= 0)
      return fd;
    int failure = errno;
    if (failure == EPERM || failure == EACCES)
      break;
    if (failure == EBUSY && ++waits < kBusyCountLimit) {
      sleep_();
      continue;
    }
    if (error)
      *error = failure;
    log_printf("unexpected error %d whilst trying to open \"%s\".", failure, path.c_str());
    return -1;
  }
  for (;;) {
    int32_t reported = 0;
    int fd = authController_->fdForAccessToDisk(path, options, &reported);
    if (fd >= 0) {
      addAuthorizedDisk(disk);
      return fd;
    }
    if (error)
      *error = reported;
    if (reported == EBUSY && ++waits < kBusyCountLimit) {
      sleep_();
      continue;
    }
    bool allowInteraction = options && options->allowInteraction();
    if (!allowInteraction && reported != EACCES)
      log_printf("unable to gain access to \"%s\" (error %d).", path.c_str(), reported);
    return -1;
  }
}

bool TMDiskAccessController::authoriseAccessTo(const KXDiskRef &disk, bool forWriting, bool interactive) {
  addAuthorizedDisk(disk);
  std::string path = disk->rawDiskDeviceName();
  return forWriting ? authController_->authoriseWriteAccessForDisk(path, interactive)
                    : authController_->authoriseReadAccessForDisk(path, interactive);
}

bool TMDiskAccessController::deauthoriseAccessTo(const KXDiskRef &disk, bool forWritingOnly) {
  std::string path = disk ? disk->rawDiskDeviceName() : std::string();
  if (path.empty())
    return true;
  if (forWritingOnly) {
    authController_->revokeWriteAccessForDisk(path);
    return true;
  }
  authController_->revokeReadAccessForDisk(path);
  {
    std::lock_guard<std::mutex> guard(authorizedDisksLock_);
    authorizedDisks_.erase(disk);
  }
  flushPartitionMapsForDevice(disk);
  return true;
}

bool TMDiskAccessController::haveAuthorisedAccessFor(const KXDiskRef &disk) const {
  std::lock_guard<std::mutex> guard(authorizedDisksLock_);
  return authorizedDisks_.count(disk) != 0;
}

void TMDiskAccessController::flushPartitionMapsForDevice(const KXDiskRef &disk) {
  PartMapController::sharedController()->flushPartitionMapsForDevice(disk);
}

void TMDiskAccessController::addAuthorizedDisk(const KXDiskRef &disk) {
  if (!disk)
    return;
  std::lock_guard<std::mutex> guard(authorizedDisksLock_);
  authorizedDisks_.insert(disk);
}
