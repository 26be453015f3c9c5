// Copying and deleting file-system objects with their metadata.
//
// On this platform an object's metadata is its mode, owner, modification
// and access times, extended attributes and POSIX ACLs; the copy carries
// over what both volumes keep.

#include "app-common/KXApp/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/log.h"

namespace {

constexpr size_t kMaximumChunk = 8u << 20;
constexpr size_t kMaximumLinkText = 0xFFFFF;
constexpr const char *kACLAccess = "system.posix_acl_access";
constexpr const char *kACLDefault = "system.posix_acl_default";

// Both keep errno as it was.
void report_path(const char *path, unsigned line) {
  int saved = errno;
  log_printf("%s: %s (at utils:%u)", path, strerror(saved), line);
  errno = saved;
}

void report_error(unsigned line) {
  int saved = errno;
  log_printf("utils:%u: error (%d)", line, saved);
  errno = saved;
}

#define PATH_ERROR(path) report_path((path), __LINE__)
#define STEP_ERROR() report_error(__LINE__)

bool running_as_root() { return geteuid() == 0; }

bool is_unsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP; }

// A buffer aligned to the page size, freed on scope exit.
class AlignedBuffer {
public:
  explicit AlignedBuffer(size_t size) {
    long page = sysconf(_SC_PAGESIZE);
    if (posix_memalign(&data_, page > 0 ? static_cast<size_t>(page) : 4096, size ? size : 1) != 0)
      data_ = nullptr;
  }
  ~AlignedBuffer() { free(data_); }
  AlignedBuffer(const AlignedBuffer &) = delete;
  AlignedBuffer &operator=(const AlignedBuffer &) = delete;
  char *data() const { return static_cast<char *>(data_); }

private:
  void *data_ = nullptr;
};

class FileDescriptor {
public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// ------------------------------------------------------------------ delete

// Deletes `name` relative to the folder `dirfd`, never following a link, so
// that a tree changing under us cannot redirect the deletion elsewhere.
// `display` is the full path for messages.
int delete_at(int dirfd, const char *name, const std::string &display) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      PATH_ERROR(display.c_str());
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dirfd, name, 0) != 0) {
      PATH_ERROR(display.c_str());
      return -1;
    }
    return 0;
  }

  FileDescriptor folder(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    PATH_ERROR(display.c_str());
    return -1;
  }
  struct stat opened;
  if (fstat(folder.get(), &opened) != 0) {
    PATH_ERROR(display.c_str());
    return -1;
  }
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    // Replaced between the look and the open: leave it alone.
    errno = EAGAIN;
    PATH_ERROR(display.c_str());
    return -1;
  }
  if (!running_as_root() && !(opened.st_mode & S_IWUSR))
    fchmod(folder.get(), (opened.st_mode & 07777) | S_IWUSR);

  int listing = fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
  DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0)
      ::close(listing);
    STEP_ERROR();
    return -1;
  }
  int result = 0;
  while (true) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (!entry) {
      if (errno != 0) {
        PATH_ERROR(display.c_str());
        result = -1;
      }
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    std::string child = display + "/" + entry->d_name;
    if (delete_at(folder.get(), entry->d_name, child) != 0) {
      PATH_ERROR(child.c_str());
      result = -1;
      break;
    }
  }
  int saved = errno;
  closedir(dir);
  errno = saved;
  if (result != 0)
    return -1;
  folder.reset();
  if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
    PATH_ERROR(display.c_str());
    return -1;
  }
  return 0;
}

// ------------------------------------------------------ volume capabilities

