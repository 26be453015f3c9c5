// Authorisation in the helper's test build, whose authoriser is scripted by
// a rules file: which right each command asks for and whether a dialog may
// be shown (by interaction level, before and after a cancel), one request at
// a time; and what chown and unlink do to exactly the path they are given.
// As root, over a socket pair in test mode.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"

using testsupport::read_file;
using testsupport::TempDir;

namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The scripted authoriser's request lines of a log, in order.
std::vector<std::string> requests_logged(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  const std::string prefix = "scripted authoriser: ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0 && line != prefix + "overlapping requests")
      lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

class HelperAuth : public ::testing::Test {
protected:
  void SetUp() override { REQUIRE_ROOT(); }

  // Starts the test build with `rules`; requests go one by one, each reply
  // read before the next is sent; answers the replies.  The helper's log
  // (complete for these requests: it is written before each reply) is in
  // log_ afterwards.  The helper ends in the background (its crash-log
  // watch takes a while); TearDown waits for it.
  std::vector<std::string> run(const std::string &rules, const std::vector<std::string> &requests) {
    std::string name = std::to_string(runs_++);
    std::string rules_path = dir.file("rules" + name);
    std::ofstream(rules_path) << rules;
    HelperChild child = start({"env", "TAMSEL_TEST_AUTH_RULES=" + rules_path, TEST_HELPER, "--test-mode"}, name);
    std::vector<std::string> replies;
    for (const std::string &request : requests) {
      EXPECT_TRUE(send_all(child.fd, replace_all(request, "$D", dir.path()) + "\n"));
      replies.push_back(read_line(child.fd));
    }
    shutdown(child.fd, SHUT_WR);
    log_ = read_file(err_path(name));
    running_.push_back(child);
    return replies;
  }

  HelperChild start(const std::vector<std::string> &argv, const std::string &name) {
    HelperChild child = start_over_socket(argv, err_path(name));
    EXPECT_GE(child.pid, 0);
    return child;
  }
  std::string err_path(const std::string &name) const { return dir.file("helper" + name + ".err"); }

  void TearDown() override {
    for (HelperChild &child : running_) {
      EXPECT_EQ(read_rest(child.fd), "");
      close(child.fd);
      EXPECT_EQ(wait_child(child.pid), 0);
    }
  }

  std::string file(const std::string &name, uid_t uid = 0, gid_t gid = 0) {
    std::string path = dir.file(name);
    std::ofstream(path) << "x";
    EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
    return path;
  }
  static struct stat lstat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  TempDir dir;
  std::string log_;
  std::vector<HelperChild> running_;
  int runs_ = 0;
};

struct AuthCase {
  const char *name;
  const char *rules;
  std::vector<std::string> requests;
  std::vector<std::string> replies;
  std::vector<std::string> asked; // the scripted authoriser's requests, in order
};

TEST_F(HelperAuth, RightsAndInteractionTable) {
  const std::string ecanceled = std::to_string(ECANCELED), eacces = std::to_string(EACCES);
  const AuthCase cases[] = {
      {"chown asks the admin right alone, with a dialog allowed",
       "system.privilege.admin grant\n",
       {"1 chown $D/none 0 0"},
       {"1 REPLY " + std::to_string(ENOENT)},
       {"system.privilege.admin interaction 1 -> 0"}},
      {"a refused unlink: EACCES",
       "system.privilege.admin deny\n",
       {"1 unlink $D/none"},
       {"1 REPLY " + eacces},
       {"system.privilege.admin interaction 1 -> -60005"}},
      {"a cancelled chown", "system.privilege.admin cancel\n", {"1 chown $D/none 0 0"}, {"1 REPLY " + ecanceled},
       {"system.privilege.admin interaction 1 -> -60006"}},
      {"authorise_global asks the admin right, then the named right alone",
       "system.privilege.admin grant\nsystem.preferences.startupdisk grant\n",
       {"1 authorise_global system.preferences.startupdisk 0"},
       {"1 REPLY 0"},
       {"system.privilege.admin interaction 0 -> 0", "system.preferences.startupdisk interaction 0 -> 0"}},
      {"interaction levels 0, 1, 2, 3 and text",
       "* needs-interaction\n",
       {"1 authorise_global com.osgrove-systems.repartition 0", "2 authorise_global com.osgrove-systems.repartition 1",
        "3 authorise_global com.osgrove-systems.repartition 2", "4 authorise_global com.osgrove-systems.repartition 3",
        "5 authorise_global com.osgrove-systems.repartition x"},
       {"1 REPLY -60007", "2 REPLY 0", "3 REPLY 0", "4 REPLY -60007", "5 REPLY -60007"},
       {"system.privilege.admin interaction 0 -> -60007", "system.privilege.admin interaction 1 -> 0",
        "com.osgrove-systems.repartition interaction 1 -> 0", "system.privilege.admin interaction 1 -> 0",
        "com.osgrove-systems.repartition interaction 1 -> 0", "system.privilege.admin interaction 0 -> -60007",
        "system.privilege.admin interaction 0 -> -60007"}},
      {"after a cancel level 2 shows no dialog, level 1 does, and the cancel stays",
       "system.privilege.admin grant\ncom.osgrove-systems.repartition cancel\n",
       {"1 authorise_global com.osgrove-systems.repartition 2", "2 authorise_global com.osgrove-systems.repartition 2",
        "3 authorise_global com.osgrove-systems.repartition 1", "4 authorise_global com.osgrove-systems.repartition 2"},
       {"1 REPLY -60006", "2 REPLY -60007", "3 REPLY -60006", "4 REPLY -60007"},
       {"system.privilege.admin interaction 1 -> 0", "com.osgrove-systems.repartition interaction 1 -> -60006",
        "system.privilege.admin interaction 0 -> 0", "com.osgrove-systems.repartition interaction 0 -> -60007",
        "system.privilege.admin interaction 1 -> 0", "com.osgrove-systems.repartition interaction 1 -> -60006",
        "system.privilege.admin interaction 0 -> 0", "com.osgrove-systems.repartition interaction 0 -> -60007"}},
      {"a right outside the policy is refused without asking", "* grant\n",
       {"1 authorise_global org.freedesktop.policykit.exec 1"},
       {"1 REPLY -60005"},
       {"system.privilege.admin interaction 1 -> 0", "org.freedesktop.policykit.exec interaction 1 -> -60005"}},
      {"the admin right refused: authorise_global replies its status", "system.privilege.admin deny\n",
       {"1 authorise_global com.osgrove-systems.repartition 1"},
       {"1 REPLY -60005"},
       {"system.privilege.admin interaction 1 -> -60005"}},
      {"wrong token counts ask nothing", "* grant\n",
       {"1 chown $D/x 0", "2 unlink", "3 authorise_global com.osgrove-systems.repartition", "4 chown a 1 2 3"},
       {"1 REPLY 10004", "2 REPLY 10004", "3 REPLY 10004", "4 REPLY 10004"},
       {}},
      {"ids that are no decimal numbers", "* grant\n",
       {"1 chown $D/none x 0", "2 chown $D/none 0 -1", "3 chown $D/none 0 4294967296"},
       {"1 REPLY " + std::to_string(EINVAL), "2 REPLY " + std::to_string(EINVAL), "3 REPLY " + std::to_string(EINVAL)},
       {"system.privilege.admin interaction 1 -> 0", "system.privilege.admin interaction 1 -> 0",
        "system.privilege.admin interaction 1 -> 0"}},
  };
  for (const AuthCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies = run(c.rules, c.requests);
    EXPECT_EQ(replies, c.replies) << log_;
    EXPECT_EQ(requests_logged(log_), c.asked) << log_;
    EXPECT_EQ(log_.find("overlapping"), std::string::npos) << log_;
  }
}

TEST_F(HelperAuth, AuthoriseGlobalReportsWhetherTheRightIsInstalled) {
  run("* grant\n", {"1 authorise_global com.osgrove-systems.repartition 1"});
  EXPECT_NE(log_.find("Successfully installed authorization right.\n"), std::string::npos) << log_;
  run("* grant\n", {"1 authorise_global org.freedesktop.policykit.exec 1"});
  EXPECT_NE(log_.find("Authorization right installation failed (-60005).\n"), std::string::npos) << log_;
}

// Requests sent together reach the authoriser one after the other (each
// held a while by the "slow" rule, so that overlaps would be seen).
TEST_F(HelperAuth, ConcurrentRequestsNeverOverlap) {
  std::string rules_path = dir.file("rules");
  std::ofstream(rules_path) << "system.privilege.admin grant slow\n* grant slow\n";
  HelperChild child = start({"env", "TAMSEL_TEST_AUTH_RULES=" + rules_path, TEST_HELPER, "--test-mode"}, "c");
  std::string requests;
  std::vector<std::string> expected;
  for (int id = 1; id <= 6; ++id) {
    std::string path = file("f" + std::to_string(id));
    requests += std::to_string(id) + (id % 2 ? " chown " + path + " 7 8\n"
                                             : " authorise_global com.osgrove-systems.repartition 1\n");
    expected.push_back(std::to_string(id) + " REPLY 0");
  }
  ASSERT_TRUE(send_all(child.fd, requests));
  std::vector<std::string> replies;
  for (size_t i = 0; i < expected.size(); ++i)
    replies.push_back(read_line(child.fd));
  shutdown(child.fd, SHUT_WR);
  log_ = read_file(err_path("c"));
  running_.push_back(child);
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, expected) << log_;
  EXPECT_EQ(requests_logged(log_).size(), 9u) << log_;
  EXPECT_EQ(log_.find("overlapping"), std::string::npos) << log_;
  for (int id = 1; id <= 6; id += 2) {
    struct stat st = lstat_of(dir.file("f" + std::to_string(id)));
    EXPECT_EQ(st.st_uid, 7u);
    EXPECT_EQ(st.st_gid, 8u);
  }
}

