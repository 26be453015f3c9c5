#include "app-common/power/KXPowerManager.h"

#include <exception>

#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"

namespace {

using Operation = KXPowerManagerDelegate::Operation;

// One row per system message the delegate hears of.
struct PowerMessage {
  uint32_t type;
  Operation operation;
  bool vetoable;      // acknowledged with allow or cancel
  const char *ignoredText; // logged when the operation throws
};

constexpr PowerMessage kPowerMessages[] = {
    {kIOMessageCanSystemPowerOff, Operation::CanSystemPowerOff, true,
     "Exception ignored during -powerManagerCanSystemPowerOff: %s"},
    {kIOMessageSystemWillPowerOff, Operation::SystemWillPowerOff, true,
     "Exception ignored during -powerManagerSystemWillPowerOff: %s"},
    {kIOMessageSystemWillNotPowerOff, Operation::SystemWillNotPowerOff, false,
     "Exception ignored during -powerManagerSystemWillNotPowerOff: %s"},
    {kIOMessageCanSystemSleep, Operation::CanSystemSleep, true,
     "Exception ignored during -powerManagerCanSystemSleep: %s"},
    {kIOMessageSystemWillSleep, Operation::SystemWillSleep, true,
     "Exception ignored during -powerManagerSystemWillSleep: %s"},
    {kIOMessageSystemWillNotSleep, Operation::SystemWillNotSleep, false,
     "Exception ignored during -powerManagerSystemWillNotSleep: %s"},
    {kIOMessageSystemHasPoweredOn, Operation::SystemHasPoweredOn, false,
     "Exception ignored during -poewrManagerSystemHasPoweredOn: %s"},
    {kIOMessageSystemWillRestart, Operation::SystemWillRestart, true,
     "Exception ignored during -powerManagerSystemWillRestart: %s"},
};

const PowerMessage *find_message(uint32_t type) {
  for (const auto &message : kPowerMessages)
    if (message.type == type)
      return &message;
  return nullptr;
}

// Calls the delegate's operation; the answer of an operation without one
// is true.
bool call_delegate(KXPowerManagerDelegate &delegate, Operation operation, KXPowerManager &manager) {
  switch (operation) {
  case Operation::CanSystemPowerOff:
    return delegate.powerManagerCanSystemPowerOff(manager);
  case Operation::SystemWillPowerOff:
    return delegate.powerManagerSystemWillPowerOff(manager);
  case Operation::SystemWillNotPowerOff:
    delegate.powerManagerSystemWillNotPowerOff(manager);
    return true;
  case Operation::CanSystemSleep:
    return delegate.powerManagerCanSystemSleep(manager);
  case Operation::SystemWillSleep:
    return delegate.powerManagerSystemWillSleep(manager);
  case Operation::SystemWillNotSleep:
    delegate.powerManagerSystemWillNotSleep(manager);
    return true;
  case Operation::SystemHasPoweredOn:
    delegate.powerManagerSystemHasPoweredOn(manager);
    return true;
  case Operation::SystemWillRestart:
    return delegate.powerManagerSystemWillRestart(manager);
  }
  return true;
}

} // namespace

std::shared_ptr<KXPowerManager> KXPowerManager::powerManager() { return powerManager(KXPowerBackend::system()); }

std::shared_ptr<KXPowerManager> KXPowerManager::powerManager(std::shared_ptr<KXPowerBackend> backend) {
  return std::shared_ptr<KXPowerManager>(new KXPowerManager(std::move(backend)));
}

KXPowerManager::KXPowerManager(std::shared_ptr<KXPowerBackend> backend) : backend_(std::move(backend)) {}

KXPowerManager::~KXPowerManager() { unschedule(); }

void KXPowerManager::scheduleInRunLoop(RunLoop &loop, const std::string &mode) {
  if (notifier_ == 0) {
    KXPowerBackend::Registration registration =
        backend_->registerForSystemPower([this](uint32_t type, uintptr_t argument) { powerEvent(type, argument); });
    if (registration.rootPort == 0) {
      // Whatever half-made registration the backend answered is dropped.
      if (registration.notifier != 0)
        backend_->deregisterForSystemPower(registration.notifier);
      if (registration.port)
        backend_->destroyNotificationPort(registration.port);
      throw KXPowerManagerException(
          "UnableToRegisterForPowerNotifications",
          "The program was unable to register for power management notifications from the system.");
    }
    rootPort_ = registration.rootPort;
    notifier_ = registration.notifier;
    portRef_ = std::move(registration.port);
    runloopSourceRef_ = portRef_ ? portRef_->runLoopSource() : nullptr;
  }
  if (runloopSourceRef_)
    runloopSourceRef_->addToRunLoop(loop, mode);
}

void KXPowerManager::unschedule() {
  if (notifier_ != 0)
    backend_->deregisterForSystemPower(notifier_);
  if (runloopSourceRef_)
    runloopSourceRef_->invalidate();
  if (portRef_)
    backend_->destroyNotificationPort(portRef_);
  if (rootPort_ != 0)
    backend_->releaseRootPort(rootPort_);
  rootPort_ = 0;
  notifier_ = 0;
  portRef_.reset();
  runloopSourceRef_.reset();
}

void KXPowerManager::powerEvent(uint32_t messageType, uintptr_t argument) {
  const PowerMessage *message = find_message(messageType);
  if (!message) {
    backend_->allowPowerChange(rootPort_, argument);
    return;
  }
  bool allow = true;
  KXPowerManagerDelegate *delegate = delegate_;
  if (delegate && delegate->respondsTo(message->operation)) {
    try {
      allow = call_delegate(*delegate, message->operation, *this);
    } catch (const std::exception &exception) {
      log_printf(message->ignoredText, exception.what());
      allow = true;
    } catch (...) {
      log_printf(message->ignoredText, "unknown exception");
      allow = true;
    }
  }
  if (!message->vetoable)
    return;
  if (allow)
    backend_->allowPowerChange(rootPort_, argument);
  else
    backend_->cancelPowerChange(rootPort_, argument);
}

bool KXPowerManager::sendEventToLoginWindow(uint32_t code) {
  KXPowerBackend::RequestStep step = KXPowerBackend::RequestStep::Send;
  int status = backend_->sendLoginWindowEvent(code, step);
  if (status == 0)
    return true;
  switch (step) {
  case KXPowerBackend::RequestStep::Address:
    log_printf("Error %d creating address descriptor.", status);
    break;
  case KXPowerBackend::RequestStep::Event:
    log_printf("Error %d creating apple event.", status);
    break;
  case KXPowerBackend::RequestStep::Send:
    log_printf("Error %d sending apple event.", status);
    break;
  }
  return false;
}

void KXPowerManager::logOutUser() { sendEventToLoginWindow(kx_four_char_code("logo")); }
void KXPowerManager::restartSystem() { sendEventToLoginWindow(kx_four_char_code("rrst")); }
void KXPowerManager::shutdownSystem() { sendEventToLoginWindow(kx_four_char_code("rsdn")); }
void KXPowerManager::sleepSystem() { sendEventToLoginWindow(kx_four_char_code("slep")); }
