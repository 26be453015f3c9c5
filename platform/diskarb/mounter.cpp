/*
 * Mounts and unmounts block devices, given by kernel name, on folders of the form
 * /media/USER/NAME. Both entry points check the name against sysfs, then hand the work to asRoot,
 * which runs it in this process or in a forked child. A mount then goes from device number to
 * checked node, to a libblkid probe, to a fresh folder and to libmount; an unmount goes from
 * device numbers to the mount table and to umount2. Nothing is remembered between calls: sysfs and
 * the mount table are read anew each time.
 */
#include "platform/diskarb/mounter.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <grp.h>
#include <libmount/libmount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/diskarb/mountinfo.h"

namespace fs = std::filesystem;

namespace diskarb {

namespace {

// One folder directly under the root, with its leading slash: mountOne drops that slash to open
// the folder relative to "/", and madeHere compares the whole string with a path's grandparent.
constexpr const char *kMediaFolder = "/media";

std::string errnoText(int error) { return std::strerror(error); }

DAResult failure(int32_t status, std::string reason) { return DAResult{status, std::move(reason)}; }

// The first line without its newline. A file that does not open and an empty one both give
// nothing.
std::optional<std::string> readLine(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line))
    return std::nullopt;
  return line;
}

// The device number of a present kernel name, from sysfs.
std::optional<dev_t> sysfsDevice(const std::string &name) {
  // The file holds MAJOR:MINOR, so "8:1" becomes makedev(8, 1).
  std::optional<std::string> text = readLine("/sys/class/block/" + name + "/dev");
  unsigned major = 0, minor = 0;
  if (!text || std::sscanf(text->c_str(), "%u:%u", &major, &minor) != 2)
    return std::nullopt;
  return makedev(major, minor);
}

// Only partitions have this attribute in sysfs. A lookup that fails counts as no slice.
bool isSlice(const std::string &name) {
  std::error_code ec;
  return fs::exists("/sys/class/block/" + name + "/partition", ec);
}

