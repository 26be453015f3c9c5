#include "platform/device/device.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// What the layer knows of a descriptor it opened: the lock it holds, and the
// file it refers to (so that a number reused by a plain open is not taken for
// the old descriptor).
struct LockRecord {
  int lock_flags;
  dev_t dev;
  ino_t ino;
};

std::mutex &lock_mutex() {
  static std::mutex m;
  return m;
}

std::map<int, LockRecord> &lock_table() {
  static std::map<int, LockRecord> table;
  return table;
}

std::set<dev_t> &claimed_devices() {
  static std::set<dev_t> devices;
  return devices;
}

int apply_flock(int fd, int lock_flags) {
  int operation = (lock_flags & O_EXLOCK) ? LOCK_EX : LOCK_SH;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0)
      return 0;
    if (errno == EINTR)
      continue;
    if (errno == EWOULDBLOCK)
      errno = EBUSY;
    return -1;
  }
}

} // namespace

void device_remember_lock(int fd, int lock_flags) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    return;
  std::lock_guard<std::mutex> lock(lock_mutex());
  lock_table()[fd] = LockRecord{lock_flags & DEVICE_LOCK_FLAGS, st.st_dev, st.st_ino};
}

int device_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  int lock_flags = flags & DEVICE_LOCK_FLAGS;
  if ((lock_flags & O_SHLOCK) && (lock_flags & O_EXLOCK)) {
    errno = EINVAL;
    return -1;
  }
  flags &= ~DEVICE_LOCK_FLAGS;
  struct stat st;
  bool block_device = stat(path, &st) == 0 && S_ISBLK(st.st_mode);
  if ((lock_flags & O_EXLOCK) && block_device && !device_is_claimed(st.st_rdev))
    flags |= O_EXCL;   // the kernel's exclusive open of a block device
  int fd;
  do
    fd = open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return -1;
  if (lock_flags && apply_flock(fd, lock_flags) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  if (lock_flags)
    device_remember_lock(fd, lock_flags);
  else
    device_forget(fd);
  return fd;
}

void device_set_claimed(dev_t device, bool claimed) {
  std::lock_guard<std::mutex> lock(lock_mutex());
  if (claimed)
    claimed_devices().insert(device);
  else
    claimed_devices().erase(device);
}

bool device_is_claimed(dev_t device) {
  std::lock_guard<std::mutex> lock(lock_mutex());
  return claimed_devices().count(device) != 0;
}

void device_forget(int fd) {
  std::lock_guard<std::mutex> lock(lock_mutex());
  lock_table().erase(fd);
}

int device_close(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  device_forget(fd);
  return close(fd);
}

void device_transfer_lock(int from, int to) {
  int lock_flags = device_lock_flags(from);
  device_forget(from);
  if (lock_flags)
    device_remember_lock(to, lock_flags);
  else
    device_forget(to);
}

int device_lock_flags(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0)
    return 0;
  std::lock_guard<std::mutex> lock(lock_mutex());
  auto it = lock_table().find(fd);
  if (it == lock_table().end())
    return 0;
  if (it->second.dev != st.st_dev || it->second.ino != st.st_ino) {
    lock_table().erase(it);
    return 0;
  }
  return it->second.lock_flags;
}

int device_status_flags(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0)
    return -1;
  return flags | device_lock_flags(fd);
}

bool device_is_block_device(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

bool device_needs_aligned_transfers(int fd) {
  if (!device_is_block_device(fd))
    return false;
  int status = fcntl(fd, F_GETFL);
  return status >= 0 && (status & O_DIRECT);
}

int device_block_size(int fd, uint32_t *sector_length) {
  int value = 0;
  if (ioctl(fd, BLKSSZGET, &value) != 0)
    return -1;
  if (value < 0) {
    errno = EINVAL;
    return -1;
  }
  *sector_length = static_cast<uint32_t>(value);
  return 0;
}

int device_byte_size(int fd, uint64_t *bytes) {
  uint64_t value = 0;
  if (ioctl(fd, BLKGETSIZE64, &value) != 0)
    return -1;
  *bytes = value;
  return 0;
}

int device_synchronize_cache(int fd) {
  for (;;) {
    if (fdatasync(fd) == 0)
      return 0;
    if (errno != EINTR)
      return -1;
  }
}

int device_partition_base(int fd, uint64_t *base_512) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  if (!S_ISBLK(st.st_mode)) {
    errno = ENOTBLK;
    return -1;
  }
  char path[128];
  snprintf(path, sizeof path, "/sys/dev/block/%u:%u/start", major(st.st_rdev), minor(st.st_rdev));
  FILE *file = fopen(path, "re");
  if (file == nullptr) {
    if (errno == ENOENT) {   // a whole disk has no start
      *base_512 = 0;
      return 0;
    }
    return -1;
  }
  unsigned long long start = 0;
  int scanned = fscanf(file, "%llu", &start);
  fclose(file);
  if (scanned != 1) {
    errno = EIO;
    return -1;
  }
  *base_512 = start;
  return 0;
}

int device_descriptor_path(int fd, char *buffer, size_t size) {
  if (size == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buffer, size);
  if (n < 0) {
    if (errno == ENOENT)
      errno = EBADF;
    return -1;
  }
  if (static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  buffer[n] = '\0';
  return 0;
}

int device_driver_version(int, unsigned version[3]) {
  version[0] = version[1] = version[2] = 0;
  errno = ENOTSUP;
  return -1;
}

int device_move_request(int, uint64_t, uint64_t, uint64_t, uint32_t) {
  errno = ENOTTY;
  return -1;
}

int device_drop_cached_pages(int fd) {
  // posix_fadvise answers the error number itself.
  int result = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (result != 0) {
    errno = result;
    return -1;
  }
  return 0;
}
