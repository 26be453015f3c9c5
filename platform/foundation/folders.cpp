#include "platform/foundation/folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"

namespace {

// A variable of the environment, or null; a set-user-ID (or otherwise
// secure-mode) process reads none.
const char *environment(const char *name) { return secure_getenv(name); }

// An absolute value of an environment variable, or null.
const char *absoluteVariable(const char *name) {
  const char *value = environment(name);
  return value && value[0] == '/' ? value : nullptr;
}

bool secureMode() { return getauxval(AT_SECURE) != 0; }

// The home folder of the real user in the password database; none when
// unknown.
std::optional<std::string> passwordDatabaseHome() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error || !found || !found->pw_dir || found->pw_dir[0] != '/')
      return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// Test builds point every home of this table at one folder.
std::optional<std::string> testHome() {
#ifdef TAMSEL_TEST_HOME_SETTING
  if (const char *home = absoluteVariable("TAMSEL_TEST_HOME"))
    return std::string(home);
#endif
  return std::nullopt;
}

// The home of the Logs folder: never from $HOME.
std::optional<std::string> logsHome() {
  if (std::optional<std::string> home = testHome())
    return home;
  return passwordDatabaseHome();
}

// The components of a relative path; false for a ".." component.
bool splitRelative(std::string_view relative, std::vector<std::string> &components) {
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string_view::npos)
      slash = relative.size();
    std::string_view part = relative.substr(pos, slash - pos);
    if (part == "..")
      return false;
    if (!part.empty())
      components.emplace_back(part);
    pos = slash + 1;
  }
  return true;
}

// The folder a first component stands for in `domain`, or none.
std::optional<std::string> libraryBase(FolderDomain domain, const std::string &first) {
  if (first == "Logs") {
    switch (domain) {
    case FolderDomain::User:
      if (std::optional<std::string> home = logsHome())
        return *home + "/.local/state/osgrove";
      return std::nullopt;
    case FolderDomain::Local:
      return std::string("/var/log/osgrove");
    default:
      return std::nullopt;
    }
  }
  if (first == "Application Support") {
    switch (domain) {
    case FolderDomain::User:
      if (const char *data = absoluteVariable("XDG_DATA_HOME"))
        return std::string(data);
      return homeFolder() + "/.local/share";
    case FolderDomain::Local:
      return std::string("/usr/local/share");
    case FolderDomain::System:
      return std::string("/usr/share");
    default:
      return std::nullopt;
    }
  }
  if (first == "Preferences" && domain == FolderDomain::User) {
    if (const char *config = absoluteVariable("XDG_CONFIG_HOME"))
      return std::string(config);
    return homeFolder() + "/.config";
  }
  return std::nullopt;
}

std::string configHome() {
  if (const char *config = absoluteVariable("XDG_CONFIG_HOME"))
    return config;
  return homeFolder() + "/.config";
}

// Makes `path` and its missing parents, new ones with mode 0700; true when
// `path` is a folder afterwards.
bool makeFolders(const std::string &path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
    if (slash == std::string::npos)
      break;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text (the last one
// counts), with "$HOME/" replaced; none when absent or of another form.
std::optional<std::string> downloadDirFromUserDirs(const std::string &path, const std::string &home) {
  std::ifstream in(path);
  std::optional<std::string> found;
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0)
      continue;
    std::string raw = line.substr(start + key.size());
    std::string value;
    if (!raw.empty() && raw[0] == '"') {
      // A double-quoted shell word: backslash escapes the next character.
      bool closed = false;
      for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          value += raw[++i];
        } else if (raw[i] == '"') {
          closed = true;
          break;
        } else {
          value += raw[i];
        }
      }
      if (!closed)
        continue;
    } else {
      value = raw.substr(0, raw.find_first_of(" \t#"));
    }
    if (value.rfind("$HOME/", 0) == 0)
      found = home + value.substr(5);
    else if (!value.empty() && value[0] == '/')
      found = value;
  }
  return found;
}

} // namespace

std::string homeFolder() {
  if (std::optional<std::string> home = testHome())
    return *home;
  if (const char *home = absoluteVariable("HOME"))
    return home;
  return passwordDatabaseHome().value_or("/");
}

std::optional<std::string> libraryPath(FolderDomain domain, std::string_view relative, bool create) {
  std::vector<std::string> components;
  if (!splitRelative(relative, components) || components.empty())
    return std::nullopt;
  std::optional<std::string> path = libraryBase(domain, components[0]);
  if (!path)
    return std::nullopt;
  for (size_t i = 1; i < components.size(); ++i)
    *path += "/" + components[i];
  if (create && domain == FolderDomain::User) {
    if (secureMode() || !makeFolders(*path))
      return std::nullopt;
  }
  return path;
}

std::optional<std::string> applicationsFolder(FolderDomain domain) {
  switch (domain) {
  case FolderDomain::User:
    return homeFolder() + "/Applications";
  case FolderDomain::Local:
    if (std::shared_ptr<const KXBundle> bundle = KXBundle::mainBundle()) {
      const plist::Value *value = bundle->objectForInfoDictionaryKey("KXApplicationsFolder");
      if (value && value->string() && !value->string()->empty() && (*value->string())[0] == '/')
        return *value->string();
    }
    return std::string("/opt/osgrove");
  default:
    return std::nullopt;
  }
}

std::string downloadsFolder() {
  std::string home = homeFolder();
  if (std::optional<std::string> dir = downloadDirFromUserDirs(configHome() + "/user-dirs.dirs", home))
    return *dir;
  return home + "/Downloads";
}

std::optional<std::string> makePrivateTemporaryFolder(const std::string &base) {
  const std::string uid = std::to_string(geteuid());
  const std::string path = base + "/osgrove-" + uid;
  bool made = mkdir(path.c_str(), 0700) == 0;
  // The folder is looked at through a descriptor opened without following
  // a link, so what is checked is what is used.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    bool good = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (good && made && (st.st_mode & 07777) != 0700)
      good = fchmod(fd, 0700) == 0 && fstat(fd, &st) == 0;
    good = good && (st.st_mode & 07777) == 0700;
    close(fd);
    if (good)
      return path;
  }
  log_printf("Temporary folder %s is not private to this user; using a new one", path.c_str());
  std::string pattern = path + "-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    log_printf("Unable to create a temporary folder in %s (%d)", base.c_str(), errno);
    return std::nullopt;
  }
  return pattern;
}

std::optional<std::string> temporaryFolder() {
  static std::once_flag once;
  static std::optional<std::string> *folder = nullptr; // kept for the process
  std::call_once(once, [] {
    const char *tmpdir = absoluteVariable("TMPDIR");
    folder = new std::optional<std::string>(makePrivateTemporaryFolder(tmpdir ? tmpdir : "/tmp"));
  });
  return *folder;
}
