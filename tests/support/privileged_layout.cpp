#include "tests/support/privileged_layout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace testsupport {

namespace {

// A folder for the layout: the first candidate that exists, lets everyone
// through on the way down and is not mounted nosuid.
std::string layout_base(std::string *why) {
  std::vector<std::string> candidates;
  if (const char *tmp = getenv("TMPDIR"); tmp && *tmp)
    candidates.push_back(tmp);
  candidates.insert(candidates.end(), {"/tmp", "/var/tmp", "/var/lib"});
  std::string reasons;
  for (const std::string &candidate : candidates) {
    struct statvfs fs {};
    if (statvfs(candidate.c_str(), &fs) != 0)
      continue;
    if (fs.f_flag & ST_NOSUID) {
      reasons += " " + candidate + " (nosuid)";
      continue;
    }
    bool passable = true;
    for (std::filesystem::path p = candidate; p != p.root_path(); p = p.parent_path()) {
      struct stat st {};
      if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
        passable = false;
        break;
      }
    }
    if (!passable) {
      reasons += " " + candidate + " (not searchable by others)";
      continue;
    }
    return candidate;
  }
  *why = "no folder for a set-user-ID layout:" + reasons;
  return {};
}

bool make_folders(const std::string &folder) {
  std::filesystem::path p(folder);
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec)
    return false;
  return chmod(folder.c_str(), 0755) == 0;
}

bool copy_file(const std::string &from, const std::string &to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

} // namespace

std::string why_no_test_user(TestUser *user) {
  struct passwd *pw = getpwnam(kTestUserName);
  if (!pw)
    return std::string("no test user ") + kTestUserName + " (scripts/test.sh creates it)";
  struct stat st {};
  if (!pw->pw_dir || stat(pw->pw_dir, &st) != 0 || st.st_uid != pw->pw_uid)
    return std::string("the test user ") + kTestUserName + " has no home of its own";
  user->name = kTestUserName;
  user->uid = pw->pw_uid;
  user->gid = pw->pw_gid;
  user->home = pw->pw_dir;
  return {};
}

std::string production_helper_path() {
  const char *path = getenv("TAMSEL_PRODUCTION_HELPER");
  return path ? path : "";
}

PrivilegedLayout::PrivilegedLayout() {
  if (geteuid() != 0) {
    error_ = "needs root";
    return;
  }
  std::string base = layout_base(&error_);
  if (base.empty())
    return;
  std::string pattern = base + "/tamsel-layout-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    error_ = std::string("mkdtemp: ") + strerror(errno);
    return;
  }
  root_ = buffer.data();
  if (chown(root_.c_str(), 0, 0) != 0 || chmod(root_.c_str(), 0755) != 0)
    error_ = std::string("cannot make the layout root-owned: ") + strerror(errno);
}

PrivilegedLayout::~PrivilegedLayout() {
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::string PrivilegedLayout::path(const std::string &relative) const { return root_ + "/" + relative; }

bool PrivilegedLayout::install(const std::string &source, const std::string &relative, mode_t mode) {
  std::string target = path(relative);
  std::string folder = std::filesystem::path(target).parent_path();
  if (!make_folders(folder) || !copy_file(source, target) || chown(target.c_str(), 0, 0) != 0 ||
      chmod(target.c_str(), mode) != 0) {
    ADD_FAILURE() << "cannot install " << source << " as " << target << ": " << strerror(errno);
    return false;
  }
  // The build tree's own shared libraries that the program loads.
  const char *build = getenv("TAMSEL_BINARY_DIR");
  TaskResult ldd = run_tool({"ldd", source});
  std::istringstream lines(ldd.output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t arrow = line.find("=> ");
    if (arrow == std::string::npos)
      continue;
    std::string library = line.substr(arrow + 3);
    library = library.substr(0, library.find(' '));
    if (mode & S_ISUID) {
      // The loader of a set-user-ID program ignores LD_LIBRARY_PATH and
      // $ORIGIN: installed, it finds only the system's libraries.
      if (library.rfind("/lib/", 0) != 0 && library.rfind("/usr/lib/", 0) != 0 && library.rfind("/lib64/", 0) != 0) {
        ADD_FAILURE() << "the set-user-ID program " << source << " loads " << library;
        return false;
      }
      continue;
    }
    if (!build || library.rfind(std::string(build) + "/", 0) != 0)
      continue;
    std::string copy = path("lib/" + std::filesystem::path(library).filename().string());
    if (!make_folders(path("lib")) || !copy_file(library, copy) || chmod(copy.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot copy " << library << " into the layout";
      return false;
    }
    libraries_ = true;
  }
  return true;
}

std::vector<std::string> PrivilegedLayout::run_as(const TestUser &user, const std::vector<std::string> &argv) const {
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                  "--regid=" + std::to_string(user.gid), "--init-groups"};
  if (libraries_)
    out.insert(out.end(), {"--", "env", "LD_LIBRARY_PATH=" + path("lib")});
  else
    out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

} // namespace testsupport
