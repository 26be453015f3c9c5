#include "app-common/KXApp/helper/tool/helper_paths.h"

#include <climits>
#include <cstdio>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/auth/subject.h"

namespace {

// The system calls themselves: they change the calling thread only (the C
// library's setgroups changes every thread of the process).
long thread_setgroups(const std::vector<gid_t> &groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

uid_t current_fsuid() { return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

} // namespace

subject_file_rights::subject_file_rights(const Subject *subject) {
  if (geteuid() != 0)
    return;
  if (!subject) {
    ok_ = false;
    return;
  }
  int count = getgroups(0, nullptr);
  if (count < 0) {
    ok_ = false;
    return;
  }
  groups_.resize(static_cast<size_t>(count));
  if (getgroups(count, groups_.data()) != count) {
    ok_ = false;
    return;
  }
  fsuid_ = current_fsuid();
  fsgid_ = current_fsgid();
  changed_ = true;
  // Groups and group first, while the thread may still change them.
  ok_ = thread_setgroups(subject->groups()) == 0;
  if (ok_) {
    syscall(SYS_setfsgid, subject->gid());
    syscall(SYS_setfsuid, subject->uid());
    ok_ = current_fsgid() == subject->gid() && current_fsuid() == subject->uid();
  }
}

subject_file_rights::~subject_file_rights() {
  if (!changed_)
    return;
  // The user first: it brings back the rights to restore the rest.
  syscall(SYS_setfsuid, fsuid_);
  syscall(SYS_setfsgid, fsgid_);
  if (thread_setgroups(groups_) != 0 || current_fsuid() != fsuid_ || current_fsgid() != fsgid_) {
    // A thread left with the client's rights would act wrongly for the
    // next request: the helper stops.
    fprintf(stderr, "error: cannot restore the helper's own file-system ids\n");
    _exit(3);
  }
}

bool is_canonical_path(const std::string &path) {
  if (path.empty() || path[0] != '/')
    return false;
  if (path == "/")
    return true;
  if (path.back() == '/')
    return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string::npos ? path.size() : slash;
    std::string_view component(path.data() + start, end - start);
    if (component.empty() || component == "." || component == "..")
      return false;
    start = end + 1;
  }
  return true;
}

std::string kernel_name(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlink(link, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size() || buffer[0] != '/')
    return "";
  return std::string(buffer.data(), static_cast<size_t>(n));
}