// chown and unlink act on exactly the path named: a link there is changed
// or removed itself, and a path through a link is refused (ELOOP) with the
// file behind it unchanged.
TEST_F(HelperAuth, ChownAndUnlinkNeverFollowLinks) {
  std::string target = file("target");
  std::string inside = dir.file("folder");
  ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
  std::string inner = inside + "/inner";
  std::ofstream(inner) << "y";
  ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink(inside.c_str(), dir.file("folderlink").c_str()), 0);
  std::string plain = file("plain");
  std::string doomed = file("doomed");

  std::vector<std::string> replies =
      run("system.privilege.admin grant\n",
          {"1 chown $D/link 5 6", "2 chown $D/folderlink/inner 5 6", "3 unlink $D/folderlink/inner",
           "4 chown $D/plain 5 6", "5 chown $D/folder/ 5 6", "6 unlink $D/link", "7 unlink $D/doomed",
           "8 unlink $D/folder/..", "9 chown \"\" 5 6"});
  const std::string eloop = std::to_string(ELOOP);
  std::vector<std::string> expected = {"1 REPLY 0",
                                       "2 REPLY " + eloop,
                                       "3 REPLY " + eloop,
                                       "4 REPLY 0",
                                       "5 REPLY 0",
                                       "6 REPLY 0",
                                       "7 REPLY 0",
                                       "8 REPLY " + std::to_string(EINVAL),
                                       "9 REPLY " + std::to_string(ENOENT)};
  EXPECT_EQ(replies, expected) << log_;
  struct stat st = lstat_of(target);
  EXPECT_EQ(st.st_uid, 0u) << "the link's target changed owner";
  st = lstat_of(inner);
  EXPECT_EQ(st.st_uid, 0u) << "a file behind a link changed owner";
  st = lstat_of(plain);
  EXPECT_EQ(st.st_uid, 5u);
  EXPECT_EQ(st.st_gid, 6u);
  st = lstat_of(inside);
  EXPECT_EQ(st.st_uid, 5u);
  EXPECT_EQ(access(dir.file("link").c_str(), F_OK), -1) << "the link itself is removed";
  EXPECT_EQ(access(target.c_str(), F_OK), 0) << "its target stays";
  EXPECT_EQ(access(doomed.c_str(), F_OK), -1);
  EXPECT_EQ(access(inner.c_str(), F_OK), 0);
}

