#include "app-common/KXDiskArbitration/KXHelperDeviceOps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app-common/KXApp/KXNSStringExtensions.h"
#include "app-common/KXApp/helper/client/KXAuthAccess.h"
#include "app-common/KXApp/helper/client/KXHelperTool.h"
#include "shared/disk/KXDiskArbitrationErrors.h"

using diskarb::DAResult;

namespace {

// The authorisation statuses the helper replies (denied, cancelled,
// interaction not allowed, internal).
bool isAuthorisationStatus(int32_t status) { return status >= -60008 && status <= -60005; }

bool isDiskArbitrationStatus(int32_t status) {
  const uint32_t code = static_cast<uint32_t>(status);
  return code >= 0xF8DA0001u && code <= 0xF8DA000Cu;
}

DAResult notPrivileged() { return DAResult{diskarb::kMountStatusNotPrivileged, "the request needs root"}; }

DAResult mountCommand(const char *verb, const std::string &name, uint32_t options) {
  std::optional<std::string> data;
  const int32_t reply = KXHelperTool::sharedInstance().performCommand(
      stringWithArguments({verb, "1", name, std::to_string(options)}), &data);
  if (reply == 0)
    return {};
  const int32_t status = KXHelperDeviceOps::statusForReply(reply);
  return DAResult{status, data && !data->empty() ? *data : KXDiskArbitrationErrors::stringForErrorCode(status)};
}

int blkpg(const char *op, const std::string &wholeDisk, int number, uint64_t start, uint64_t length) {
  if (!diskarb::isPlainKernelName(wholeDisk) || number <= 0)
    return ENOENT;
  const int32_t reply = KXHelperTool::sharedInstance().performCommand(stringWithArguments(
      {"blkpg", op, "/dev/" + wholeDisk, std::to_string(number), std::to_string(start), std::to_string(length), "1"}));
  return KXHelperDeviceOps::errnoForReply(reply);
}

} // namespace

int32_t KXHelperDeviceOps::statusForReply(int32_t status) {
  if (status == 0 || isDiskArbitrationStatus(status))
    return status;
  if (status == 1)
    return diskarb::kMountStatusNotFound;
  if (isAuthorisationStatus(status))
    return diskarb::kMountStatusNotPermitted;
  if (status == HELPER_UNAVAILABLE)
    return diskarb::kMountStatusNotPrivileged;
  if (status > 0)
    return diskarb::statusForErrno(status);
  return diskarb::kMountStatusError;
}

int KXHelperDeviceOps::errnoForReply(int32_t status) {
  if (status == 0)
    return 0;
  if (isAuthorisationStatus(status))
    return EACCES;
  if (status == HELPER_UNAVAILABLE)
    return ENOTCONN;
  if (status > 0)
    return status;
  return EIO;
}

int KXHelperDeviceOps::holdDevice(const std::string &name) {
  if (!diskarb::isPlainKernelName(name)) {
    errno = ENOENT;
    return -1;
  }
  const std::string node = "/dev/" + name;
  const int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0 || (errno != EACCES && errno != EPERM))
    return fd;
  // The kernel's exclusive open, made by the helper: a read grant of the
  // whole disk covers its slices.
  int received = -1;
  const int32_t status = auth_openx(node.c_str(), O_RDONLY | O_EXCL, 0, 1, nullptr, &received);
  if (status != 0) {
    errno = errnoForReply(status);
    return -1;
  }
  return received;
}

DAResult KXHelperDeviceOps::mount(const std::string &name, uint32_t options) {
  return mountCommand("mount", name, options);
}

DAResult KXHelperDeviceOps::unmount(const std::string &name, uint32_t options) {
  return mountCommand("unmount", name, options);
}

DAResult KXHelperDeviceOps::detachLoop(const std::string &name) {
  if (geteuid() == 0)
    return diskarb::DirectDeviceOps().detachLoop(name);
  return notPrivileged();
}

DAResult KXHelperDeviceOps::ejectMedia(const std::string &name) {
  if (geteuid() == 0)
    return diskarb::DirectDeviceOps().ejectMedia(name);
  return notPrivileged();
}

int KXHelperDeviceOps::addPartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) {
  return blkpg("add", wholeDisk, number, start, length);
}

int KXHelperDeviceOps::resizePartition(const std::string &wholeDisk, int number, uint64_t start, uint64_t length) {
  return blkpg("resize", wholeDisk, number, start, length);
}

int KXHelperDeviceOps::deletePartition(const std::string &wholeDisk, int number) {
  return blkpg("delete", wholeDisk, number, 0, 0);
}

int KXHelperDeviceOps::openForReading(const std::string &node) {
  const int fd = DeviceOps::openForReading(node);
  if (fd >= 0 || (errno != EACCES && errno != EPERM))
    return fd;
  int received = -1;
  const int32_t status = auth_openx(node.c_str(), O_RDONLY, 0, 1, nullptr, &received);
  if (status != 0) {
    errno = errnoForReply(status);
    return -1;
  }
  return received;
}

std::shared_ptr<diskarb::DeviceOps> KXDeviceOpsForProcess() {
  if (geteuid() == 0)
    return std::make_shared<diskarb::DirectDeviceOps>();
  return std::make_shared<KXHelperDeviceOps>();
}
