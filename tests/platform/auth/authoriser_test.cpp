// The helper's authoriser: the rights table, polkit's checker run through a
// stand-in (its argument vector, environment, ids and exit statuses), and
// against the real polkitd for a process of the test user, judged by
// pkcheck run directly for the same subject.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/auth/authoriser.h"
#include "platform/auth/authorization.h"
#include "platform/auth/subject.h"
#include "tests/support/fixtures.h"
#include "tests/support/polkit.h"
#include "tests/support/privileged_layout.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::UserProcess;

namespace {

const uid_t kNobody = 65534;

struct TableCase {
  const char *right;
  std::optional<std::string> path;
  const char *action; // null: refused
};

TEST(Authoriser, RightsTable) {
  const TableCase cases[] = {
      {"system.privilege.admin", std::nullopt, "com.osgrove-systems.tamsel.admin"},
      {"sys.openfile.read.", "/dev/sda", "com.osgrove-systems.tamsel.openfile.read"},
      {"sys.openfile.write.", "/dev/sda", "com.osgrove-systems.tamsel.openfile.write"},
      {"sys.openfile.readwritecreate", "/x", "com.osgrove-systems.tamsel.openfile.create"},
      {"system.preferences.startupdisk", std::nullopt, "com.osgrove-systems.tamsel.startupdisk"},
      {"com.osgrove-systems.repartition", std::nullopt, "com.osgrove-systems.repartition"},
      {"sys.openfile.read.", std::nullopt, nullptr},
      {"sys.openfile.read.", "", nullptr},
      {"system.privilege.admin", "/x", nullptr},
      {"org.freedesktop.policykit.exec", std::nullopt, nullptr},
      {"com.osgrove-systems.tamsel.admin", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const TableCase &c : cases) {
    SCOPED_TRACE(std::string(c.right) + " " + c.path.value_or("(none)"));
    std::optional<PolkitRequest> request = polkit_request_for(c.right, c.path);
    ASSERT_EQ(request.has_value(), c.action != nullptr);
    if (request) {
      EXPECT_EQ(request->action, c.action);
      EXPECT_EQ(request->path, c.path);
    }
  }
  using Split = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(split_right_name("sys.openfile.write./dev/sdb"), Split("sys.openfile.write.", "/dev/sdb"));
  EXPECT_EQ(split_right_name("sys.openfile.readwritecreate/x"), Split("sys.openfile.readwritecreate", "/x"));
  EXPECT_EQ(split_right_name("sys.openfile.read."), Split("sys.openfile.read.", ""));
  EXPECT_EQ(split_right_name("system.privilege.admin"), Split("system.privilege.admin", std::nullopt));
}

// A stand-in for pkcheck and pkaction: records its arguments, environment
// and ids, and exits with the status written in a file.
class StubPolkit : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_ROOT();
    stub = dir.file("pkcheck");
    std::ofstream(stub) << "#!/bin/sh\n"
                           "{ for a in \"$@\"; do echo \"arg $a\"; done; /usr/bin/env | sed 's/^/env /';\n"
                           "  echo \"ids $(/usr/bin/id -ru) $(/usr/bin/id -u) $(/usr/bin/id -rg) $(/usr/bin/id -G)\"; } > "
                        << dir.file("record") << "\nexit $(cat " << dir.file("status") << ")\n";
    ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
  }
  void exit_with(int status) { std::ofstream(dir.file("status")) << status << "\n"; }
  std::vector<std::string> record() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir.file("record")));
    std::string line;
    while (std::getline(in, line))
      lines.push_back(line);
    unlink(dir.file("record").c_str());
    return lines;
  }
  TempDir dir;
  std::string stub;
};

