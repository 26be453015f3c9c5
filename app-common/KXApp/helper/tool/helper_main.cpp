#include "app-common/KXApp/helper/tool/helper_main.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <mutex>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "app-common/KXApp/helper/tool/helper.h"
#include "app-common/KXApp/helper/tool/helper_access.h"
#include "app-common/KXApp/helper/tool/helper_auth.h"
#include "app-common/KXApp/helper/tool/helper_self_repair.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/folders.h"

std::optional<password_entry> find_password_entry(uid_t uid) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error || !found)
      return std::nullopt;
    password_entry result;
    if (found->pw_name)
      result.name = found->pw_name;
    if (found->pw_dir)
      result.home = std::string(found->pw_dir);
    return result;
  }
}

namespace {

std::once_flag path_once;
std::string *path_value = nullptr; // set once, never freed
const char *name_value = "?";

std::optional<Subject> subject_value;
std::shared_ptr<Authorization> authorization_value;
AuthorizationExternalForm blob_value;

// The home folder of `uid` from the password database (never $HOME, which
// the caller of a set-user-ID program chooses); none when unknown.
std::optional<std::string> home_of(uid_t uid) {
  std::optional<password_entry> entry = find_password_entry(uid);
  if (!entry || !entry->home)
    return std::nullopt;
  return entry->home;
}

// `text` with the pattern characters of glob(3) escaped.
std::string glob_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

// The file-system ids of the calling thread become the real user's while it
// looks into the user's folders, so that no link there lets root's rights
// reach further; they are restored when it is done.
class as_real_user_files {
public:
  as_real_user_files() : uid_(setfsuid(getuid())), gid_(setfsgid(getgid())) {}
  ~as_real_user_files() {
    setfsgid(gid_);
    setfsuid(uid_);
  }
  as_real_user_files(const as_real_user_files &) = delete;
  as_real_user_files &operator=(const as_real_user_files &) = delete;

private:
  int uid_;
  int gid_;
};

// The last match of `pattern` in sorted order.
std::optional<std::string> last_match(const std::string &pattern) {
  glob_t matches{};
  std::optional<std::string> last;
  if (glob(pattern.c_str(), 0, nullptr, &matches) == 0 && matches.gl_pathc > 0)
    last = matches.gl_pathv[matches.gl_pathc - 1];
  globfree(&matches);
  return last;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string parent_folder(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Reads the client's 32-byte external form; false, with errno, when input
// ends or fails first.  Reads nothing past those bytes.
bool read_authorization_blob(AuthorizationExternalForm &form) {
  size_t have = 0;
  errno = 0;
  while (have < form.bytes.size()) {
    ssize_t n = read(STDIN_FILENO, form.bytes.data() + have, form.bytes.size() - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

void log_subject(const Subject &subject) {
  std::string groups;
  for (gid_t group : subject.groups()) {
    if (!groups.empty())
      groups += ',';
    groups += std::to_string(group);
  }
  fprintf(stderr, "%s: subject pid %d uid %u gid %u groups %s start %llu\n", program_name(),
          static_cast<int>(subject.pid()), static_cast<unsigned>(subject.uid()), static_cast<unsigned>(subject.gid()),
          groups.c_str(), static_cast<unsigned long long>(subject.startTime()));
}

// Replaces the process by Osgrove Crash Reporter, run as the real user with
// only its path as argument; returns when it cannot be started.
void launch_crash_reporter() {
  std::string path = crash_reporter_path();
  std::vector<std::string> environment = session_environment(getuid());
  std::vector<char *> envp;
  for (std::string &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  char *argv[] = {path.data(), nullptr};

  // Every id becomes the real one, group first (while the rights to change
  // it remain), and the result is checked before anything runs.
  uid_t uid = getuid();
  gid_t gid = getgid();
  bool dropped = setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
  if (dropped) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    dropped = getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 && ruid == uid &&
              euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid;
  }
  if (dropped) {
    fflush(stdout);
    fflush(stderr);
    // Only standard input, output and error reach the reporter.
    if (close_range(3, ~0u, 0) == 0)
      execve(path.c_str(), argv, envp.data());
  }
  fprintf(stderr, "Unable to launch Osgrove Crash Reporter\n");
}

// After input ended: waits up to five seconds for a crash log newer than
// the snapshot and, when one comes, starts the reporter.
void crash_log_watch(const std::optional<std::string> &snapshot) {
  std::optional<std::string> found;
  for (int check = 0; check < 5; ++check) {
    std::optional<std::string> newest = find_newest_crash_log();
    if (newest && (!snapshot || *newest > *snapshot)) {
      found = std::move(newest);
      break;
    }
    sleep(1);
  }
  if (!found)
    return;
  fprintf(stderr, "Found new crash log: %s\n", found->c_str());
  launch_crash_reporter();
}

} // namespace

const char *executable_path() {
  std::call_once(path_once, [] {
    size_t size = 1024;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<char> buffer(size);
      ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (n < 0)
        return;
      if (static_cast<size_t>(n) < buffer.size()) {
        path_value = new std::string(buffer.data(), static_cast<size_t>(n));
        size_t slash = path_value->rfind('/');
        name_value = path_value->c_str() + (slash == std::string::npos ? 0 : slash + 1);
        return;
      }
      // Cut short: once more with the size the system allows for a path.
      struct stat link {};
      size_t wanted = lstat("/proc/self/exe", &link) == 0 ? static_cast<size_t>(link.st_size) + 1 : 0;
      size = std::max<size_t>(wanted, PATH_MAX);
    }
    fprintf(stderr, "%s: executable path does not fit.\n", program_name());
    abort();
  });
  return path_value ? path_value->c_str() : nullptr;
}

const char *program_name() { return name_value; }

std::vector<std::string> session_environment(uid_t uid) {
  // A window needs the user's display and session; nothing else passes.
  std::vector<std::string> environment;
  for (const char *name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LANG"}) {
    if (const char *value = getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  if (std::optional<std::string> home = home_of(uid))
    environment.push_back("HOME=" + *home);
  return environment;
}

int32_t check_parent_signature(pid_t pid) {
  const Subject *subject = helper_subject();
  const char *self = executable_path();
  if (!subject || !self)
    return HELPER_PARENT_CHECK_UNAVAILABLE;
  // The client that made the socket must be the process that started us,
  // whatever the check of its program below does.
  if (subject->pid() != pid || getppid() != pid)
    return HELPER_PARENT_CHECK_FAILED;
  // A read-only "/" (a bootable disc) skips only the check of the program.
  struct statvfs root {};
  const bool read_only_root = statvfs("/", &root) == 0 && (root.f_flag & ST_RDONLY);
  struct stat parent {}, own {}, application {};
  bool have_application = false;
  if (!read_only_root) {
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (stat(exe.c_str(), &parent) != 0 || stat("/proc/self/exe", &own) != 0)
      return HELPER_PARENT_CHECK_UNAVAILABLE;
    have_application = stat((parent_folder(self) + "/Tamsel").c_str(), &application) == 0;
  }
  // What was read must still belong to that process: alive (its pid not
  // reused), still our parent, with the start time recorded.
  if (!subject->alive() || getppid() != pid || process_start_time(pid) != subject->startTime())
    return HELPER_PARENT_CHECK_UNAVAILABLE;
  if (read_only_root || same_file(parent, own) || (have_application && same_file(parent, application)))
    return 0;
  return HELPER_PARENT_CHECK_FAILED;
}

namespace {

// A helper file with more than one link: each other link keeps this copy
// (set-user-ID) when the helper is replaced; replacing strips it, but the
// operator should know.
void log_hard_links() {
  struct stat own {};
  if (stat("/proc/self/exe", &own) == 0 && own.st_nlink > 1)
    fprintf(stderr, "%s: warning: the helper file has %ju hard links.\n", program_name(),
            static_cast<uintmax_t>(own.st_nlink));
}

} // namespace

std::optional<std::string> find_newest_crash_log() {
  // The user's Logs folder lies in the password database's home.
  as_real_user_files files;
  std::optional<std::string> found[2];
  const char *folders[2] = {"Logs/DiagnosticReports", "Logs/CrashReporter"};
  for (int i = 0; i < 2; ++i) {
    if (std::optional<std::string> folder = libraryPath(FolderDomain::User, folders[i]))
      found[i] = last_match(glob_escape(*folder + "/") + "Tamsel*.crash");
  }
  if (!found[0] || !found[1])
    return found[0] ? found[0] : found[1];
  struct stat first {}, second {};
  bool have_first = stat(found[0]->c_str(), &first) == 0;
  bool have_second = stat(found[1]->c_str(), &second) == 0;
  if (!have_first || !have_second)
    return have_first ? found[0] : found[1];
  if (second.st_mtim.tv_sec > first.st_mtim.tv_sec ||
      (second.st_mtim.tv_sec == first.st_mtim.tv_sec && second.st_mtim.tv_nsec > first.st_mtim.tv_nsec))
    return found[1];
  return found[0];
}

std::string crash_reporter_path() {
  const char *self = executable_path();
  std::string contents = parent_folder(parent_folder(self ? self : ""));
  char path[PATH_MAX + 128];
  snprintf(path, sizeof path, "%s/Osgrove Crash Reporter.app/Contents/MacOS/Osgrove Crash Reporter", contents.c_str());
  return path;
}

const Subject *helper_subject() { return subject_value ? &*subject_value : nullptr; }
std::shared_ptr<Authorization> helper_authorization() { return authorization_value; }
const AuthorizationExternalForm &helper_authorization_blob() { return blob_value; }

int helper_main(int argc, char **argv, const helper_build &build) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  set_assertion_mode(AssertionMode::Abort);
  if (!executable_path()) {
    fprintf(stderr, "%s: unable to get executable path.\n", program_name());
    return HELPER_EXIT_STARTUP_FAILED;
  }
  fprintf(stderr, "%s: Started\n", program_name());
  log_hard_links();

  bool test_mode = false;
  bool self_repair_mode = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--self-repair") == 0) {
      self_repair();
      self_repair_mode = true;
    } else if (strcmp(argv[i], "--test-mode") == 0) {
      test_mode = true;
    }
  }

  std::optional<std::string> snapshot = find_newest_crash_log();

  if (test_mode) {
    int32_t status = 0;
    authorization_value = Authorization::create(&status);
    if (!authorization_value) {
      fprintf(stderr, "%s: unable to create authorisation reference (%d).\n", program_name(), status);
      return HELPER_EXIT_STARTUP_FAILED;
    }
    // What a privileged child is handed.
    authorization_value->makeExternalForm(blob_value);
    fprintf(stderr, "Ready to accept commands\n");
  } else {
    if (!read_authorization_blob(blob_value)) {
      fprintf(stderr, "%s: unable to read authorisation data (%d).\n", program_name(), errno);
      return HELPER_EXIT_STARTUP_FAILED;
    }
    // The bytes name no one and grant nothing: they are kept for a
    // privileged child; every request is authorised against the subject.
    int32_t status = 0;
    authorization_value = Authorization::createFromExternalForm(blob_value, &status);
    if (!authorization_value) {
      fprintf(stderr, "%s: unable to internalize authorisation data (%d).\n", program_name(), status);
      return HELPER_EXIT_STARTUP_FAILED;
    }
  }

  // The client, as the kernel names it; a client already gone is refused
  // before anything is written.
  int error = 0;
  subject_value = Subject::fromSocket(STDIN_FILENO, &error);
  if (!subject_value) {
    fprintf(stderr, "%s: unable to identify the client (%d).\n", program_name(), error);
    return HELPER_EXIT_REFUSED;
  }
  if (build.log_subject)
    log_subject(*subject_value);
  if (!build.any_parent) {
    int32_t status = check_parent_signature(getppid());
    if (status != 0) {
      fprintf(stderr, "%s: the client is not the application (%d).\n", program_name(), status);
      return HELPER_EXIT_REFUSED;
    }
  }

  set_helper_authoriser(build.make_authoriser ? build.make_authoriser() : std::make_unique<PolkitAuthoriser>());
  add_install_commands(build.install);
  add_disk_commands(build.disk_commands);
  add_auth_commands();
  add_access_commands();
  atexit(run_pending_abort_handlers);
  command_loop();
  if (self_repair_mode)
    return HELPER_EXIT_OK;
  crash_log_watch(snapshot);
  return HELPER_EXIT_OK;
}
