#include "tests/support/polkit.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {

const char *kPkcheck = "/usr/bin/pkcheck";
const char *kPkaction = "/usr/bin/pkaction";
const char *kRulesFolder = "/etc/polkit-1/rules.d";

// Runs `argv` with standard input, output and error on /dev/null (unless
// `out` names a file for the output); its exit status, -1 when it did not
// exit.
int run_quietly(const std::vector<std::string> &argv, const std::string &out = "") {
  std::vector<char *> args;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    int out_fd = out.empty() ? null_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(null_fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void pause_briefly() {
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

unsigned long long start_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22)
      return std::stoull(field);
  }
  return 0;
}

std::atomic<int> rules_count{0};

} // namespace

std::string why_no_polkit() {
  std::string why = why_no_root();
  if (!why.empty())
    return why + " to ask polkit for another user's process";
  if (access(kPkcheck, X_OK) != 0 || access(kPkaction, X_OK) != 0)
    return "polkitd is not installed (pkcheck, pkaction)";
  if (access("/run/dbus/system_bus_socket", F_OK) != 0)
    return "no system bus (scripts/test.sh starts dbus-daemon and polkitd)";
  if (run_quietly({kPkaction, "--action-id", "com.osgrove-systems.tamsel.admin"}) != 0)
    return "polkitd does not answer or the helper's policy is not installed (scripts/test.sh does both)";
  return {};
}

UserProcess::UserProcess(uid_t uid, gid_t gid) : uid_(uid) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    return;
  // An abstract name of our own, connected to by the child once it is the
  // user.
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::string name = "tamsel-test-subject-" + std::to_string(getpid()) + "-" + std::to_string(rules_count++);
  memcpy(address.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(listener, 1) != 0) {
    close(listener);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
      _exit(1);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&address), length) != 0)
      _exit(1);
    char byte;
    (void)!read(s, &byte, 1); // until our end closes
    _exit(0);
  }
  if (pid < 0) {
    close(listener);
    return;
  }
  pid_ = pid;
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, 60000) == 1)
    socket_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  start_ = start_time_of(pid);
}

UserProcess::~UserProcess() {
  if (socket_ >= 0)
    close(socket_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string UserProcess::process() const {
  return std::to_string(pid_) + "," + std::to_string(start_) + "," + std::to_string(uid_);
}

int run_pkcheck(const std::string &process, const std::string &action, bool interaction, const std::string &path) {
  std::vector<std::string> argv = {kPkcheck, "--action-id", action, "--process", process};
  if (interaction)
    argv.push_back("--allow-user-interaction");
  if (!path.empty())
    argv.insert(argv.end(), {"--detail", "path", path});
  return run_quietly(argv);
}

PolkitRules::PolkitRules(const std::string &rules, const std::string &probe) : probe_(probe) {
  token_ = std::to_string(getpid()) + "-" + std::to_string(rules_count++);
  path_ = std::string(kRulesFolder) + "/10-tamsel-test-" + token_ + ".rules";
  std::string text = "polkit.addRule(function(action, subject) {\n"
                     "  if (action.id == \"com.osgrove-systems.tamsel.openfile.read\" &&\n"
                     "      action.lookup(\"path\") == \"/probe/" +
                     token_ +
                     "\")\n"
                     "    return polkit.Result.YES;\n"
                     "});\n" +
                     rules;
  std::string temporary = path_ + ".new";
  {
    std::ofstream file(temporary);
    file << text;
    if (!file.good())
      return;
  }
  if (rename(temporary.c_str(), path_.c_str()) != 0)
    return;
  applied_ = wait_for(0);
}

PolkitRules::~PolkitRules() {
  unlink(path_.c_str());
  wait_for(2);
}

bool PolkitRules::wait_for(int status) const {
  for (int attempt = 0; attempt < 1500; ++attempt) {
    if (run_pkcheck(probe_, "com.osgrove-systems.tamsel.openfile.read", false, "/probe/" + token_) == status)
      return true;
    pause_briefly();
  }
  return false;
}

FakeAgent::FakeAgent(const std::string &process, bool approve, const std::string &log) : log_(log) {
  std::vector<std::string> parts;
  std::istringstream fields(process);
  std::string part;
  while (std::getline(fields, part, ','))
    parts.push_back(part);
  if (parts.size() != 3)
    return;
  const char *source = getenv("TAMSEL_SOURCE_DIR");
  std::string script = std::string(source ? source : ".") + "/tests/support/fake_polkit_agent.py";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return;
  pid_t pid = fork();
  if (pid == 0) {
    if (out[1] == 1)
      fcntl(1, F_SETFD, 0);
    else
      dup2(out[1], 1);
    execl("/usr/bin/python3", "python3", script.c_str(), parts[0].c_str(), parts[1].c_str(), parts[2].c_str(),
          approve ? "approve" : "cancel", log.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  pid_ = pid;
  std::string line;
  char c;
  struct pollfd p = {out[0], POLLIN, 0};
  while (poll(&p, 1, 60000) == 1 && read(out[0], &c, 1) == 1 && c != '\n')
    line += c;
  close(out[0]);
  ready_ = line == "ready";
}

FakeAgent::~FakeAgent() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<std::string> FakeAgent::events() const {
  std::vector<std::string> lines;
  std::ifstream file(log_);
  std::string line;
  while (std::getline(file, line))
    lines.push_back(line);
  return lines;
}

int FakeAgent::dialogs() const {
  int count = 0;
  for (const std::string &line : events())
    count += line.rfind("begin ", 0) == 0;
  return count;
}

} // namespace testsupport