// Case-swaps the last component of `path`; false when it has no letters.
bool case_swapped(const std::string &path, std::string &swapped) {
  size_t slash = path.find_last_of('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  swapped = path;
  bool changed = false;
  for (size_t i = start; i < swapped.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(swapped[i]);
    if (c >= 'a' && c <= 'z') {
      swapped[i] = static_cast<char>(c - 'a' + 'A');
      changed = true;
    } else if (c >= 'A' && c <= 'Z') {
      swapped[i] = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
  }
  return changed;
}

// Reads the capabilities of the volume holding `path` by asking it: can it
// keep extended attributes and ACLs, and does it tell names apart by case?
bool probe_volume(const char *path, const struct stat &st, vol_attrs &out) {
  std::string probe = path;
  if (!S_ISDIR(st.st_mode)) {
    size_t slash = probe.find_last_of('/');
    probe = slash == std::string::npos ? "." : slash == 0 ? "/" : probe.substr(0, slash);
  }
  struct statvfs vfs;
  if (statvfs(probe.c_str(), &vfs) != 0) {
    PATH_ERROR(probe.c_str());
    return false;
  }
  uint32_t volume = 0;
  char byte;
  errno = 0;
  if (lgetxattr(probe.c_str(), "user.tamsel.probe", &byte, sizeof byte) >= 0 || !is_unsupported(errno))
    volume |= KX_VOL_CAP_XATTRS;
  errno = 0;
  if (lgetxattr(probe.c_str(), kACLAccess, &byte, 0) >= 0 || !is_unsupported(errno))
    volume |= KX_VOL_CAP_ACLS;
  volume |= KX_VOL_CAP_CASE_SENSITIVE;
  std::string swapped;
  struct stat other, self;
  if (case_swapped(probe, swapped) && lstat(probe.c_str(), &self) == 0 && lstat(swapped.c_str(), &other) == 0 &&
      other.st_dev == self.st_dev && other.st_ino == self.st_ino)
    volume &= ~KX_VOL_CAP_CASE_SENSITIVE;

  uint32_t common = KX_ATTR_CMN_MODTIME | KX_ATTR_CMN_ACCTIME | KX_ATTR_CMN_OWNERID | KX_ATTR_CMN_GRPID |
                    KX_ATTR_CMN_ACCESSMASK;
  out.valid = attribute_set{common, volume, 0, 0, 0};
  out.native = out.valid;
  return true;
}

std::mutex g_volumeCacheLock;
vol_attrs g_volumeCache[2];
bool g_volumeCacheUsed[2] = {false, false};
int g_volumeCacheLastWritten = 1;

const vol_attrs *lookup_vol_attrs_locked(const char *path, int64_t device);

// get_vol_attrs, copied out under the cache lock so that other threads'
// misses cannot change the record while we read it.
bool vol_attrs_for(const char *path, int64_t device, vol_attrs &out) {
  std::lock_guard<std::mutex> guard(g_volumeCacheLock);
  const vol_attrs *attrs = lookup_vol_attrs_locked(path, device);
  if (!attrs)
    return false;
  out = *attrs;
  return true;
}

const vol_attrs *lookup_vol_attrs_locked(const char *path, int64_t device) {
  struct stat st;
  bool haveStatus = false;
  if (device < 0) {
    if (lstat(path, &st) != 0) {
      PATH_ERROR(path);
      return nullptr;
    }
    haveStatus = true;
    device = static_cast<int64_t>(st.st_dev);
  }
  for (int i = 0; i < 2; ++i)
    if (g_volumeCacheUsed[i] && g_volumeCache[i].device == static_cast<uint64_t>(device))
      return &g_volumeCache[i];
  if (!haveStatus && lstat(path, &st) != 0) {
    PATH_ERROR(path);
    return nullptr;
  }
  vol_attrs record{};
  if (!probe_volume(path, st, record))
    return nullptr;
  record.device = static_cast<uint64_t>(device);
  int slot = 1 - g_volumeCacheLastWritten;
  g_volumeCache[slot] = record;
  g_volumeCacheUsed[slot] = true;
  g_volumeCacheLastWritten = slot;
  return &g_volumeCache[slot];
}

// ------------------------------------------------------------------- copy

struct CopyContext {
  uid_t user;  // the copy's owner
  gid_t group;
};

// Step 4: extended attributes other than the ACLs (step 5 copies those).
bool copy_xattrs(const char *source, const char *destination) {
  ssize_t size = llistxattr(source, nullptr, 0);
  if (size < 0) {
    if (is_unsupported(errno) || errno == EPERM)
      return true;
    STEP_ERROR();
    return false;
  }
  if (size == 0)
    return true;
  std::vector<char> names(static_cast<size_t>(size));
  size = llistxattr(source, names.data(), names.size());
  if (size < 0) {
    if (is_unsupported(errno) || errno == EPERM)
      return true;
    STEP_ERROR();
    return false;
  }
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const char *name = names.data() + at;
    at += strlen(name) + 1;
    if (strcmp(name, kACLAccess) == 0 || strcmp(name, kACLDefault) == 0)
      continue;
    ssize_t length = lgetxattr(source, name, nullptr, 0);
    if (length < 0) {
      STEP_ERROR();
      return false;
    }
    value.resize(static_cast<size_t>(length) + 1);
    length = lgetxattr(source, name, value.data(), static_cast<size_t>(length));
    if (length < 0) {
      STEP_ERROR();
      return false;
    }
    if (lsetxattr(destination, name, value.data(), static_cast<size_t>(length), 0) != 0) {
      STEP_ERROR();
      return false;
    }
  }
  return true;
}

// Step 5: the access ACL and, for folders, the default ACL.
bool copy_acls(const char *source, const char *destination, bool folder) {
  for (const char *name : {kACLAccess, kACLDefault}) {
    if (name == kACLDefault && !folder)
      break;
    ssize_t length = lgetxattr(source, name, nullptr, 0);
    if (length < 0) {
      if (errno == ENODATA || errno == ENOENT || errno == EINVAL || is_unsupported(errno))
        continue;
      PATH_ERROR(source);
      return false;
    }
    std::vector<char> value(static_cast<size_t>(length) + 1);
    length = lgetxattr(source, name, value.data(), static_cast<size_t>(length));
    if (length < 0) {
      if (errno == ENODATA)
        continue;
      PATH_ERROR(source);
      return false;
    }
    if (lsetxattr(destination, name, value.data(), static_cast<size_t>(length), 0) != 0 && !is_unsupported(errno)) {
      PATH_ERROR(destination);
      return false;
    }
  }
  return true;
}

// Step 7: access mask and times, where both volumes keep them.
bool copy_attributes(const char *source, const char *destination, const struct stat &st, int64_t destinationDevice,
                     const CopyContext &context) {
  vol_attrs sourceVolume, destinationVolume;
  if (!vol_attrs_for(source, static_cast<int64_t>(st.st_dev), sourceVolume) ||
      !vol_attrs_for(destination, destinationDevice, destinationVolume)) {
    STEP_ERROR();
    return false;
  }
  uint32_t attributes =
      sourceVolume.valid.commonattr & destinationVolume.valid.commonattr & KX_COPIED_COMMON_ATTRIBUTES;
  if ((attributes & KX_ATTR_CMN_ACCESSMASK) && !S_ISLNK(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    if (context.user != st.st_uid)
      mode &= ~static_cast<mode_t>(S_ISUID);
    if (context.group != st.st_gid)
      mode &= ~static_cast<mode_t>(S_ISGID);
    if (fchmodat(AT_FDCWD, destination, mode, 0) != 0) {
      PATH_ERROR(destination);
      return false;
    }
  }
  if (attributes & KX_ATTR_CMN_MODTIME) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = st.st_mtim;
    if (utimensat(AT_FDCWD, destination, times, AT_SYMLINK_NOFOLLOW) != 0) {
      PATH_ERROR(destination);
      return false;
    }
  }
  return true;
}

// Creates a link, FIFO or node with `make`; on EEXIST deletes what is there
// and tries once more.
template <typename Make> bool create_replacing(const char *destination, Make make) {
  if (make() == 0)
    return true;
  if (errno == EEXIST) {
    delete_file_object(destination);
    if (make() == 0)
      return true;
  }
  PATH_ERROR(destination);
  return false;
}

bool read_link_text(const char *source, std::string &text) {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t length = readlink(source, buffer.data(), buffer.size() - 1);
    if (length < 0) {
      PATH_ERROR(source);
      return false;
    }
    if (static_cast<size_t>(length) < buffer.size() - 1) {
      text.assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    if (buffer.size() + 256 > kMaximumLinkText) {
      errno = ENAMETOOLONG;
      PATH_ERROR(source);
      return false;
    }
    buffer.resize(buffer.size() + 256);
  }
}

// `createdDestination` and `createdInside` tell the caller's clean-up what it
// may remove: only what this copy made, never an existing folder it merged
// into nor what that folder held before.
bool copy_item(const char *source, const char *destination, const copy_options *options, int64_t destinationDevice,
               bool &createdDestination, std::vector<std::string> &createdInside) {
  struct stat st;
  if (lstat(source, &st) != 0) {
    PATH_ERROR(source);
    return false;
  }
  CopyContext context;
  bool root = running_as_root();
  uint64_t flags = options ? options->flags : 0;
  if (root) {
    context.user = (flags & COPY_SET_OWNER) ? static_cast<uid_t>(flags >> 32) : st.st_uid;
    context.group = (flags & COPY_SET_GROUP) ? static_cast<gid_t>(options->gid) : st.st_gid;
  } else {
    context.user = geteuid();
    context.group = getgid();
  }

  bool folder = false;
  if (S_ISREG(st.st_mode)) {
    createdDestination = true;
    if (!copy_regular_file(-1, source, destination)) {
      STEP_ERROR();
      return false;
    }
  } else if (S_ISDIR(st.st_mode)) {
    folder = true;
    if (mkdir(destination, 0700) == 0) {
      createdDestination = true;
    } else if (errno == EEXIST) {
      struct stat existing;
      if (lstat(destination, &existing) != 0) {
        PATH_ERROR(destination);
        return false;
      }
      if (S_ISDIR(existing.st_mode)) {
        if (!root && !(existing.st_mode & S_IWUSR))
          chmod(destination, (existing.st_mode & 07777) | S_IWUSR);
      } else {
        // A file or a link in the way is replaced; a link is never followed
        // into whatever folder it names.
        if (unlink(destination) != 0 || mkdir(destination, 0700) != 0) {
          PATH_ERROR(destination);
          return false;
        }
        createdDestination = true;
      }
    } else {
      PATH_ERROR(destination);
      return false;
    }
    struct stat created;
    if (stat(destination, &created) != 0) {
      PATH_ERROR(destination);
      return false;
    }
    destinationDevice = static_cast<int64_t>(created.st_dev);
    if (options && (options->flags & COPY_FOLDER_CONTENTS)) {
      DIR *dir = opendir(source);
      if (!dir) {
        PATH_ERROR(source);
        return false;
      }
      bool ok = true;
      while (true) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry) {
          if (errno != 0) {
            PATH_ERROR(source);
            ok = false;
          }
          break;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
          continue;
        std::string childSource = std::string(source) + "/" + entry->d_name;
        std::string childDestination = std::string(destination) + "/" + entry->d_name;
        struct stat before;
        if (!createdDestination && lstat(childDestination.c_str(), &before) != 0 && errno == ENOENT)
          createdInside.push_back(childDestination);
        if (!copy_filex(childSource.c_str(), childDestination.c_str(), options, destinationDevice)) {
          if (options->flags & COPY_KEEP_GOING)
            continue;
          STEP_ERROR();
          ok = false;
          break;
        }
      }
      int saved = errno;
      closedir(dir);
      errno = saved;
      if (!ok)
        return false;
    }
  } else if (S_ISLNK(st.st_mode)) {
    std::string text;
    if (!read_link_text(source, text))
      return false;
    createdDestination = true;
    if (!create_replacing(destination, [&] { return symlink(text.c_str(), destination); }))
      return false;
  } else if (S_ISFIFO(st.st_mode)) {
    createdDestination = true;
    if (!create_replacing(destination, [&] { return mkfifo(destination, 0600); }))
      return false;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    createdDestination = true;
    mode_t type = st.st_mode & S_IFMT;
    if (!create_replacing(destination, [&] { return mknod(destination, type | 0600, st.st_rdev); }))
      return false;
  } else {
    errno = ENOTSUP;
    PATH_ERROR(source);
    return false;
  }

  // Metadata, for folders after their contents so that their times stay.
  vol_attrs destinationVolume;
  if (!vol_attrs_for(destination, destinationDevice, destinationVolume)) {
    STEP_ERROR();
    return false;
  }
  // The owner goes first: on this platform a change of owner drops a file's
  // capabilities (security.capability), which the attributes then restore.
  if (root && lchown(destination, context.user, context.group) != 0) {
    PATH_ERROR(destination);
    return false;
  }
  if ((destinationVolume.valid.volattr & KX_VOL_CAP_XATTRS) && !copy_xattrs(source, destination))
    return false;
  if (!S_ISLNK(st.st_mode) && !copy_acls(source, destination, folder))
    return false;
  return copy_attributes(source, destination, st, destinationDevice, context);
}

} // namespace

