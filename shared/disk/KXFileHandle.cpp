#include "shared/disk/KXFileHandle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/foundation/log.h"
#include "platform/foundation/notification.h"
#include "platform/foundation/runloop.h"

namespace {

constexpr size_t kFirstBufferSize = 512;
constexpr size_t kFirstGrowthStep = 512;
constexpr size_t kMaxGrowthStep = 65536;
constexpr size_t kMinFreeBeforeGrowing = 128;

} // namespace

KXFileHandle::~KXFileHandle() {
  if (closeOnDealloc_)
    closeFile();
}

void KXFileHandle::raise(const char *format, ...) const {
  char message[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  throw FileHandleOperationException(message);
}

std::shared_ptr<KXFileHandle> KXFileHandle::fileHandleWithStandardInput() {
  return std::make_shared<KXFileHandle>(STDIN_FILENO, false);
}
std::shared_ptr<KXFileHandle> KXFileHandle::fileHandleWithStandardOutput() {
  return std::make_shared<KXFileHandle>(STDOUT_FILENO, false);
}
std::shared_ptr<KXFileHandle> KXFileHandle::fileHandleWithStandardError() {
  return std::make_shared<KXFileHandle>(STDERR_FILENO, false);
}

std::shared_ptr<KXFileHandle> KXFileHandle::openAtPath(const std::string &path, int flags, const char *what) {
  int fd;
  do
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT)
      return nullptr;
    char message[1024 + 256];
    std::snprintf(message, sizeof message, "*** Unable to open \"%s\" for %s (error %d - %s)", path.c_str(), what, err,
                  strerror(err));
    throw FileHandleOperationException(message);
  }
  return std::make_shared<KXFileHandle>(fd, true);
}

std::shared_ptr<KXFileHandle> KXFileHandle::fileHandleForReadingAtPath(const std::string &path) {
  return openAtPath(path, O_RDONLY, "reading");
}
std::shared_ptr<KXFileHandle> KXFileHandle::fileHandleForWritingAtPath(const std::string &path) {
  return openAtPath(path, O_WRONLY, "updating");
}
std::shared_ptr<KXFileHandle> KXFileHandle::fileHandleForUpdatingAtPath(const std::string &path) {
  return openAtPath(path, O_RDWR, "updating");
}
std::shared_ptr<KXFileHandle> KXFileHandle::fileHandleWithNullDevice() {
  return fileHandleForUpdatingAtPath("/dev/null");
}

std::string KXFileHandle::description() const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "<KXFileHandle fd %d, closes %s>", fd_, closeOnDealloc_ ? "YES" : "NO");
  return buffer;
}

std::shared_ptr<KXFileHandle> KXFileHandle::acceptConnection() {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  int fd;
  do
    fd = ::accept4(fd_, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    raise("*** -acceptConnection could not accept for fd %d (error %d - %s)", fd_, errno, strerror(errno));
  return std::make_shared<KXFileHandle>(fd, true);
}

uint32_t KXFileHandle::numberOfBytesAvailableNow() {
  int count = 0;
  if (::ioctl(fd_, FIONREAD, &count) < 0)
    raise("*** -numberOfBytesAvailableNow could not obtain count of available bytes for fd %d (error %d - %s)", fd_,
          errno, strerror(errno));
  return count < 0 ? 0 : static_cast<uint32_t>(count);
}

void KXFileHandle::waitForData() {
  if (numberOfBytesAvailableNow() > 0)
    return;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      raise("*** -availableData was unable to block on fd %d (error %d - %s)", fd_, errno, strerror(errno));
    }
    if (p.revents & (POLLERR | POLLNVAL))
      raise("*** -availableData detected an I/O error on fd %d", fd_);
    // A hang-up is the end of the data: the next read answers nothing, so
    // waiting again would spin.
    if (p.revents & (POLLIN | POLLHUP))
      return;
  }
}

KXData KXFileHandle::availableDataWithoutBlocking() { return readDataOfLength(numberOfBytesAvailableNow()); }

