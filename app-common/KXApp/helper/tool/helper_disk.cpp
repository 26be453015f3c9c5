#include "app-common/KXApp/helper/tool/helper_disk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/helper/tool/helper.h"
#include "app-common/KXApp/helper/tool/helper_access.h"
#include "app-common/KXApp/helper/tool/helper_auth.h"
#include "app-common/KXApp/helper/tool/helper_main.h"
#include "platform/diskarb/mounter.h"

namespace {

disk_command_settings settings;

// The lsof output kept at most; more and lsof is killed.
constexpr size_t kLsofOutputMax = 65536;
// lsof's standard error kept for the reply of a failed look.
constexpr size_t kLsofComplaintMax = 4096;

constexpr const char *kMountProgram = "/usr/bin/mount";

// A descriptor closed at the end of its scope.
struct owned_fd {
  int fd = -1;
  explicit owned_fd(int value = -1) : fd(value) {}
  owned_fd(const owned_fd &) = delete;
  owned_fd &operator=(const owned_fd &) = delete;
  ~owned_fd() {
    if (fd >= 0)
      close(fd);
  }
};

// Obtains `right` (null: the administrator right) at level 1; false when
// that failed, and then the reply has been sent (a forwarded command is
// answered by the privileged child).
bool authorised(invocation *inv, const char *right) {
  int32_t status = obtain_authorization(right, AUTH_INTERACTION);
  if (status == 0)
    return true;
  if (status != HELPER_FORWARDED)
    send_reply(inv, status);
  return false;
}

// A 32-bit options number (decimal; what does not parse counts as 0).
uint32_t options_token(const invocation *inv, size_t index) {
  if (inv->argv.size() <= index)
    return 0;
  return static_cast<uint32_t>(strtoull(inv->argv[index].c_str(), nullptr, 10));
}

// A whole decimal number without sign that fits `max`.
bool parse_decimal(const std::string &token, unsigned long long max, unsigned long long &out) {
  if (token.empty() || token.size() > 20)
    return false;
  unsigned long long value = 0;
  for (char c : token) {
    if (c < '0' || c > '9')
      return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// The name the password database gives `uid`; "" when it has none.
std::string user_name(uid_t uid) {
  std::optional<password_entry> entry = find_password_entry(uid);
  return entry ? entry->name : "";
}

// ------------------------------------------------------- programs as root

// How a program is started: its standard output (the helper's standard
// error unless a descriptor is given) and what its child does when the
// program cannot be run.
struct spawn_options {
  int output = STDERR_FILENO;
  int error_output = STDERR_FILENO;
  // The child exits with status 1 when the program cannot be run (else
  // 127); either way the start fails with the errno.
  bool exit_one_on_exec_failure = false;
};

// Starts `argv` (argv[0] a full path, no search) in a child whose real,
// effective and saved ids and groups are all root (else it exits with
// status 1): a tool run with the client as its real user behaves as that
// user's (util-linux mount refuses it).  The environment is empty, standard
// input /dev/null; only descriptors 0 to 2 pass.  The child's pid, or -1
// with errno when it could not be started.
pid_t spawn_as_root(const std::vector<std::string> &argv, const spawn_options &options) {
  std::vector<char *> args;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  char *const environment[] = {nullptr};
  owned_fd null_input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_input.fd < 0)
    return -1;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return -1;
  owned_fd report_read(report[0]), report_write(report[1]);
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    // Only async-signal-safe calls: the helper has other threads.  The
    // system calls themselves, since this child has a single thread.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, 0, 0, 0) != 0 ||
        syscall(SYS_setresuid, 0, 0, 0) != 0)
      _exit(1);
    if (dup2(null_input.fd, STDIN_FILENO) < 0 || dup2(options.output, STDOUT_FILENO) < 0 ||
        (options.error_output != STDERR_FILENO && dup2(options.error_output, STDERR_FILENO) < 0))
      _exit(1);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every other descriptor closes at the exec (the report pipe with it,
    // which tells the parent the program runs).
    syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    execve(args[0], args.data(), environment);
    int error = errno;
    ssize_t ignored = write(report_write.fd, &error, sizeof error);
    (void)ignored;
    _exit(options.exit_one_on_exec_failure ? 1 : 127);
  }
  close(report_write.fd);
  report_write.fd = -1;
  int error = 0;
  ssize_t n;
  do
    n = read(report_read.fd, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof error)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = error;
    return -1;
  }
  return pid;
}

