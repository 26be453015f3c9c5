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
#include "app-common/KXApp/helper/tool/helper_main.h"
#include "app-common/KXApp/helper/tool/helper_paths.h"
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

// The whole disk of the partition `fd` is, found through the kernel's own
// view of the device (sysfs): its name "/dev/NAME" and its device number;
// false when it is no partition.
bool whole_disk_of(int fd, std::string &name, dev_t &device) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
    return false;
  char sys[64];
  snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  if (access((std::string(sys) + "/partition").c_str(), F_OK) != 0)
    return false;
  char *real = realpath(sys, nullptr);
  if (!real)
    return false;
  std::string disk(real);
  free(real);
  size_t slash = disk.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return false;
  disk.erase(slash);
  slash = disk.rfind('/');
  if (slash == std::string::npos)
    return false;
  unsigned disk_major = 0, disk_minor = 0;
  FILE *numbers = fopen((disk + "/dev").c_str(), "re");
  if (!numbers)
    return false;
  bool read = fscanf(numbers, "%u:%u", &disk_major, &disk_minor) == 2;
  fclose(numbers);
  if (!read)
    return false;
  name = "/dev/" + disk.substr(slash + 1);
  device = makedev(disk_major, disk_minor);
  return true;
}

// What a grant was judged for: the object its path named then.
struct object_identity {
  bool known = false; // false: nothing was there yet (a file to create)
  dev_t device = 0;
  ino_t inode = 0;
  bool block = false;
  dev_t rdev = 0;     // of a block device
};

object_identity identity_of(int fd) {
  object_identity identity;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    identity.known = true;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.block = S_ISBLK(st.st_mode);
    identity.rdev = identity.block ? st.st_rdev : 0;
  }
  return identity;
}

// Whether the grant `entry` holds for `object`: the object it was judged
// for (or one to be created under its name, or a grant that judged no
// object yet).
bool same_object(const path_grant *entry, const object_identity &object) {
  return !entry->object_known || !object.known ||
         (entry->device == object.device && entry->inode == object.inode);
}

void set_identity(path_grant *entry, const object_identity &object) {
  entry->object_known = object.known;
  entry->device = object.device;
  entry->inode = object.inode;
  entry->block = object.block;
  entry->rdev = object.rdev;
}

// Raises the entry of `path` to `level`, or adds one, judged for `object`.
// Under the helper lock.  False when there is no memory for it.
bool record_grant(const std::string &path, int32_t level, const object_identity &object) {
  unsigned bucket;
  path_grant *entry = find_grant(path, &bucket);
  if (entry) {
    if (entry->level < level)
      entry->level = level;
  } else {
    void *memory = malloc(sizeof(path_grant) + path.size() + 1);
    if (!memory)
      return false;
    entry = new (memory) path_grant;
    char *text = reinterpret_cast<char *>(entry + 1);
    memcpy(text, path.c_str(), path.size() + 1);
    entry->path = text;
    entry->level = level;
    entry->next = buckets[bucket];
    if (entry->next)
      entry->next->previous_link = &entry->next;
    entry->previous_link = &buckets[bucket];
    buckets[bucket] = entry;
  }
  set_identity(entry, object);
  return true;
}

// Records the object a create made under the grant of `path` (which judged
// none).  Under the helper lock.
void record_created(const std::string &path, int fd) {
  unsigned bucket;
  path_grant *entry = find_grant(path, &bucket);
  if (!entry || entry->object_known)
    return;
  set_identity(entry, identity_of(fd));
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

// The name judged, shown in the dialog and recorded is one: the canonical
// name of the object opened.  The request's text must already be that name
// (anything else is refused with EACCES before any right is asked); the
// object is found once, with the client's file-system rights and without
// following any link, and the kernel's name for it must be the text.  Its
// errors tell the client only what it could see itself.  A grant holds for
// the object it was judged for: when the name now leads to another one,
// the right is asked again.  With a global grant, or with a sixth token
// (empty or not), the administrator right is asked: a right the site gives
// users freely must not open any path.
int get_access(const std::string &path, int flags, mode_t mode, int level, const char *right, int *out) {
  if (out)
    *out = -1;
  if (!is_canonical_path(path))
    return fail(EACCES);
  resolved_path r;
  {
    subject_file_rights rights(helper_subject());
    if (!rights.ok())
      return fail(EACCES);
    resolve(path, flags, r);
  }
  if (r.error)
    return fail(r.error == ELOOP || r.error == EXDEV ? EACCES : r.error);
  std::string found = r.object.fd >= 0 ? kernel_name(r.object.fd) : kernel_name(r.parent.fd);
  if (r.object.fd < 0 && !found.empty())
    found = (found == "/" ? "" : found) + "/" + r.leaf;
  if (found != path)
    return fail(EACCES);
  const object_identity object = identity_of(r.object.fd);

  bool per_path = false;
  if (global_grant() || right) {
    int32_t status = obtain_authorization(nullptr, level);
    if (status != 0)
      return fail(authorization_errno(status));
  } else {
    per_path = true;
    int32_t needed = grant_level(flags);
    bool allowed;
    bool exists;
    {
      locked hold;
      unsigned bucket;
      path_grant *entry = find_grant(path, &bucket);
      exists = entry != nullptr;
      allowed = entry && entry->level >= needed && same_object(entry, object);
    }
    // A whole-disk grant covers the disk's partitions: the grant of the
    // disk they are on now.
    std::string whole;
    dev_t whole_device = 0;
    if (!exists && path.rfind("/dev/", 0) == 0 && r.object.fd >= 0 && whole_disk_of(r.object.fd, whole, whole_device)) {
      locked hold;
      unsigned bucket;
      path_grant *entry = find_grant(whole, &bucket);
      allowed = entry && entry->level >= needed &&
                (!entry->object_known || (entry->block && entry->rdev == whole_device));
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
      if (!record_grant(path, needed, object))
        return fail(ENOMEM);
    }
  }
  if (!out)
    return 0;
  int fd = open_resolved(r, flags, mode);
  if (fd < 0)
    return -1;
  if (per_path && !object.known) {
    locked hold;
    record_created(path, fd);
  }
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
