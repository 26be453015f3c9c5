// The power manager on its logind backend, against python3-dbusmock's
// logind on a private bus started by the test (never the system's bus),
// read back with busctl.
#include "app-common/power/KXPowerManager.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/clock.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "tests/support/fixtures.h"

namespace {

using Operation = KXPowerManagerDelegate::Operation;

constexpr const char *kPython = "/usr/bin/python3";
constexpr const char *kBusctl = "/usr/bin/busctl";

// Starts `argv` with the private bus as both buses; its standard output goes
// to `output` when given.
pid_t spawn(const std::vector<std::string> &argv, const std::string &busAddress, const std::string &output = {}) {
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings{"DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                                      "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress, "PATH=/usr/bin:/bin"};
  std::vector<char *> env;
  for (auto &e : envStrings)
    env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

void stop(pid_t &pid) {
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  pid = -1;
}

// Waits (real time, bounded) until `ready`, serving the calling thread's
// run loop meanwhile.
template <typename F> bool wait_for(F ready) {
  for (int i = 0; i < 400; ++i) {
    RunLoop::current().runMode(kRunLoopDefaultMode, 0);
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

struct Inhibitor {
  std::string what, who, why, mode;
};

struct LogindDelegate : KXPowerManagerDelegate {
  std::set<Operation> implemented;
  bool canSleep = true;
  bool canPowerOff = true;
  std::vector<Operation> called;

  bool respondsTo(Operation operation) const override { return implemented.count(operation) != 0; }
  bool powerManagerCanSystemSleep(KXPowerManager &) override {
    called.push_back(Operation::CanSystemSleep);
    return canSleep;
  }
  bool powerManagerCanSystemPowerOff(KXPowerManager &) override {
    called.push_back(Operation::CanSystemPowerOff);
    return canPowerOff;
  }
  bool powerManagerSystemWillSleep(KXPowerManager &) override {
    called.push_back(Operation::SystemWillSleep);
    return true;
  }
  bool powerManagerSystemWillPowerOff(KXPowerManager &) override {
    called.push_back(Operation::SystemWillPowerOff);
    return false; // too late to refuse: the delay goes all the same
  }
  void powerManagerSystemHasPoweredOn(KXPowerManager &) override { called.push_back(Operation::SystemHasPoweredOn); }
  void powerManagerSystemWillNotPowerOff(KXPowerManager &) override {
    called.push_back(Operation::SystemWillNotPowerOff);
  }
  bool wasCalled(Operation operation) const {
    return std::find(called.begin(), called.end(), operation) != called.end();
  }
};

class LogindPower : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_TOOL("/usr/bin/dbus-daemon");
    REQUIRE_TOOL(kBusctl);
    if (testsupport::run_tool({kPython, "-c", "import dbusmock.templates.logind"}).exitStatus != 0)
      TAMSEL_SKIP("python3-dbusmock is not installed");
    address_ = "unix:path=" + dir_.file("bus");
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                    address_);
    ASSERT_GT(daemon_, 0);
    struct stat st;
    ASSERT_TRUE(wait_for([&] { return stat(dir_.file("bus").c_str(), &st) == 0; })) << "bus did not start";
    startMock();

    const char *old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old)
      oldAddress_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // Nothing below may reach the machine's own logind.
    const char *now = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(now && address_ == now) << "the system bus address does not name the private bus";
    clock_.emplace();
  }

