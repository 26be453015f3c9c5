#include "app-common/KXApp/helper/tool/helper_self_repair.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/helper/tool/helper.h"
#include "app-common/KXApp/helper/tool/helper_main.h"
#include "platform/auth/authorization.h"

namespace {

constexpr const char *kPkexec = "/usr/bin/pkexec";
constexpr const char *kSelfRepair = "--self-repair";
constexpr mode_t kClearSetUidAndWrite = 0xf7ed; // set-user-ID, group and other write cleared
constexpr mode_t kSetUid = 0x800;
constexpr mode_t kClearWrite = 0xffed;          // group and other write cleared
constexpr size_t kRelayData = 256;
constexpr size_t kRelayControl = 256;

bool forwarding_started = false; // guarded by helper_lock

struct locked {
  locked() { pthread_mutex_lock(&helper_lock); }
  ~locked() { pthread_mutex_unlock(&helper_lock); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

// A folder `folder` may hold the entry owned by `entry_uid` when no user but
// root can rename or replace that entry: the folder is root's, and writable
// by root alone, or sticky with the entry root's.
bool folder_keeps(const struct stat &folder, uid_t entry_uid) {
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != 0)
    return false;
  if (!(folder.st_mode & (S_IWGRP | S_IWOTH)))
    return true;
  return (folder.st_mode & S_ISVTX) && entry_uid == 0;
}

// Starts pkexec on the helper's own path with "--self-repair", `child_end`
// as its standard input and output: its pid, or -1 with errno.
pid_t start_privileged(int child_end) {
  const char *self = executable_path();
  std::string program = self ? self : "";
  std::string pkexec = kPkexec;
  std::string option = kSelfRepair;
  char *argv[] = {pkexec.data(), program.data(), option.data(), nullptr};
  // pkexec makes the child's environment itself; it gets only these.
  std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const char *lang = getenv("LANG"))
    environment.push_back(std::string("LANG=") + lang);
  std::vector<char *> envp;
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls: the helper has other threads.
    if (dup2(child_end, STDIN_FILENO) < 0 || dup2(child_end, STDOUT_FILENO) < 0)
      _exit(127);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return pid;
}

[[noreturn]] void restart_failed(int status) {
  fprintf(stderr, "%s: unable to restart with sufficient privileges for self-repair (%d).\n", program_name(), status);
  exit(HELPER_EXIT_REFUSED);
}

// Sends one relayed message on standard output, holding the standard-output
// lock: the bytes, with `fd` as its one descriptor when it is not -1.
bool send_relayed(const char *data, size_t length, int fd) {
  union {
    cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  bool ok = true;
  flockfile(stdout);
  if (fflush(stdout) != 0)
    ok = false;
  size_t sent = 0;
  while (ok && sent < length) {
    iovec iov = {const_cast<char *>(data) + sent, length - sent};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (fd >= 0 && sent == 0) {
      message.msg_control = control.space;
      message.msg_controllen = CMSG_SPACE(sizeof(int));
      cmsghdr *header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t n = sendmsg(fileno(stdout), &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  int error = errno;
  funlockfile(stdout);
  if (!ok) {
    fprintf(stderr, "%s: sendmsg() failed - errno %d\n", program_name(), error);
  }
  return ok;
}

// Relays the child's messages to the client until the child's stream ends
// or a send fails; whether any message came.
bool relay(int socket) {
  bool any = false;
  for (;;) {
    char data[kRelayData];
    alignas(cmsghdr) char control[kRelayControl];
    iovec iov = {data, sizeof data};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return any;
    any = true;
    // The child passes one descriptor at a time; anything else it might
    // carry is closed, never passed on.
    std::vector<int> received;
    int single = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
        continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        received.push_back(fd);
      }
    }
    if (received.size() == 1 && !(message.msg_flags & MSG_CTRUNC))
      single = received[0];
    bool ok = send_relayed(data, static_cast<size_t>(n), single);
    for (int fd : received)
      close(fd);
    if (!ok)
      return any;
  }
}

// The forwarding thread: prepares the file, starts the privileged child,
// hands it the blob, attaches it and relays its output.  Ends the process.
void *self_repair_thread(void *) {
  pthread_setname_np(pthread_self(), "Self Repair");
  fprintf(stderr, "%s: need to self-repair.\n", program_name());
  int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    fprintf(stderr, "%s: unable to open file for self-repair (%d).\n", program_name(), errno);
    exit(HELPER_EXIT_REFUSED);
  }
  struct stat st {};
  if (fstat(file, &st) != 0) {
    fprintf(stderr, "%s: unable to stat file for self-repair (%d).\n", program_name(), errno);
    exit(HELPER_EXIT_REFUSED);
  }
  // A file that is not root's must not be set-user-ID for its owner when
  // the privileged child runs it.
  if (st.st_uid != 0 && fchmod(file, st.st_mode & kClearSetUidAndWrite & 07777) != 0)
    fprintf(stderr, "%s: unable to prepare permissions for self-repair (%d).\n", program_name(), errno);
  close(file);

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    restart_failed(errno);
  pid_t child = start_privileged(sockets[1]);
  int error = errno;
  close(sockets[1]);
  if (child < 0)
    restart_failed(error);

  const AuthorizationExternalForm &blob = helper_authorization_blob();
  size_t written = 0;
  while (written < blob.bytes.size()) {
    ssize_t n = send(sockets[0], blob.bytes.data() + written, blob.bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fprintf(stderr, "%s: unable to pass auth reference to child process during self-repair (%d).\n",
              program_name(), n < 0 ? errno : EPIPE);
      exit(HELPER_EXIT_REFUSED);
    }
    written += static_cast<size_t>(n);
  }
  attach_child_socket(sockets[0]);

  if (!relay(sockets[0])) {
    // pkexec refused or failed before the child said anything.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    restart_failed(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  exit(HELPER_EXIT_STARTUP_FAILED);
}

} // namespace

int32_t forward_invocation(invocation *inv) {
  if (!inv)
    return kAuthorizationErrorInternal;
  locked hold;
  if (!forwarding_started) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, self_repair_thread, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
      fprintf(stderr, "%s: unable to start the self-repair thread (%d).\n", program_name(), error);
      return kAuthorizationErrorInternal;
    }
    forwarding_started = true;
  }
  while (child_socket_locked() < 0)
    pthread_cond_wait(&helper_condition, &helper_lock);
  const std::string &line = inv->line ? *inv->line : std::string();
  write_to_child_locked(line.data(), line.size());
  write_to_child_locked(inv->payload.data(), inv->payload.size());
  inv->forwarded = true;
  inv->sent_reply = true;
  return HELPER_FORWARDED;
}

