// install and exec_on_term in the helper's test build (as root, the
// scripted authoriser, over a socket pair in test mode): the installed
// tree against its source (diff -r and a listing of modes and links), the
// failures and their messages, the work folder that never stays; the
// relaunch once input ends, and none after an ABORT.
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"

using testsupport::read_file;
using testsupport::run_tool;
using testsupport::TempDir;

namespace {

std::string num(long long value) { return std::to_string(value); }

void write(const std::string &path, const std::string &bytes, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << bytes;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Every entry below `root`: its mode and, for a link, its target; for a
// file its bytes.
void list(const std::string &root, const std::string &relative, std::map<std::string, std::string> &out) {
  std::string path = root + relative;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    out[relative] = "missing";
    return;
  }
  char mode[16];
  snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
  std::string entry = mode;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    entry += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISREG(st.st_mode)) {
    entry += " " + read_file(path);
  }
  out[relative] = entry;
  if (!S_ISDIR(st.st_mode))
    return;
  DIR *dir = opendir(path.c_str());
  if (!dir)
    return;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..")
      list(root, relative + "/" + name, out);
  }
  closedir(dir);
}

std::map<std::string, std::string> tree(const std::string &root) {
  std::map<std::string, std::string> out;
  list(root, "", out);
  return out;
}

// The entries of `folder` whose names start with `prefix`.
std::vector<std::string> entries_starting(const std::string &folder, const std::string &prefix) {
  std::vector<std::string> found;
  if (DIR *dir = opendir(folder.c_str())) {
    while (struct dirent *e = readdir(dir)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0)
        found.push_back(e->d_name);
    }
    closedir(dir);
  }
  return found;
}