KXData KXFileHandle::availableData() {
  waitForData();
  return availableDataWithoutBlocking();
}

KXData KXFileHandle::readDataOfLength(uint32_t length) {
  KXData data(length);
  if (length == 0)
    return data;
  ssize_t n;
  do
    n = ::read(fd_, data.data(), length);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    raise("*** Unable to read %u bytes from fd %d (error %d - %s)", length, fd_, errno, strerror(errno));
  data.resize(static_cast<size_t>(n));
  return data;
}

KXData KXFileHandle::readDataToEndOfFile() {
  KXData data(kFirstBufferSize);
  size_t used = 0, step = kFirstGrowthStep;
  for (;;) {
    ssize_t n = ::read(fd_, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      raise("*** Unable to read bytes from fd %d (error %d - %s)", fd_, errno, strerror(errno));
    }
    if (n == 0)
      break;
    used += static_cast<size_t>(n);
    if (data.size() - used < kMinFreeBeforeGrowing) {
      data.resize(data.size() + step);
      step = std::min(step * 2, kMaxGrowthStep);
    }
  }
  data.resize(used);
  return data;
}

void KXFileHandle::writeData(const void *bytes, size_t length) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd_, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      raise("*** -writeData could not write %lu bytes to fd %d (error %d - %s)", static_cast<unsigned long>(length),
            fd_, errno, strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t KXFileHandle::offsetInFile() {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0)
    raise("*** -offsetInFile could not obtain offset for fd %d (error %d - %s)", fd_, errno, strerror(errno));
  return static_cast<uint64_t>(at);
}

uint64_t KXFileHandle::seekToEndOfFile() {
  off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0)
    raise("*** -seekToEndOfFile could not seek for fd %d (error %d - %s)", fd_, errno, strerror(errno));
  return static_cast<uint64_t>(at);
}

void KXFileHandle::seekToFileOffset(uint64_t offset) {
  if (offset > uint64_t(INT64_MAX) || ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    int err = offset > uint64_t(INT64_MAX) ? EINVAL : errno;
    raise("*** -seekToFileOffset could not seek to %llu for fd %d (error %d - %s)", (unsigned long long)offset, fd_,
          err, strerror(err));
  }
}

void KXFileHandle::truncateFileAtOffset(uint64_t offset) {
  if (offset > uint64_t(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(offset)) < 0) {
    int err = offset > uint64_t(INT64_MAX) ? EINVAL : errno;
    raise("*** -truncateFileAtOffset could not truncate at %llu for fd %d (error %d - %s)",
          (unsigned long long)offset, fd_, err, strerror(err));
  }
}

void KXFileHandle::synchronizeFile() {
  if (::fsync(fd_) < 0)
    raise("*** -synchronizeFile could not fsync() for fd %d (error %d - %s)", fd_, errno, strerror(errno));
}

void KXFileHandle::closeFile() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

// ---- background operations