TEST_F(StubPolkit, ExitStatusesAndTheRequestMade) {
  UserProcess process(kNobody, kNobody);
  ASSERT_TRUE(process.ok());
  std::optional<Subject> subject = Subject::fromSocket(process.socket());
  ASSERT_TRUE(subject);
  PolkitAuthoriser authoriser(stub, stub);
  const std::pair<int, int32_t> statuses[] = {{0, 0},      {1, -60005},   {2, -60007},
                                              {3, -60006}, {4, -60008},   {127, -60008}};
  for (auto [exit_status, expected] : statuses) {
    SCOPED_TRACE(exit_status);
    exit_with(exit_status);
    EXPECT_EQ(authoriser.check(*subject, kRightAdmin, std::nullopt, false), expected);
  }
  std::string process_arg = "arg " + std::to_string(process.pid()) + "," + std::to_string(subject->startTime()) +
                            "," + std::to_string(kNobody);
  exit_with(0);
  record();
  ASSERT_EQ(authoriser.check(*subject, kRightOpenWrite, std::string("/dev/sd b"), true), 0);
  std::vector<std::string> expected = {"arg --action-id",
                                       "arg com.osgrove-systems.tamsel.openfile.write",
                                       "arg --process",
                                       process_arg,
                                       "arg --allow-user-interaction",
                                       "arg --detail",
                                       "arg path",
                                       "arg /dev/sd b"};
  std::vector<std::string> lines = record();
  std::vector<std::string> args, env;
  std::string ids;
  for (const std::string &line : lines) {
    if (line.rfind("arg ", 0) == 0)
      args.push_back(line);
    else if (line.rfind("env ", 0) == 0 && line.rfind("env PWD=", 0) != 0 && line.rfind("env SHLVL=", 0) != 0 &&
             line.rfind("env _=", 0) != 0 && line.rfind("env OLDPWD=", 0) != 0)
      env.push_back(line); // only what the shell sets itself is allowed
    else if (line.rfind("ids ", 0) == 0)
      ids = line;
  }
  EXPECT_EQ(args, expected);
  EXPECT_EQ(env, std::vector<std::string>{}) << "the checker gets an empty environment";
  EXPECT_EQ(ids, "ids 0 0 0 0");

  // Run from a set-user-ID process (real user nobody), the checker is root
  // in every id.
  pid_t child = fork();
  if (child == 0) {
    if (setresuid(kNobody, 0, 0) != 0)
      _exit(2);
    _exit(authoriser.check(*subject, kRightAdmin, std::nullopt, false) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  lines = record();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ids 0 0 0 0"), lines.end());

  // Refused without running the checker: a right outside the table, and a
  // subject that has ended.
  EXPECT_EQ(authoriser.check(*subject, "org.freedesktop.policykit.exec", std::nullopt, true), -60005);
  EXPECT_EQ(authoriser.check(*subject, kRightOpenRead, std::nullopt, true), -60005);
  EXPECT_EQ(authoriser.defined("org.freedesktop.policykit.exec"), -60005);
  EXPECT_EQ(record(), std::vector<std::string>{});
  kill(process.pid(), SIGKILL);
  while (subject->alive()) {
    usleep(1000);
  }
  EXPECT_EQ(authoriser.check(*subject, kRightAdmin, std::nullopt, true), -60008);
  EXPECT_EQ(record(), std::vector<std::string>{});

  // pkaction: the right's action, its exit status.
  exit_with(1);
  EXPECT_EQ(authoriser.defined("com.osgrove-systems.repartition"), 1);
  exit_with(0);
  EXPECT_EQ(authoriser.defined("com.osgrove-systems.repartition"), 0);
  lines = record();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "arg com.osgrove-systems.repartition"), lines.end());
}

// Against polkitd, for a process of the test user.
class RealPolkit : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_POLKIT();
    std::string why = testsupport::why_no_test_user(&user);
    if (!why.empty())
      TAMSEL_SKIP(why);
  }
  testsupport::TestUser user;
};

TEST_F(RealPolkit, PolicyActionsAndTheirDefaults) {
  const std::pair<const char *, const char *> actions[] = {
      {"com.osgrove-systems.tamsel.admin", "auth_admin_keep"},
      {"com.osgrove-systems.tamsel.openfile.read", "auth_admin"},
      {"com.osgrove-systems.tamsel.openfile.write", "auth_admin"},
      {"com.osgrove-systems.tamsel.openfile.create", "auth_admin"},
      {"com.osgrove-systems.tamsel.startupdisk", "auth_admin"},
      {"com.osgrove-systems.repartition", "auth_admin_keep"},
  };
  TempDir dir;
  for (auto [action, implicit] : actions) {
    SCOPED_TRACE(action);
    std::string out = dir.file("out");
    std::string command = std::string("/usr/bin/pkaction --verbose --action-id ") + action + " > " + out + " 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << read_file(out);
    std::string text = read_file(out);
    for (const char *kind : {"any", "inactive", "active"}) {
      std::string wanted = std::string("implicit ") + kind + ":";
      size_t at = text.find(wanted);
      ASSERT_NE(at, std::string::npos) << text;
      std::string value = text.substr(at + wanted.size(), text.find('\n', at) - at - wanted.size());
      value.erase(0, value.find_first_not_of(' '));
      EXPECT_EQ(value, implicit) << kind << "\n" << text;
    }
  }
  std::string out = dir.file("out");
  ASSERT_EQ(system(("/usr/bin/pkaction --verbose --action-id com.osgrove-systems.tamsel.openfile.write > " + out).c_str()), 0);
  EXPECT_NE(read_file(out).find("write to $(path)"), std::string::npos) << "the dialog names the path";
  ASSERT_EQ(system(("/usr/bin/pkaction --verbose --action-id com.osgrove-systems.repartition > " + out).c_str()), 0);
  EXPECT_NE(read_file(out).find("Authorize repartitioning of any disk without further authorization."),
            std::string::npos);
}

