#include "app-common/power/logind_backend.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <map>
#include <string>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <vector>

#include "app-common/power/KXPowerManager.h"
#include "platform/foundation/runloop.h"

namespace {

constexpr const char *kLogindService = "org.freedesktop.login1";
constexpr const char *kLogindPath = "/org/freedesktop/login1";
constexpr const char *kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char *kLogindSession = "org.freedesktop.login1.Session";
constexpr const char *kInhibitorWho = "Tamsel";
constexpr const char *kBlockWhy = "Partitions are being changed";
constexpr const char *kDelayWhy = "Tamsel finishes its work before the system sleeps or powers off";

struct BusDeleter {
  void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

struct ScopedError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~ScopedError() { sd_bus_error_free(&error); }
};

void close_descriptor(int &fd) {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

// What an outstanding vetoable message is about.
enum class Question { CanSleep, CanPowerOff, WillSleep, WillPowerOff };

class LogindRegistration;

// The run-loop source: the bus descriptor on every loop and mode it was
// added to, and the one-second questions on the first loop.
class Source : public KXPowerRunLoopSource {
public:
  explicit Source(LogindRegistration &owner) : owner_(&owner) {}
  void addToRunLoop(RunLoop &loop, const std::string &mode) override;
  void invalidate() override;
  void orphan() { owner_ = nullptr; }

private:
  struct Added {
    std::weak_ptr<RunLoop> loop;
    std::string mode;
    RunLoop::Token token;
  };
  LogindRegistration *owner_;
  std::vector<Added> added_;
  std::shared_ptr<Timer> timer_;
  std::weak_ptr<RunLoop> timerLoop_;
  std::vector<std::string> timerModes_;
};

// One registration: its bus connection, inhibitors and outstanding
// questions.  Lives on the thread of the loops it is scheduled on.
class LogindRegistration : public KXPowerNotificationPort, public std::enable_shared_from_this<LogindRegistration> {
public:
  LogindRegistration(BusPtr bus, KXPowerBackend::Callback callback)
      : bus_(std::move(bus)), callback_(std::move(callback)) {}
  ~LogindRegistration() override {
    if (source_)
      source_->orphan();
    close();
  }

  // Takes the delay inhibitor and listens for logind's signals; a
  // negative errno when logind cannot be reached.
  int start() {
    int r = takeInhibitor("sleep:shutdown", kDelayWhy, "delay", delayFd_);
    if (r < 0)
      return r;
    r = sd_bus_match_signal(bus_.get(), &sleepSlot_, kLogindService, kLogindPath, kLogindManager, "PrepareForSleep",
                            onPrepare, this);
    if (r < 0)
      return r;
    return sd_bus_match_signal(bus_.get(), &shutdownSlot_, kLogindService, kLogindPath, kLogindManager,
                               "PrepareForShutdown", onPrepare, this);
  }

  void close() {
    sleepSlot_ = sd_bus_slot_unref(sleepSlot_);
    shutdownSlot_ = sd_bus_slot_unref(shutdownSlot_);
    close_descriptor(delayFd_);
    close_descriptor(blockSleepFd_);
    close_descriptor(blockShutdownFd_);
    pending_.clear();
    signals_.clear();
    bus_.reset();
    closed_ = true;
  }

  std::shared_ptr<KXPowerRunLoopSource> runLoopSource() override {
    if (!source_)
      source_ = std::make_shared<Source>(*this);
    return source_;
  }

  int descriptor() const { return bus_ ? sd_bus_get_fd(bus_.get()) : -1; }
  bool closed() const { return closed_; }

  // Reads what the bus has for us, then hands the signals to the manager.
  void serve() {
    if (!bus_ || serving_)
      return;
    serving_ = true;
    for (;;) {
      int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) {
        // The connection is gone: nothing more will arrive.
        sleepSlot_ = sd_bus_slot_unref(sleepSlot_);
        shutdownSlot_ = sd_bus_slot_unref(shutdownSlot_);
        if (source_)
          source_->invalidate();
        break;
      }
      if (r == 0)
        break;
    }
    serving_ = false;
    std::vector<std::pair<bool, bool>> signals;
    signals.swap(signals_);
    auto self = shared_from_this();
    for (auto [sleep, starting] : signals) {
      if (closed_)
        break;
      if (starting) {
        dispatch(sleep ? kIOMessageSystemWillSleep : kIOMessageSystemWillPowerOff,
                 sleep ? Question::WillSleep : Question::WillPowerOff);
      } else {
        if (delayFd_ < 0)
          takeInhibitor("sleep:shutdown", kDelayWhy, "delay", delayFd_);
        callback_(sleep ? kIOMessageSystemHasPoweredOn : kIOMessageSystemWillNotPowerOff, 0);
      }
    }
  }

  // The questions logind does not ask.
  void ask() {
    serve();
    auto self = shared_from_this();
    if (!closed_)
      dispatch(kIOMessageCanSystemSleep, Question::CanSleep);
    if (!closed_)
      dispatch(kIOMessageCanSystemPowerOff, Question::CanPowerOff);
  }

  void acknowledge(uintptr_t argument, bool allow) {
    auto it = pending_.find(argument);
    if (it == pending_.end())
      return;
    Question question = it->second;
    pending_.erase(it);
    switch (question) {
    case Question::CanSleep:
      if (allow)
        close_descriptor(blockSleepFd_);
      else if (blockSleepFd_ < 0)
        takeInhibitor("sleep", kBlockWhy, "block", blockSleepFd_);
      break;
    case Question::CanPowerOff:
      if (allow)
        close_descriptor(blockShutdownFd_);
      else if (blockShutdownFd_ < 0)
        takeInhibitor("shutdown", kBlockWhy, "block", blockShutdownFd_);
      break;
    case Question::WillSleep:
    case Question::WillPowerOff:
      close_descriptor(delayFd_);
      break;
    }
  }

private:
  void dispatch(uint32_t type, Question question) {
    uintptr_t argument = nextArgument_++;
    pending_[argument] = question;
    callback_(type, argument);
    // A delegate that was not asked leaves nothing outstanding.
    pending_.erase(argument);
  }

  int takeInhibitor(const char *what, const char *why, const char *mode, int &fd) {
    if (!bus_)
      return -ENOTCONN;
    ScopedError error;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus_.get(), kLogindService, kLogindPath, kLogindManager, "Inhibit", &error.error,
                               &reply, "ssss", what, kInhibitorWho, why, mode);
    MessagePtr owned(reply);
    if (r < 0)
      return r;
    int received = -1;
    r = sd_bus_message_read(reply, "h", &received);
    if (r < 0)
      return r;
    int copy = fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
      return -errno;
    fd = copy;
    return 0;
  }