bool privileged_start_proven() { return getuid() == 0 && geteuid() == 0 && getenv("PKEXEC_UID") != nullptr; }

bool place_only_root_can_change(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0)
    return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlink(link, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size())
    return false;
  std::string path(buffer.data(), static_cast<size_t>(n));
  // A file that lost its name (" (deleted)") has no place to judge.
  if (path.empty() || path[0] != '/')
    return false;

  int folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return false;
  struct stat folder_st {};
  bool ok = fstat(folder, &folder_st) == 0 && folder_keeps(folder_st, 0);
  size_t start = 1;
  while (ok) {
    size_t slash = path.find('/', start);
    std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (name.empty() || name == "." || name == "..") {
      ok = false;
      break;
    }
    if (slash == std::string::npos) {
      // The running file itself, at this name in this folder.
      struct stat entry {};
      ok = fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == file.st_dev &&
           entry.st_ino == file.st_ino && folder_keeps(folder_st, entry.st_uid);
      break;
    }
    int next = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat next_st {};
    ok = next >= 0 && fstat(next, &next_st) == 0 && folder_keeps(folder_st, next_st.st_uid) &&
         folder_keeps(next_st, 0);
    close(folder);
    folder = next;
    folder_st = next_st;
    start = slash + 1;
  }
  if (folder >= 0)
    close(folder);
  return ok;
}

