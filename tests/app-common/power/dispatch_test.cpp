// The power manager over a recording backend: the message table, the veto,
// caught delegate exceptions, registration and the requests' log lines.
#include "app-common/power/KXPowerManager.h"

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"

namespace {

using Operation = KXPowerManagerDelegate::Operation;

struct RecordingBackend : KXPowerBackend {
  struct Source : KXPowerRunLoopSource {
    std::vector<std::string> modes;
    int invalidated = 0;
    void addToRunLoop(RunLoop &, const std::string &mode) override { modes.push_back(mode); }
    void invalidate() override { ++invalidated; }
  };
  struct Port : KXPowerNotificationPort {
    std::shared_ptr<Source> source = std::make_shared<Source>();
    std::shared_ptr<KXPowerRunLoopSource> runLoopSource() override { return source; }
  };

  bool failRegistration = false;
  int registrations = 0;
  std::vector<std::string> calls;
  std::shared_ptr<Port> port;
  int requestStatus = 0;
  RequestStep requestStep = RequestStep::Send;
  std::vector<uint32_t> requests;

  Registration registerForSystemPower(Callback) override {
    ++registrations;
    Registration r;
    if (failRegistration)
      return r;
    port = std::make_shared<Port>();
    r.rootPort = 7;
    r.notifier = 9;
    r.port = port;
    return r;
  }
  void allowPowerChange(uint32_t rootPort, uintptr_t argument) override {
    calls.push_back("allow " + std::to_string(rootPort) + " " + std::to_string(argument));
  }
  void cancelPowerChange(uint32_t rootPort, uintptr_t argument) override {
    calls.push_back("cancel " + std::to_string(rootPort) + " " + std::to_string(argument));
  }
  void deregisterForSystemPower(uint32_t notifier) override { calls.push_back("deregister " + std::to_string(notifier)); }
  void destroyNotificationPort(const std::shared_ptr<KXPowerNotificationPort> &p) override {
    calls.push_back(p == port ? "destroy port" : "destroy other port");
  }
  void releaseRootPort(uint32_t rootPort) override { calls.push_back("release " + std::to_string(rootPort)); }
  int sendLoginWindowEvent(uint32_t code, RequestStep &failedStep) override {
    requests.push_back(code);
    failedStep = requestStep;
    return requestStatus;
  }
};

enum class Behaviour { Yes, No, Missing, Throws, ThrowsOther, NoDelegate };

struct TestDelegate : KXPowerManagerDelegate {
  Behaviour behaviour = Behaviour::Yes;
  std::vector<Operation> called;

  bool respondsTo(Operation) const override { return behaviour != Behaviour::Missing; }
  bool answer(Operation operation) {
    called.push_back(operation);
    if (behaviour == Behaviour::Throws)
      throw std::runtime_error("delegate failed");
    if (behaviour == Behaviour::ThrowsOther)
      throw 42;
    return behaviour == Behaviour::Yes;
  }
  bool powerManagerCanSystemPowerOff(KXPowerManager &) override { return answer(Operation::CanSystemPowerOff); }
  bool powerManagerSystemWillPowerOff(KXPowerManager &) override { return answer(Operation::SystemWillPowerOff); }
  void powerManagerSystemWillNotPowerOff(KXPowerManager &) override { answer(Operation::SystemWillNotPowerOff); }
  bool powerManagerCanSystemSleep(KXPowerManager &) override { return answer(Operation::CanSystemSleep); }
  bool powerManagerSystemWillSleep(KXPowerManager &) override { return answer(Operation::SystemWillSleep); }
  void powerManagerSystemWillNotSleep(KXPowerManager &) override { answer(Operation::SystemWillNotSleep); }
  void powerManagerSystemHasPoweredOn(KXPowerManager &) override { answer(Operation::SystemHasPoweredOn); }
  bool powerManagerSystemWillRestart(KXPowerManager &) override { return answer(Operation::SystemWillRestart); }
};

struct MessageRow {
  uint32_t type;
  std::optional<Operation> operation; // none: not in the table
  bool vetoable;
  const char *selector; // as the log names it
};

const MessageRow kMessages[] = {
    {0xE0000240, Operation::CanSystemPowerOff, true, "powerManagerCanSystemPowerOff:"},
    {0xE0000250, Operation::SystemWillPowerOff, true, "powerManagerSystemWillPowerOff:"},
    {0xE0000260, Operation::SystemWillNotPowerOff, false, "powerManagerSystemWillNotPowerOff:"},
    {0xE0000270, Operation::CanSystemSleep, true, "powerManagerCanSystemSleep:"},
    {0xE0000280, Operation::SystemWillSleep, true, "powerManagerSystemWillSleep:"},
    {0xE0000290, Operation::SystemWillNotSleep, false, "powerManagerSystemWillNotSleep:"},
    {0xE0000300, Operation::SystemHasPoweredOn, false, "poewrManagerSystemHasPoweredOn:"},
    {0xE0000310, Operation::SystemWillRestart, true, "powerManagerSystemWillRestart:"},
    {0xE0000320, std::nullopt, true, nullptr},
};

TEST(KXPowerManagerDispatch, TableOfMessagesAndAnswers) {
  const Behaviour behaviours[] = {Behaviour::Yes,    Behaviour::No,          Behaviour::Missing,
                                  Behaviour::Throws, Behaviour::ThrowsOther, Behaviour::NoDelegate};
  for (const auto &row : kMessages) {
    for (Behaviour behaviour : behaviours) {
      SCOPED_TRACE(testing::Message() << std::hex << row.type << std::dec << " behaviour "
                                      << static_cast<int>(behaviour));
      auto backend = std::make_shared<RecordingBackend>();
      auto manager = KXPowerManager::powerManager(backend);
      TestDelegate delegate;
      delegate.behaviour = behaviour;
      if (behaviour != Behaviour::NoDelegate)
        manager->setDelegate(&delegate);
      LogCapture log;
      manager->powerEvent(row.type, 0x1234);

      bool calls = row.operation && behaviour != Behaviour::Missing && behaviour != Behaviour::NoDelegate;
      if (calls)
        EXPECT_EQ(delegate.called, std::vector<Operation>{*row.operation});
      else
        EXPECT_TRUE(delegate.called.empty());

      std::vector<std::string> acknowledgement;
      if (row.vetoable)
        acknowledgement.push_back(calls && behaviour == Behaviour::No ? "cancel 0 4660" : "allow 0 4660");
      EXPECT_EQ(backend->calls, acknowledgement);

      std::vector<std::string> lines;
      if (calls && behaviour == Behaviour::Throws)
        lines.push_back(std::string("Exception ignored during -") + row.selector + " delegate failed");
      if (calls && behaviour == Behaviour::ThrowsOther)
        lines.push_back(std::string("Exception ignored during -") + row.selector + " unknown exception");
      EXPECT_EQ(log.lines(), lines);
    }
  }
}

TEST(KXPowerManagerDispatch, AcknowledgesThroughTheRootPort) {
  auto backend = std::make_shared<RecordingBackend>();
  auto manager = KXPowerManager::powerManager(backend);
  manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
  manager->powerEvent(kIOMessageCanSystemSleep, 5);
  EXPECT_EQ(backend->calls, std::vector<std::string>{"allow 7 5"});
}

TEST(KXPowerManagerRegistration, SchedulingTwiceRegistersOnce) {
  auto backend = std::make_shared<RecordingBackend>();
  auto manager = KXPowerManager::powerManager(backend);
  EXPECT_EQ(manager->rootPort(), 0u);
  manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
  manager->scheduleInRunLoop(RunLoop::current(), "OtherMode");
  EXPECT_EQ(backend->registrations, 1);
  EXPECT_EQ(backend->port->source->modes, (std::vector<std::string>{kRunLoopDefaultMode, "OtherMode"}));
  EXPECT_EQ(manager->rootPort(), 7u);
  EXPECT_EQ(manager->notifier(), 9u);
  EXPECT_EQ(manager->portRef(), backend->port);
  EXPECT_EQ(manager->runloopSourceRef(), backend->port->source);

  auto source = backend->port->source;
  manager->unschedule();
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"deregister 9", "destroy port", "release 7"}));
  EXPECT_EQ(source->invalidated, 1);
  EXPECT_EQ(manager->rootPort(), 0u);
  EXPECT_EQ(manager->notifier(), 0u);
  EXPECT_EQ(manager->portRef(), nullptr);
  EXPECT_EQ(manager->runloopSourceRef(), nullptr);

  // Unregistered: nothing more reaches the system, and it may register again.
  manager->unschedule();
  EXPECT_EQ(backend->calls.size(), 3u);
  manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
  EXPECT_EQ(backend->registrations, 2);
}