  static int onPrepare(sd_bus_message *message, void *userdata, sd_bus_error *) {
    auto *self = static_cast<LogindRegistration *>(userdata);
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) < 0)
      return 0;
    bool sleep = std::string(sd_bus_message_get_member(message)) == "PrepareForSleep";
    self->signals_.emplace_back(sleep, starting != 0);
    return 0;
  }

  BusPtr bus_;
  KXPowerBackend::Callback callback_;
  std::shared_ptr<Source> source_;
  sd_bus_slot *sleepSlot_ = nullptr;
  sd_bus_slot *shutdownSlot_ = nullptr;
  int delayFd_ = -1;
  int blockSleepFd_ = -1;
  int blockShutdownFd_ = -1;
  std::map<uintptr_t, Question> pending_;
  uintptr_t nextArgument_ = 1;
  std::vector<std::pair<bool, bool>> signals_; // (sleep rather than shutdown, starting)
  bool serving_ = false;
  bool closed_ = false;
};

void Source::addToRunLoop(RunLoop &loop, const std::string &mode) {
  if (!owner_ || owner_->closed())
    return;
  std::shared_ptr<RunLoop> shared = loop.shared_from_this();
  for (const auto &added : added_)
    if (added.loop.lock() == shared && added.mode == mode)
      return;
  int fd = owner_->descriptor();
  if (fd < 0)
    return;
  std::weak_ptr<LogindRegistration> weak = owner_->shared_from_this();
  RunLoop::Token token = loop.addDescriptorSource(
      fd, POLLIN,
      [weak](short) {
        if (auto registration = weak.lock())
          registration->serve();
      },
      mode);
  added_.push_back({shared, mode, token});
  // Messages read while a call waited for its answer are already in
  // memory, not on the descriptor: look at them once now.
  loop.perform(
      [weak] {
        if (auto registration = weak.lock())
          registration->serve();
      },
      {mode});
  std::shared_ptr<RunLoop> timerLoop = timerLoop_.lock();
  if (!timer_) {
    timer_ = Timer::create(1.0, true, [weak](Timer &) {
      if (auto registration = weak.lock())
        registration->ask();
    });
    timerLoop_ = shared;
    timerLoop = shared;
    loop.perform(
        [weak] {
          if (auto registration = weak.lock())
            registration->ask();
        },
        {mode});
  }
  if (timerLoop == shared) {
    bool known = false;
    for (const auto &m : timerModes_)
      known = known || m == mode;
    if (!known) {
      timerModes_.push_back(mode);
      loop.addTimer(timer_, mode);
    }
  }
}

void Source::invalidate() {
  for (const auto &added : added_)
    if (auto loop = added.loop.lock())
      loop->removeSource(added.token);
  added_.clear();
  if (timer_)
    timer_->invalidate();
}

