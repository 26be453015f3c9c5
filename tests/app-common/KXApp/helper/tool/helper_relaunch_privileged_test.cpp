// exec_on_term against the production helper, installed set-user-ID root
// in a layout with the test client "Tamsel" and a stub application (the
// crash reporter's stand-in, which writes what it was started with to
// standard error), run by the test user: the relaunch starts the stub once,
// as the client, in a session of its own, with nothing of the helper's;
// an ABORT or a folder without a program starts nothing.
#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/privileged_layout.h"

using testsupport::PrivilegedLayout;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TestUser;

namespace {

const char *kHelper = "bin/Tamsel Helper";
const char *kStub = "Relaunched.app/Contents/MacOS/Relaunched";

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0)
      found.push_back(line.substr(prefix.size()));
  }
  return found;
}

std::set<std::string> words(const std::string &text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word)
    out.insert(word);
  return out;
}

// Whether a process runs `program` (the layout's helper).
bool running(const std::string &program) {
  bool found = false;
  if (DIR *proc = opendir("/proc")) {
    while (struct dirent *e = readdir(proc)) {
      char target[4096];
      ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == program)
        found = true;
    }
    closedir(proc);
  }
  return found;
}

class HelperRelaunch : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PRIVILEGED_SETUP(layout, user);
    ASSERT_TRUE(layout.install(testsupport::production_helper_path(), kHelper, 04755));
    ASSERT_TRUE(layout.install(TEST_CLIENT, "bin/Tamsel", 0755));
    ASSERT_TRUE(layout.install(REPORTER_STUB, kStub, 0755));
    ASSERT_TRUE(layout.install(REPORTER_STUB, "Empty.app/Contents/Other", 0755));
  }

  // Runs the client as the test user with `argv` after its path; its
  // output.  Its standard error, and the helper's, go to `err`.
  std::string run_client(const std::vector<std::string> &argv) {
    std::vector<std::string> client = {"env", "DISPLAY=:42", "SECRET_TOKEN=x", layout.path("bin/Tamsel")};
    client.insert(client.end(), argv.begin(), argv.end());
    HelperChild child = start_with_pipe(layout.run_as(user, client), err);
    EXPECT_GE(child.pid, 0);
    std::string out = read_rest(child.fd);
    close(child.fd);
    EXPECT_EQ(wait_child(child.pid), 0) << out << read_file(err);
    return out;
  }
  // The stub's records so far ("reporter " lines, by kind).
  std::vector<std::string> records(const std::string &kind) { return lines_starting(read_file(err), "reporter " + kind + " "); }
  // Waits (a generous deadline) for the stub's first record.
  void wait_for_stub() {
    for (int i = 0; i < 600 && records("fds").empty(); ++i)
      usleep(100 * 1000);
  }

  PrivilegedLayout layout;
  TestUser user;
  TempDir dir;
  std::string err = dir.file("client.err");
};

// The client fetches the write end, keeps it and exits without ending the
// helper: the stub starts once, as the client.
TEST_F(HelperRelaunch, StartsTheApplicationOnceAsTheClient) {
  std::string out = run_client({"perform", "--leave", "exec_on_term " + layout.path("Relaunched.app")});
  EXPECT_EQ(out.rfind("status 0\nfd ", 0), 0u) << out << read_file(err);
  wait_for_stub();
  // The helper exits once it has started the stub (no hang).
  for (int i = 0; i < 600 && running(layout.path(kHelper)); ++i)
    usleep(100 * 1000);
  EXPECT_FALSE(running(layout.path(kHelper)));
  std::string log = read_file(err);
  ASSERT_EQ(records("fds").size(), 1u) << log;
  const std::string u = std::to_string(user.uid), g = std::to_string(user.gid);
  EXPECT_EQ(records("ids"), std::vector<std::string>{u + " " + u + " " + u + " " + g + " " + g + " " + g}) << log;
  EXPECT_EQ(records("fds"), std::vector<std::string>{"0 1 2"}) << log;
  EXPECT_EQ(records("session"), std::vector<std::string>{"leader"}) << log;
  EXPECT_EQ(records("argv"), std::vector<std::string>{layout.path(kStub)}) << log;
  // The client's groups, as setpriv gave them to it.
  std::string id = testsupport::run_tool_ok(layout.run_as(user, {"id", "-G"}));
  ASSERT_EQ(records("groups").size(), 1u);
  EXPECT_EQ(words(records("groups")[0]), words(id)) << log;
  const std::set<std::string> allowed = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                         "DBUS_SESSION_BUS_ADDRESS", "LANG", "HOME"};
  for (const std::string &entry : records("env"))
    EXPECT_TRUE(allowed.count(entry.substr(0, entry.find('=')))) << entry << " reached the application";
  std::vector<std::string> env = records("env");
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:42"), env.end()) << log;
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + user.home), env.end()) << log;
}

struct RawCase {
  const char *name;
  std::vector<std::string> lines;
  std::string received;
  size_t started;
  std::string logged = "";
};

