// The production helper, installed set-user-ID root in a layout beside the
// test client "Tamsel", run by the test user: who may start it, and the
// crash-log watch that starts the reporter as that user.
#include <fcntl.h>
#include <fstream>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"
#include "tests/support/privileged_layout.h"

using testsupport::PrivilegedLayout;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TestUser;

namespace {

const char *kHelper = "bin/Tamsel Helper";
const char *kReporter = "Osgrove Crash Reporter.app/Contents/MacOS/Osgrove Crash Reporter";

class HelperPrivileged : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_PRIVILEGED_SETUP(layout, user);
    ASSERT_TRUE(layout.install(testsupport::production_helper_path(), kHelper, 04755));
    ASSERT_TRUE(layout.install(TEST_CLIENT, "bin/Tamsel", 0755));
    ASSERT_TRUE(layout.install(TEST_CLIENT, "bin/Other", 0755));
    ASSERT_TRUE(layout.install(REPORTER_STUB, kReporter, 0755));
    struct stat st {};
    ASSERT_EQ(stat(layout.path(kHelper).c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 04755u);
    ASSERT_EQ(st.st_uid, 0u);
  }
  // Only the watch test touches the user's log folders (the privileged
  // tests may run at the same time).
  void clear_logs() {
    if (!user.home.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(user.home + "/.local/state/osgrove", ec);
    }
  }

  // Runs the client as the test user and answers its output; its standard
  // error (the helper's too) goes to `err`.
  std::string run_client(const std::vector<std::string> &argv, const std::string &err) {
    HelperChild child = start_with_pipe(layout.run_as(user, argv), err);
    EXPECT_GE(child.pid, 0);
    std::string out = read_rest(child.fd);
    close(child.fd);
    EXPECT_EQ(wait_child(child.pid), 0) << out << read_file(err);
    return out;
  }