namespace {

// The folder holding the running file `fd` and its name there: the
// kernel's name of it, found again (no link followed) and checked to be
// that very file.  -1 with errno on failure.
int folder_of_running_file(int fd, std::string &leaf) {
  struct stat file {};
  if (fstat(fd, &file) != 0)
    return -1;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlink(link, buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size() || buffer[0] != '/') {
    errno = ENOENT;
    return -1;
  }
  std::string path(buffer.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  leaf = path.substr(slash + 1);
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  int folder = open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0)
    return -1;
  struct stat entry {};
  if (fstatat(folder, leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_dev != file.st_dev ||
      entry.st_ino != file.st_ino) {
    close(folder);
    errno = ESTALE;
    return -1;
  }
  return folder;
}

// Copies the whole of `from` to `to`, then makes it durable.
bool copy_contents(int from, int to) {
  char buffer[1 << 16];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(from, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return false;
      done += w;
    }
    offset += n;
  }
  return fsync(to) == 0;
}

} // namespace

void self_repair() {
  if (geteuid() != 0) {
    fprintf(stderr, "%s: unable to repair: not running as root.\n", program_name());
    exit(HELPER_EXIT_REFUSED);
  }
  if (!privileged_start_proven()) {
    fprintf(stderr, "%s: authorisation error %d trying to self-repair.\n", program_name(),
            kAuthorizationErrorInvalidRef);
    return;
  }
  // The running file, never whatever its path names now.
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s: unable to open file for self-repair (%d).\n", program_name(), errno);
    return;
  }
  struct stat st {};
  int stat_error = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (stat_error) {
    fprintf(stderr, "%s: unable to stat file for self-repair (%d).\n", program_name(), stat_error);
    close(fd);
    return;
  }
  if (!place_only_root_can_change(fd)) {
    fprintf(stderr, "%s: unable to self-repair: its folder can be changed by other users.\n", program_name());
    close(fd);
    return;
  }
  const mode_t repaired_mode = ((st.st_mode | kSetUid) & kClearWrite) & 07777;
  if (st.st_uid == 0 && (st.st_mode & 07777) == repaired_mode && st.st_nlink == 1) {
    fprintf(stderr, "%s: self-repair complete.\n", program_name());
    close(fd);
    return;
  }
  // The repaired helper is a new file put in place by a rename.  The old
  // one first loses its set-user-ID bit: a hard link to it made anywhere
  // (it has one when its link count is above 1) must not stay privileged.
  // Where that fails nothing is replaced.
  if ((st.st_mode & S_ISUID) && fchmod(fd, st.st_mode & kClearSetUidAndWrite & 07777) != 0) {
    fprintf(stderr, "%s: unable to reset permissions (%d).\n", program_name(), errno);
    close(fd);
    return;
  }
  std::string leaf;
  int folder = folder_of_running_file(fd, leaf);
  std::string temporary = "." + leaf + ".repair";
  int copy = -1;
  if (folder >= 0) {
    // A name left by a repair that stopped half-way is reused.
    unlinkat(folder, temporary.c_str(), 0);
    copy = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  }
  if (copy < 0 || !copy_contents(fd, copy)) {
    fprintf(stderr, "%s: unable to copy the helper for self-repair (%d).\n", program_name(), errno);
  } else if (fchown(copy, 0, st.st_gid) != 0) {
    fprintf(stderr, "%s: unable to self-repair UID (%d).\n", program_name(), errno);
  } else if (fchmod(copy, repaired_mode) != 0 || renameat(folder, temporary.c_str(), folder, leaf.c_str()) != 0) {
    fprintf(stderr, "%s: unable to self-repair permissions (%d).\n", program_name(), errno);
  } else {
    fprintf(stderr, "%s: self-repair complete.\n", program_name());
    temporary.clear();
  }
  if (copy >= 0) {
    close(copy);
    if (!temporary.empty())
      unlinkat(folder, temporary.c_str(), 0);
  }
  if (folder >= 0)
    close(folder);
  close(fd);
}
