#include "tests/support/xvfb.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace testsupport {

namespace {

// How long a starting server may take to accept clients.
constexpr int kStartMilliseconds = 20000;

void putCounted(std::string &out, const std::string &bytes) {
  out.push_back(static_cast<char>((bytes.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(bytes.size() & 0xff));
  out += bytes;
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry of family "wild"
// (any address, any display number): the display is only known once the
// server has started, and the server itself reads the same file.
std::string authorityEntry(const std::string &cookie) {
  std::string entry;
  entry.push_back('\xff');
  entry.push_back('\xff');
  putCounted(entry, "");
  putCounted(entry, "");
  putCounted(entry, "MIT-MAGIC-COOKIE-1");
  putCounted(entry, cookie);
  return entry;
}

std::string logTail(const std::string &path) {
  std::string log = read_file(path);
  if (log.size() > 2000)
    log = "..." + log.substr(log.size() - 2000);
  return log;
}

} // namespace

XvfbServer::XvfbServer(const std::string &screen) {
  authority_ = dir_.file("Xauthority");
  log_ = dir_.file("xvfb.log");
  if (!tool_exists("Xvfb")) {
    error_ = "Xvfb is not installed";
    return;
  }
  std::string cookie(16, '\0');
  if (getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
    error_ = std::string("getrandom: ") + strerror(errno);
    return;
  }
  int fd = open(authority_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string entry = authorityEntry(cookie);
  if (fd < 0 || write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
    error_ = "cannot write " + authority_ + ": " + strerror(errno);
    if (fd >= 0)
      close(fd);
    return;
  }
  close(fd);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-auth", authority_, "-nolisten", "tcp",
                                   "-screen", "0", screen, "-noreset"};
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  if (rc != 0) {
    close(ready[0]);
    error_ = std::string("cannot start Xvfb: ") + strerror(rc);
    return;
  }
  pid_ = pid;

  // The server writes its display number to descriptor 3 once it listens.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMilliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "Xvfb did not report a display within " + std::to_string(kStartMilliseconds / 1000) + " s";
      break;
    }
    pollfd p = {ready[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      continue;
    char buf[32];
    ssize_t got = read(ready[0], buf, sizeof buf);
    if (got > 0) {
      number.append(buf, static_cast<size_t>(got));
      if (number.find('\n') != std::string::npos)
        break;
      continue;
    }
    error_ = "Xvfb ended before it accepted clients";
    break;
  }
  close(ready[0]);
  if (error_.empty()) {
    number.resize(number.find('\n'));
    display_ = ":" + number;
  } else {
    error_ += "; its log:\n" + logTail(log_);
  }
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; i++) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR))
      return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

std::map<std::string, std::string> XvfbServer::clientEnvironment() const {
  return {{"DISPLAY", display_}, {"XAUTHORITY", authority_}};
}

std::map<std::string, std::string> XvfbServer::environmentForTools() const {
  std::map<std::string, std::string> env;
  for (char **e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos)
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto &[k, v] : clientEnvironment())
    env[k] = v;
  return env;
}

XvfbServer &shared_xvfb() {
  static XvfbServer server;
  return server;
}

std::string why_no_xvfb() {
  for (const char *tool : {"Xvfb", "xdotool", "import"})
    if (!tool_exists(tool))
      return std::string(tool) + " is not installed";
  const XvfbServer &server = shared_xvfb();
  if (!server.running())
    return "the test X server did not start: " + server.error();
  return {};
}

} // namespace testsupport