class LogindBackend : public KXPowerBackend {
public:
  Registration registerForSystemPower(Callback callback) override;
  void allowPowerChange(uint32_t rootPort, uintptr_t argument) override { acknowledge(rootPort, argument, true); }
  void cancelPowerChange(uint32_t rootPort, uintptr_t argument) override {
    acknowledge(rootPort, argument, false);
  }
  void deregisterForSystemPower(uint32_t notifier) override {
    for (auto &[root, entry] : registrations_)
      if (entry.notifier == notifier && entry.registration)
        entry.registration->close();
  }
  void destroyNotificationPort(const std::shared_ptr<KXPowerNotificationPort> &port) override {
    for (auto &[root, entry] : registrations_)
      if (entry.registration == port) {
        entry.registration->close();
        entry.registration.reset();
      }
  }
  void releaseRootPort(uint32_t rootPort) override { registrations_.erase(rootPort); }
  int sendLoginWindowEvent(uint32_t code, RequestStep &failedStep) override;

private:
  struct Entry {
    uint32_t notifier;
    std::shared_ptr<LogindRegistration> registration;
  };
  void acknowledge(uint32_t rootPort, uintptr_t argument, bool allow) {
    auto it = registrations_.find(rootPort);
    if (it != registrations_.end() && it->second.registration)
      it->second.registration->acknowledge(argument, allow);
  }

  std::map<uint32_t, Entry> registrations_;
  uint32_t nextHandle_ = 1;
};

KXPowerBackend::Registration LogindBackend::registerForSystemPower(Callback callback) {
  KXPowerBackend::Registration answer;
  sd_bus *raw = nullptr;
  if (sd_bus_open_system(&raw) < 0)
    return answer;
  auto registration = std::make_shared<LogindRegistration>(BusPtr(raw), std::move(callback));
  if (registration->start() < 0) {
    registration->close();
    return answer;
  }
  answer.rootPort = nextHandle_++;
  answer.notifier = nextHandle_++;
  answer.port = registration;
  registrations_[answer.rootPort] = Entry{answer.notifier, registration};
  return answer;
}

// The session this process belongs to, by logind.
int session_of_this_process(sd_bus *bus, std::string &session) {
  ScopedError error;
  sd_bus_message *reply = nullptr;
  int r = sd_bus_call_method(bus, kLogindService, kLogindPath, kLogindManager, "GetSessionByPID", &error.error,
                             &reply, "u", uint32_t(getpid()));
  MessagePtr owned(reply);
  if (r < 0)
    return r;
  const char *path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  if (r < 0)
    return r;
  char *id = nullptr;
  ScopedError propertyError;
  r = sd_bus_get_property_string(bus, kLogindService, path, kLogindSession, "Id", &propertyError.error, &id);
  if (r < 0)
    return r;
  session = id;
  free(id);
  return 0;
}

int LogindBackend::sendLoginWindowEvent(uint32_t code, RequestStep &failedStep) {
  const char *member = nullptr;
  if (code == kx_four_char_code("rrst"))
    member = "Reboot";
  else if (code == kx_four_char_code("rsdn"))
    member = "PowerOff";
  else if (code == kx_four_char_code("slep"))
    member = "Suspend";
  else if (code == kx_four_char_code("logo"))
    member = "TerminateSession";
  else {
    failedStep = RequestStep::Event;
    return -EINVAL;
  }

  sd_bus *raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) {
    failedStep = RequestStep::Address;
    return r;
  }
  BusPtr bus(raw);

  std::string session;
  if (code == kx_four_char_code("logo")) {
    r = session_of_this_process(bus.get(), session);
    if (r < 0) {
      failedStep = RequestStep::Send;
      return r;
    }
  }

  sd_bus_message *message = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &message, kLogindService, kLogindPath, kLogindManager, member);
  MessagePtr call(message);
  if (r >= 0)
    r = session.empty() ? sd_bus_message_append(message, "b", 1) : sd_bus_message_append(message, "s", session.c_str());
  if (r >= 0)
    r = sd_bus_message_set_allow_interactive_authorization(message, 1);
  if (r < 0) {
    failedStep = RequestStep::Event;
    return r;
  }

  ScopedError error;
  sd_bus_message *reply = nullptr;
  r = sd_bus_call(bus.get(), message, 0, &error.error, &reply);
  MessagePtr answered(reply);
  if (r < 0) {
    failedStep = RequestStep::Send;
    return r;
  }
  return 0;
}

} // namespace

std::shared_ptr<KXPowerBackend> make_logind_power_backend() { return std::make_shared<LogindBackend>(); }

std::shared_ptr<KXPowerBackend> KXPowerBackend::system() {
  static std::shared_ptr<KXPowerBackend> backend = make_logind_power_backend();
  return backend;
}
