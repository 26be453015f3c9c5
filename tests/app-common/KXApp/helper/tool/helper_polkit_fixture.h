// The fixture of the polkit tests: the production helper installed
// set-user-ID root beside the test client "Tamsel" in a layout, the test
// user, rules for that user in force while an object lives, and the client
// performing commands as the user (optionally with a fake agent).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/auth/subject.h"
#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/polkit.h"
#include "tests/support/privileged_layout.h"

namespace helper_polkit {

using testsupport::FakeAgent;
using testsupport::PolkitRules;
using testsupport::PrivilegedLayout;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TestUser;
using testsupport::UserProcess;

inline const char *kHelper = "bin/Tamsel Helper";

// The lines of `text`.
inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

class HelperPolkit : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PRIVILEGED_SETUP(layout, user);
    REQUIRE_POLKIT();
    ASSERT_TRUE(layout.install(testsupport::production_helper_path(), kHelper, 04755));
    ASSERT_TRUE(layout.install(TEST_CLIENT, "bin/Tamsel", 0755));
    probe = std::make_unique<UserProcess>(user.uid, user.gid);
    ASSERT_TRUE(probe->ok());
  }

  // Rules for the test user only, in force until the object goes.
  std::unique_ptr<PolkitRules> rules(const std::string &body) {
    auto made = std::make_unique<PolkitRules>("polkit.addRule(function(action, subject) {\n"
                                              "  if (subject.user != \"" +
                                                  user.name + "\") return;\n" + body + "});\n",
                                              probe->process());
    EXPECT_TRUE(made->applied());
    return made;
  }

  // A root-owned scratch file.
  std::string scratch(const std::string &name) {
    std::string path = dir.file(name);
    std::ofstream(path) << "scratch";
    EXPECT_EQ(chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(chmod(path.c_str(), 0644), 0);
    return path;
  }
  std::pair<uid_t, gid_t> owner(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
  }
  std::string chown_to_user(const std::string &path) {
    return "chown " + path + " " + std::to_string(user.uid) + " " + std::to_string(user.gid);
  }

  // Runs the client as the test user ("perform --wait ..."); when `agent`
  // is given, a fake agent answering `approve` is registered for the client
  // before it starts.  Answers the statuses printed.
  std::vector<std::string> perform(const std::vector<std::string> &commands, std::unique_ptr<FakeAgent> *agent,
                                   bool approve, bool together = false) {
    std::vector<std::string> argv = {layout.path("bin/Tamsel"), "perform", "--wait"};
    if (together)
      argv.push_back("--together");
    argv.insert(argv.end(), commands.begin(), commands.end());
    argv = layout.run_as(user, argv);
    std::string err = dir.file("client.err");
    PipedChild child = start_with_pipes(argv, err);
    std::string first = read_line(child.out);
    EXPECT_EQ(first.rfind("waiting ", 0), 0u) << first << read_file(err);
    pid_t client = static_cast<pid_t>(atoi(first.c_str() + 8));
    if (agent) {
      std::optional<uint64_t> start = process_start_time(client);
      EXPECT_TRUE(start);
      std::string process =
          std::to_string(client) + "," + std::to_string(start.value_or(0)) + "," + std::to_string(user.uid);
      *agent = std::make_unique<FakeAgent>(process, approve, dir.file("agent.log"));
      EXPECT_TRUE((*agent)->ready());
    }
    EXPECT_EQ(write(child.in, "go\n", 3), 3);
    close(child.in);
    std::string rest = read_rest(child.out);
    close(child.out);
    EXPECT_EQ(wait_child(child.pid), 0) << rest << read_file(err);
    log = read_file(err);
    return lines_of(rest);
  }

  PrivilegedLayout layout;
  TestUser user;
  TempDir dir;
  std::unique_ptr<UserProcess> probe;
  std::string log;
};

// The processes whose real user is root running the file `path` names
// (or named until a repair replaced it).
inline std::vector<pid_t> root_processes_running(const std::string &path) {
  struct stat target {};
  std::vector<pid_t> found;
  if (stat(path.c_str(), &target) != 0)
    return found;
  DIR *proc = opendir("/proc");
  while (struct dirent *entry = proc ? readdir(proc) : nullptr) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0)
      continue;
    std::string base = "/proc/" + std::to_string(pid);
    struct stat exe {}, owner {};
    // A repair replaces the file: the process still runs the old one.
    char name[4096];
    ssize_t n = readlink((base + "/exe").c_str(), name, sizeof name);
    bool replaced = n > 0 && std::string(name, static_cast<size_t>(n)) == path + " (deleted)";
    if (!replaced &&
        (stat((base + "/exe").c_str(), &exe) != 0 || exe.st_dev != target.st_dev || exe.st_ino != target.st_ino))
      continue;
    if (stat(base.c_str(), &owner) == 0 && owner.st_uid == 0)
      found.push_back(pid);
  }
  if (proc)
    closedir(proc);
  return found;
}

// Whether process `pid` has a descriptor on `path`.
inline bool holds(pid_t pid, const std::string &path) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR *fds = opendir(folder.c_str());
  bool found = false;
  while (struct dirent *entry = fds ? readdir(fds) : nullptr) {
    char target[4096];
    ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
      found = true;
  }
  if (fds)
    closedir(fds);
  return found;
}

// Waits (generously) for `condition`; false when it never held.
inline bool wait_until(const std::function<bool()> &condition) {
  for (int i = 0; i < 1200; ++i) {
    if (condition())
      return true;
    usleep(50 * 1000);
  }
  return false;
}

inline std::string status(int value) { return "status " + std::to_string(value); }

} // namespace helper_polkit