// The slices of a whole disk, by kernel name, in sysfs order.
std::vector<std::string> slicesOf(const std::string &name) {
  std::vector<std::string> slices;
  std::error_code ec;
  // Slices are subfolders of their disk's folder. With the error code, a folder that cannot be
  // opened gives an empty loop, so the disk looks as if it had no slices.
  for (const fs::directory_entry &entry : fs::directory_iterator("/sys/class/block/" + name, ec)) {
    std::error_code ec2;
    if (fs::exists(entry.path() / "partition", ec2))
      slices.push_back(entry.path().filename().string());
  }
  // Shorter names first puts sda2 before sda10, which a plain string comparison would not.
  std::sort(slices.begin(), slices.end(), [](const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return slices;
}

// The node of a kernel name, checked to be the block device sysfs names.
std::optional<std::string> checkedNode(const std::string &name, dev_t device) {
  const std::string node = "/dev/" + name;
  struct stat st;
  // lstat does not follow a link, so a link in the node's place is refused, as is a node whose
  // number differs from the one sysfs gave.
  if (lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)
    return std::nullopt;
  return node;
}

struct Probe {
  std::string type, usage, label, uuid;
};

// Nothing means the device did not open, with errno left for the caller to report. A device that
// opens but shows no file system, or contradictory ones, gives a Probe with empty fields instead.
std::optional<Probe> probe(const std::string &node) {
  blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
  if (!pr)
    return std::nullopt;
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                            BLKID_SUBLKS_USAGE);
  blkid_probe_enable_partitions(pr, 0);
  Probe result;
  if (blkid_do_safeprobe(pr) == 0) {
    auto value = [&](const char *key) {
      const char *data = nullptr;
      size_t size = 0;
      // The length is cut at the first zero byte, so a terminator counted in size does not end up
      // in the string.
      return blkid_probe_lookup_value(pr, key, &data, &size) == 0 && data ? std::string(data, strnlen(data, size))
                                                                           : std::string();
    };
    result.type = value("TYPE");
    result.usage = value("USAGE");
    result.label = value("LABEL");
    result.uuid = value("UUID");
  }
  blkid_free_probe(pr);
  return result;
}

// Where a block device is mounted, last mounted first.
std::vector<std::string> mountPointsOf(const std::set<dev_t> &devices) {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> points;
  for (const MountInfoLine &line : parseMountInfo(text.str())) {
    dev_t device = makedev(line.major, line.minor);
    if (line.fsType == "fuseblk") {
      // Served from user space: the source names the block device.
      struct stat st;
      if (line.source.empty() || line.source[0] != '/' || stat(line.source.c_str(), &st) != 0 ||
          !S_ISBLK(st.st_mode))
        continue;
      device = st.st_rdev;
    } else if (line.major == 0) {
      // Major 0 is for numbers the kernel makes up for mounts without a block device, such as proc
      // or tmpfs, so it cannot match a disk.
      continue;
    }
    if (devices.count(device))
      points.push_back(line.mountPoint);
  }
  // The table lists /a before a later mount at /a/b. Reversed, /a/b is unmounted first and no
  // longer keeps /a busy. A device mounted in two places appears twice.
  std::reverse(points.begin(), points.end());
  return points;
}

// A folder that only root can change: a real directory (no link), owned by
// root, writable by nobody else.
bool rootsOwn(const struct stat &st) {
  // Mode 0755 passes; 0775 and a sticky 1777 do not. A link is only caught if the caller filled st
  // with lstat or from a descriptor opened without following links.
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens (making where missing) `name` inside the folder `parent`, checked
// with rootsOwn; -1 with a reason otherwise.
int openOwnFolder(int parent, const char *name, std::string *reason) {
  // Making first and looking at EEXIST afterwards leaves no gap between a check and the making.
  // Only a folder made here has its mode set below.
  const bool made = mkdirat(parent, name, 0755) == 0;
  if (!made && errno != EEXIST) {
    *reason = std::string("cannot make the mount folder ") + name + ": " + errnoText(errno);
    return -1;
  }
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // A folder made now gets its mode whatever the umask; one found is kept.
  if (made && fd >= 0)
    fchmod(fd, 0755);
  // The check is on the open descriptor, so the folder checked is the one the caller goes on to
  // use, even if the name is replaced meanwhile. The caller closes the descriptor returned.
  if (fd < 0 || fstat(fd, &st) != 0 || !rootsOwn(st)) {
    *reason = std::string("the mount folder ") + name + " is not root's alone";
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

// The name becomes one path component, hence the kernel name rules (no slash, no control
// character, not "." or ".."), and no space either. Where this fails, mountFolderFor uses the
// numeric user id.
bool plainUserName(std::string_view name) { return isPlainKernelName(name) && name.find(' ') == std::string_view::npos; }

// Compared with the TYPE value of libblkid. These types get the uid, gid and umask mount options,
// which other file systems may refuse.
bool noOwners(const std::string &type) {
  return type == "ntfs" || type == "vfat" || type == "msdos" || type == "exfat" || type == "fat";
}

// Whether a mount point is one this mounter makes: /media/USER/NAME with
// /media/USER root's alone.
bool madeHere(const std::string &point) {
  // For /media/USER/NAME the parent is /media/USER and its parent /media. A mount directly at
  // /media/NAME fails the test, since its grandparent is "/", and so its folder is left in place.
  const fs::path path(point);
  const fs::path user = path.parent_path();
  if (user.parent_path() != kMediaFolder || path.filename().empty())
    return false;
  struct stat st;
  return lstat(user.c_str(), &st) == 0 && rootsOwn(st);
}

// Needs root. Steps that can refuse the device come before any folder is made; from the making of
// the mount point on, a failed mount has to remove it again.
DAResult mountOne(const std::string &name, const MountOwner &owner) {
  std::optional<dev_t> device = sysfsDevice(name);
  if (!device)
    return failure(kMountStatusNotFound, "no such device");
  std::optional<std::string> node = checkedNode(name, *device);
  if (!node)
    return failure(kMountStatusNotFound, "no device node for " + name);
  // The list is last mounted first, so back() names the oldest mount.
  if (std::vector<std::string> points = mountPointsOf({*device}); !points.empty())
    return failure(kMountStatusBusy, name + " is mounted already at " + points.back());
  std::optional<Probe> found = probe(*node);
  if (!found)
    return failure(statusForErrno(errno), errnoText(errno));
  // Swap space or an encrypted container has a type too, but its usage is not "filesystem".
  if (found->type.empty() || found->usage != "filesystem")
    return failure(kMountStatusUnsupported, "no mountable file system on " + name);

  std::string reason;
  const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each folder is opened relative to the descriptor of the one before, so no path is resolved
  // again between check and use. The + 1 turns "/media" into "media".
  const int media = root < 0 ? -1 : openOwnFolder(root, kMediaFolder + 1, &reason);
  if (root >= 0)
    close(root);
  if (media < 0)
    return failure(kMountStatusNotPermitted, reason);
  // Skips "/media" and its slash, 7 characters: "/media/1000" leaves "1000".
  const std::string user = mountFolderFor(owner).substr(std::strlen(kMediaFolder) + 1);
  const int folder = openOwnFolder(media, user.c_str(), &reason);
  close(media);
  if (folder < 0)
    return failure(kMountStatusNotPermitted, reason);

  // A fresh folder: the first free name, then "NAME 1", "NAME 2", ...
  const std::string base = mountPointName(found->label, found->uuid, name);
  std::string leaf;
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate = n == 0 ? base : base + " " + std::to_string(n);
    // mkdirat both tests and takes the name, so two mounts at once cannot get the same folder.
    // With label DATA the tries run from "DATA" through "DATA 1" to "DATA 999".
    if (mkdirat(folder, candidate.c_str(), 0755) == 0) {
      fchmodat(folder, candidate.c_str(), 0755, 0);
      leaf = candidate;
      break;
    }
    if (errno != EEXIST) {
      // Saved first, because close may change errno.
      const int error = errno;
      close(folder);
      return failure(statusForErrno(error), "cannot make the mount point: " + errnoText(error));
    }
  }
  if (leaf.empty()) {
    close(folder);
    return failure(kMountStatusError, "no free mount point name for " + base);
  }
  const std::string point = mountFolderFor(owner) + "/" + leaf;

  // Set-user-ID bits and device nodes on the volume get no effect. A read-only vfat device of user
  // and group 1000 ends with "nosuid,nodev,uid=1000,gid=1000,umask=077,ro".
  std::string options = "nosuid,nodev";
  if (noOwners(found->type))
    // The owner's alone: without a umask these volumes would be readable
    // (and their folders searchable) by every local user.
    options += ",uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid) + ",umask=077";
  if (readLine("/sys/class/block/" + name + "/ro").value_or("0") == "1")
    options += ",ro";

  DAResult result;
  libmnt_context *context = mnt_new_context();
  if (!context) {
    result = failure(kMountStatusError, "cannot make a mount context");
  } else {
    // Keeps libmount from reading fstab or taking options from it, so source, target, type and
    // options are just those set below.
    mnt_context_set_optsmode(context, MNT_OMODE_IGNORE | MNT_OMODE_NOTAB);
    mnt_context_set_source(context, node->c_str());
    mnt_context_set_target(context, point.c_str());
    mnt_context_set_fstype(context, found->type.c_str());
    mnt_context_set_options(context, options.c_str());
    const int rc = mnt_context_mount(context);
    char message[512] = "";
    const int excode = mnt_context_get_excode(context, rc, message, sizeof message);
    if (excode != MNT_EX_SUCCESS) {
      int32_t status = kMountStatusError;
      // The errno of the mount call itself says most, so EROFS becomes kMountStatusNotWritable.
      // Next comes the library's own negative code, except EINVAL; whatever is left stays
      // kMountStatusError.
      if (mnt_context_syscall_called(context) && mnt_context_get_syscall_errno(context))
        status = statusForErrno(mnt_context_get_syscall_errno(context));
      else if (rc < 0 && -rc != EINVAL)
        status = statusForErrno(-rc);
      result = failure(status, message[0] ? message : "mount failed");
    }
    mnt_free_context(context);
  }
  if (!result.ok())
    unlinkat(folder, leaf.c_str(), AT_REMOVEDIR);
  close(folder);
  return result;
}

DAResult unmountPoint(const std::string &point, uint32_t options) {
  // The point comes from the mount table; a link put in its place since
  // must not send the unmount elsewhere.
  const int flags = UMOUNT_NOFOLLOW | ((options & kUnmountOptionForce) ? MNT_FORCE : 0);
  if (umount2(point.c_str(), flags) != 0) {
    const int error = errno;
    // umount2 answers EINVAL for a path that is not a mount point, for example when it was
    // unmounted since the table was read.
    return failure(error == EINVAL ? kMountStatusNotMounted : statusForErrno(error),
                   point + ": " + errnoText(error));
  }
  // Done after the unmount, when the empty folder shows again. rmdir leaves a folder with contents
  // alone, and its failure does not change the result.
  if (madeHere(point))
    rmdir(point.c_str());
  return {};
}

// Without the whole option, or for a slice, exactly the named device is mounted.
DAResult mountWork(const std::string &name, uint32_t options, const MountOwner &owner) {
  if (!(options & kMountOptionWhole) || isSlice(name))
    return mountOne(name, owner);
  std::vector<std::string> slices = slicesOf(name);
  if (slices.empty())
    return mountOne(name, owner);
  // The whole disk's own volume, else every mountable slice.
  if (std::optional<dev_t> device = sysfsDevice(name))
    if (std::optional<std::string> node = checkedNode(name, *device))
      if (std::optional<Probe> own = probe(*node); own && own->usage == "filesystem")
        return mountOne(name, owner);
  // One slice's failure does not stop the others. If sda1 mounts, sda2 fails and sda3 mounts, the
  // answer is sda2's failure while two volumes stay mounted.
  DAResult first;
  bool any = false;
  for (const std::string &slice : slices) {
    std::optional<dev_t> device = sysfsDevice(slice);
    std::optional<std::string> node = device ? checkedNode(slice, *device) : std::nullopt;
    std::optional<Probe> found = node ? probe(*node) : std::nullopt;
    if (!found || found->usage != "filesystem")
      continue;
    any = true;
    DAResult r = mountOne(slice, owner);
    if (!r.ok() && first.ok())
      first = r;
  }
  if (!any)
    return failure(kMountStatusUnsupported, "no mountable file system on " + name);
  return first;
}

DAResult unmountWork(const std::string &name, uint32_t options) {
  std::optional<dev_t> device = sysfsDevice(name);
  if (!device)
    return failure(kMountStatusNotFound, "no such device");
  // Mounts are found by device number, so the slices' numbers join the disk's in one set and a
  // single pass over the table gives the unmount order across all of them.
  std::set<dev_t> devices{*device};
  if ((options & kUnmountOptionWhole) && !isSlice(name))
    for (const std::string &slice : slicesOf(name))
      if (std::optional<dev_t> d = sysfsDevice(slice))
        devices.insert(*d);
  std::vector<std::string> points = mountPointsOf(devices);
  if (points.empty())
    return failure(kMountStatusNotMounted, name + " is not mounted");
  DAResult first;
  for (const std::string &point : points) {
    DAResult r = unmountPoint(point, options);
    if (!r.ok() && first.ok())
      first = r;
  }
  return first;
}

// Goes on after short writes and interrupts. It gives up silently on an error; the reader notices
// by the missing bytes.
void writeAll(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// False when the pipe ends before size bytes came. Size 0 is true at once, as for an empty reason.
bool readAll(int fd, void *data, size_t size) {
  char *p = static_cast<char *>(data);
  while (size) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs the work as root in every id: at once where the real user is root,
// else in a forked child that first sets every id to root and sends the
// result back on a pipe.
template <class Work> DAResult asRoot(Work work) {
  // The child has its own copy of memory, so only the status and the reason text come back; work
  // must not rely on changing the caller's variables.
  if (geteuid() != 0)
    return failure(kMountStatusNotPrivileged, "mounting needs root");
  // The real ids matter because libmount applies its limits for ordinary users by the real user,
  // even when the effective one is root.
  if (getuid() == 0 && getgid() == 0)
    return work();
  int pipeFds[2];
  // Close-on-exec keeps a file system program that stays running from holding the write end open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0)
    return failure(kMountStatusError, "pipe: " + errnoText(errno));
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(pipeFds[0]);
    close(pipeFds[1]);
    return failure(kMountStatusError, "fork: " + errnoText(error));
  }
  if (child == 0) {
    close(pipeFds[0]);
    DAResult result;
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
      result = failure(kMountStatusNotPrivileged, "cannot become root: " + errnoText(errno));
    } else {
      // Root in every id, the mount programs libmount starts (ntfs-3g)
      // would run with the calling user's environment and umask.
      clearenv();
      setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
      umask(022);
      result = work();
    }
    // The parent refuses lengths above 4096, so the two limits must change together.
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(result.reason.size(), 4096));
    writeAll(pipeFds[1], &result.status, sizeof result.status);
    writeAll(pipeFds[1], &length, sizeof length);
    writeAll(pipeFds[1], result.reason.data(), length);
    // _exit skips the exit handlers and buffered output copied from the parent, which would
    // otherwise run or be written twice.
    _exit(0);
  }
  // While the parent held this end, its read would never see the end of the pipe if the child died
  // early.
  close(pipeFds[1]);
  DAResult result;
  uint32_t length = 0;
  bool complete = readAll(pipeFds[0], &result.status, sizeof result.status) &&
                  readAll(pipeFds[0], &length, sizeof length) && length <= 4096;
  if (complete) {
    result.reason.resize(length);
    complete = readAll(pipeFds[0], result.reason.data(), length);
  }
  close(pipeFds[0]);
  int wstatus = 0;
  // Reaps the child, which would otherwise stay a zombie. Its exit status is not used; a complete
  // answer on the pipe decides.
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!complete)
    return failure(kMountStatusError, "the mounting process ended without an answer");
  return result;
}

// The name is checked before sysfsDevice joins it to a path.
bool presentPlainName(const std::string &name) {
  return isPlainKernelName(name) && sysfsDevice(name).has_value();
}

} // namespace

