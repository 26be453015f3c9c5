// What the power manager needs of the system: registration for power
// messages delivered on a run loop, acknowledgement of vetoable messages,
// and the four requests (log out, restart, shut down, sleep).  The system's
// backend is logind (logind_backend.h); tests put a recording one in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class RunLoop;

// The run-loop source a registration delivers its messages through.
class KXPowerRunLoopSource {
public:
  virtual ~KXPowerRunLoopSource() = default;
  // Delivers the registration's messages on `loop` while it runs in `mode`
  // (adding the same loop and mode again does nothing).
  virtual void addToRunLoop(RunLoop &loop, const std::string &mode) = 0;
  // Takes the source off every loop it was added to.
  virtual void invalidate() = 0;
};

// The notification port of a registration.
class KXPowerNotificationPort {
public:
  virtual ~KXPowerNotificationPort() = default;
  virtual std::shared_ptr<KXPowerRunLoopSource> runLoopSource() = 0;
};

class KXPowerBackend {
public:
  // Called on the run loop with a message type and its argument.
  using Callback = std::function<void(uint32_t messageType, uintptr_t argument)>;

  struct Registration {
    uint32_t rootPort = 0; // 0: registration failed
    uint32_t notifier = 0;
    std::shared_ptr<KXPowerNotificationPort> port;
  };

  // Where building or sending a request failed.
  enum class RequestStep { Address, Event, Send };

  virtual ~KXPowerBackend() = default;

  virtual Registration registerForSystemPower(Callback callback) = 0;
  virtual void allowPowerChange(uint32_t rootPort, uintptr_t argument) = 0;
  virtual void cancelPowerChange(uint32_t rootPort, uintptr_t argument) = 0;
  virtual void deregisterForSystemPower(uint32_t notifier) = 0;
  virtual void destroyNotificationPort(const std::shared_ptr<KXPowerNotificationPort> &port) = 0;
  virtual void releaseRootPort(uint32_t rootPort) = 0;

  // Hands request `code` (a four-character code: "logo", "rrst", "rsdn",
  // "slep") to the system: 0 when it was handed over, else a negative errno
  // with `failedStep` saying where it failed.
  virtual int sendLoginWindowEvent(uint32_t code, RequestStep &failedStep) = 0;

  // The system's backend (logind over the system bus); one per process.
  static std::shared_ptr<KXPowerBackend> system();
};

// A four-character code, first character in the high byte.
constexpr uint32_t kx_four_char_code(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}