  void TearDown() override {
    clock_.reset();
    if (oldAddress_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", oldAddress_->c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    stop(mock_);
    stop(daemon_);
  }

  void startMock() {
    mock_ = spawn({kPython, "-m", "dbusmock", "--system", "--template", "logind"}, address_,
                  dir_.file("mock.log"));
    ASSERT_GT(mock_, 0);
    ASSERT_TRUE(wait_for([&] { return busctl({"ListInhibitors"}).exitStatus == 0; })) << "mock did not start";
  }

  // busctl on the private bus, calling the mock's logind manager.
  TaskResult busctl(std::vector<std::string> method, const char *interface = "org.freedesktop.login1.Manager") {
    std::vector<std::string> argv{kBusctl, "--address=" + address_, "call", "org.freedesktop.login1",
                                  "/org/freedesktop/login1", interface};
    argv.insert(argv.end(), method.begin(), method.end());
    return testsupport::run_tool(argv);
  }
  TaskResult mock(std::vector<std::string> method) { return busctl(std::move(method), "org.freedesktop.DBus.Mock"); }

  std::vector<Inhibitor> inhibitors() {
    TaskResult r = busctl({"ListInhibitors"});
    EXPECT_EQ(r.exitStatus, 0) << r.error;
    std::vector<std::string> strings;
    for (size_t at = r.output.find('"'); at != std::string::npos; at = r.output.find('"', at + 1)) {
      size_t end = r.output.find('"', at + 1);
      if (end == std::string::npos)
        break;
      strings.push_back(r.output.substr(at + 1, end - at - 1));
      at = end;
    }
    std::vector<Inhibitor> list;
    for (size_t i = 0; i + 3 < strings.size(); i += 4)
      list.push_back({strings[i], strings[i + 1], strings[i + 2], strings[i + 3]});
    return list;
  }
  // Match rules on the bus (the daemon's statistics) naming `member`.
  size_t matchRules(const std::string &member) {
    TaskResult r = testsupport::run_tool({kBusctl, "--address=" + address_, "call", "org.freedesktop.DBus",
                                          "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
                                          "GetAllMatchRules"});
    EXPECT_EQ(r.exitStatus, 0) << r.error;
    // busctl prints the rules' quotes escaped.
    const std::string rule = "member=\\'" + member + "\\'";
    size_t n = 0;
    for (size_t at = r.output.find(rule); at != std::string::npos; at = r.output.find(rule, at + 1))
      ++n;
    return n;
  }
  size_t count(const std::string &what, const std::string &mode) {
    size_t n = 0;
    for (const auto &i : inhibitors())
      n += i.what == what && i.mode == mode && i.who == "Tamsel";
    return n;
  }
  // One second of the fake clock, with the loop served after it.
  void second() {
    clock_->advance(1.0);
    for (int i = 0; i < 3; ++i)
      RunLoop::current().runMode(kRunLoopDefaultMode, 0);
  }
  void emit(const std::string &signal, bool value) {
    TaskResult r = mock({"EmitSignal", "sssav", "org.freedesktop.login1.Manager", signal, "b", "1", "b",
                         value ? "true" : "false"});
    ASSERT_EQ(r.exitStatus, 0) << r.error;
  }
  std::string calls(const std::string &method) {
    TaskResult r = mock({"GetMethodCalls", "s", method});
    EXPECT_EQ(r.exitStatus, 0) << r.error;
    return r.output;
  }

  testsupport::TempDir dir_;
  std::string address_;
  std::optional<std::string> oldAddress_;
  pid_t daemon_ = -1, mock_ = -1;
  std::optional<ScopedFakeClock> clock_;
};

TEST_F(LogindPower, DelayInhibitorWhileScheduledAndNothingAfterUnschedule) {
  LogindDelegate delegate; // implements nothing
  auto manager = KXPowerManager::powerManager();
  manager->setDelegate(&delegate);
  manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
  manager->scheduleInRunLoop(RunLoop::current(), "OtherMode");
  EXPECT_NE(manager->rootPort(), 0u);
  EXPECT_NE(manager->notifier(), 0u);
  EXPECT_NE(manager->portRef(), nullptr);
  EXPECT_NE(manager->runloopSourceRef(), nullptr);
  EXPECT_EQ(inhibitors().size(), 1u);
  EXPECT_EQ(count("sleep:shutdown", "delay"), 1u);
  EXPECT_EQ(matchRules("PrepareForSleep"), 1u);
  EXPECT_EQ(matchRules("PrepareForShutdown"), 1u);
  // A delegate that does not take part leaves nothing blocked.
  second();
  second();
  EXPECT_EQ(inhibitors().size(), 1u);
  EXPECT_TRUE(delegate.called.empty());

  manager->unschedule();
  EXPECT_EQ(manager->rootPort(), 0u);
  EXPECT_EQ(manager->notifier(), 0u);
  EXPECT_EQ(manager->portRef(), nullptr);
  EXPECT_EQ(manager->runloopSourceRef(), nullptr);
  EXPECT_TRUE(wait_for([&] { return inhibitors().empty(); }));
  EXPECT_TRUE(wait_for([&] { return matchRules("PrepareForSleep") == 0; }));
  second();
  EXPECT_TRUE(inhibitors().empty());
}

TEST_F(LogindPower, RefusalsHoldBlockInhibitors) {
  struct Case {
    Operation operation;
    const char *what;
    bool LogindDelegate::*answer;
  } cases[] = {
      {Operation::CanSystemSleep, "sleep", &LogindDelegate::canSleep},
      {Operation::CanSystemPowerOff, "shutdown", &LogindDelegate::canPowerOff},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    LogindDelegate delegate;
    delegate.implemented = {c.operation};
    auto manager = KXPowerManager::powerManager();
    manager->setDelegate(&delegate);
    manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
    second();
    EXPECT_TRUE(delegate.wasCalled(c.operation));
    EXPECT_EQ(count(c.what, "block"), 0u);

    delegate.*c.answer = false;
    second();
    EXPECT_EQ(count(c.what, "block"), 1u);
    EXPECT_EQ(inhibitors().size(), 2u); // and the delay
    second();
    EXPECT_EQ(count(c.what, "block"), 1u);

    delegate.*c.answer = true;
    second();
    EXPECT_TRUE(wait_for([&] { return count(c.what, "block") == 0; }));

    delegate.*c.answer = false;
    second();
    EXPECT_EQ(count(c.what, "block"), 1u);
    manager->unschedule();
    EXPECT_TRUE(wait_for([&] { return inhibitors().empty(); }));
  }
}

TEST_F(LogindPower, PrepareSignalsReachTheDelegate) {
  LogindDelegate delegate;
  delegate.implemented = {Operation::SystemWillSleep, Operation::SystemHasPoweredOn, Operation::SystemWillPowerOff,
                          Operation::SystemWillNotPowerOff};
  auto manager = KXPowerManager::powerManager();
  manager->setDelegate(&delegate);
  manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
  ASSERT_EQ(count("sleep:shutdown", "delay"), 1u);

  struct Step {
    const char *signal;
    bool value;
    Operation reaches;
    size_t delays; // afterwards
  } steps[] = {
      {"PrepareForSleep", true, Operation::SystemWillSleep, 0},
      {"PrepareForSleep", false, Operation::SystemHasPoweredOn, 1},
      {"PrepareForShutdown", true, Operation::SystemWillPowerOff, 0},
      {"PrepareForShutdown", false, Operation::SystemWillNotPowerOff, 1},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(std::string(s.signal) + (s.value ? " true" : " false"));
    emit(s.signal, s.value);
    EXPECT_TRUE(wait_for([&] { return delegate.wasCalled(s.reaches); }));
    EXPECT_TRUE(wait_for([&] { return count("sleep:shutdown", "delay") == s.delays; }));
  }
  EXPECT_EQ(delegate.called, (std::vector<Operation>{Operation::SystemWillSleep, Operation::SystemHasPoweredOn,
                                                     Operation::SystemWillPowerOff,
                                                     Operation::SystemWillNotPowerOff}));
}

TEST_F(LogindPower, RequestsReachLogind) {
  ASSERT_EQ(mock({"AddSession", "ssusb", "c1", "seat0", "1000", "user", "true"}).exitStatus, 0);
  ASSERT_EQ(mock({"AddMethod", "sssss", "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                  "ret = '/org/freedesktop/login1/session/c1'"})
                .exitStatus,
            0);
  auto manager = KXPowerManager::powerManager();
  struct Case {
    void (KXPowerManager::*request)();
    uint32_t code;
    const char *method;
    const char *arguments;
  } cases[] = {
      {&KXPowerManager::restartSystem, kx_four_char_code("rrst"), "Reboot", "b true"},
      {&KXPowerManager::shutdownSystem, kx_four_char_code("rsdn"), "PowerOff", "b true"},
      {&KXPowerManager::sleepSystem, kx_four_char_code("slep"), "Suspend", "b true"},
      {&KXPowerManager::logOutUser, kx_four_char_code("logo"), "TerminateSession", "s \"c1\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture log;
    ((*manager).*c.request)();
    EXPECT_TRUE(log.lines().empty());
    std::string recorded = calls(c.method);
    EXPECT_EQ(recorded.rfind("a(tav) 1 ", 0), 0u) << recorded;
    EXPECT_NE(recorded.find(std::string(" 1 ") + c.arguments), std::string::npos) << recorded;
    // The same request, answered.
    EXPECT_TRUE(manager->sendEventToLoginWindow(c.code));
  }

  stop(mock_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    LogCapture log;
    EXPECT_FALSE(manager->sendEventToLoginWindow(c.code));
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    EXPECT_EQ(line.rfind("Error -", 0), 0u) << line;
    EXPECT_NE(line.find(" sending apple event."), std::string::npos) << line;
  }
}

TEST_F(LogindPower, NoLogindOrNoBusRaises) {
  stop(mock_);
  for (bool bus : {true, false}) {
    SCOPED_TRACE(bus ? "bus without logind" : "no bus");
    if (!bus)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_.file("nobody")).c_str(), 1);
    auto manager = KXPowerManager::powerManager();
    try {
      manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
      ADD_FAILURE() << "no exception";
    } catch (const KXPowerManagerException &e) {
      EXPECT_EQ(e.name(), "UnableToRegisterForPowerNotifications");
      EXPECT_EQ(e.reason(),
                "The program was unable to register for power management notifications from the system.");
    }
    EXPECT_EQ(manager->rootPort(), 0u);
    EXPECT_EQ(manager->runloopSourceRef(), nullptr);
    LogCapture log;
    EXPECT_FALSE(manager->sendEventToLoginWindow(kx_four_char_code("rrst")));
    ASSERT_EQ(log.lines().size(), 1u);
    if (!bus) {
      EXPECT_NE(log.lines()[0].find(" creating address descriptor."), std::string::npos) << log.lines()[0];
    }
  }
}

} // namespace