// A helper that is not root asks nothing itself: it hands its requests to a
// privileged child that pkexec would start.  No rule lets this user through
// pkexec, so the restart fails: the helper ends with status 3, having
// answered nothing and changed nothing.  The test build is copied where any
// user may run it.
TEST_F(HelperAuth, AHelperThatIsNotRootForwardsAndEndsWhenItCannotRestart) {
  REQUIRE_TOOL("pkexec");
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string helper = dir.file("tamsel-helper-test");
  ASSERT_EQ(system(("cp '" + std::string(TEST_HELPER) + "' '" + helper + "'").c_str()), 0);
  std::string rules_path = dir.file("rules");
  std::ofstream(rules_path) << "* grant\n";
  ASSERT_EQ(chmod(rules_path.c_str(), 0644), 0);
  std::string target = file("target");
  HelperChild child = start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "env",
                             "TAMSEL_TEST_AUTH_RULES=" + rules_path, helper, "--test-mode"},
                            "n");
  ASSERT_TRUE(send_all(child.fd, "1 chown " + target + " 0 0\n2 unlink " + target +
                                     "\n3 authorise_global com.osgrove-systems.repartition 1\n"));
  // Input stays open: the helper ends by itself.
  EXPECT_EQ(read_rest(child.fd), "");
  close(child.fd);
  EXPECT_EQ(wait_child(child.pid), 3);
  std::string log = read_file(err_path("n"));
  EXPECT_NE(log.find("tamsel-helper-test: need to self-repair.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tamsel-helper-test: unable to restart with sufficient privileges for self-repair (12"),
            std::string::npos)
      << log;
  EXPECT_EQ(requests_logged(log), std::vector<std::string>{}) << log;
  EXPECT_EQ(access(target.c_str(), F_OK), 0);
}

} // namespace
