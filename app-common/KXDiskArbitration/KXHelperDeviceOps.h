// The privileged steps of the Linux disk service for a process without
// root, carried out through the root helper: holds are exclusive opens the
// helper makes and passes back, mounts and unmounts its "mount" and
// "unmount" commands, and the kernel is told of slices with its "blkpg"
// command.  Each call blocks the backend's worker that makes it.
#pragma once

#include <memory>

#include "platform/diskarb/deviceops.h"

class KXHelperDeviceOps : public diskarb::DeviceOps {
public:
  // The helper can carry out every step but detaching loop devices.
  bool privileged() const override { return true; }
  // A plain O_RDONLY|O_EXCL open of the device, and where that is refused
  // for permission the same open in the helper (its descriptor passed
  // back).  -1 with errno: a refused authorisation is EACCES, an
  // unavailable helper ENOTCONN.
  int holdDevice(const std::string &name) override;
  diskarb::DAResult mount(const std::string &name, uint32_t options) override;
  diskarb::DAResult unmount(const std::string &name, uint32_t options) override;
  // No helper command detaches loop devices: kMountStatusNotPrivileged
  // without root.
  diskarb::DAResult detachLoop(const std::string &name) override;
  // No helper command ejects media: kMountStatusNotPrivileged without root.
  diskarb::DAResult ejectMedia(const std::string &name) override;
  int addPartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) override;
  int resizePartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) override;
  int deletePartition(const std::string &wholeDisk, int number) override;
  // A plain read-only open, and where that is refused for permission the
  // helper's (the read grant of the whole disk).
  int openForReading(const std::string &node) override;

  // The status of a mount or unmount command's reply as a DAResult status:
  // Disk Arbitration statuses as they are, 1 ("No such disk") not found,
  // authorisation failures not permitted, an unavailable helper not
  // privileged, errno values through statusForErrno.
  static int32_t statusForReply(int32_t status);
  // The errno value of a blkpg or access reply (0 for success).
  static int errnoForReply(int32_t status);
};

// The steps a process runs with: in this process for root, else through
// the helper.
std::shared_ptr<diskarb::DeviceOps> KXDeviceOpsForProcess();
