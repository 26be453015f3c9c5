// Start-up of the helper's test build, run as a child over a socket pair:
// the handshake, test mode, the subject it records, and the engine hooks.
#include <array>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "libfsutils/btree/btree.h"
#include "libhfs/hfs_errors.h"
#include "platform/auth/authorization.h"
#include "platform/auth/subject.h"
#include "tests/app-common/KXApp/helper/tool/helper_run.h"
#include "tests/support/fixtures.h"

using testsupport::read_file;
using testsupport::TempDir;

namespace {

std::string our_blob() {
  AuthorizationExternalForm form;
  std::shared_ptr<Authorization> authorization = Authorization::create();
  EXPECT_TRUE(authorization);
  authorization->makeExternalForm(form);
  return std::string(reinterpret_cast<const char *>(form.bytes.data()), form.bytes.size());
}

struct StartupCase {
  const char *name;
  std::vector<std::string> arguments;
  std::string (*input)();      // written before anything is read back
  bool reply_before_close;     // the reply comes while our end is still open
  int exit_status;
  std::string stderr_has;      // after "tamsel-helper-test: Started\n"
  bool ready_line;             // "Ready to accept commands" is logged
  std::string reply;
};

std::string short_blob() { return our_blob().substr(0, 31); }
std::string no_input() { return ""; }
std::string foreign_blob() { return std::string(32, 'x'); }
std::string test_mode_request() { return "3 nothing\n"; }
std::string handshake_and_request() { return our_blob() + "4 nothing\n"; }

TEST(HelperStartup, HandshakeAndTestModeTable) {
  const StartupCase cases[] = {
      {"31 bytes then end of input", {}, short_blob, false, 1,
       "tamsel-helper-test: unable to read authorisation data (0).\n", false, ""},
      {"no bytes", {}, no_input, false, 1, "tamsel-helper-test: unable to read authorisation data (0).\n", false, ""},
      {"32 bytes of another tag", {}, foreign_blob, false, 1,
       "tamsel-helper-test: unable to internalize authorisation data (-60002).\n", false, ""},
      {"test mode reads no bytes", {"--test-mode"}, test_mode_request, true, 0, "Ready to accept commands\n", true,
       "3 REPLY 10002\n"},
      {"other arguments are ignored", {"--verbose", "x", "--self-test"}, handshake_and_request, true, 0,
       "error: unknown command \"nothing\".\n", false, "4 REPLY 10002\n"},
  };
  TempDir dir;
  std::vector<std::pair<const StartupCase *, HelperChild>> running;
  for (const StartupCase &c : cases) {
    std::vector<std::string> argv = {TEST_HELPER};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    HelperChild child = start_over_socket(argv, dir.file(std::string(c.name) + ".err"));
    ASSERT_GE(child.pid, 0);
    ASSERT_TRUE(send_all(child.fd, c.input()));
    running.emplace_back(&c, child);
  }
  for (auto &[c, child] : running) {
    SCOPED_TRACE(c->name);
    std::string reply;
    if (c->reply_before_close)
      reply = read_line(child.fd) + "\n";
    shutdown(child.fd, SHUT_WR);
    reply += read_rest(child.fd);
    close(child.fd);
    EXPECT_EQ(wait_child(child.pid), c->exit_status);
    EXPECT_EQ(reply, c->reply);
    std::string log = read_file(dir.file(std::string(c->name) + ".err"));
    EXPECT_EQ(log.rfind("tamsel-helper-test: Started\n", 0), 0u) << log;
    EXPECT_NE(log.find(c->stderr_has), std::string::npos) << log;
    EXPECT_EQ(log.find("Ready to accept commands\n") != std::string::npos, c->ready_line) << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
  }
}

// What /proc says of process `pid`: "Uid:" and "Gid:" (real ids) and the
// "Groups:" line of its status file.
std::string status_field(pid_t pid, const std::string &field) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream values(line.substr(field.size() + 1));
      std::string first, rest, value;
      values >> first;
      if (field != "Groups")
        return first;
      rest = first;
      while (values >> value)
        rest += "," + value;
      return rest;
    }
  }
  return "<none>";
}

uint64_t start_time_from_proc(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string value;
  for (int field = 3; field <= 22; ++field)
    fields >> value;
  return std::stoull(value);
}

