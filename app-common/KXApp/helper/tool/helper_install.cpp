#include "app-common/KXApp/helper/tool/helper_install.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/helper/tool/helper.h"
#include "app-common/KXApp/helper/tool/helper_auth.h"
#include "app-common/KXApp/helper/tool/helper_main.h"
#include "app-common/KXApp/helper/tool/helper_paths.h"
#include "app-common/KXApp/utils.h"

namespace {

install_settings settings;

// The program `path` names for open_path, or "" when it names none (or
// none the calling thread may see: it looks with the client's rights).
std::string program_of(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return "";
  if (S_ISREG(st.st_mode))
    return (st.st_mode & 0111) ? path : "";
  if (!S_ISDIR(st.st_mode))
    return "";
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  std::string name = folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
    name.erase(name.size() - 4);
  if (name.empty() || name == "." || name == "..")
    return "";
  std::string program = folder + "/Contents/MacOS/" + name;
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
    return "";
  return program;
}

// A file of an installed tree whose set-user-ID or set-group-ID bit was
// cleared before the tree was replaced, and its mode before.
struct stripped_file {
  int fd;
  mode_t mode;
};

constexpr int kDeepestTree = 256;

// Clears the set-user-ID and set-group-ID bits of `name` in `folder` and of
// everything below it (no link followed, no other file system entered):
// a hard link made anywhere to a file of a tree being replaced must not
// keep a privileged copy of it alive.  The files changed are added to
// `stripped`.  False, with errno, when one could not be changed.
bool strip_privileges(int folder, const char *name, dev_t device, int depth, std::vector<stripped_file> &stripped) {
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT && depth == 0; // no target yet
  if (st.st_dev != device && depth > 0)
    return true;
  if (S_ISREG(st.st_mode)) {
    if (!(st.st_mode & (S_ISUID | S_ISGID)))
      return true;
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return false;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
      close(fd);
      errno = ESTALE; // replaced meanwhile
      return false;
    }
    if (fchmod(fd, opened.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) {
      int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    stripped.push_back({fd, static_cast<mode_t>(opened.st_mode & 07777)});
    return true;
  }
  if (!S_ISDIR(st.st_mode))
    return true;
  if (depth >= kDeepestTree) {
    errno = ELOOP;
    return false;
  }
  int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0)
    return false;
  DIR *entries = fdopendir(inner);
  if (!entries) {
    close(inner);
    return false;
  }
  bool ok = true;
  errno = 0;
  while (ok) {
    struct dirent *entry = readdir(entries);
    if (!entry) {
      ok = errno == 0;
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    ok = strip_privileges(dirfd(entries), entry->d_name, st.st_dev, depth + 1, stripped);
    errno = 0;
  }
  int error = errno;
  closedir(entries);
  errno = error;
  return ok;
}

// Gives the stripped files their modes back (the tree stays installed) or
// only closes them; always empties the list.
void finish_stripped(std::vector<stripped_file> &stripped, bool restore) {
  for (const stripped_file &file : stripped) {
    if (restore && fchmod(file.fd, file.mode) != 0)
      fprintf(stderr, "insthelper: cannot give a file its mode %o back (%d)\n", static_cast<unsigned>(file.mode), errno);
    close(file.fd);
  }
  stripped.clear();
}

// The relaunch of exec_on_term: its launched flag, polled by the abort
// handler (which may run on the exiting main thread).
struct relaunch {
  std::atomic<bool> launched{false};
};

// At the invocation's end or at exit: waits until the relaunch has been
// started, or the command was aborted.  (The command reaches end of file
// at the latest when input ends: a write end nobody fetched is closed
// then.)
void exec_on_term_abort(invocation *inv) {
  std::shared_ptr<relaunch> state = std::static_pointer_cast<relaunch>(inv->extra);
  while (state && !state->launched && !inv->aborted)
    sleep(1);
}

void handle_exec_on_term(invocation *inv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    send_reply(inv, errno);
    return;
  }
  send_reply_with_fd(inv, fds[1]);
  auto state = std::make_shared<relaunch>();
  inv->extra = state; // published to the abort handler by the helper lock
  set_abort_handler(inv, exec_on_term_abort);
  char byte;
  for (;;) {
    ssize_t n = read(fds[0], &byte, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
  }
  close(fds[0]);
  // The client's end closes when it quits, and with it the client's input:
  // an ABORT it sent before quitting may still be unread.  The relaunch
  // waits for the end of that input.
  wait_for_end_of_input();
  if (!inv->aborted) {
    open_path(inv->argv[1]);
    state->launched = true;
  }
}

// install SOURCE TARGET [unused]: a copy of SOURCE is made in a private
// work folder beside TARGET and swapped in with two renames; the work
// folder, with the previous copy in it, is removed.
void handle_install(invocation *inv) {
  // The administrator right first, always: as root every mkdtemp below
  // succeeds, so asking only after a permission error would let any user
  // copy a tree of theirs over any path.
  int32_t status = obtain_authorization(nullptr, AUTH_INTERACTION);
  if (status != 0) {
    if (status != HELPER_FORWARDED)
      send_reply(inv, status);
    return;
  }
  const std::string &source = inv->argv[1];
  const std::string &target = inv->argv[2];
  std::string pattern = target + ".XXXXXX";
  std::vector<char> folder(pattern.begin(), pattern.end());
  folder.push_back('\0');
  if (!mkdtemp(folder.data())) {
    int error = errno;
    if (error != EPERM && error != EACCES)
      fprintf(stderr, "insthelper: mkdtemp failed (%d)\n", error);
    send_reply(inv, error);
    return;
  }
  const std::string work = folder.data();
  const std::string old_copy = work + "/old";
  const std::string new_copy = work + "/new";

  int result = 0;
  bool keep_work = false;
  copy_options options;
  options.flags = COPY_FOLDER_CONTENTS;
  std::vector<stripped_file> stripped;
  struct stat target_st {};
  if (!copy_file(source.c_str(), new_copy.c_str(), &options)) {
    result = HELPER_INSTALL_FAILED;
  } else if (lstat(target.c_str(), &target_st) == 0 &&
             !strip_privileges(AT_FDCWD, target.c_str(), target_st.st_dev, 0, stripped)) {
    // The installed tree (the helper in it) loses its set-user-ID bits
    // before it is replaced, or it is not replaced.
    fprintf(stderr, "insthelper: cannot clear the set-user-ID bits of %s (%d)\n", target.c_str(), errno);
    finish_stripped(stripped, true);
    result = HELPER_INSTALL_FAILED;
  } else {
    bool had_target = rename(target.c_str(), old_copy.c_str()) == 0;
    if (!had_target && errno != ENOENT) {
      fprintf(stderr, "insthelper: rename (1) failed (%d)\n", errno);
      finish_stripped(stripped, true);
      result = HELPER_INSTALL_FAILED;
    } else {
      int renamed;
      if (settings.fail_second_rename) {
        errno = EIO;
        renamed = -1;
      } else {
        renamed = rename(new_copy.c_str(), target.c_str());
      }
      if (renamed != 0) {
        fprintf(stderr, "insthelper: rename (2) failed (%d)\n", errno);
        result = HELPER_INSTALL_FAILED;
        // The previous copy goes back, as it was; where it cannot, it is
        // not removed (and stays without its set-user-ID bits).
        if (had_target && rename(old_copy.c_str(), target.c_str()) != 0) {
          fprintf(stderr, "insthelper: the previous copy stays at %s (%d)\n", old_copy.c_str(), errno);
          keep_work = true;
          finish_stripped(stripped, false);
        } else {
          finish_stripped(stripped, true);
        }
      }
      finish_stripped(stripped, false);
    }
  }
  // "--": a work folder whose name starts with "-" is no option of rm's.
  if (!keep_work)
    run_tool("/bin/rm", "-rf", "--", "%s", work.c_str(), static_cast<const char *>(nullptr));
  send_reply(inv, result);
}

command_def install_command = {nullptr, "install", handle_install, 3, 4};
command_def exec_on_term_command = {nullptr, "exec_on_term", handle_exec_on_term, 2, 2};

} // namespace

int open_path(const std::string &path) {
  const Subject *subject = helper_subject();
  // The client's path is looked at with the client's rights: a bundle in a
  // folder closed to it is answered as one that is not there.
  std::string program;
  {
    subject_file_rights rights(subject);
    if (subject && rights.ok())
      program = program_of(path);
  }
  if (program.empty() || !subject) {
    fprintf(stderr, "open: cannot open %s\n", path.c_str());
    return 1;
  }
  const uid_t uid = subject->uid();
  const gid_t gid = subject->gid();
  const std::vector<gid_t> groups = subject->groups();
  std::vector<std::string> environment = session_environment(uid);
  std::vector<char *> envp;
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  char *argv[] = {program.data(), nullptr};
  // A helper without root (not yet relaying to a privileged child) runs as
  // the client already and keeps its ids; under any other ids it starts
  // nothing.
  const bool change_ids = geteuid() == 0;
  if (!change_ids && (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid)) {
    fprintf(stderr, "open: cannot start %s as the client\n", program.c_str());
    return 1;
  }
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0)
    return 1;

  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    // Only async-signal-safe calls (the helper has other threads); the
    // system calls themselves, this child having a single thread.  Groups,
    // then the group, then the user, each checked, and the result read
    // back: nothing starts with any id of root's left.
    if (change_ids && (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
                       syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0))
      _exit(1);
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 || syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0 ||
        ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid)
      _exit(1);
    // The program outlives this child: open does not wait for it.
    pid_t program_pid = fork();
    if (program_pid != 0)
      _exit(program_pid < 0 ? 1 : 0);
    setsid();
    if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
      _exit(1);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
      _exit(1);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(null_fd);
  if (child < 0)
    return 1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR)
      return 1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "open: cannot start %s as the client\n", program.c_str());
    return 1;
  }
  return 0;
}

void add_install_commands(const install_settings &chosen) {
  settings = chosen;
  add_command(&exec_on_term_command);
  add_command(&install_command);
}