// A bundle-like tree: folders, files of several modes, links.
void make_bundle(const std::string &root, const std::string &tag) {
  for (const char *folder : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources", "/Contents/Empty"})
    ASSERT_EQ(mkdir((root + folder).c_str(), 0755), 0) << root + folder;
  ASSERT_EQ(chmod((root + "/Contents/Empty").c_str(), 0700), 0);
  write(root + "/Contents/MacOS/App", "#!/bin/sh\necho " + tag + "\n", 0755);
  write(root + "/Contents/Info.plist", "<plist>" + tag + "</plist>\n", 0644);
  write(root + "/Contents/Resources/secret", tag + " secret\n", 0600);
  write(root + "/Contents/Resources/odd", tag, 04710);
  ASSERT_EQ(symlink("MacOS/App", (root + "/Contents/current").c_str()), 0);
  ASSERT_EQ(symlink(("/nonexistent/" + tag).c_str(), (root + "/Contents/dangling").c_str()), 0);
}

class HelperInstall : public ::testing::Test {
protected:
  void SetUp() override { REQUIRE_ROOT(); }

  void start(const std::string &rules, const std::vector<std::string> &environment = {}) {
    rules_path_ = dir.file("rules");
    std::ofstream(rules_path_, std::ios::trunc) << rules;
    err_path_ = dir.file("helper.err");
    std::vector<std::string> argv = {"env", "TAMSEL_TEST_AUTH_RULES=" + rules_path_};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(TEST_HELPER);
    argv.push_back("--test-mode");
    child_ = start_over_socket(argv, err_path_);
    ASSERT_GE(child_.pid, 0);
  }
  std::string ask(const std::string &request) {
    EXPECT_TRUE(send_all(child_.fd, request + "\n"));
    return read_line(child_.fd);
  }
  std::string log() { return read_file(err_path_); }
  // Ends input and waits for the helper: what it still wrote, and its exit
  // status.
  std::pair<std::string, int> stop() {
    shutdown(child_.fd, SHUT_WR);
    std::string rest = read_rest(child_.fd);
    close(child_.fd);
    int status = wait_child(child_.pid);
    child_ = {};
    return {rest, status};
  }
  void TearDown() override {
    if (child_.pid >= 0) {
      EXPECT_EQ(stop().second, 0);
    }
  }

  TempDir dir;
  HelperChild child_;
  std::string rules_path_, err_path_;
};

TEST_F(HelperInstall, ReplacesTheTargetByACopyOfTheSource) {
  REQUIRE_TOOL("diff");
  const std::string source = dir.file("New.app"), target = dir.file("Installed.app");
  make_bundle(source, "new");
  make_bundle(target, "old");
  write(target + "/Contents/only-in-old", "old", 0644);
  start("system.privilege.admin grant\n");

  EXPECT_EQ(ask("1 install " + source + " " + target), "1 REPLY 0") << log();
  TaskResult diff = run_tool({"diff", "-r", "--no-dereference", source, target});
  EXPECT_EQ(diff.exitStatus, 0) << diff.output << diff.error;
  EXPECT_EQ(tree(target), tree(source));
  EXPECT_EQ(entries_starting(dir.path(), "Installed.app."), std::vector<std::string>{});

  // A target that is not there yet becomes the copy; the optional third
  // token changes nothing.
  const std::string fresh = dir.file("Fresh.app");
  EXPECT_EQ(ask("2 install " + source + " " + fresh + " unused"), "2 REPLY 0") << log();
  EXPECT_EQ(tree(fresh), tree(source));
  EXPECT_EQ(entries_starting(dir.path(), "Fresh.app."), std::vector<std::string>{});
}

// Each failure with its reply and message; the target as it was, no work
// folder left.
TEST_F(HelperInstall, FailuresLeaveTheTargetAsItWas) {
  const std::string source = dir.file("New.app"), target = dir.file("Installed.app");
  make_bundle(source, "new");
  make_bundle(target, "old");
  const std::map<std::string, std::string> before = tree(target);
  const std::string busy = dir.file("Busy.app");
  ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
  ASSERT_EQ(mount("none", busy.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  const std::map<std::string, std::string> busy_before = tree(busy);

  struct Case {
    const char *name;
    std::string rules;
    std::vector<std::string> environment;
    std::string request;
    std::string reply;
    std::string logged; // "" for nothing
    std::string checked;
    std::map<std::string, std::string> kept;
  };
  const std::string grant = "system.privilege.admin grant\n";
  const Case cases[] = {
      {"the admin right refused", "system.privilege.admin deny\n", {}, "install " + source + " " + target,
       "REPLY -60005", "", target, before},
      {"a copy that fails", grant, {}, "install " + dir.file("missing") + " " + target, "REPLY 1000", "", target,
       before},
      {"the second rename fails", grant, {"TAMSEL_TEST_FAIL_INSTALL_RENAME=1"}, "install " + source + " " + target,
       "REPLY 1000", "insthelper: rename (2) failed (" + num(EIO) + ")\n", target, before},
      {"the first rename fails (a mount point)", grant, {}, "install " + source + " " + busy, "REPLY 1000",
       "insthelper: rename (1) failed (" + num(EBUSY) + ")\n", busy, busy_before},
      {"no folder for the work folder", grant, {}, "install " + source + " " + dir.file("none/Target.app"),
       "REPLY " + num(ENOENT), "insthelper: mkdtemp failed (" + num(ENOENT) + ")\n", dir.file("none"),
       {{"", "missing"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start(c.rules, c.environment);
    EXPECT_EQ(ask("1 " + c.request), "1 " + c.reply) << log();
    if (!c.logged.empty()) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
    EXPECT_EQ(tree(c.checked), c.kept);
    for (const char *stem : {"Installed.app.", "Busy.app.", "none"})
      EXPECT_EQ(entries_starting(dir.path(), stem), std::vector<std::string>{}) << stem;
    EXPECT_EQ(stop().second, 0);
  }
  EXPECT_EQ(umount(busy.c_str()), 0);
}

// The installed tree holds a set-user-ID helper with a hard link made
// elsewhere.  An install leaves the link's file without its bit (and the
// new helper with it); a failed one puts the old tree back as it was,
// helper and link one file with its bit; a bit that cannot be cleared (an
// immutable file) stops the install before anything is replaced.
TEST_F(HelperInstall, NoHardLinkKeepsAReplacedHelperPrivileged) {
  REQUIRE_TOOL("chattr");
  const std::string source = dir.file("New.app");
  make_bundle(source, "new");
  write(source + "/Contents/MacOS/Tamsel Helper", "new helper", 04755);
  struct Case {
    const char *name;
    std::vector<std::string> environment;
    bool immutable;
    std::string reply;
    std::string logged;
    const char *link_shows;
    const char *helper_shows;
    bool same_file;
  };
  const Case cases[] = {
      {"installed", {}, false, "1 REPLY 0", "", "-rwxr-xr-x", "-rwsr-xr-x", false},
      {"the second rename fails", {"TAMSEL_TEST_FAIL_INSTALL_RENAME=1"}, false, "1 REPLY 1000",
       "insthelper: rename (2) failed", "-rwsr-xr-x", "-rwsr-xr-x", true},
      {"a bit that cannot be cleared", {}, true, "1 REPLY 1000", "insthelper: cannot clear the set-user-ID bits of ",
       "-rwsr-xr-x", "-rwsr-xr-x", true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.file("Installed" + std::to_string(n) + ".app");
    const std::string link = dir.file("held" + std::to_string(n++));
    make_bundle(target, "old");
    const std::string helper = target + "/Contents/MacOS/Tamsel Helper";
    write(helper, "old helper", 04755);
    ASSERT_EQ(::link(helper.c_str(), link.c_str()), 0);
    const std::string odd = target + "/Contents/Resources/odd";
    if (c.immutable)
      testsupport::run_tool_ok({"chattr", "+i", odd});
    const std::map<std::string, std::string> before = tree(target);
    start("system.privilege.admin grant\n", c.environment);
    EXPECT_EQ(ask("1 install " + source + " " + target), c.reply) << log();
    if (c.immutable)
      testsupport::run_tool_ok({"chattr", "-i", odd});
    if (!c.logged.empty()) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
    EXPECT_EQ(testsupport::run_tool_ok({"stat", "-c", "%A", link}), std::string(c.link_shows) + "\n");
    EXPECT_EQ(testsupport::run_tool_ok({"stat", "-c", "%A", helper}), std::string(c.helper_shows) + "\n");
    struct stat a {}, b {};
    ASSERT_EQ(stat(link.c_str(), &a), 0);
    ASSERT_EQ(stat(helper.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino == b.st_ino, c.same_file);
    if (c.same_file) {
      EXPECT_EQ(tree(target), before);
    }
    EXPECT_EQ(read_file(helper), c.same_file ? "old helper" : "new helper");
    EXPECT_EQ(stop().second, 0);
  }
}

// A target whose name starts with "-" (relative to the helper's folder):
// the work folder is removed all the same (no option of rm's).
TEST_F(HelperInstall, WorkFolderNamedLikeAnOption) {
  const std::string source = dir.file("New.app");
  make_bundle(source, "new");
  char here[4096];
  ASSERT_TRUE(getcwd(here, sizeof here));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  start("system.privilege.admin grant\n");
  std::string reply = ask("1 install " + source + " -Target.app");
  EXPECT_EQ(chdir(here), 0);
  EXPECT_EQ(reply, "1 REPLY 0") << log();
  EXPECT_EQ(tree(dir.file("-Target.app")), tree(source));
  EXPECT_EQ(entries_starting(dir.path(), "-Target.app."), std::vector<std::string>{}) << log();
}

// The relaunch: once the write end closes (here: input ends with it
// unfetched), the program starts once; after an ABORT it does not; a
// folder without a program starts nothing.
TEST_F(HelperInstall, RelaunchOnceTheWriteEndCloses) {
  const std::string marks = dir.file("marks");
  const std::string program = dir.file("relaunch");
  write(program, "#!/bin/sh\necho started >> " + marks + "\n", 0755);
  const std::string bundle = dir.file("Stub.app");
  ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bundle + "/Contents").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bundle + "/Contents/MacOS").c_str(), 0755), 0);
  write(bundle + "/Contents/MacOS/Stub", "#!/bin/sh\necho bundle >> " + marks + "\n", 0755);
  const std::string empty = dir.file("Empty.app");
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);

  struct Case {
    const char *name;
    std::vector<std::string> requests;
    std::string replies;
    std::string marked;
    std::string logged = "";
  };
  const Case cases[] = {
      {"a program", {"1 exec_on_term " + program}, "1 REPLY 0 -1\n", "started\n"},
      {"a bundle", {"1 exec_on_term " + bundle + "/"}, "1 REPLY 0 -1\n", "bundle\n"},
      {"aborted", {"1 exec_on_term " + program, "1 ABORT"}, "1 REPLY 0 -1\n", ""},
      {"nothing to start", {"1 exec_on_term " + empty}, "1 REPLY 0 -1\n", "", "open: cannot open " + empty + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(marks.c_str());
    start("");
    std::string replies;
    for (const std::string &request : c.requests) {
      EXPECT_TRUE(send_all(child_.fd, request + "\n"));
      if (request.find(" ABORT") == std::string::npos)
        replies += read_line(child_.fd) + "\n";
    }
    auto [rest, status] = stop();
    EXPECT_EQ(replies + rest, c.replies);
    EXPECT_EQ(status, 0);
    // The helper has exited: the relaunch (a program of its own session)
    // has been started by then, and writes its mark soon after.
    if (!c.marked.empty()) {
      for (int i = 0; i < 600 && read_file(marks).empty(); ++i)
        usleep(100 * 1000);
    }
    EXPECT_EQ(read_file(marks), c.marked);
    if (!c.logged.empty()) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
  }
}

} // namespace