// A child of the test with ids and groups of its own makes the socket pair,
// starts the helper and keeps it busy; what the helper recorded for it must
// be what /proc says of that child.
TEST(HelperStartup, SubjectIsWhatProcSaysOfTheClient) {
  REQUIRE_ROOT();
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  std::string helper = dir.file("tamsel-helper-test");
  std::filesystem::copy_file(TEST_HELPER, helper);
  chmod(helper.c_str(), 0755);
  std::string err = dir.file("helper.err");
  std::ofstream(err).flush();
  chmod(err.c_str(), 0666); // the client, no longer root, opens it for the helper

  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  pid_t client = fork();
  if (client == 0) {
    close(ready[0]);
    close(done[1]);
    const gid_t groups[] = {4711, 4712, 4713};
    if (setgroups(3, groups) != 0 || setresgid(4700, 4700, 4700) != 0 || setresuid(4800, 4800, 4800) != 0)
      _exit(10);
    HelperChild child = start_over_socket({helper, "--test-mode"}, err);
    if (child.pid < 0 || !send_all(child.fd, "1 nothing\n") || read_line(child.fd) != "1 REPLY 10002")
      _exit(11);
    (void)!write(ready[1], "r", 1);
    char byte;
    (void)!read(done[0], &byte, 1);
    shutdown(child.fd, SHUT_WR);
    read_rest(child.fd);
    _exit(wait_child(child.pid) == 0 ? 0 : 12);
  }
  close(ready[1]);
  close(done[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  std::string expected = "tamsel-helper-test: subject pid " + std::to_string(client) + " uid " +
                         status_field(client, "Uid") + " gid " + status_field(client, "Gid") + " groups " +
                         status_field(client, "Groups") + " start " + std::to_string(start_time_from_proc(client)) +
                         "\n";
  EXPECT_EQ(status_field(client, "Uid"), "4800");
  EXPECT_EQ(status_field(client, "Groups"), "4711,4712,4713");
  std::string log = read_file(err);
  EXPECT_NE(log.find(expected), std::string::npos) << log << "\nexpected: " << expected;
  close(done[1]);
  EXPECT_EQ(wait_child(client), 0);
}

// The start time is read after the last ')': a command name holding ") "
// and numbers shifts nothing.
TEST(HelperStartup, StartTimeSurvivesAnOddCommandName) {
  int go[2], back[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(back), 0);
  pid_t child = fork();
  if (child == 0) {
    char byte;
    (void)!read(go[0], &byte, 1);
    prctl(PR_SET_NAME, "a) R 1 2 3 (b");
    (void)!write(back[1], "n", 1);
    (void)!read(go[0], &byte, 1);
    _exit(0);
  }
  std::optional<uint64_t> before = process_start_time(child);
  char byte;
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_EQ(read(back[0], &byte, 1), 1);
  EXPECT_NE(read_file("/proc/" + std::to_string(child) + "/stat").find("(a) R 1 2 3 (b)"), std::string::npos);
  std::optional<uint64_t> after = process_start_time(child);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(*after, start_time_from_proc(child));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  EXPECT_EQ(wait_child(child), 0);
}

// A peer that has exited (reaped or not) is no subject.
TEST(HelperStartup, SubjectOfAnEndedPeerIsRefused) {
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
  pid_t maker = fork();
  if (maker == 0) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
      _exit(1);
    char byte = 'p';
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &pair[1], sizeof(int));
    _exit(sendmsg(channel[1], &msg, 0) == 1 ? 0 : 1);
  }
  char byte;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ASSERT_EQ(recvmsg(channel[0], &msg, MSG_CMSG_CLOEXEC), 1);
  int received = -1;
  memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(int));
  // Ended but not reaped, then reaped.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, maker, &info, WEXITED | WNOWAIT), 0);
  int error = 0;
  EXPECT_FALSE(Subject::fromSocket(received, &error));
  EXPECT_EQ(error, ESRCH);
  EXPECT_EQ(wait_child(maker), 0);
  EXPECT_FALSE(Subject::fromSocket(received, &error));
  EXPECT_EQ(error, ESRCH);
  // A live peer is one.
  int live[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, live), 0);
  std::optional<Subject> self = Subject::fromSocket(live[0], &error);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid(), getpid());
  EXPECT_TRUE(self->alive());
  close(live[0]);
  close(live[1]);
  close(received);
  close(channel[0]);
  close(channel[1]);
}

// The helper's hooks replace the application's, with the engine linked.
TEST(HelperHooksDeathTest, AssertionTexts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BTreeCallbacks callbacks{};
  callbacks.alloc = [](size_t size) { return malloc(size); };
  callbacks.free = [](void *pointer, size_t) { free(pointer); };
  EXPECT_DEATH(bt_create(&callbacks, nullptr, nullptr, 512, 0, 0, 0),
               "btree\\.cpp:[0-9]+: B-Tree assertion failure: max_key_len && cmp && node_size > "
               "BT_HEADER_NODE_OVERHEAD in bt_create\n");
  EXPECT_DEATH(hfs_assertion_failure("extent->count", "hfs_fork_grow", 77, "fork.cpp"),
               "fork\\.cpp:77: HFS assertion failure: extent->count in hfs_fork_grow\n");
}

// "HFS: " lines of concurrent writers stay whole.
TEST(HelperHooks, HfsLinesStayWholeUnderConcurrentWriters) {
  TempDir dir;
  std::string path = dir.file("stderr");
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  fflush(stderr);
  int saved = dup(2);
  dup2(file, 2);
  close(file);
  setvbuf(stderr, nullptr, _IOFBF, 64); // a small buffer: unlocked writes would interleave
  const std::string padding(300, 'p');
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([w, &padding] {
      for (int i = 0; i < 400; ++i)
        hfs_log_error("writer %d line %d %s", w, i, padding.c_str());
    });
  for (std::thread &t : writers)
    t.join();
  fflush(stderr);
  setvbuf(stderr, nullptr, _IONBF, 0);
  dup2(saved, 2);
  close(saved);
  std::istringstream lines(read_file(path));
  std::string line;
  std::regex whole("HFS: writer [0-7] line [0-9]+ p{300}");
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, 8 * 400);
}

} // namespace
