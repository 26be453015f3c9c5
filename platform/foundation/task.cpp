#include "platform/foundation/task.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0)
      ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
};

// Spawn attributes under which the child starts with SIGPIPE at its default
// action, whatever this process ignores.
void init_spawn_attributes(posix_spawnattr_t &attr) {
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
}

// The argument vector posix_spawn takes, pointing into `argv`.
std::vector<char *> spawn_arguments(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

} // namespace

bool tool_exists(const std::string &name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0;
  const char *path = getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos)
      end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty())
      dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

TaskResult run_task(const std::vector<std::string> &argv, const TaskOptions &options) {
  TaskResult result;
  if (argv.empty()) {
    result.spawnError = EINVAL;
    return result;
  }
  // A tool that dies early must not kill us through a broken pipe.
  signal(SIGPIPE, SIG_IGN);

  Pipe in, out, err;
  if ((options.input && !in.open()) || (options.captureOutput && !out.open()) ||
      (options.captureError && !err.open())) {
    result.spawnError = errno;
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input)
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.captureOutput)
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  if (options.captureError)
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

  posix_spawnattr_t attr;
  init_spawn_attributes(attr);
  std::vector<char *> args = spawn_arguments(argv);

  std::vector<std::string> envStrings;
  std::vector<char *> envp;
  char **env = environ;
  if (options.environment) {
    for (const auto &[k, v] : *options.environment)
      envStrings.push_back(k + "=" + v);
    for (auto &s : envStrings)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.spawnError = rc;
    return result;
  }
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  size_t written = 0;
  const std::string *input = options.input ? &*options.input : nullptr;
  if (input && input->empty())
    in.closeEnd(1);
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (in.fd[1] >= 0) {
      inIdx = n;
      fds[n++] = {in.fd[1], POLLOUT, 0};
    }
    if (out.fd[0] >= 0) {
      outIdx = n;
      fds[n++] = {out.fd[0], POLLIN, 0};
    }
    if (err.fd[0] >= 0) {
      errIdx = n;
      fds[n++] = {err.fd[0], POLLIN, 0};
    }
    if (n == 0)
      break;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    char buf[65536];
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t w = write(in.fd[1], input->data() + written, input->size() - written);
      if (w > 0)
        written += static_cast<size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN)
        in.closeEnd(1);
      else if (written == input->size())
        in.closeEnd(1);
    }
    auto drain = [&](int idx, Pipe &p, std::string &sink) {
      if (idx < 0 || !fds[idx].revents)
        return;
      ssize_t r = read(p.fd[0], buf, sizeof buf);
      if (r > 0)
        sink.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        p.closeEnd(0);
    };
    drain(outIdx, out, result.output);
    drain(errIdx, err, result.error);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.spawnError = errno;
      return result;
    }
  }
  if (WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.terminationSignal = WTERMSIG(status);
  return result;
}

Task::Task(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {
  reaper_ = std::thread([this] { reap(); });
}

std::unique_ptr<Task> Task::launch(const std::string &path, const std::vector<std::string> &argv, int inputFd,
                                   int outputFd, int *error) {
  auto fail = [&](int e) -> std::unique_ptr<Task> {
    if (error)
      *error = e;
    return nullptr;
  };
  if (argv.empty() || inputFd < 0 || outputFd < 0)
    return fail(EINVAL);
  signal(SIGPIPE, SIG_IGN);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  init_spawn_attributes(attr);
  std::vector<char *> args = spawn_arguments(argv);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail(rc);
  // The process descriptor lets the tool be signalled and reaped without
  // the risk of meeting another process that got its pid.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(e);
  }
  fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Task>(new Task(pid, pidfd));
}

// waitid's id type for a process descriptor (P_PIDFD, which glibc's idtype_t
// does not name).
constexpr int kIdTypePidfd = 3;

void Task::reap() {
  pthread_setname_np(pthread_self(), "Task Reaper");
  siginfo_t info;
  while (waitid(static_cast<idtype_t>(kIdTypePidfd), static_cast<id_t>(pidfd_), &info, WEXITED) < 0 && errno == EINTR) {
  }
  ended_ = true;
}

void Task::terminate() {
  std::lock_guard<std::mutex> hold(joinMutex_);
  if (!reaper_.joinable())
    return;
  if (!ended_)
    syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
  reaper_.join();
}

Task::~Task() {
  terminate();
  close(pidfd_);
}
