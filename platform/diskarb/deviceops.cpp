#include "platform/diskarb/deviceops.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/foundation/task.h"

namespace fs = std::filesystem;

namespace diskarb {

namespace {

DAResult notPrivileged() { return DAResult{kMountStatusNotPrivileged, "the request needs root"}; }

bool present(const std::string &name) {
  std::error_code ec;
  return isPlainKernelName(name) && fs::exists("/sys/class/block/" + name + "/dev", ec);
}

// One BLKPG call on the whole disk: 0 or an errno value.
int partitionCall(const std::string &wholeDisk, int op, int number, uint64_t start, uint64_t length) {
  if (geteuid() != 0)
    return EPERM;
  if (!present(wholeDisk) || number <= 0)
    return ENOENT;
  const std::string node = "/dev/" + wholeDisk;
  const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return errno;
  blkpg_partition partition{};
  partition.pno = number;
  partition.start = static_cast<long long>(start);
  partition.length = static_cast<long long>(length);
  blkpg_ioctl_arg arg{};
  arg.op = op;
  arg.datalen = sizeof partition;
  arg.data = &partition;
  const int result = ioctl(fd, BLKPG, &arg) == 0 ? 0 : errno;
  close(fd);
  return result;
}

} // namespace

int DeviceOps::openForReading(const std::string &node) {
  return open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

DirectDeviceOps::DirectDeviceOps() {
  owner_.uid = getuid();
  owner_.gid = getgid();
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  if (getpwuid_r(owner_.uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    owner_.userName = found->pw_name;
}

bool DirectDeviceOps::privileged() const { return geteuid() == 0; }

int DirectDeviceOps::holdDevice(const std::string &name) {
  if (!privileged()) {
    errno = EPERM;
    return -1;
  }
  if (!present(name)) {
    errno = ENOENT;
    return -1;
  }
  const std::string node = "/dev/" + name;
  return open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
}

DAResult DirectDeviceOps::mount(const std::string &name, uint32_t options) {
  if (!privileged())
    return notPrivileged();
  return mountDevice(name, options, owner_);
}

DAResult DirectDeviceOps::unmount(const std::string &name, uint32_t options) {
  if (!privileged())
    return notPrivileged();
  return unmountDevice(name, options);
}

DAResult DirectDeviceOps::detachLoop(const std::string &name) {
  if (!privileged())
    return notPrivileged();
  if (!present(name) || name.compare(0, 4, "loop") != 0)
    return DAResult{kMountStatusNotFound, "no such loop device"};
  const std::string node = "/dev/" + name;
  const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    return DAResult{statusForErrno(error), node + ": " + std::strerror(error)};
  }
  // The slices first: the kernel keeps a detached device's slices.
  std::error_code ec;
  for (const fs::directory_entry &entry : fs::directory_iterator("/sys/class/block/" + name, ec)) {
    std::ifstream in(entry.path() / "partition");
    int number = 0;
    if (!(in >> number) || number <= 0)
      continue;
    blkpg_partition partition{};
    partition.pno = number;
    blkpg_ioctl_arg arg{};
    arg.op = BLKPG_DEL_PARTITION;
    arg.datalen = sizeof partition;
    arg.data = &partition;
    // A slice let go a moment ago (an unmount just returned) can still be
    // busy briefly: a bounded wait before busy is the answer.
    int result = ioctl(fd, BLKPG, &arg);
    for (int attempt = 0; result != 0 && errno == EBUSY && attempt < 50; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      result = ioctl(fd, BLKPG, &arg);
    }
    if (result != 0) {
      const int error = errno;
      close(fd);
      return DAResult{statusForErrno(error), entry.path().filename().string() + ": " + std::strerror(error)};
    }
  }
  if (ioctl(fd, LOOP_CLR_FD, 0) != 0) {
    const int error = errno;
    close(fd);
    return DAResult{statusForErrno(error), node + ": " + std::strerror(error)};
  }
  close(fd);
  return {};
}

DAResult DirectDeviceOps::ejectMedia(const std::string &name) {
  if (!privileged())
    return notPrivileged();
  if (!present(name))
    return DAResult{kMountStatusNotFound, "no such device"};
  TaskResult r = run_task({"/usr/bin/eject", "/dev/" + name});
  if (r.spawnError)
    return DAResult{kMountStatusUnsupported, std::string("eject: ") + std::strerror(r.spawnError)};
  if (!r.succeeded())
    return DAResult{kMountStatusError, r.error.empty() ? "eject failed" : r.error};
  return {};
}

int DirectDeviceOps::addPartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) {
  return partitionCall(wholeDisk, BLKPG_ADD_PARTITION, number, start, length);
}

int DirectDeviceOps::resizePartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) {
  return partitionCall(wholeDisk, BLKPG_RESIZE_PARTITION, number, start, length);
}

int DirectDeviceOps::deletePartition(const std::string &wholeDisk, int number) {
  return partitionCall(wholeDisk, BLKPG_DEL_PARTITION, number, 0, 0);
}

} // namespace diskarb
