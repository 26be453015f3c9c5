#include "tests/app-common/KXApp/helper/tool/helper_run.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace {

HelperChild spawn(const std::vector<std::string> &argv, const std::string &stderr_path, bool socket) {
  int ends[2];
  int made = socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC);
  if (made != 0) {
    ADD_FAILURE() << "socketpair/pipe: " << strerror(errno);
    return {};
  }
  int ours = socket ? ends[0] : ends[0];
  int theirs = ends[1];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (socket)
    posix_spawn_file_actions_adddup2(&actions, theirs, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, theirs, 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char *> args;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(theirs);
  if (error) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(error);
    close(ours);
    return {};
  }
  return {pid, ours};
}

} // namespace

HelperChild start_over_socket(const std::vector<std::string> &argv, const std::string &stderr_path) {
  return spawn(argv, stderr_path, true);
}

HelperChild start_with_pipe(const std::vector<std::string> &argv, const std::string &stderr_path) {
  return spawn(argv, stderr_path, false);
}

PipedChild start_with_pipes(const std::vector<std::string> &argv, const std::string &stderr_path) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  std::vector<std::string> copy = argv;
  std::vector<char *> args;
  for (std::string &arg : copy)
    args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Our own standard input may be closed: a pipe's end can already be
    // descriptor 0 (then it only loses its close-on-exec flag).
    for (auto [fd, target] : {std::pair{in[0], 0}, std::pair{out[1], 1}}) {
      if (fd == target)
        fcntl(fd, F_SETFD, 0);
      else
        dup2(fd, target);
    }
    int e = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(e, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(in[1]);
    close(out[0]);
    return {};
  }
  return {pid, in[1], out[0]};
}

bool send_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string read_line(int fd) {
  std::string line;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, 60 * 1000);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0) {
      ADD_FAILURE() << "no line within a minute (so far: " << line << ")";
      return line;
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0 || c == '\n')
      return line;
    line += c;
  }
}

std::string read_rest(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

int client_exit(const std::string &output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("exit ", 0) == 0)
      return std::stoi(line.substr(5));
    if (line.rfind("signal ", 0) == 0)
      return -std::stoi(line.substr(7));
  }
  return -1000;
}

std::string client_received(const std::string &output) {
  size_t at = output.find("received ");
  if (at == std::string::npos)
    return "<none>";
  std::string hex = output.substr(at + 9, output.find('\n', at) - at - 9);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}