  // A folder of the user's Logs folder (~/.local/state/osgrove), owned by
  // the user.
  std::string log_folder(const std::string &name) {
    std::string logs = user.home + "/.local/state/osgrove";
    std::string folder = logs + "/" + name;
    std::filesystem::create_directories(folder);
    for (std::string f : {user.home + "/.local", user.home + "/.local/state", logs, folder})
      EXPECT_EQ(chown(f.c_str(), user.uid, user.gid), 0);
    return folder;
  }
  std::string write_log(const std::string &folder, const std::string &name, time_t age = 0) {
    std::string path = log_folder(folder) + "/" + name;
    std::ofstream(path) << "crash\n";
    EXPECT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
    if (age) {
      struct timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    return path;
  }

  PrivilegedLayout layout;
  TestUser user;
  TempDir dir;
};

struct ParentCase {
  const char *name;
  const char *program;                // the client, in the layout
  std::vector<std::string> arguments; // after "raw"
  int exit_status;
  std::string reply;
  std::string logged;
};

TEST_F(HelperPrivileged, OnlyTheApplicationThatMadeTheSocketIsServed) {
  const ParentCase cases[] = {
      {"started by Tamsel", "bin/Tamsel", {"1 nothing"}, 0, "1 REPLY 10002\n", "error: unknown command \"nothing\".\n"},
      {"started by another program", "bin/Other", {"--helper", layout.path(kHelper), "1 nothing"}, 3, "",
       "Tamsel Helper: the client is not the application (-67061).\n"},
      {"a socket made by another process", "bin/Tamsel", {"--foreign", "1 nothing"}, 3, "",
       "Tamsel Helper: the client is not the application (-67061).\n"},
      {"a socket whose maker has exited", "bin/Tamsel", {"--gone", "1 nothing"}, 3, "",
       "Tamsel Helper: unable to identify the client (3).\n"},
  };
  for (const ParentCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {layout.path(c.program), "raw"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string err = dir.file("client.err");
    std::string out = run_client(argv, err);
    std::string log = read_file(err);
    EXPECT_EQ(client_exit(out), c.exit_status) << out << log;
    EXPECT_EQ(client_received(out), c.reply) << out << log;
    EXPECT_NE(log.find("Tamsel Helper: Started\n"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

// The client of the application (KXHelperTool) starts the installed helper
// from its own path plus " Helper" and is served by it.
TEST_F(HelperPrivileged, ApplicationClientIsServed) {
  std::string err = dir.file("perform.err");
  std::string out = run_client({layout.path("bin/Tamsel"), "perform", "nothing"}, err);
  std::string log = read_file(err);
  EXPECT_EQ(out, "status 10002\n") << log;
  EXPECT_NE(log.find("Tamsel Helper: Started\n"), std::string::npos) << log;
  EXPECT_NE(log.find("error: unknown command \"nothing\".\n"), std::string::npos) << log;
}

// On a bootable disc ("/" mounted read-only) the parent's program is not
// checked: the test itself (not "Tamsel") is served there, and refused
// elsewhere.  The client must still be the parent that made the socket: a
// socket made by another process is refused there too.
TEST_F(HelperPrivileged, ReadOnlyRootSkipsTheParentCheck) {
  REQUIRE_TOOL("unshare");
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only root" : "writable root");
    std::string remount = read_only ? "mount -o remount,bind,ro / && " : "";
    std::string err = dir.file("ro.err");
    HelperChild child = start_over_socket({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                           remount + "exec \"$0\" --test-mode", layout.path(kHelper)},
                                          err);
    ASSERT_GE(child.pid, 0);
    send_all(child.fd, "1 nothing\n");
    shutdown(child.fd, SHUT_WR);
    std::string reply = read_rest(child.fd);
    close(child.fd);
    std::string log = read_file(err);
    EXPECT_EQ(wait_child(child.pid), read_only ? 0 : 3) << log;
    EXPECT_EQ(reply, read_only ? "1 REPLY 10002\n" : "") << log;
  }
  std::string err = dir.file("foreign.err");
  HelperChild foreign = start_with_pipe({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                         "mount -o remount,bind,ro / && exec \"$0\" raw --foreign '1 nothing'",
                                         layout.path("bin/Tamsel")},
                                        err);
  ASSERT_GE(foreign.pid, 0);
  std::string out = read_rest(foreign.fd);
  close(foreign.fd);
  EXPECT_EQ(wait_child(foreign.pid), 0) << out << read_file(err);
  EXPECT_EQ(client_exit(out), 3) << out << read_file(err);
  EXPECT_EQ(client_received(out), "") << out;
  EXPECT_NE(read_file(err).find("Tamsel Helper: the client is not the application (-67061).\n"), std::string::npos)
      << read_file(err);
}

struct LogFile {
  const char *folder;
  const char *name;
  time_t age; // seconds before now for its modification time
};

struct WatchCase {
  const char *name;
  std::vector<LogFile> before; // there when the helper starts
  std::vector<LogFile> after;  // written two seconds after its input ended
  const char *found;           // "folder/name" of the log that starts the reporter, or null
  bool reporter_missing = false;
};

TEST_F(HelperPrivileged, CrashLogWatchStartsTheReporterAsTheUser) {
  const WatchCase cases[] = {
      {"no new log", {}, {}, nullptr},
      {"a log written after input ended", {}, {{"DiagnosticReports", "Tamsel_x.crash", 0}},
       "DiagnosticReports/Tamsel_x.crash"},
      {"a log sorting before the snapshot is not new", {{"DiagnosticReports", "Tamsel_b.crash", 60}},
       {{"DiagnosticReports", "Tamsel_a.crash", 0}}, nullptr},
      {"the later modification time of the two folders wins", {},
       {{"DiagnosticReports", "Tamsel_z.crash", 3600}, {"CrashReporter", "Tamsel_a.crash", 0}},
       "CrashReporter/Tamsel_a.crash"},
      {"no reporter to start", {}, {{"CrashReporter", "Tamsel_r.crash", 0}}, "CrashReporter/Tamsel_r.crash", true},
  };
  // The first case that starts the reporter runs under strace when it is
  // there, which shows the order of the drop and the exec.
  bool traced = false;
  for (const WatchCase &c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    for (const LogFile &f : c.before)
      write_log(f.folder, f.name, f.age);
    std::string reporter = layout.path(kReporter);
    if (c.reporter_missing) {
      ASSERT_EQ(rename(reporter.c_str(), (reporter + ".away").c_str()), 0);
    }
    std::string err = dir.file("watch.err");
    std::string trace = dir.file("trace");
    // The client sets HOME elsewhere: the reporter's comes from the
    // password database.
    // (LeakSanitizer cannot run under strace: the client's leak check is off.)
    std::vector<std::string> client = {"env", "HOME=/nonexistent", "DISPLAY=:42", "SECRET_TOKEN=x",
                                       "ASAN_OPTIONS=detect_leaks=0", layout.path("bin/Tamsel"), "raw"};
    std::vector<std::string> argv = layout.run_as(user, client);
    bool trace_this = c.found && !traced && testsupport::judge_installed("strace");
    if (trace_this) {
      traced = true;
      argv = {"strace", "-f", "-u", user.name, "-o", trace, "-e", "trace=setresgid,setresuid,close_range,execve"};
      std::vector<std::string> rest = layout.run_as(user, client);
      // strace itself becomes the user: what follows setpriv's "--".
      auto dashes = std::find(rest.begin(), rest.end(), "--");
      argv.insert(argv.end(), dashes + 1, rest.end());
    }
    HelperChild child = start_with_pipe(argv, err);
    ASSERT_GE(child.pid, 0);
    ASSERT_EQ(read_line(child.fd), "closed");
    if (!c.after.empty()) {
      sleep(2);
      for (const LogFile &f : c.after)
        write_log(f.folder, f.name, f.age);
    }
    std::string out = read_rest(child.fd);
    close(child.fd);
    ASSERT_EQ(wait_child(child.pid), 0);
    std::string log = read_file(err);
    EXPECT_EQ(client_exit(out), 0) << out << log;
    if (!c.found) {
      EXPECT_EQ(log.find("Found new crash log"), std::string::npos) << log;
      EXPECT_EQ(log.find("reporter "), std::string::npos) << log;
      continue;
    }
    std::string path = user.home + "/.local/state/osgrove/" + c.found;
    EXPECT_NE(log.find("Found new crash log: " + path + "\n"), std::string::npos) << log;
    if (c.reporter_missing) {
      ASSERT_EQ(rename((reporter + ".away").c_str(), reporter.c_str()), 0);
      EXPECT_NE(log.find("Unable to launch Osgrove Crash Reporter\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("reporter "), std::string::npos) << log;
      continue;
    }
    std::string u = std::to_string(user.uid), g = std::to_string(user.gid);
    EXPECT_NE(log.find("reporter ids " + u + " " + u + " " + u + " " + g + " " + g + " " + g + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("reporter argv " + layout.path(kReporter) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("reporter fds 0 1 2\n"), std::string::npos) << log;
    std::set<std::string> names;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("reporter env ", 0) == 0)
        names.insert(line.substr(13, line.find('=') - 13));
    }
    const std::set<std::string> allowed = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                           "DBUS_SESSION_BUS_ADDRESS", "LANG", "HOME"};
    for (const std::string &name : names)
      EXPECT_TRUE(allowed.count(name)) << name << " reached the reporter";
    EXPECT_TRUE(names.count("DISPLAY") && names.count("HOME")) << log;
    EXPECT_NE(log.find("reporter env HOME=" + user.home + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("reporter env DISPLAY=:42\n"), std::string::npos) << log;

    if (trace_this) {
      // In the helper's process: both ids dropped to the user's, then every
      // descriptor above 2 closed, then the exec of the reporter.
      // The trace's lines as (pid, call) in order; strace pads the pid.
      std::string text = read_file(trace);
      std::vector<std::pair<std::string, std::string>> calls;
      std::istringstream trace_lines(text);
      std::string trace_line;
      while (std::getline(trace_lines, trace_line)) {
        size_t space = trace_line.find(' ');
        size_t call_start = trace_line.find_first_not_of(' ', space);
        if (space != std::string::npos && call_start != std::string::npos)
          calls.emplace_back(trace_line.substr(0, space), trace_line.substr(call_start));
      }
      // The first call of `pid` starting with `start` that returned 0.
      auto find_call = [&](const std::string &pid, const std::string &start) {
        for (size_t i = 0; i < calls.size(); ++i) {
          const std::string &call = calls[i].second;
          if (calls[i].first == pid && call.rfind(start, 0) == 0 && call.size() > 3 &&
              call.compare(call.size() - 3, 3, "= 0") == 0)
            return i;
        }
        return std::string::npos;
      };
      std::string reporter_pid;
      for (const auto &[pid, call] : calls) {
        if (call.rfind("execve(\"" + layout.path(kReporter) + "\"", 0) == 0)
          reporter_pid = pid;
      }
      ASSERT_FALSE(reporter_pid.empty()) << text;
      size_t gid_drop = find_call(reporter_pid, "setresgid(" + g + ", " + g + ", " + g + ")");
      size_t uid_drop = find_call(reporter_pid, "setresuid(" + u + ", " + u + ", " + u + ")");
      size_t closed = find_call(reporter_pid, "close_range(3, ");
      size_t reporter = find_call(reporter_pid, "execve(\"" + layout.path(kReporter) + "\"");
      ASSERT_NE(gid_drop, std::string::npos) << text;
      ASSERT_NE(uid_drop, std::string::npos) << text;
      ASSERT_NE(closed, std::string::npos) << text;
      ASSERT_NE(reporter, std::string::npos) << text;
      EXPECT_LT(gid_drop, uid_drop);
      EXPECT_LT(uid_drop, closed);
      EXPECT_LT(closed, reporter);
    }
  }
  clear_logs();
  EXPECT_TRUE(traced || !testsupport::running_in_ci());
}

} // namespace
