// The production helper, installed set-user-ID root beside the test client
// "Tamsel" and run by the test user, asking polkitd: dialogs through a fake
// agent registered for the client (approved, kept, cancelled, one at a
// time), and requests that must change nothing (refused rights, no agent, a
// polkit action outside the helper's table, wrong token counts, a socket
// whose maker has gone).
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/auth/subject.h"
#include "tests/app-common/KXApp/helper/tool/helper_polkit_fixture.h"
#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/polkit.h"
#include "tests/support/privileged_layout.h"


using namespace helper_polkit;

namespace {

TEST_F(HelperPolkit, ApprovedDialogIsKeptForTheNextRequest) {
  std::string first = scratch("first"), second = scratch("second");
  std::unique_ptr<FakeAgent> agent;
  std::vector<std::string> statuses = perform({chown_to_user(first), chown_to_user(second)}, &agent, true);
  EXPECT_EQ(statuses, (std::vector<std::string>{status(0), status(0)})) << log;
  EXPECT_EQ(owner(first), std::make_pair(user.uid, user.gid));
  EXPECT_EQ(owner(second), std::make_pair(user.uid, user.gid));
  std::vector<std::string> events = agent->events();
  ASSERT_EQ(agent->dialogs(), 1) << testing::PrintToString(events);
  EXPECT_EQ(events[0].rfind("begin com.osgrove-systems.tamsel.admin ", 0), 0u) << events[0];
}

TEST_F(HelperPolkit, CancelledDialogAndTheLevelsAfterIt) {
  std::string file = scratch("file");
  std::unique_ptr<FakeAgent> agent;
  std::vector<std::string> statuses =
      perform({chown_to_user(file), "authorise_global com.osgrove-systems.repartition 2",
               "authorise_global com.osgrove-systems.repartition 1"},
              &agent, false);
  EXPECT_EQ(statuses, (std::vector<std::string>{status(ECANCELED), status(-60007), status(-60006)})) << log;
  EXPECT_EQ(owner(file), std::make_pair(uid_t{0}, gid_t{0}));
  // The chown's dialog and the level-1 request's; none for level 2.
  EXPECT_EQ(agent->dialogs(), 2) << testing::PrintToString(agent->events());
}

TEST_F(HelperPolkit, DialogsOfRequestsSentTogetherNeverOverlap) {
  std::string a = scratch("a"), b = scratch("b");
  std::unique_ptr<FakeAgent> agent;
  std::vector<std::string> statuses = perform({chown_to_user(a), chown_to_user(b)}, &agent, false, true);
  EXPECT_EQ(statuses, (std::vector<std::string>{status(ECANCELED), status(ECANCELED)})) << log;
  std::vector<std::string> events = agent->events();
  ASSERT_EQ(agent->dialogs(), 2) << testing::PrintToString(events);
  int open = 0;
  for (const std::string &event : events) {
    if (event.rfind("begin ", 0) == 0)
      ++open;
    else if (event.rfind("end ", 0) == 0)
      --open;
    EXPECT_LE(open, 1) << testing::PrintToString(events);
  }
  EXPECT_EQ(owner(a), std::make_pair(uid_t{0}, gid_t{0}));
  EXPECT_EQ(owner(b), std::make_pair(uid_t{0}, gid_t{0}));
}

struct AdversarialCase {
  const char *name;
  const char *rules; // the body of a rule for the test user, or ""
  std::vector<std::string> commands; // "$F" is the target
  std::vector<std::string> statuses;
  const char *logged = nullptr;
};

TEST_F(HelperPolkit, RequestsThatMustChangeNothing) {
  const std::string eacces = status(EACCES);
  const AdversarialCase cases[] = {
      {"the admin right refused",
       "  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.NO;\n",
       {"chown $F 0 0", "unlink $F"},
       {eacces, eacces}},
      {"no rule and no agent", "", {"chown $F 0 0", "unlink $F"}, {eacces, eacces}},
      {"a polkit action outside the table that the user holds",
       "  if (action.id == \"com.osgrove-systems.tamsel.admin\" ||\n"
       "      action.id == \"org.freedesktop.policykit.exec\") return polkit.Result.YES;\n",
       {"authorise_global org.freedesktop.policykit.exec 1"},
       {status(-60005)},
       "Authorization right installation failed (-60005).\n"},
      {"wrong token counts", "  return polkit.Result.YES;\n",
       {"chown $F 0", "unlink", "unlink $F $F", "authorise_global x"},
       {status(10004), status(10004), status(10004), status(10004)}},
  };
  for (const AdversarialCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = scratch("target");
    ASSERT_EQ(chown(target.c_str(), 0, 0), 0);
    std::unique_ptr<PolkitRules> rule;
    if (*c.rules)
      rule = rules(c.rules);
    std::vector<std::string> commands;
    for (std::string command : c.commands) {
      size_t at = command.find("$F");
      while (at != std::string::npos) {
        command.replace(at, 2, target);
        at = command.find("$F");
      }
      commands.push_back(command);
    }
    EXPECT_EQ(perform(commands, nullptr, false), c.statuses) << log;
    EXPECT_EQ(owner(target), std::make_pair(uid_t{0}, gid_t{0}));
    EXPECT_EQ(access(target.c_str(), F_OK), 0) << "the target was removed";
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

// The client that made the socket exits; a child it forked keeps writing
// on the socket.  The subject is the maker, which has gone: every request
// is refused, even with the admin rule.
TEST_F(HelperPolkit, RequestsFromTheHeirOfAGoneClientAreRefused) {
  std::string target = scratch("orphan");
  auto rule = rules("  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.YES;\n");
  std::string err = dir.file("orphan.err");
  HelperChild child = start_with_pipe(
      layout.run_as(user, {layout.path("bin/Tamsel"), "raw", "--orphan", "1 chown " + target + " 0 0",
                           "2 authorise_global com.osgrove-systems.repartition 0", "3 unlink " + target}),
      err);
  ASSERT_GE(child.pid, 0);
  std::string out = read_rest(child.fd);
  close(child.fd);
  EXPECT_EQ(wait_child(child.pid), 0) << out << read_file(err);
  // The replies come as the commands end.
  std::vector<std::string> replies = lines_of(client_received(out));
  std::sort(replies.begin(), replies.end());
  std::string e = std::to_string(EACCES);
  EXPECT_EQ(replies, (std::vector<std::string>{"1 REPLY " + e, "2 REPLY -60008", "3 REPLY " + e}))
      << out << read_file(err);
  EXPECT_EQ(owner(target), std::make_pair(uid_t{0}, gid_t{0}));
  EXPECT_EQ(access(target.c_str(), F_OK), 0);
}

} // namespace

namespace {

// Access requests that must open nothing and change nothing: each case with
// the rules it needs and no more; the root-only target keeps its bytes.
TEST_F(HelperPolkit, AccessRequestsThatMustOpenNothing) {
  const std::string secret = scratch("secret");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(symlink(secret.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("linked").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("created").c_str(), dir.file("dangling").c_str()), 0);
  auto hexflags = [](int flags) {
    char text[16];
    snprintf(text, sizeof text, "%x", static_cast<unsigned>(flags));
    return std::string(text);
  };
  const std::string read_yes = "  if (action.id == \"com.osgrove-systems.tamsel.openfile.read\") return polkit.Result.YES;\n";
  const std::string write_yes = "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\") return polkit.Result.YES;\n";
  const std::string create_yes = "  if (action.id == \"com.osgrove-systems.tamsel.openfile.create\") return polkit.Result.YES;\n";
  struct Case {
    const char *name;
    std::string rules;
    std::vector<std::string> commands;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"a sixth token naming a right the user holds",
       "  if (action.id == \"com.osgrove-systems.tamsel.startupdisk\") return polkit.Result.YES;\n"
       "  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.NO;\n",
       {"access " + secret + " " + hexflags(O_RDWR | O_TRUNC) + " 0 0 system.preferences.startupdisk"},
       {status(EACCES)}},
      {"a granted path that is a link", write_yes,
       {"access " + dir.file("link") + " " + hexflags(O_RDWR | O_TRUNC) + " 0 0"}, {status(EACCES)}},
      {"a path through a linked folder", write_yes,
       {"access " + dir.file("linked") + "/secret " + hexflags(O_RDWR | O_TRUNC) + " 0 0"}, {status(EACCES)}},
      {"O_CREAT where the last component is a dangling link", create_yes,
       {"access " + dir.file("dangling") + " " + hexflags(O_RDWR | O_CREAT) + " 1a4 0"}, {status(EACCES)}},
      {"O_TRUNC and access mode 3 under a read grant",
       read_yes + "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\") return polkit.Result.NO;\n",
       {"access " + secret + " " + hexflags(O_RDONLY | O_TRUNC) + " 0 0", "access " + secret + " 3 0 0"},
       {status(EACCES), status(EACCES)}},
      {"wrong token counts", "  return polkit.Result.YES;\n",
       {"access " + secret + " 2 0", "authorise " + secret + " 2", "revoke 0"},
       {status(10004), status(10004), status(10004)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PolkitRules> rule = rules(c.rules);
    EXPECT_EQ(perform(c.commands, nullptr, false), c.statuses) << log;
    EXPECT_EQ(read_file(secret), "scratch");
    EXPECT_EQ(owner(secret), std::make_pair(uid_t{0}, gid_t{0}));
    EXPECT_NE(access(dir.file("created").c_str(), F_OK), 0) << "created through a dangling link";
  }
}

} // namespace

namespace {

// A site rule lets the test user read below a folder of theirs.  Only the
// canonical name of an object below it is granted, and its descriptor is
// that file; every other way of writing a name (through "..", ".", "//", a
// trailing "/", a relative path, a link, a link swapped in between the
// grant and the open) is refused with EACCES and opens nothing.  The
// dialog an agent shows names the canonical path, and a refused name shows
// none.
TEST_F(HelperPolkit, ReadsBelowAGrantedFolderOpenOnlyWhatIsBelowIt) {
  const std::string folder = layout.path("home");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string secret = layout.path("secret");
  std::ofstream(secret) << "secret";
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string inside = folder + "/inside";
  std::ofstream(inside) << "inside";
  ASSERT_EQ(chmod(inside.c_str(), 0600), 0); // root's: only the helper reads it
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(secret.c_str(), (folder + "/link").c_str()), 0);
  const std::string swapped = folder + "/swapped", fifo = folder + "/fifo";
  std::ofstream(swapped) << "mine";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string &path : {folder, folder + "/sub", folder + "/link", swapped, fifo})
    ASSERT_EQ(lchown(path.c_str(), user.uid, user.gid), 0) << path;
  struct stat file {};
  ASSERT_EQ(stat(inside.c_str(), &file), 0);
  char mode[16];
  snprintf(mode, sizeof mode, "%o", file.st_mode);
  const std::string fd_line = "fd " + std::to_string(file.st_dev) + " " + std::to_string(file.st_ino) + " " + mode;
  const std::string refused = status(EACCES);

  {
    std::unique_ptr<PolkitRules> rule =
        rules("  if (action.id == \"com.osgrove-systems.tamsel.openfile.read\" &&\n"
              "      action.lookup(\"path\").indexOf(\"" + folder + "/\") == 0) return polkit.Result.YES;\n");
    // The granted file is replaced by a link to the secret while the
    // helper waits on the fifo (which it may open, below the folder).
    std::thread swapper([&] {
      bool waiting = wait_until([&] {
        for (pid_t pid : root_processes_running(layout.path(kHelper)))
          if (holds(pid, fifo))
            return true;
        return false;
      });
      EXPECT_TRUE(waiting) << "the helper never opened the fifo";
      ASSERT_EQ(unlink(swapped.c_str()), 0);
      ASSERT_EQ(symlink(secret.c_str(), swapped.c_str()), 0);
      int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      EXPECT_GE(writer, 0);
      close(writer);
    });
    std::vector<std::string> out =
        perform({"access " + folder + "/../secret 0 0 0", "access " + folder + "/sub/../../secret 0 0 0",
                 "access " + folder + "/. 0 0 0", "access " + folder + "//inside 0 0 0",
                 "access " + inside + "/ 0 0 0", "access home/inside 0 0 0", "access " + folder + "/link 0 0 0",
                 "authorise " + swapped + " 0 0", "access " + fifo + " 0 0 0", "access " + swapped + " 0 0 0",
                 "access " + inside + " 0 0 0"},
                nullptr, false);
    swapper.join();
    ASSERT_EQ(out.size(), 13u) << testing::PrintToString(out) << log;
    for (size_t i = 0; i < 7; ++i)
      EXPECT_EQ(out[i], refused) << i << log;
    EXPECT_EQ(out[7], status(0)) << "the grant of the file that was swapped";
    EXPECT_EQ(out[8], status(0)) << "the fifo";
    EXPECT_EQ(out[9].rfind("fd ", 0), 0u) << out[9];
    EXPECT_EQ(out[10], refused) << "the link swapped in after the grant";
    EXPECT_EQ(out[11], status(0));
    EXPECT_EQ(out[12], fd_line);
  }

  // No rule: the agent's dialog names the canonical path; the name written
  // through ".." shows no dialog at all.
  std::unique_ptr<FakeAgent> agent;
  EXPECT_EQ(perform({"access " + folder + "/sub/../inside 0 0 1", "access " + inside + " 0 0 1"}, &agent, true),
            (std::vector<std::string>{refused, status(0), fd_line}))
      << log;
  std::vector<std::string> events = agent->events();
  ASSERT_EQ(agent->dialogs(), 1) << testing::PrintToString(events);
  EXPECT_EQ(events[0], "begin com.osgrove-systems.tamsel.openfile.read Tamsel needs you to authenticate in order to "
                       "read " + inside + ".");
  EXPECT_EQ(read_file(secret), "secret");
}

// The test user opens a root-only loop device through the production
// helper: the descriptor is that device; a write grant covers a later read
// open, and revoke level 0 drops it; another helper asks again.
TEST_F(HelperPolkit, AccessOpensARootOnlyDevice) {
  REQUIRE_LOOP_DEVICES();
  std::string image = dir.file("disk.img");
  std::ofstream(image) << std::string(1 << 20, '\0');
  testsupport::LoopDevice disk(image);
  ASSERT_TRUE(disk.attached()) << disk.error();
  ASSERT_EQ(chmod(disk.path().c_str(), 0600), 0);
  struct stat node {};
  ASSERT_EQ(stat(disk.path().c_str(), &node), 0);
  const std::string fd_line = "fd " + std::to_string(node.st_dev) + " " + std::to_string(node.st_ino) + " " +
                              [&] {
                                char text[16];
                                snprintf(text, sizeof text, "%o", node.st_mode);
                                return std::string(text);
                              }();
  std::unique_ptr<PolkitRules> rule = rules(
      "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\" && action.lookup(\"path\") == \"" +
      disk.path() + "\") return polkit.Result.YES;\n");
  // The write grant covers a read open (whose right no rule gives) until
  // it is revoked.
  EXPECT_EQ(perform({"access " + disk.path() + " 2 0 0", "access " + disk.path() + " 0 0 0",
                     "revoke 0 " + disk.path(), "access " + disk.path() + " 0 0 0"},
                    nullptr, false),
            (std::vector<std::string>{status(0), fd_line, status(0), fd_line, status(0), status(EACCES)}))
      << log;
  rule.reset();
  EXPECT_EQ(perform({"access " + disk.path() + " 2 0 0"}, nullptr, false), std::vector<std::string>{status(EACCES)})
      << log;
}

} // namespace

namespace {

// auth_open of a root-only loop device by the test user: the plain open is
// refused, the helper opens it (asking the admin right: auth_open sends an
// empty right), and the descriptor is that device, written and read back;
// a rule answering NO, or no rule and no agent: -1 with EACCES.
TEST_F(HelperPolkit, AuthOpenOfARootOnlyDevice) {
  REQUIRE_LOOP_DEVICES();
  std::string image = dir.file("disk.img");
  std::ofstream(image) << std::string(1 << 20, '\0');
  testsupport::LoopDevice disk(image);
  ASSERT_TRUE(disk.attached()) << disk.error();
  ASSERT_EQ(chmod(disk.path().c_str(), 0600), 0);
  struct stat node {};
  ASSERT_EQ(stat(disk.path().c_str(), &node), 0);
  char fd_line[96];
  snprintf(fd_line, sizeof fd_line, "fd %llu", static_cast<unsigned long long>(node.st_rdev));
  const std::string open_rdwr = "auth_open " + disk.path() + " 2";
  {
    std::unique_ptr<PolkitRules> rule =
        rules("  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.YES;\n");
    std::vector<std::string> out = perform({open_rdwr}, nullptr, false);
    ASSERT_EQ(out.size(), 3u) << log;
    EXPECT_EQ(out[0], "auth_open ok");
    EXPECT_EQ(out[1].rfind(std::string(fd_line) + " ", 0), 0u) << out[1];
    EXPECT_EQ(out[2], "read 7772697474656e"); // "written"
    std::string bytes = testsupport::run_tool_ok({"dd", "if=" + disk.path(), "bs=7", "count=1", "status=none"});
    EXPECT_EQ(bytes, "written");
  }
  {
    std::unique_ptr<PolkitRules> rule =
        rules("  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.NO;\n");
    EXPECT_EQ(perform({open_rdwr}, nullptr, false), std::vector<std::string>{"auth_open -1 errno " + std::to_string(EACCES)})
        << log;
  }
  EXPECT_EQ(perform({open_rdwr}, nullptr, false), std::vector<std::string>{"auth_open -1 errno " + std::to_string(EACCES)})
      << log;
}

} // namespace

namespace {

// A cancelling agent: auth_open gives ECANCELED; after that cancel an
// auth_open without bit 31 shows no dialog (EACCES), one with it shows a
// dialog again.
TEST_F(HelperPolkit, AuthOpenAfterACancel) {
  REQUIRE_LOOP_DEVICES();
  std::string image = dir.file("disk.img");
  std::ofstream(image) << std::string(1 << 20, '\0');
  testsupport::LoopDevice disk(image);
  ASSERT_TRUE(disk.attached()) << disk.error();
  ASSERT_EQ(chmod(disk.path().c_str(), 0600), 0);
  std::unique_ptr<FakeAgent> agent;
  const std::string cancelled = "auth_open -1 errno " + std::to_string(ECANCELED);
  EXPECT_EQ(perform({"auth_open " + disk.path() + " 2", "auth_open " + disk.path() + " 2",
                     "auth_open " + disk.path() + " 80000002"},
                    &agent, false),
            (std::vector<std::string>{cancelled, "auth_open -1 errno " + std::to_string(EACCES), cancelled}))
      << log;
  std::vector<std::string> events = agent->events();
  ASSERT_EQ(agent->dialogs(), 2) << testing::PrintToString(events);
  EXPECT_EQ(events[0].rfind("begin com.osgrove-systems.tamsel.admin ", 0), 0u) << events[0];
}

} // namespace