// forClaim changes the answer for EBUSY alone.
int32_t statusForErrno(int error, bool forClaim) {
  switch (error) {
  case 0:
    return 0;
  case EBUSY:
    return forClaim ? kMountStatusExclusiveAccess : kMountStatusBusy;
  case EPERM:
  case EACCES:
    return kMountStatusNotPermitted;
  case ENOENT:
  case ENXIO:
    return kMountStatusNotFound;
  // mount gives ENODEV when the kernel does not know the file system type.
  case ENODEV:
    return kMountStatusUnsupported;
  case EROFS:
    return kMountStatusNotWritable;
  case ENOTCONN:
    // The device steps' word for a root helper that cannot be reached (a
    // hold the helper makes): as a mount through it answers.
    return kMountStatusNotPrivileged;
  default:
    return kMountStatusError;
  }
}

// Makes sure the name is a single path component of at most 255 bytes. Spaces and bytes above 0x7F
// pass.
bool isPlainKernelName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255)
    return false;
  for (char c : name)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return false;
  return true;
}

// Takes the first choice that is usable once cleaned: label "A/B" gives "A_B", while an empty
// label or ".." falls through to the uuid. The cut at 200 bytes leaves room for the number
// mountOne may append.
std::string mountPointName(std::string_view label, std::string_view uuid, std::string_view kernelName) {
  for (std::string_view choice : {label, uuid, kernelName}) {
    std::string clean;
    for (char c : choice) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        continue;
      clean += c == '/' ? '_' : c;
    }
    if (clean.size() > 200)
      clean.resize(200);
    if (!clean.empty() && clean != "." && clean != "..")
      return clean;
  }
  return "disk";
}

std::string mountFolderFor(const MountOwner &owner) {
  return std::string(kMediaFolder) + "/" +
         (plainUserName(owner.userName) ? owner.userName : std::to_string(owner.uid));
}

DAResult mountDevice(const std::string &kernelName, uint32_t options, const MountOwner &owner) {
  if (!presentPlainName(kernelName))
    return failure(kMountStatusNotFound, "no such device");
  return asRoot([&] { return mountWork(kernelName, options, owner); });
}

DAResult unmountDevice(const std::string &kernelName, uint32_t options) {
  if (!presentPlainName(kernelName))
    return failure(kMountStatusNotFound, "no such device");
  return asRoot([&] { return unmountWork(kernelName, options); });
}

} // namespace diskarb
