// The power manager: turns the system's power messages (sleep, power-off,
// wake) into optional calls on a delegate that may veto sleep and power-off,
// and asks the system to log out, restart, shut down or sleep.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "app-common/power/power_backend.h"

class KXPowerManager;
class RunLoop;

// System power messages.
inline constexpr uint32_t kIOMessageCanSystemPowerOff = 0xE0000240;
inline constexpr uint32_t kIOMessageSystemWillPowerOff = 0xE0000250;
inline constexpr uint32_t kIOMessageSystemWillNotPowerOff = 0xE0000260;
inline constexpr uint32_t kIOMessageCanSystemSleep = 0xE0000270;
inline constexpr uint32_t kIOMessageSystemWillSleep = 0xE0000280;
inline constexpr uint32_t kIOMessageSystemWillNotSleep = 0xE0000290;
inline constexpr uint32_t kIOMessageSystemHasPoweredOn = 0xE0000300;
inline constexpr uint32_t kIOMessageSystemWillRestart = 0xE0000310;

// An exception with a name and a reason.
class KXPowerManagerException : public std::runtime_error {
public:
  KXPowerManagerException(std::string name, std::string reason)
      : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}
  const std::string &name() const { return name_; }
  const std::string &reason() const { return reason_; }

private:
  std::string name_;
  std::string reason_;
};

// Every operation is optional: respondsTo() says which ones the delegate
// implements; the others are never called.  The vetoing operations answer
// true to allow the change and false to refuse it.
class KXPowerManagerDelegate {
public:
  enum class Operation {
    CanSystemPowerOff,
    SystemWillPowerOff,
    SystemWillNotPowerOff,
    CanSystemSleep,
    SystemWillSleep,
    SystemWillNotSleep,
    SystemHasPoweredOn,
    SystemWillRestart,
  };

  virtual ~KXPowerManagerDelegate() = default;
  virtual bool respondsTo(Operation operation) const = 0;

  virtual bool powerManagerCanSystemPowerOff(KXPowerManager &) { return true; }
  virtual bool powerManagerSystemWillPowerOff(KXPowerManager &) { return true; }
  virtual void powerManagerSystemWillNotPowerOff(KXPowerManager &) {}
  virtual bool powerManagerCanSystemSleep(KXPowerManager &) { return true; }
  virtual bool powerManagerSystemWillSleep(KXPowerManager &) { return true; }
  virtual void powerManagerSystemWillNotSleep(KXPowerManager &) {}
  virtual void powerManagerSystemHasPoweredOn(KXPowerManager &) {}
  virtual bool powerManagerSystemWillRestart(KXPowerManager &) { return true; }
};

class KXPowerManager {
public:
  // A new power manager on the system's backend, not yet registered.
  static std::shared_ptr<KXPowerManager> powerManager();
  // The same on another backend (tests).
  static std::shared_ptr<KXPowerManager> powerManager(std::shared_ptr<KXPowerBackend> backend);

  ~KXPowerManager();
  KXPowerManager(const KXPowerManager &) = delete;
  KXPowerManager &operator=(const KXPowerManager &) = delete;

  // Registers with the system on the first call (raising
  // "UnableToRegisterForPowerNotifications" when it cannot) and delivers
  // the system's messages on `loop` in `mode`; later calls add further
  // loops or modes.
  void scheduleInRunLoop(RunLoop &loop, const std::string &mode);
  // Ends the registration; all four handles are 0 afterwards.
  void unschedule();

  KXPowerManagerDelegate *delegate() const { return delegate_; }
  // The delegate is not owned.
  void setDelegate(KXPowerManagerDelegate *delegate) { delegate_ = delegate; }

  // Dispatches one system message to the delegate and acknowledges it.
  void powerEvent(uint32_t messageType, uintptr_t argument);

  // Hands the request `code` to the system; true when it was handed over.
  bool sendEventToLoginWindow(uint32_t code);
  void logOutUser();
  void restartSystem();
  void shutdownSystem();
  void sleepSystem();

  uint32_t rootPort() const { return rootPort_; }
  uint32_t notifier() const { return notifier_; }
  const std::shared_ptr<KXPowerNotificationPort> &portRef() const { return portRef_; }
  const std::shared_ptr<KXPowerRunLoopSource> &runloopSourceRef() const { return runloopSourceRef_; }

private:
  explicit KXPowerManager(std::shared_ptr<KXPowerBackend> backend);

  std::shared_ptr<KXPowerBackend> backend_;
  uint32_t rootPort_ = 0;
  uint32_t notifier_ = 0;
  std::shared_ptr<KXPowerNotificationPort> portRef_;
  std::shared_ptr<KXPowerRunLoopSource> runloopSourceRef_;
  KXPowerManagerDelegate *delegate_ = nullptr;
};
