// The main window controller's disk access: raw devices opened as the user
// when the system allows, else through the root helper, and the set of
// disks opened or authorised through the helper since start-up (the lock
// state the interface shows).  The window's controller derives from this
// class; the process's one main controller is reached through
// setMainController / mainController.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app-common/diskaccess/TMAuthorisationController.h"
#include "shared/controllers/PartMapController.h"

class TMDiskAccessController : public PartMapControllerAuthOpen {
public:
  TMDiskAccessController();
  ~TMDiskAccessController() override = default;

  static void setMainController(std::shared_ptr<TMDiskAccessController> controller);
  static std::shared_ptr<TMDiskAccessController> mainController();

  // A descriptor of the disk's raw device opened with the options' flags:
  // a plain open first, the helper when it is refused for permission; a
  // busy device is tried again after a second, at most four waits in all.
  // -1 with the errno value or the helper's status in *error.
  int authOpenDisk(const KXDiskRef &disk, const KXDiskCacheOptions *options, int *error) override;
  bool authoriseAccessTo(const KXDiskRef &disk, bool forWriting, bool interactive);
  bool authoriseAccessTo(const KXDiskRef &disk, bool forWriting) { return authoriseAccessTo(disk, forWriting, true); }
  // Always true.  forWritingOnly lowers the grant to reading; otherwise the
  // grant goes, the disk leaves the set and its partition maps are dropped.
  bool deauthoriseAccessTo(const KXDiskRef &disk, bool forWritingOnly);
  bool haveAuthorisedAccessFor(const KXDiskRef &disk) const;

  std::shared_ptr<TMAuthorisationController> authController() const { return authController_; }

  // Test seams: the authorisation controller, the plain open (open(2)
  // conventions, device_open by default) and the one-second sleep.
  void setAuthController(std::shared_ptr<TMAuthorisationController> controller);
  using PlainOpen = std::function<int(const char *path, int flags)>;
  void setPlainOpen(PlainOpen open);
  void setSleep(std::function<void()> sleep);

protected:
  // Drops the disk's partition maps in the shared partition map controller.
  virtual void flushPartitionMapsForDevice(const KXDiskRef &disk);

private:
  void addAuthorizedDisk(const KXDiskRef &disk);

  std::shared_ptr<TMAuthorisationController> authController_;
  KXDiskSet authorizedDisks_;
  mutable std::mutex authorizedDisksLock_;
  PlainOpen plainOpen_;
  std::function<void()> sleep_;
};