TEST(KXPowerManagerRegistration, DestructionUnschedules) {
  auto backend = std::make_shared<RecordingBackend>();
  {
    auto manager = KXPowerManager::powerManager(backend);
    manager->unschedule();
    EXPECT_TRUE(backend->calls.empty());
    manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
  }
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"deregister 9", "destroy port", "release 7"}));
}

TEST(KXPowerManagerRegistration, FailureRaisesAndStaysUnregistered) {
  auto backend = std::make_shared<RecordingBackend>();
  backend->failRegistration = true;
  auto manager = KXPowerManager::powerManager(backend);
  try {
    manager->scheduleInRunLoop(RunLoop::current(), kRunLoopDefaultMode);
    FAIL() << "no exception";
  } catch (const KXPowerManagerException &e) {
    EXPECT_EQ(e.name(), "UnableToRegisterForPowerNotifications");
    EXPECT_EQ(e.reason(), "The program was unable to register for power management notifications from the system.");
  }
  EXPECT_EQ(manager->rootPort(), 0u);
  EXPECT_EQ(manager->notifier(), 0u);
  EXPECT_EQ(manager->portRef(), nullptr);
  EXPECT_EQ(manager->runloopSourceRef(), nullptr);
  manager->unschedule();
  EXPECT_TRUE(backend->calls.empty());
}

TEST(KXPowerManagerRequests, CodesAndFailureLines) {
  auto backend = std::make_shared<RecordingBackend>();
  auto manager = KXPowerManager::powerManager(backend);
  manager->logOutUser();
  manager->restartSystem();
  manager->shutdownSystem();
  manager->sleepSystem();
  EXPECT_EQ(backend->requests, (std::vector<uint32_t>{0x6C6F676F, 0x72727374, 0x7273646E, 0x736C6570}));

  struct Case {
    int status;
    KXPowerBackend::RequestStep step;
    bool sent;
    const char *line;
  } cases[] = {
      {0, KXPowerBackend::RequestStep::Send, true, nullptr},
      {-ENOENT, KXPowerBackend::RequestStep::Address, false, "Error -2 creating address descriptor."},
      {-ENOMEM, KXPowerBackend::RequestStep::Event, false, "Error -12 creating apple event."},
      {-EACCES, KXPowerBackend::RequestStep::Send, false, "Error -13 sending apple event."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    backend->requestStatus = c.status;
    backend->requestStep = c.step;
    LogCapture log;
    EXPECT_EQ(manager->sendEventToLoginWindow(kx_four_char_code("rrst")), c.sent);
    EXPECT_EQ(log.lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

} // namespace
