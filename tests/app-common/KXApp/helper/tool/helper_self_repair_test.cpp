// A production helper that is not set-user-ID, run by the test user beside
// the test client "Tamsel": it restarts itself through pkexec with
// "--self-repair" and relays what that privileged child answers; and the
// self-repair itself, run as root on scratch copies, judged by stat.
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/app-common/KXApp/helper/tool/helper_polkit_fixture.h"
#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"

using namespace helper_polkit;
using testsupport::LoopDevice;
using testsupport::run_tool;
using testsupport::run_tool_ok;

namespace {

struct FileState {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const FileState &o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

std::ostream &operator<<(std::ostream &out, const FileState &s) {
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(s.mode));
  return out << s.uid << ":" << s.gid << " " << mode;
}

FileState state_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
}

std::string text_of(const std::string &path) {
  std::string text = read_file(path);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// Kills the privileged child of the helper `helper` once it holds `fifo`
// open (an access that waits for a writer): the request it serves then has
// no answer.
std::thread kill_child_serving(const std::string &helper, const std::string &fifo) {
  return std::thread([helper, fifo] {
    pid_t child = -1;
    bool seen = wait_until([&] {
      for (pid_t pid : root_processes_running(helper)) {
        if (holds(pid, fifo)) {
          child = pid;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "the privileged child never opened " << fifo;
    if (seen)
      kill(child, SIGKILL);
  });
}

class HelperSelfRepair : public HelperPolkit {
protected:
  void SetUp() override {
    HelperPolkit::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    REQUIRE_TOOL("pkexec");
    // A copy that has lost its set-user-ID bit.
    helper = layout.path(kHelper);
    ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  }

  // The rule letting the test user run `program` as root through pkexec.
  std::string exec_rule(const std::string &program) {
    return "  if (action.id == \"org.freedesktop.policykit.exec\" && action.lookup(\"program\") == \"" + program +
           "\") return polkit.Result.YES;\n";
  }

  // Runs the client as the test user ("raw --hold LINE..."); calls
  // `on_line` for every line received until it answers false.  Answers the
  // client's output.
  std::string raw_hold(const std::vector<std::string> &lines, const std::function<bool(const std::string &)> &on_line,
                       const std::string &err) {
    std::vector<std::string> argv = {layout.path("bin/Tamsel"), "raw", "--hold"};
    argv.insert(argv.end(), lines.begin(), lines.end());
    HelperChild child = start_with_pipe(layout.run_as(user, argv), err);
    EXPECT_GE(child.pid, 0);
    std::string out;
    for (std::string line; !(line = read_line(child.fd)).empty();) {
      out += line + "\n";
      if (line.rfind("got ", 0) == 0 && !on_line(line.substr(4)))
        break;
    }
    out += read_rest(child.fd);
    close(child.fd);
    EXPECT_EQ(wait_child(child.pid), 0) << out << read_file(err);
    return out;
  }

  std::string helper;
};

const std::string kAdminYes = "  if (action.id == \"com.osgrove-systems.tamsel.admin\") return polkit.Result.YES;\n";

// The loop device is root's alone; through the relay the client gets its
// descriptor, a data reply whole, and the child's log shows it served what
// came after; the copy is then root's and set-user-ID.
TEST_F(HelperSelfRepair, ThePrivilegedChildServesThroughTheRelayAndRepairsTheCopy) {
  REQUIRE_LOOP_DEVICES();
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 8 << 20);
  LoopDevice disk(image);
  ASSERT_TRUE(disk.attached()) << disk.error();
  struct stat device {};
  ASSERT_EQ(stat(disk.path().c_str(), &device), 0);
  ASSERT_EQ(device.st_mode & 07, 0u) << "the loop device must be closed to other users";
  // The test holds it open, so lsof has a process to list.
  int held = open(disk.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto rule = rules(exec_rule(helper) + kAdminYes +
                    "  if (action.id == \"com.osgrove-systems.tamsel.openfile.write\" && action.lookup(\"path\") == \"" +
                    disk.path() + "\") return polkit.Result.YES;\n");
  char flags[16];
  snprintf(flags, sizeof flags, "%x", O_RDWR);
  std::vector<std::string> out =
      perform({"auth_open " + disk.path() + " " + flags, "processes_using_disk " + disk.path(), "nothing"}, nullptr,
              false);
  close(held);
  ASSERT_EQ(out.size(), 6u) << testing::PrintToString(out) << log;
  EXPECT_EQ(out[0], "auth_open ok") << log;
  std::string fd_line = "fd " + std::to_string(device.st_rdev) + " ";
  EXPECT_EQ(out[1].rfind(fd_line, 0), 0u) << out[1];
  EXPECT_EQ(out[2], "read 7772697474656e"); // "written", through the descriptor
  EXPECT_EQ(out[3], status(0));
  // lsof's field output, which names this process.
  std::string hex_pid;
  for (char c : "p" + std::to_string(getpid()) + "\n") {
    char two[3];
    snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    hex_pid += two;
  }
  EXPECT_EQ(out[4].rfind("data ", 0), 0u) << out[4];
  EXPECT_NE(out[4].find(hex_pid), std::string::npos) << out[4];
  EXPECT_EQ(out[5], status(10002));

  size_t need = log.find("Tamsel Helper: need to self-repair.\n");
  size_t repaired = log.find("Tamsel Helper: self-repair complete.\n");
  size_t served = log.find("error: unknown command \"nothing\".\n");
  ASSERT_NE(need, std::string::npos) << log;
  ASSERT_NE(repaired, std::string::npos) << log;
  EXPECT_LT(need, repaired) << log;
  EXPECT_NE(served, std::string::npos) << log;
  EXPECT_LT(repaired, served) << "the child served the later request" << log;
  EXPECT_EQ(state_of(helper), (FileState{0, 0, 04755}));
}

// Without the pkexec rule the restart fails: the helper exits 3 and the
// client's command ends as unavailable; nothing is changed.
TEST_F(HelperSelfRepair, WithoutThePkexecRuleTheHelperExits3) {
  std::string target = scratch("target");
  auto rule = rules(kAdminYes);
  std::string err = dir.file("raw.err");
  std::string out = raw_hold({"1 " + chown_to_user(target)}, [](const std::string &) { return true; }, err);
  std::string raw_log = read_file(err);
  EXPECT_EQ(client_exit(out), 3) << out << raw_log;
  EXPECT_EQ(client_received(out), "") << out;
  EXPECT_TRUE(raw_log.find("Tamsel Helper: unable to restart with sufficient privileges for self-repair (127).\n") !=
                  std::string::npos ||
              raw_log.find("Tamsel Helper: unable to restart with sufficient privileges for self-repair (126).\n") !=
                  std::string::npos)
      << raw_log;

  EXPECT_EQ(perform({chown_to_user(target)}, nullptr, false), std::vector<std::string>{status(10002)}) << log;
  EXPECT_EQ(owner(target), std::make_pair(uid_t{0}, gid_t{0}));
  EXPECT_EQ(state_of(helper), (FileState{0, 0, 0755}));
}

// When the privileged child ends, the relay ends the helper with status 1
// and the command the child was serving ends as unavailable.
TEST_F(HelperSelfRepair, WhenTheChildEndsTheHelperExits1) {
  // Where the client may look (the child looks with the client's rights).
  std::string fifo = layout.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string target = scratch("target");
  auto rule = rules(exec_rule(helper) + kAdminYes +
                    "  if (action.id == \"com.osgrove-systems.tamsel.openfile.read\") return polkit.Result.YES;\n");

  std::string err = dir.file("raw.err");
  std::thread killer;
  std::string out = raw_hold({"1 " + chown_to_user(target), "2 access " + fifo + " 0 0 0"},
                             [&](const std::string &line) {
                               // The child has answered: now it serves the access.
                               if (line == "1 REPLY 0" && !killer.joinable())
                                 killer = kill_child_serving(helper, fifo);
                               return true;
                             },
                             err);
  if (killer.joinable())
    killer.join();
  EXPECT_EQ(client_exit(out), 1) << out << read_file(err);
  EXPECT_EQ(client_received(out), "1 REPLY 0\n") << out;
  EXPECT_EQ(owner(target), std::make_pair(user.uid, user.gid));

  ASSERT_EQ(chown(target.c_str(), 0, 0), 0);
  // The child has repaired the copy: it loses its bit again.
  ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
  killer = kill_child_serving(helper, fifo);
  std::vector<std::string> statuses = perform({chown_to_user(target), "access " + fifo + " 0 0 0"}, nullptr, false);
  killer.join();
  EXPECT_EQ(statuses, (std::vector<std::string>{status(0), status(10002)})) << log;
}

// A copy in a folder the test user owns: the child serves, but does not
// make the user's file root's; the helper run by the user has already
// dropped its set-user-ID bit.
TEST_F(HelperSelfRepair, ACopyInAFolderTheUserOwnsIsNotRepaired) {
  std::string folder = layout.path("mine");
  ASSERT_TRUE(layout.install(TEST_CLIENT, "mine/Tamsel", 0755));
  ASSERT_TRUE(layout.install(testsupport::production_helper_path(), "mine/Tamsel Helper", 0755));
  std::string copy = folder + "/Tamsel Helper";
  ASSERT_EQ(chown(folder.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chown(copy.c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  std::string target = scratch("target");
  auto rule = rules(exec_rule(copy) + kAdminYes);
  std::unique_ptr<FakeAgent> none;
  std::vector<std::string> argv = layout.run_as(user, {folder + "/Tamsel", "perform", chown_to_user(target)});
  std::string err = dir.file("mine.err");
  HelperChild child = start_with_pipe(argv, err);
  ASSERT_GE(child.pid, 0);
  std::string out = read_rest(child.fd);
  close(child.fd);
  EXPECT_EQ(wait_child(child.pid), 0);
  std::string mine_log = read_file(err);
  EXPECT_EQ(out, status(0) + "\n") << mine_log;
  EXPECT_EQ(owner(target), std::make_pair(user.uid, user.gid)) << "the child served the request";
  EXPECT_NE(mine_log.find("Tamsel Helper: unable to self-repair: its folder can be changed by other users.\n"),
            std::string::npos)
      << mine_log;
  EXPECT_EQ(state_of(copy), (FileState{user.uid, user.gid, 0755}));
}

// "--self-repair" from the test user: a copy that is not set-user-ID stops
// before reading anything; the set-user-ID helper, told PKEXEC_UID=0 by
// its caller, is not proven a privileged start and repairs nothing.
TEST_F(HelperSelfRepair, SelfRepairAskedByTheUser) {
  std::string err = dir.file("user.err");
  HelperChild child = start_with_pipe(
      layout.run_as(user, {layout.path("bin/Tamsel"), "raw", "--arg", "--self-repair", "1 nothing"}), err);
  std::string out = read_rest(child.fd);
  close(child.fd);
  EXPECT_EQ(wait_child(child.pid), 0);
  std::string user_log = read_file(err);
  EXPECT_EQ(client_exit(out), 3) << out << user_log;
  EXPECT_EQ(client_received(out), "") << out;
  EXPECT_NE(user_log.find("Tamsel Helper: unable to repair: not running as root.\n"), std::string::npos) << user_log;
  EXPECT_EQ(user_log.find("unknown command"), std::string::npos) << user_log;

  // Set-user-ID, with a group-write bit a repair would clear.
  ASSERT_EQ(chmod(helper.c_str(), 04775), 0);
  err = dir.file("suid.err");
  child = start_with_pipe(layout.run_as(user, {"env", "PKEXEC_UID=0", layout.path("bin/Tamsel"), "raw", "--arg",
                                               "--self-repair", "1 nothing"}),
                          err);
  out = read_rest(child.fd);
  close(child.fd);
  EXPECT_EQ(wait_child(child.pid), 0);
  std::string suid_log = read_file(err);
  EXPECT_EQ(client_exit(out), 0) << out << suid_log;
  EXPECT_EQ(client_received(out), "1 REPLY 10002\n") << out << suid_log;
  EXPECT_NE(suid_log.find("Tamsel Helper: authorisation error -60002 trying to self-repair.\n"), std::string::npos)
      << suid_log;
  EXPECT_EQ(state_of(helper), (FileState{0, 0, 04775}));
}

// ------------------------------------------------------------- as root

struct RepairCase {
  const char *name;
  bool user_file;    // the copy is the test user's (else root's 0775)
  bool user_folder;  // its folder is the test user's
  bool sticky_folder; // its folder is root's, sticky and writable by all
  std::vector<std::string> held; // done while the helper waits at its "Started" line: chmod4777, immutable, replace
  std::vector<std::string> logged;
  bool repaired;
  // With a hard link to the copy made elsewhere first (the copy root's
  // and set-user-ID then): what `stat -c %A` shows of the link and of the
  // helper's path afterwards.
  const char *link_shows = nullptr;
  const char *helper_shows = nullptr;
};

// Runs the copy in `folder` as root with PKEXEC_UID set, through the test
// client beside it, with a pipe for standard error that is full until
// `while_held` has run (the helper waits at its "Started" line, its path
// and its descriptor of the client taken).  Answers the client's output;
// the helper's log goes to `log`.
std::string run_held(const std::string &folder, uid_t pkexec_uid, const std::function<void(pid_t)> &while_held,
                     std::string &log) {
  int err[2], out[2];
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  fcntl(err[1], F_SETFL, O_NONBLOCK);
  static const char filler[4096] = {};
  while (write(err[1], filler, sizeof filler) > 0) {
  }
  while (write(err[1], filler, 1) > 0) {
  }
  fcntl(err[1], F_SETFL, 0);
  std::string helper = folder + "/Tamsel Helper";
  std::string client = folder + "/Tamsel";
  std::string env = "PKEXEC_UID=" + std::to_string(pkexec_uid);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    putenv(env.data());
    execl(client.c_str(), client.c_str(), "raw", "--helper", helper.c_str(), "--arg", "--self-repair", "1 nothing",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // The helper: the client's child running the copy, stopped writing to
  // its standard error.
  pid_t held = -1;
  bool waiting = wait_until([&] {
    std::string children = text_of("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t candidate = atoi(children.c_str());
    if (candidate <= 0)
      return false;
    std::string syscall = text_of("/proc/" + std::to_string(candidate) + "/syscall");
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(candidate) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != helper)
      return false;
    held = candidate;
    return syscall.rfind("1 0x2 ", 0) == 0; // write(2, ...)
  });
  EXPECT_TRUE(waiting) << "the helper never wrote to its standard error";
  while_held(held);
  std::string drained;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0)
        drained.append(buffer, static_cast<size_t>(n));
  });
  std::string output = read_rest(out[0]);
  close(out[0]);
  EXPECT_EQ(wait_child(pid), 0) << output;
  reader.join();
  close(err[0]);
  size_t start = drained.find_first_not_of('\0');
  log = start == std::string::npos ? "" : drained.substr(start);
  return output;
}

struct Immutable {
  std::vector<std::string> paths;
  ~Immutable() {
    for (const std::string &path : paths)
      run_tool({"chattr", "-i", path});
  }
};

TEST_F(HelperSelfRepair, SelfRepairAsRoot) {
  REQUIRE_TOOL("chattr");
  const RepairCase cases[] = {
      {"the user's set-user-ID file", true, false, false, {"chmod4777"}, {"Tamsel Helper: self-repair complete.\n"}, true},
      {"root's 0775 file", false, false, false, {}, {"Tamsel Helper: self-repair complete.\n"}, true},
      // The old file keeps its bit: nothing replaces it.
      {"the user's set-user-ID file, immutable",
       true,
       false,
       false,
       {"chmod4777", "immutable"},
       {"Tamsel Helper: unable to reset permissions (1).\n"},
       false},
      {"root's 0775 file, immutable",
       false,
       false,
       false,
       {"immutable"},
       {"Tamsel Helper: unable to self-repair permissions (1).\n"},
       false},
      {"a folder the user owns",
       false,
       true,
       false,
       {},
       {"Tamsel Helper: unable to self-repair: its folder can be changed by other users.\n"},
       false},
      // The user may rename their own file there.
      {"the user's file in a sticky folder all may write",
       true,
       false,
       true,
       {},
       {"Tamsel Helper: unable to self-repair: its folder can be changed by other users.\n"},
       false},
      {"root's 0775 file in a sticky folder all may write", false, false, true, {},
       {"Tamsel Helper: self-repair complete.\n"}, true},
      {"its path replaced while it starts", false, false, false, {"replace"}, {"Tamsel Helper: self-repair complete.\n"},
       true},
      // The link keeps the old file, which has lost its bit; the helper is
      // a new file.
      {"a set-user-ID file with a hard link elsewhere", false, false, false, {},
       {"Tamsel Helper: warning: the helper file has 2 hard links.\n", "Tamsel Helper: self-repair complete.\n"},
       true, "-rwxr-xr-x", "-rwsr-xr-x"},
      // No copy can be put in place: the old file has lost its bit all the
      // same (the helper restarts through pkexec), and so has the link.
      {"a set-user-ID file with a hard link, in a folder that cannot change", false, false, false,
       {"immutable folder"}, {"Tamsel Helper: unable to copy the helper for self-repair (1).\n"}, false,
       "-rwxr-xr-x", "-rwxr-xr-x"},
  };
  int n = 0;
  for (const RepairCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string relative = "repair" + std::to_string(n++);
    std::string folder = layout.path(relative);
    ASSERT_TRUE(layout.install(TEST_CLIENT, relative + "/Tamsel", 0755));
    ASSERT_TRUE(layout.install(testsupport::production_helper_path(), relative + "/Tamsel Helper", 0775));
    std::string copy = folder + "/Tamsel Helper";
    std::string moved = folder + "/Tamsel Helper.running";
    if (c.user_file) {
      ASSERT_EQ(chown(copy.c_str(), user.uid, user.gid), 0);
      ASSERT_EQ(chmod(copy.c_str(), 0777), 0); // set-user-ID once it runs
    }
    if (c.user_folder) {
      ASSERT_EQ(chown(folder.c_str(), user.uid, user.gid), 0);
    }
    if (c.sticky_folder) {
      ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    }
    std::string link;
    if (c.link_shows) {
      ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
      ASSERT_EQ(mkdir(layout.path(relative + "-links").c_str(), 0755), 0);
      link = layout.path(relative + "-links/held");
      ASSERT_EQ(::link(copy.c_str(), link.c_str()), 0);
    }
    FileState before = state_of(copy);
    Immutable immutable;
    std::string log_text;
    std::string out = run_held(folder, user.uid, [&](pid_t) {
      for (const std::string &step : c.held) {
        if (step == "chmod4777") {
          ASSERT_EQ(chmod(copy.c_str(), 04777), 0);
          before.mode = 04777;
        } else if (step == "immutable") {
          run_tool_ok({"chattr", "+i", copy});
          immutable.paths.push_back(copy);
        } else if (step == "immutable folder") {
          run_tool_ok({"chattr", "+i", folder});
          immutable.paths.push_back(folder);
        } else if (step == "replace") {
          // The running file moves aside; a file of the user's takes its
          // name.
          ASSERT_EQ(rename(copy.c_str(), moved.c_str()), 0);
          std::ofstream(copy) << "#!/bin/sh\n";
          ASSERT_EQ(chown(copy.c_str(), user.uid, user.gid), 0);
          ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        }
      }
    }, log_text);
    EXPECT_EQ(client_exit(out), 0) << out << log_text;
    EXPECT_EQ(client_received(out), "1 REPLY 10002\n") << "start-up went on serving" << out << log_text;
    for (const std::string &line : c.logged) {
      EXPECT_NE(log_text.find(line), std::string::npos) << line << log_text;
    }
    bool replaced = std::find(c.held.begin(), c.held.end(), "replace") != c.held.end();
    FileState running = state_of(replaced ? moved : copy);
    if (c.link_shows) {
      EXPECT_EQ(run_tool_ok({"stat", "-c", "%A", link}), std::string(c.link_shows) + "\n");
      EXPECT_EQ(run_tool_ok({"stat", "-c", "%A", copy}), std::string(c.helper_shows) + "\n");
      struct stat a {}, b {};
      ASSERT_EQ(stat(link.c_str(), &a), 0);
      ASSERT_EQ(stat(copy.c_str(), &b), 0);
      EXPECT_EQ(a.st_ino != b.st_ino, c.repaired) << "the helper is a new file exactly when it was repaired";
      continue;
    }
    if (c.repaired) {
      EXPECT_EQ(running, (FileState{0, c.user_file ? user.gid : 0, 04755}));
    } else {
      EXPECT_EQ(running, before);
    }
    if (replaced) {
      EXPECT_EQ(state_of(copy), (FileState{user.uid, user.gid, 0755})) << "the file now at its path is untouched";
    }
  }
}

} // namespace
