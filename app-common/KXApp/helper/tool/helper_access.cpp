#include "app-common/KXApp/helper/tool/helper_access.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "app-common/KXApp/helper/tool/helper.h"
#include "app-common/KXApp/helper/tool/helper_auth.h"
#include "platform/device/device.h"

namespace {

// Guarded by helper_lock.
path_grant *buckets[kGrantBuckets];

struct locked {
  locked() { pthread_mutex_lock(&helper_lock); }
  ~locked() { pthread_mutex_unlock(&helper_lock); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

// A descriptor closed at the end of its scope.
struct owned_fd {
  int fd = -1;
  owned_fd() = default;
  owned_fd(const owned_fd &) = delete;
  owned_fd &operator=(const owned_fd &) = delete;
  ~owned_fd() {
    if (fd >= 0)
      close(fd);
  }
};

// Bit 31 of the client's flags (its "may ask again" mark) is no open flag.
constexpr int kClientOnlyFlags = static_cast<int>(0x80000000u);

const char *right_prefix(int32_t level) {
  switch (level) {
  case ACCESS_READ:
    return kRightOpenRead;
  case ACCESS_WRITE:
    return kRightOpenWrite;
  default:
    return kRightOpenCreate;
  }
}

long openat2_no_links(int dirfd, const char *path) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do
    fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The object a request names, found once without following any link: the
// grant is judged and the open made on this object, so a link planted after
// the judgement changes nothing.  With O_CREAT the folder is found so and
// the last component may not exist yet (`object` stays -1).
struct resolved_path {
  owned_fd object; // O_PATH
  owned_fd parent; // O_PATH, with O_CREAT only
  std::string leaf;
  int error = 0;   // why it could not be found
};

void resolve(const std::string &path, int flags, resolved_path &r) {
  if (flags & O_CREAT) {
    r.parent.fd = open_parent(path, r.leaf);
    if (r.parent.fd < 0) {
      r.error = errno;
      return;
    }
    if (r.leaf.empty()) {
      r.error = EISDIR;
      return;
    }
    r.object.fd = static_cast<int>(openat2_no_links(r.parent.fd, r.leaf.c_str()));
    if (r.object.fd < 0 && errno != ENOENT)
      r.error = errno; // ELOOP for a link, dangling or not
    return;
  }
  if (path.empty()) {
    r.error = ENOENT;
    return;
  }
  r.object.fd = static_cast<int>(openat2_no_links(AT_FDCWD, path.c_str()));
  if (r.object.fd < 0)
    r.error = errno;
}

// "/dev/" + the whole disk of the partition `fd` is, found through the
// kernel's own view of the device (sysfs); "" when it is no partition.
std::string whole_disk_path(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
    return "";
  char sys[64];
  snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  if (access((std::string(sys) + "/partition").c_str(), F_OK) != 0)
    return "";
  char *real = realpath(sys, nullptr);
  if (!real)
    return "";
  std::string device(real);
  free(real);
  size_t slash = device.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return "";
  device.erase(slash);
  slash = device.rfind('/');
  if (slash == std::string::npos)
    return "";
  return "/dev/" + device.substr(slash + 1);
}

bool granted(const std::string &path, int32_t needed) {
  unsigned bucket;
  locked hold;
  path_grant *entry = find_grant(path, &bucket);
  return entry && entry->level >= needed;
}

// Raises the entry of `path` to `level`, or adds one.  Under the helper
// lock.  False when there is no memory for it.
bool record_grant(const std::string &path, int32_t level) {
  unsigned bucket;
  if (path_grant *entry = find_grant(path, &bucket)) {
    if (entry->level < level)
      entry->level = level;
    return true;
  }
  void *memory = malloc(sizeof(path_grant) + path.size() + 1);
  if (!memory)
    return false;
  path_grant *entry = new (memory) path_grant;
  char *text = reinterpret_cast<char *>(entry + 1);
  memcpy(text, path.c_str(), path.size() + 1);
  entry->path = text;
  entry->level = level;
  entry->next = buckets[bucket];
  if (entry->next)
    entry->next->previous_link = &entry->next;
  entry->previous_link = &buckets[bucket];
  buckets[bucket] = entry;
  return true;
}

int fail(int error) {
  errno = error;
  return -1;
}

// Opens the judged object with the client's flags and applies the lock
// bits as device_open does (the lock belongs to the open file, so the
// descriptor handed on holds it).
int open_resolved(resolved_path &r, int flags, mode_t mode) {
  int lock_flags = flags & DEVICE_LOCK_FLAGS;
  if (lock_flags == DEVICE_LOCK_FLAGS)
    return fail(EINVAL);
  flags &= ~(DEVICE_LOCK_FLAGS | kClientOnlyFlags);
  int fd;
  if (r.object.fd >= 0) {
    struct stat st;
    if (fstat(r.object.fd, &st) != 0)
      return -1;
    if ((lock_flags & O_EXLOCK) && S_ISBLK(st.st_mode))
      flags |= O_EXCL; // the kernel's exclusive open of a block device
    // The judged object itself: the magic link is the helper's own.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", r.object.fd);
    int reopen_flags = (flags & ~O_NOFOLLOW) | O_CLOEXEC;
    do
      fd = (flags & O_CREAT) ? open(self, reopen_flags, mode) : open(self, reopen_flags);
    while (fd < 0 && errno == EINTR);
  } else {
    // To be created in the judged folder; a link appearing there meanwhile
    // is refused.
    do
      fd = openat(r.parent.fd, r.leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
  }
  if (fd < 0)
    return -1;
  if (lock_flags) {
    int result;
    do
      result = flock(fd, ((lock_flags & O_EXLOCK) ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
      int error = errno == EWOULDBLOCK ? EBUSY : errno;
      close(fd);
      return fail(error);
    }
  }
  return fd;
}

// A hexadecimal 32-bit number as the client writes it ("%x").
bool parse_hex(const std::string &token, uint32_t &out) {
  if (token.empty() || token.size() > 8)
    return false;
  uint32_t value = 0;
  for (char c : token) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  out = value;
  return true;
}

void handle_access(invocation *inv) {
  uint32_t flags = 0, mode = 0;
  if (!parse_hex(inv->argv[2], flags) || !parse_hex(inv->argv[3], mode)) {
    send_reply(inv, EINVAL);
    return;
  }
  int level = parse_interaction_level(inv->argv[4]);
  const char *right = inv->argc == 6 ? inv->argv[5].c_str() : nullptr;
  int fd = -1;
  if (get_access(inv->argv[1], static_cast<int>(flags), static_cast<mode_t>(mode & 0xffff), level, right, &fd) != 0) {
    send_reply(inv, errno);
    return;
  }
  send_reply_with_fd(inv, fd);
}

void handle_authorise(invocation *inv) {
  uint32_t flags = 0;
  if (!parse_hex(inv->argv[2], flags)) {
    send_reply(inv, EINVAL);
    return;
  }
  int level = parse_interaction_level(inv->argv[3]);
  int result = get_access(inv->argv[1], static_cast<int>(flags), 0, level, nullptr, nullptr);
  send_reply(inv, result == 0 ? 0 : errno);
}

void handle_revoke(invocation *inv) {
  errno = 0;
  long level = strtol(inv->argv[1].c_str(), nullptr, 10);
  if (errno != 0 || level < 0)
    level = 0;
  {
    locked hold;
    unsigned bucket;
    path_grant *entry = find_grant(inv->argv[2], &bucket);
    if (entry && entry->level > level) {
      if (level == 0) {
        *entry->previous_link = entry->next;
        if (entry->next)
          entry->next->previous_link = entry->previous_link;
        entry->~path_grant();
        free(entry);
      } else {
        entry->level = static_cast<int32_t>(level);
      }
    }
  }
  send_reply(inv, 0);
}

command_def access_command = {nullptr, "access", handle_access, 5, 6};
command_def authorise_command = {nullptr, "authorise", handle_authorise, 4, 4};
command_def revoke_command = {nullptr, "revoke", handle_revoke, 3, 3};

} // namespace

unsigned grant_bucket(const std::string &path) {
  uint32_t h = 0x10ea2e39;
  for (char c : path) {
    h = (h << 5) | (h >> 27);
    h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h & 0x3ff;
}

int32_t grant_level(int flags) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
    return ACCESS_CREATE;
  // O_TRUNC truncates even a read-only open, and access mode 3 is checked
  // by the kernel like a write: both need the write level.
  if ((flags & O_ACCMODE) == O_RDONLY && !(flags & O_TRUNC))
    return ACCESS_READ;
  return ACCESS_WRITE;
}

path_grant *find_grant(const std::string &path, unsigned *bucket) {
  *bucket = grant_bucket(path);
  for (path_grant *entry = buckets[*bucket]; entry; entry = entry->next) {
    if (path == entry->path)
      return entry;
  }
  return nullptr;
}

// The request's object is found first (without following links) and the
// grant judged for it; the authorisation comes before any error of that
// search is told, so a client learns nothing of paths it may not open.
// With a global grant, or with a sixth token (empty or not), the
// administrator right is asked: a right the site gives users freely must
// not open any path.
int get_access(const std::string &path, int flags, mode_t mode, int level, const char *right, int *out) {
  if (out)
    *out = -1;
  resolved_path r;
  resolve(path, flags, r);
  if (global_grant() || right) {
    int32_t status = obtain_authorization(nullptr, level);
    if (status != 0)
      return fail(authorization_errno(status));
  } else {
    int32_t needed = grant_level(flags);
    bool allowed;
    bool exists;
    {
      locked hold;
      unsigned bucket;
      path_grant *entry = find_grant(path, &bucket);
      exists = entry != nullptr;
      allowed = entry && entry->level >= needed;
    }
    // A whole-disk grant covers the disk's partitions.
    if (!exists && path.rfind("/dev/", 0) == 0 && r.object.fd >= 0) {
      std::string whole = whole_disk_path(r.object.fd);
      allowed = !whole.empty() && granted(whole, needed);
    }
    if (!allowed) {
      std::string name;
      try {
        name = std::string(right_prefix(needed)) + path;
      } catch (const std::bad_alloc &) {
        return fail(ENOMEM);
      }
      int32_t status = obtain_authorization(name.c_str(), level);
      if (status != 0)
        return fail(authorization_errno(status));
      locked hold;
      if (!record_grant(path, needed))
        return fail(ENOMEM);
    }
  }
  if (!out)
    return 0;
  if (r.error)
    return fail(r.error);
  int fd = open_resolved(r, flags, mode);
  if (fd < 0)
    return -1;
  *out = fd;
  return 0;
}

int open_no_links(const std::string &path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  return static_cast<int>(openat2_no_links(AT_FDCWD, path.c_str()));
}

void add_access_commands() {
  add_command(&access_command);
  add_command(&authorise_command);
  add_command(&revoke_command);
}