namespace {

using Modes = std::vector<std::string>;

// Posts NAME with the handle as object on the run loop that started the
// operation, in its modes (the default mode when none were given).
void KXFpostNotification(const std::shared_ptr<KXFileHandle> &self, const std::shared_ptr<RunLoop> &loop,
                         const char *name, const Modes &modes, const NotificationUserInfo &info) {
  Modes postModes = modes.empty() ? Modes{kRunLoopDefaultMode} : modes;
  loop->perform([self, name, info] { NotificationCenter::defaultCenter().post(Notification(name, self, info)); },
                postModes);
  loop->wakeUp();
}

// Runs BODY, which fills INFO; a failure is logged and INFO then holds only
// the error (and empty data where the notification carries data).
template <typename Body>
NotificationUserInfo KXFdoGuarded(bool carriesData, Body body) {
  NotificationUserInfo info;
  try {
    body(info);
  } catch (const FileHandleOperationException &e) {
    int err = errno;
    log_printf("%s", e.what());
    info.clear();
    if (carriesData)
      info[KXFileHandleNotificationDataItem] = KXData();
    info[KXFileHandleError] = err;
  }
  return info;
}

void KXFdoReadAndNotify(const std::shared_ptr<KXFileHandle> &self, const std::shared_ptr<RunLoop> &loop,
                        const Modes &modes) {
  NotificationUserInfo info = KXFdoGuarded(
      true, [&](NotificationUserInfo &i) { i[KXFileHandleNotificationDataItem] = self->availableData(); });
  KXFpostNotification(self, loop, KXFileHandleReadCompletionNotification, modes, info);
}

void KXFdoReadToEOFAndNotify(const std::shared_ptr<KXFileHandle> &self, const std::shared_ptr<RunLoop> &loop,
                             const Modes &modes) {
  NotificationUserInfo info = KXFdoGuarded(
      true, [&](NotificationUserInfo &i) { i[KXFileHandleNotificationDataItem] = self->readDataToEndOfFile(); });
  KXFpostNotification(self, loop, KXFileHandleReadToEndOfFileCompletionNotification, modes, info);
}

void KXFdoAcceptAndNotify(const std::shared_ptr<KXFileHandle> &self, const std::shared_ptr<RunLoop> &loop,
                          const Modes &modes) {
  NotificationUserInfo info = KXFdoGuarded(
      false, [&](NotificationUserInfo &i) { i[KXFileHandleNotificationFileHandleItem] = self->acceptConnection(); });
  KXFpostNotification(self, loop, KXFileHandleConnectionAcceptedNotification, modes, info);
}

void KXFdoWaitAndNotify(const std::shared_ptr<KXFileHandle> &self, const std::shared_ptr<RunLoop> &loop,
                        const Modes &modes) {
  NotificationUserInfo info = KXFdoGuarded(false, [&](NotificationUserInfo &) { self->waitForData(); });
  KXFpostNotification(self, loop, KXFileHandleDataAvailableNotification, modes, info);
}

// Each background operation runs on a detached thread of its own; the
// notification goes to the run loop of the thread that started it.
void runDetached(void (*operation)(const std::shared_ptr<KXFileHandle> &, const std::shared_ptr<RunLoop> &,
                                   const Modes &),
                 std::shared_ptr<KXFileHandle> self, const Modes &modes) {
  std::shared_ptr<RunLoop> loop = RunLoop::currentShared();
  std::thread([operation, self = std::move(self), loop, modes] { operation(self, loop, modes); }).detach();
}

} // namespace

void KXFileHandle::readInBackgroundAndNotifyForModes(const std::vector<std::string> &modes) {
  runDetached(KXFdoReadAndNotify, shared_from_this(), modes);
}
void KXFileHandle::readToEndOfFileInBackgroundAndNotifyForModes(const std::vector<std::string> &modes) {
  runDetached(KXFdoReadToEOFAndNotify, shared_from_this(), modes);
}
void KXFileHandle::acceptConnectionInBackgroundAndNotifyForModes(const std::vector<std::string> &modes) {
  runDetached(KXFdoAcceptAndNotify, shared_from_this(), modes);
}
void KXFileHandle::waitForDataInBackgroundAndNotifyForModes(const std::vector<std::string> &modes) {
  runDetached(KXFdoWaitAndNotify, shared_from_this(), modes);
}

// ---------------------------------------------------------------------------

std::shared_ptr<KXPipe> KXPipe::pipe() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    return nullptr;
  return std::shared_ptr<KXPipe>(new KXPipe(fds[0], fds[1]));
}

KXPipe::~KXPipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

std::shared_ptr<KXFileHandle> KXPipe::fileHandleForReading() const {
  return std::make_shared<KXFileHandle>(fds_[0], false);
}

std::shared_ptr<KXFileHandle> KXPipe::fileHandleForWriting() const {
  return std::make_shared<KXFileHandle>(fds_[1], false);
}
