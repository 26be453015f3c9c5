// The privileged steps of the Linux disk service: holding a device (a
// claim), mounting, unmounting, detaching a loop device and telling the
// kernel of slices (BLKPG).  The direct form carries them out in this
// process and serves a root process (tests, the boot-disc application); a
// process without root answers kMountStatusNotPrivileged (EPERM for the
// slices) for every step, and the backend then answers its requests so
// without touching anything.  A form that goes through the root helper
// implements the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/diskarb/mounter.h"

namespace diskarb {

class DeviceOps {
public:
  virtual ~DeviceOps() = default;
  // Whether the steps can be carried out at all.
  virtual bool privileged() const = 0;
  // An O_RDONLY|O_EXCL descriptor on the device (the kernel then refuses
  // mounts and other exclusive opens of it); -1 with errno.
  virtual int holdDevice(const std::string &name) = 0;
  virtual DAResult mount(const std::string &name, uint32_t options) = 0;
  virtual DAResult unmount(const std::string &name, uint32_t options) = 0;
  // Deletes the slices the kernel knows of a loop device, then detaches it
  // (while another process holds it open, the kernel detaches it when that
  // last descriptor closes).
  virtual DAResult detachLoop(const std::string &name) = 0;
  // Ejects removable media with the system's eject tool.
  virtual DAResult ejectMedia(const std::string &name) = 0;
  // Tell the kernel of a slice of `wholeDisk` (its kernel name): add,
  // resize, delete (BLKPG on an O_RDONLY descriptor of the whole disk).
  // Start and length in bytes.  Each answers 0 or an errno value.
  virtual int addPartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) = 0;
  virtual int resizePartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) = 0;
  virtual int deletePartition(const std::string &wholeDisk, int number) = 0;
  // A read-only descriptor on a device node (to read a whole disk's map);
  // -1 with errno.  The default opens it in this process.
  virtual int openForReading(const std::string &node);
};

// The direct form; mounts belong to the process's real user.
class DirectDeviceOps : public DeviceOps {
public:
  DirectDeviceOps();
  bool privileged() const override;
  int holdDevice(const std::string &name) override;
  DAResult mount(const std::string &name, uint32_t options) override;
  DAResult unmount(const std::string &name, uint32_t options) override;
  DAResult detachLoop(const std::string &name) override;
  DAResult ejectMedia(const std::string &name) override;
  int addPartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) override;
  int resizePartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) override;
  int deletePartition(const std::string &wholeDisk, int number) override;

private:
  MountOwner owner_;
};

} // namespace diskarb