struct PolkitCase {
  const char *right;
  std::optional<std::string> path;
  bool interaction;
  int32_t expected;
};

TEST_F(RealPolkit, AnswersAreThoseOfPkcheckForTheSameSubject) {
  UserProcess process(user.uid, user.gid);
  ASSERT_TRUE(process.ok());
  std::optional<Subject> subject = Subject::fromSocket(process.socket());
  ASSERT_TRUE(subject);
  ASSERT_EQ(subject->uid(), user.uid);
  UserProcess prober(user.uid, user.gid);
  ASSERT_TRUE(prober.ok());
  std::string name = user.name;
  testsupport::PolkitRules rules(
      "polkit.addRule(function(action, subject) {\n"
      "  if (subject.user != \"" + name + "\") return;\n"
      "  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.YES;\n"
      "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\" && action.lookup(\"path\") == \"/dev/yes\")\n"
      "    return polkit.Result.YES;\n"
      "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\" && action.lookup(\"path\") == \"/dev/no\")\n"
      "    return polkit.Result.NO;\n"
      "  if (action.id == \"com.osgrove-systems.tamsel.startupdisk\") return polkit.Result.NO;\n"
      "});\n",
      prober.process());
  ASSERT_TRUE(rules.applied());
  const PolkitCase cases[] = {
      {kRightAdmin, std::nullopt, false, 0},
      {kRightAdmin, std::nullopt, true, 0},
      {kRightOpenWrite, std::string("/dev/yes"), false, 0},
      {kRightOpenWrite, std::string("/dev/no"), true, -60005},
      {kRightOpenWrite, std::string("/dev/other"), false, -60007},
      {kRightOpenWrite, std::string("/dev/other"), true, -60007}, // no agent
      {kRightOpenRead, std::string("/dev/yes"), false, -60007},
      {kRightStartupDisk, std::nullopt, true, -60005},
      {kRightRepartition, std::nullopt, false, -60007},
  };
  PolkitAuthoriser authoriser;
  for (const PolkitCase &c : cases) {
    SCOPED_TRACE(std::string(c.right) + c.path.value_or("") + (c.interaction ? " interactive" : ""));
    int32_t ours = authoriser.check(*subject, c.right, c.path, c.interaction);
    std::optional<PolkitRequest> request = polkit_request_for(c.right, c.path);
    ASSERT_TRUE(request);
    int direct = testsupport::run_pkcheck(process.process(), request->action, c.interaction, c.path.value_or(""));
    EXPECT_EQ(ours, pkcheck_status(direct));
    EXPECT_EQ(ours, c.expected);
  }
  // A wrong start time names another process: polkit refuses to answer.
  std::string wrong = std::to_string(process.pid()) + "," + std::to_string(process.start() + 1) + "," +
                      std::to_string(user.uid);
  EXPECT_EQ(pkcheck_status(testsupport::run_pkcheck(wrong, "com.osgrove-systems.tamsel.admin", false)), -60008);
  EXPECT_EQ(authoriser.defined(kRightRepartition), 0);
  EXPECT_EQ(authoriser.defined("sys.openfile.write./dev/x"), 0);
  EXPECT_EQ(authoriser.defined("org.freedesktop.policykit.exec"), -60005);
}

// The fake agent as pkcheck sees it, and the authoriser's answers through
// it: an approved dialog grants (auth_admin keeps nothing), a dismissed one
// is -60006.
TEST_F(RealPolkit, DialogsThroughTheFakeAgent) {
  TempDir dir;
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "cancelled");
    UserProcess process(user.uid, user.gid);
    ASSERT_TRUE(process.ok());
    std::optional<Subject> subject = Subject::fromSocket(process.socket());
    ASSERT_TRUE(subject);
    testsupport::FakeAgent agent(process.process(), approve, dir.file(approve ? "approve.log" : "cancel.log"));
    ASSERT_TRUE(agent.ready());
    const char *action = "com.osgrove-systems.tamsel.openfile.read";
    EXPECT_EQ(testsupport::run_pkcheck(process.process(), action, true, "/dev/judge"), approve ? 0 : 3);
    EXPECT_EQ(agent.dialogs(), 1);
    PolkitAuthoriser authoriser;
    EXPECT_EQ(authoriser.check(*subject, kRightOpenRead, std::string("/dev/ours"), true), approve ? 0 : -60006);
    EXPECT_EQ(authoriser.check(*subject, kRightOpenRead, std::string("/dev/ours"), false), -60007);
    std::vector<std::string> events = agent.events();
    ASSERT_EQ(agent.dialogs(), 2) << testing::PrintToString(events);
    // The dialog names the path asked for.
    EXPECT_NE(events[2].find("read /dev/ours."), std::string::npos) << events[2];
  }
}

} // namespace