// Waits for `pid`: its raw wait status.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return status;
}

// Runs `argv` as root and waits: its exit status, or -1 when it could not be
// started or did not exit normally.
int run_as_root(const std::vector<std::string> &argv) {
  pid_t pid = spawn_as_root(argv, spawn_options{});
  if (pid < 0)
    return -1;
  int status = wait_for(pid);
  if (status < 0 || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

// ------------------------------------------------------------- commands

// bless and startup_disk: this system has no bless tool, and choosing the
// start-up disk of another system does not apply.
void reply_not_available(invocation *inv) {
  fprintf(stderr, "%s: %s is not available on this system\n", program_name(), inv->argv[0].c_str());
  send_reply(inv, ENOTSUP);
}

void handle_bless(invocation *inv) {
  if (!authorised(inv, nullptr))
    return;
  reply_not_available(inv);
}

void handle_startup_disk(invocation *inv) {
  if (!authorised(inv, kRightStartupDisk))
    return;
  reply_not_available(inv);
}

// Mount or unmount of a kernel name through the disk service's mounter, for
// the subject: its uid and gid own volumes without owners, and its name
// chooses the folder of the mount point.  The mounter blocks; its failures
// are the status with their reason as data.
void da_mount_or_unmount(invocation *inv, bool mount) {
  const std::string &name = inv->argv[2];
  uint32_t options = options_token(inv, 3);
  struct stat st;
  if (!diskarb::isPlainKernelName(name) || stat(("/sys/class/block/" + name).c_str(), &st) != 0) {
    fprintf(stderr, "No such disk: %s\n", name.c_str());
    send_reply(inv, 1);
    return;
  }
  diskarb::DAResult result;
  if (mount) {
    const Subject *subject = helper_subject();
    diskarb::MountOwner owner;
    owner.uid = subject->uid();
    owner.gid = subject->gid();
    owner.userName = user_name(owner.uid);
    result = diskarb::mountDevice(name, options, owner);
  } else {
    result = diskarb::unmountDevice(name, options);
  }
  if (result.status != 0 && !result.reason.empty())
    send_reply_with_data(inv, result.status, result.reason.data(), result.reason.size());
  else
    send_reply(inv, result.status);
}

void handle_mount(invocation *inv) {
  if (!authorised(inv, nullptr))
    return;
  if (inv->argv[1][0] == '1') {
    da_mount_or_unmount(inv, true);
    return;
  }
  std::vector<std::string> argv = {kMountProgram};
  argv.insert(argv.end(), inv->argv.begin() + 2, inv->argv.end());
  flockfile(stderr);
  fputs("running 'mount", stderr);
  for (size_t i = 1; i < argv.size(); ++i)
    fprintf(stderr, " %s", argv[i].c_str());
  fputs("'\n", stderr);
  funlockfile(stderr);
  send_reply(inv, run_as_root(argv));
}

void handle_unmount(invocation *inv) {
  if (!authorised(inv, nullptr))
    return;
  if (inv->argv[1][0] == '1') {
    da_mount_or_unmount(inv, false);
    return;
  }
  send_reply(inv, umount2(inv->argv[2].c_str(), 0) == 0 ? 0 : errno);
}

// No Linux kernel has a control that grows or shrinks a mounted HFS Plus
// volume: the path is opened, the request logged, and the answer is that
// it is not supported.
void handle_live_resize(invocation *inv) {
  if (!authorised(inv, nullptr))
    return;
  owned_fd fd(open(inv->argv[1].c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    send_reply(inv, errno);
    return;
  }
  unsigned long long size = strtoull(inv->argv[2].c_str(), nullptr, 10);
  fprintf(stderr, "live_resize %s %llu\n", inv->argv[1].c_str(), size);
  send_reply(inv, ENOTSUP);
}

int64_t monotonic_ms() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// lsof in field form (p process id, c command, L login) for the disk, as
// root; at most kLsofOutputMax bytes and the deadline, then it is killed.
// The disk follows "--": a token starting with "-" or "+" is a name, never
// one of lsof's options.  lsof exits 1 both when no process has the disk
// open and on its own errors: an exit 1 with nothing listed but a complaint
// on its standard error (copied to ours) is answered EIO with the
// complaint as data, and a program that cannot be run its errno, so that
// a failed look is never taken for an idle disk.
void handle_processes_using_disk(invocation *inv) {
  if (!authorised(inv, nullptr))
    return;
  const std::string &disk = inv->argv[1];
  std::vector<char> buffer;
  try {
    buffer.resize(kLsofOutputMax);
  } catch (const std::bad_alloc &) {
    send_reply(inv, ENOMEM);
    return;
  }
  int fds[2], error_fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    send_reply(inv, errno);
    return;
  }
  owned_fd read_end(fds[0]);
  owned_fd write_end(fds[1]);
  if (pipe2(error_fds, O_CLOEXEC) != 0) {
    send_reply(inv, errno);
    return;
  }
  owned_fd error_read_end(error_fds[0]);
  // Read after lsof ended without waiting for a descriptor it passed on.
  fcntl(error_read_end.fd, F_SETFL, fcntl(error_read_end.fd, F_GETFL) | O_NONBLOCK);
  pid_t pid;
  {
    owned_fd error_write_end(error_fds[1]);
    spawn_options options;
    options.output = write_end.fd;
    options.error_output = error_write_end.fd;
    options.exit_one_on_exec_failure = true;
    pid = spawn_as_root({settings.lsof_path, "-FpcL", "--", disk}, options);
  }
  close(write_end.fd);
  write_end.fd = -1;
  if (pid < 0) {
    int error = errno;
    fprintf(stderr, "%s: cannot run %s: %s (disk %s)\n", program_name(), settings.lsof_path.c_str(), strerror(error),
            disk.c_str());
    send_reply(inv, error);
    return;
  }
  size_t fill = 0;
  std::string complaint;
  bool output_open = true, errors_open = true;
  int64_t deadline = monotonic_ms() + static_cast<int64_t>(settings.lsof_deadline_seconds) * 1000;
  while (output_open) {
    int64_t remaining = deadline - monotonic_ms();
    struct pollfd readable[2] = {{read_end.fd, POLLIN, 0}, {errors_open ? error_read_end.fd : -1, POLLIN, 0}};
    int ready = poll(readable, 2, static_cast<int>(remaining > 0 ? std::min<int64_t>(remaining, INT_MAX) : 0));
    if (ready == 0) {
      fprintf(stderr, "%s: lsof timed out, killing (disk %s)\n", program_name(), disk.c_str());
      kill(pid, SIGKILL);
      break;
    }
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      fprintf(stderr, "%s: select error: %s; killing (disk %s)\n", program_name(), strerror(errno), disk.c_str());
      kill(pid, SIGKILL);
      break;
    }
    if (errors_open && readable[1].revents) {
      char text[512];
      ssize_t n = read(error_read_end.fd, text, sizeof text);
      if (n < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (n <= 0) {
        errors_open = false;
      } else {
        ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
        (void)ignored;
        complaint.append(text, std::min(static_cast<size_t>(n), kLsofComplaintMax - complaint.size()));
      }
    }
    if (!readable[0].revents)
      continue;
    ssize_t n = read(read_end.fd, buffer.data() + fill, buffer.size() - fill);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      fprintf(stderr, "%s: problem with lsof, killing (disk %s)\n", program_name(), disk.c_str());
      kill(pid, SIGKILL);
      break;
    }
    if (n == 0)
      output_open = false;
    fill += static_cast<size_t>(n);
    if (fill == buffer.size()) {
      kill(pid, SIGKILL);
      break;
    }
  }
  int status = wait_for(pid);
  // What lsof still said before it ended.
  while (errors_open && complaint.size() < kLsofComplaintMax) {
    char text[512];
    ssize_t n = read(error_read_end.fd, text, sizeof text);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
    (void)ignored;
    complaint.append(text, std::min(static_cast<size_t>(n), kLsofComplaintMax - complaint.size()));
  }
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1 && fill == 0 && !complaint.empty()) {
    send_reply_with_data(inv, EIO, complaint.data(), complaint.size());
    return;
  }
  send_reply_with_data(inv, status, buffer.data(), fill);
}

