#include "platform/auth/authoriser.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/auth/authorization.h"

namespace {

struct RightAction {
  const char *right;
  bool per_path;
  const char *action;
};

// Every right the helper asks for, and its action in the shipped policy.
constexpr RightAction kActions[] = {
    {kRightAdmin, false, "com.osgrove-systems.tamsel.admin"},
    {kRightOpenRead, true, "com.osgrove-systems.tamsel.openfile.read"},
    {kRightOpenWrite, true, "com.osgrove-systems.tamsel.openfile.write"},
    {kRightOpenCreate, true, "com.osgrove-systems.tamsel.openfile.create"},
    {kRightStartupDisk, false, "com.osgrove-systems.tamsel.startupdisk"},
    {kRightRepartition, false, "com.osgrove-systems.repartition"},
};

// Runs `argv` (argv[0] the program's path) as root in every id, with an
// empty environment, /dev/null as standard input and output (the helper's
// standard output is its socket) and only standard error shared.  Answers
// the wait status, or -1 when it could not be started.
int run_as_root(std::vector<std::string> argv) {
  std::vector<char *> args;
  for (std::string &arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  char *environment[] = {nullptr};
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0)
    return -1;
  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (setresgid(0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setresuid(0, 0, 0) != 0)
      _exit(126);
    if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
      _exit(126);
    if (close_range(3, ~0u, 0) != 0)
      _exit(126);
    execve(args[0], args.data(), environment);
    _exit(127);
  }
  close(null_fd);
  if (child < 0)
    return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  return status;
}

} // namespace

std::optional<PolkitRequest> polkit_request_for(std::string_view right, const std::optional<std::string> &path) {
  for (const RightAction &entry : kActions) {
    if (right != entry.right)
      continue;
    if (entry.per_path != path.has_value() || (path && path->empty()))
      return std::nullopt;
    return PolkitRequest{entry.action, path};
  }
  return std::nullopt;
}

std::pair<std::string, std::optional<std::string>> split_right_name(std::string_view name) {
  for (const RightAction &entry : kActions) {
    std::string_view prefix = entry.right;
    if (entry.per_path && name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix)
      return {std::string(prefix), std::string(name.substr(prefix.size()))};
  }
  return {std::string(name), std::nullopt};
}

int32_t pkcheck_status(int exit_status) {
  switch (exit_status) {
  case 0:
    return kAuthorizationSuccess;
  case 1:
    return kAuthorizationErrorDenied;
  case 2:
    return kAuthorizationErrorInteractionNotAllowed;
  case 3:
    return kAuthorizationErrorCanceled;
  default:
    return kAuthorizationErrorInternal;
  }
}

int32_t PolkitAuthoriser::check(const Subject &subject, const std::string &right,
                                const std::optional<std::string> &path, bool interaction) {
  std::optional<PolkitRequest> request = polkit_request_for(right, path);
  if (!request)
    return kAuthorizationErrorDenied;
  // The subject as polkit names a process: pid, start time and the uid the
  // kernel reported for the socket.  polkit believes the uid a root caller
  // names, so it is never anything but the subject's.
  if (!subject.alive())
    return kAuthorizationErrorInternal;
  std::string process = std::to_string(subject.pid()) + "," + std::to_string(subject.startTime()) + "," +
                        std::to_string(subject.uid());
  std::vector<std::string> argv = {pkcheck_, "--action-id", request->action, "--process", process};
  if (interaction)
    argv.push_back("--allow-user-interaction");
  if (request->path) {
    argv.push_back("--detail");
    argv.push_back("path");
    argv.push_back(*request->path);
  }
  int status = run_as_root(std::move(argv));
  if (status < 0 || !WIFEXITED(status))
    return kAuthorizationErrorInternal;
  return pkcheck_status(WEXITSTATUS(status));
}

int32_t PolkitAuthoriser::defined(const std::string &right) {
  std::pair<std::string, std::optional<std::string>> split = split_right_name(right);
  std::optional<PolkitRequest> request = polkit_request_for(split.first, split.second);
  if (!request)
    return kAuthorizationErrorDenied;
  int status = run_as_root({pkaction_, "--action-id", request->action});
  if (status < 0 || !WIFEXITED(status))
    return kAuthorizationErrorInternal;
  return WEXITSTATUS(status);
}