// The helper started by the client itself (raw), which waits for it: the
// write end never fetched, an ABORT, a folder without a program.
TEST_F(HelperRelaunch, StartsNothingUnlessTheRelaunchStands) {
  const std::string bundle = layout.path("Relaunched.app");
  const std::string empty = layout.path("Empty.app");
  const RawCase cases[] = {
      {"the write end never fetched", {"1 exec_on_term " + bundle}, "1 REPLY 0 -1\n", 1},
      {"aborted", {"1 exec_on_term " + bundle, "1 ABORT"}, "1 REPLY 0 -1\n", 0},
      {"a folder without a program", {"1 exec_on_term " + empty}, "1 REPLY 0 -1\n", 0,
       "open: cannot open " + empty + "\n"},
  };
  for (const RawCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"raw", "--"};
    argv.insert(argv.end(), c.lines.begin(), c.lines.end());
    std::string out = run_client(argv);
    // The client waited for the helper: a relaunch has been started by now.
    EXPECT_EQ(client_exit(out), 0) << out << read_file(err);
    EXPECT_EQ(client_received(out), c.received) << read_file(err);
    if (c.started)
      wait_for_stub();
    EXPECT_EQ(records("fds").size(), c.started) << read_file(err);
    if (!c.logged.empty()) {
      EXPECT_NE(read_file(err).find(c.logged), std::string::npos) << read_file(err);
    }
  }
}

// The helper looks at the path with the client's rights: a bundle in a
// root-only folder and the same path once nothing is there give the same
// replies and the same standard error, byte for byte, and start nothing.
// The control, a bundle of the test user's, starts as the test user.
TEST_F(HelperRelaunch, ABundleTheClientMayNotSeeIsAnsweredAsAMissingOne) {
  ASSERT_TRUE(layout.install(REPORTER_STUB, "closed/Hidden.app/Contents/MacOS/Hidden", 0755));
  ASSERT_EQ(chmod(layout.path("closed").c_str(), 0700), 0);
  const std::string hidden = layout.path("closed/Hidden.app");
  // The crash-log watch that follows the end of input may find a log
  // another test writes for the test user meanwhile: its lines are no
  // answer to the request.
  auto request_output = [](const std::string &text) {
    std::string kept;
    for (const std::string &line : lines_starting(text, ""))
      if (line.rfind("Found new crash log: ", 0) != 0 && line != "Unable to launch Osgrove Crash Reporter")
        kept += line + "\n";
    return kept;
  };
  auto attempt = [&] {
    std::string out = run_client({"raw", "--", "1 exec_on_term " + hidden});
    return std::make_pair(out, request_output(read_file(err)));
  };
  auto present = attempt();
  ASSERT_EQ(system(("rm -rf '" + hidden + "'").c_str()), 0);
  auto absent = attempt();
  EXPECT_EQ(present.first, absent.first);
  EXPECT_EQ(present.second, absent.second);
  EXPECT_EQ(client_received(present.first), "1 REPLY 0 -1\n") << present.second;
  EXPECT_NE(present.second.find("open: cannot open " + hidden + "\n"), std::string::npos) << present.second;
  EXPECT_TRUE(records("fds").empty()) << present.second;

  ASSERT_TRUE(layout.install(REPORTER_STUB, "mine/Mine.app/Contents/MacOS/Mine", 0755));
  ASSERT_EQ(system(("chown -R " + std::to_string(user.uid) + ":" + std::to_string(user.gid) + " '" +
                    layout.path("mine") + "'").c_str()),
            0);
  std::string out = run_client({"raw", "--", "1 exec_on_term " + layout.path("mine/Mine.app")});
  EXPECT_EQ(client_received(out), "1 REPLY 0 -1\n") << read_file(err);
  wait_for_stub();
  const std::string u = std::to_string(user.uid), g = std::to_string(user.gid);
  EXPECT_EQ(records("ids"), std::vector<std::string>{u + " " + u + " " + u + " " + g + " " + g + " " + g})
      << read_file(err);
}

// A copy that has lost its set-user-ID bit runs as the client and serves
// exec_on_term itself (it needs no right): the stub starts, as the client.
TEST_F(HelperRelaunch, AHelperWithoutRootStartsItAsTheClient) {
  ASSERT_EQ(chmod(layout.path(kHelper).c_str(), 0755), 0);
  std::string out = run_client({"raw", "--", "1 exec_on_term " + layout.path("Relaunched.app")});
  EXPECT_EQ(client_exit(out), 0) << out << read_file(err);
  EXPECT_EQ(client_received(out), "1 REPLY 0 -1\n") << read_file(err);
  wait_for_stub();
  const std::string u = std::to_string(user.uid), g = std::to_string(user.gid);
  EXPECT_EQ(records("ids"), std::vector<std::string>{u + " " + u + " " + u + " " + g + " " + g + " " + g})
      << read_file(err);
  EXPECT_EQ(records("session"), std::vector<std::string>{"leader"}) << read_file(err);
}

} // namespace