// ----------------------------------------------------------------- blkpg

// Whether the block device `st` is a partition, by the kernel's own view.
bool is_partition(const struct stat &st) {
  char sys[96];
  snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u/partition", major(st.st_rdev), minor(st.st_rdev));
  return access(sys, F_OK) == 0;
}

// blkpg OP PATH NUMBER START LENGTH LEVEL: tells the kernel of partition
// NUMBER of the whole disk PATH (add, resize or delete; START and LENGTH in
// bytes, unused by delete).  Authorised as a write open of PATH, so the
// write grant of the map write's own open covers it.  PATH is found
// without following links and must be a whole disk.
void handle_blkpg(invocation *inv) {
  const std::string &op = inv->argv[1];
  const std::string &path = inv->argv[2];
  int code;
  if (op == "add")
    code = BLKPG_ADD_PARTITION;
  else if (op == "resize")
    code = BLKPG_RESIZE_PARTITION;
  else if (op == "delete")
    code = BLKPG_DEL_PARTITION;
  else
    code = -1;
  unsigned long long number = 0, start = 0, length = 0;
  bool parsed = parse_decimal(inv->argv[3], INT_MAX, number) && number > 0 &&
                parse_decimal(inv->argv[4], LLONG_MAX, start) && parse_decimal(inv->argv[5], LLONG_MAX, length);
  if (code < 0 || !parsed) {
    send_reply(inv, EINVAL);
    return;
  }
  int level = parse_interaction_level(inv->argv[6]);
  if (get_access(path, O_RDWR, 0, level, nullptr, nullptr) != 0) {
    send_reply(inv, errno);
    return;
  }
  owned_fd object(open_no_links(path));
  if (object.fd < 0) {
    send_reply(inv, errno);
    return;
  }
  struct stat st;
  if (fstat(object.fd, &st) != 0) {
    send_reply(inv, errno);
    return;
  }
  if (!S_ISBLK(st.st_mode) || is_partition(st)) {
    send_reply(inv, EINVAL);
    return;
  }
  // The judged object itself (the magic link is the helper's own); reading
  // is enough for the control.
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", object.fd);
  owned_fd disk(open(self, O_RDONLY | O_CLOEXEC));
  if (disk.fd < 0) {
    send_reply(inv, errno);
    return;
  }
  blkpg_partition partition{};
  partition.pno = static_cast<int>(number);
  partition.start = static_cast<long long>(start);
  partition.length = static_cast<long long>(length);
  blkpg_ioctl_arg arg{};
  arg.op = code;
  arg.datalen = sizeof partition;
  arg.data = &partition;
  send_reply(inv, ioctl(disk.fd, BLKPG, &arg) == 0 ? 0 : errno);
}

command_def bless_command = {nullptr, "bless", handle_bless, 4, 4};
command_def startup_disk_command = {nullptr, "startup_disk", handle_startup_disk, 3, 3};
command_def mount_command = {nullptr, "mount", handle_mount, 3, 256};
command_def unmount_command = {nullptr, "unmount", handle_unmount, 3, 4};
command_def live_resize_command = {nullptr, "live_resize", handle_live_resize, 3, 3};
command_def processes_using_disk_command = {nullptr, "processes_using_disk", handle_processes_using_disk, 2, 2};
command_def blkpg_command = {nullptr, "blkpg", handle_blkpg, 7, 7};

} // namespace

void add_disk_commands(const disk_command_settings &chosen) {
  settings = chosen;
  add_command(&bless_command);
  add_command(&startup_disk_command);
  add_command(&mount_command);
  add_command(&unmount_command);
  add_command(&live_resize_command);
  add_command(&processes_using_disk_command);
  add_command(&blkpg_command);
}
