// The subject of the helper's authorisations: the process at the other end
// of its socket, as the kernel names it (peer credentials, supplementary
// groups, a pidfd and the start time), never anything the client sends.
#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

class Subject {
public:
  // Reads the peer of the connected Unix socket `fd`: for a socket pair,
  // the process that made the pair.  None, with `*error` an errno value,
  // when the kernel does not say or the peer has already ended (ESRCH).
  static std::optional<Subject> fromSocket(int fd, int *error = nullptr);

  Subject(Subject &&other) noexcept;
  Subject &operator=(Subject &&other) noexcept;
  Subject(const Subject &) = delete;
  Subject &operator=(const Subject &) = delete;
  ~Subject();

  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The supplementary groups, as the kernel reported them.
  const std::vector<gid_t> &groups() const { return groups_; }
  // The start time of the process in clock ticks since boot (field 22 of
  // /proc/PID/stat), which with the pid names the process for polkit.
  uint64_t startTime() const { return startTime_; }
  // A pidfd of the process (owned by the subject).
  int pidfd() const { return pidfd_; }
  // Whether the process still runs (has not exited, reaped or not).
  bool alive() const;

private:
  Subject() = default;

  pid_t pid_ = -1;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
  std::vector<gid_t> groups_;
  uint64_t startTime_ = 0;
  int pidfd_ = -1;
};

// The start time of process `pid` (field 22 of /proc/PID/stat, read after
// the last ')' so that no command name can shift the fields); none when it
// cannot be read.
std::optional<uint64_t> process_start_time(pid_t pid);
