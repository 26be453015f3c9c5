#include "platform/auth/subject.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77 // Linux 6.5; missing from older headers
#endif

namespace {

void set_error(int *error, int value) {
  if (error)
    *error = value;
}

int pidfd_for(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

} // namespace

std::optional<uint64_t> process_start_time(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  size_t paren = text.rfind(')');
  if (paren == std::string::npos)
    return std::nullopt;
  // After ") " comes field 3 (the state); the start time is field 22.
  size_t at = paren + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < text.size() && text[at] == ' ')
      ++at;
    if (at >= text.size())
      return std::nullopt;
    size_t end = text.find(' ', at);
    if (end == std::string::npos)
      end = text.size();
    if (field == 22) {
      std::string value = text.substr(at, end - at);
      char *stop = nullptr;
      errno = 0;
      unsigned long long ticks = strtoull(value.c_str(), &stop, 10);
      if (errno || value.empty() || *stop)
        return std::nullopt;
      return static_cast<uint64_t>(ticks);
    }
    at = end;
  }
  return std::nullopt;
}

std::optional<Subject> Subject::fromSocket(int fd, int *error) {
  Subject subject;
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    set_error(error, errno ? errno : EINVAL);
    return std::nullopt;
  }
  if (cred.pid <= 0) {
    set_error(error, ESRCH);
    return std::nullopt;
  }
  subject.pid_ = cred.pid;
  subject.uid_ = cred.uid;
  subject.gid_ = cred.gid;

  std::vector<gid_t> groups(16);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || bytes <= groups.size() * sizeof(gid_t)) {
      set_error(error, errno);
      return std::nullopt;
    }
    groups.resize(bytes / sizeof(gid_t));
  }
  subject.groups_ = std::move(groups);

  // The kernel's own pidfd of the peer names the very process that made the
  // socket; pidfd_open of its pid is the fallback for older kernels.
  int pidfd = -1;
  length = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || length != sizeof pidfd) {
    if (errno == ESRCH) {
      set_error(error, ESRCH);
      return std::nullopt;
    }
    pidfd = pidfd_for(subject.pid_);
  }
  if (pidfd < 0) {
    set_error(error, errno == ESRCH ? ESRCH : errno);
    return std::nullopt;
  }
  if (fcntl(pidfd, F_SETFD, FD_CLOEXEC) != 0) {
    int saved = errno;
    close(pidfd);
    set_error(error, saved);
    return std::nullopt;
  }
  subject.pidfd_ = pidfd;

  // Read while the pidfd shows the process alive: the start time then
  // belongs to it, not to a later process with the same pid.
  std::optional<uint64_t> start = process_start_time(subject.pid_);
  if (!subject.alive()) {
    set_error(error, ESRCH);
    return std::nullopt;
  }
  if (!start) {
    set_error(error, EIO);
    return std::nullopt;
  }
  subject.startTime_ = *start;
  set_error(error, 0);
  return subject;
}

bool Subject::alive() const {
  if (pidfd_ < 0)
    return false;
  struct pollfd p {};
  p.fd = pidfd_;
  p.events = POLLIN;
  for (;;) {
    int n = poll(&p, 1, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // A pidfd turns readable once its process has exited.
    return n == 0;
  }
}

Subject::Subject(Subject &&other) noexcept
    : pid_(other.pid_), uid_(other.uid_), gid_(other.gid_), groups_(std::move(other.groups_)),
      startTime_(other.startTime_), pidfd_(other.pidfd_) {
  other.pidfd_ = -1;
}

Subject &Subject::operator=(Subject &&other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0)
      close(pidfd_);
    pid_ = other.pid_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    groups_ = std::move(other.groups_);
    startTime_ = other.startTime_;
    pidfd_ = other.pidfd_;
    other.pidfd_ = -1;
  }
  return *this;
}

Subject::~Subject() {
  if (pidfd_ >= 0)
    close(pidfd_);
}