int delete_file_object(const char *path) { return delete_at(AT_FDCWD, path, path); }

const vol_attrs *get_vol_attrs(const char *path, int64_t device) {
  std::lock_guard<std::mutex> guard(g_volumeCacheLock);
  return lookup_vol_attrs_locked(path, device);
}

bool copy_file(const char *source, const char *destination, const copy_options *options) {
  return copy_filex(source, destination, options, -1);
}

bool copy_filex(const char *source, const char *destination, const copy_options *options,
                int64_t destination_device) {
  if (options && options->callback && !options->callback(options->user_data, source, options, destination_device))
    return true;
  bool createdDestination = false;
  std::vector<std::string> createdInside;
  if (copy_item(source, destination, options, destination_device, createdDestination, createdInside))
    return true;
  int saved = errno;
  if (saved != EEXIST) {
    if (createdDestination) {
      delete_file_object(destination);
    } else {
      for (const std::string &path : createdInside)
        delete_file_object(path.c_str());
    }
  }
  errno = saved;
  return false;
}

bool copy_regular_file(int fd, const char *source, const char *destination) {
  FileDescriptor opened;
  if (fd < 0) {
    opened.reset(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0)
      return false;
    fd = opened.get();
  }
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;

  // O_NOFOLLOW: a link at the destination is replaced, not written through.
  const int flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor out(open(destination, flags, 0600));
  if (out.get() < 0 && (errno == EPERM || errno == EACCES || errno == EISDIR || errno == ELOOP)) {
    delete_file_object(destination);
    out.reset(open(destination, flags, 0600));
  }
  if (out.get() < 0) {
    PATH_ERROR(destination);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > 0)
    fallocate(out.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));

  size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, kMaximumChunk));
  AlignedBuffer buffer(chunk);
  if (!buffer.data()) {
    STEP_ERROR();
    return false;
  }
  uint64_t offset = 0;
  while (offset < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, size - offset));
    ssize_t got = pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      PATH_ERROR(source);
      return false;
    }
    if (got == 0)
      break; // the file shrank while we copied it: what is there is copied
    for (size_t written = 0; written < static_cast<size_t>(got);) {
      ssize_t n = pwrite(out.get(), buffer.data() + written, static_cast<size_t>(got) - written,
                         static_cast<off_t>(offset + written));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        PATH_ERROR(destination);
        return false;
      }
      written += static_cast<size_t>(n);
    }
    offset += static_cast<uint64_t>(got);
  }
  if (::close(out.release()) != 0) {
    PATH_ERROR(destination);
    return false;
  }
  return true;
}

std::optional<plist::Value> plist_from_file(const char *path) {
  if (!path)
    return std::nullopt;
  return plist::Value::readFile(path);
}
