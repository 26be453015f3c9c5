#include "app-common/KXApp/helper/client/KXHelperTool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app-common/KXApp/KXNSStringExtensions.h"
#include "platform/auth/authorization.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/task.h"

namespace {

// The receiver's line buffer: at most this many bytes of data and a NUL.
constexpr size_t kReceiveBufferSize = 4096;
// Room for the ancillary data of one receive.
constexpr size_t kControlBufferSize = 128;
// Reply data is read in pieces of at most this size, so that a length the
// helper announces is only allocated as its bytes arrive.
constexpr size_t kDataChunk = 1 << 16;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isValidUTF8(const char *text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    unsigned char c = *p;
    int more;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (*p & 0x3F);
    }
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
  }
  return true;
}

bool singletonMade = false;

} // namespace

// ---------------------------------------------------------------------------
// KXHelperCommand

KXHelperCommand::KXHelperCommand(std::string string) : commandString_(std::move(string)) {}

KXHelperCommand::~KXHelperCommand() = default;

std::shared_ptr<KXHelperCommand> KXHelperCommand::commandWithString(std::string string) {
  return std::shared_ptr<KXHelperCommand>(new KXHelperCommand(std::move(string)));
}

std::shared_ptr<KXHelperToolDelegate> KXHelperCommand::delegate() const {
  std::lock_guard<std::mutex> hold(propertyMutex_);
  return delegate_.lock();
}

void KXHelperCommand::setDelegate(const std::shared_ptr<KXHelperToolDelegate> &delegate) {
  std::lock_guard<std::mutex> hold(propertyMutex_);
  retainedDelegate_.reset();
  delegate_ = delegate;
}

void KXHelperCommand::retainDelegate() {
  std::lock_guard<std::mutex> hold(propertyMutex_);
  retainedDelegate_ = delegate_.lock();
}

int32_t KXHelperCommand::getStatus() {
  KXHelperTool::sharedInstance().waitForCommandResponse(*this);
  return status_;
}

std::optional<std::string> KXHelperCommand::data() const {
  std::lock_guard<std::mutex> hold(propertyMutex_);
  return data_;
}

void KXHelperCommand::setData(std::optional<std::string> data) {
  std::lock_guard<std::mutex> hold(propertyMutex_);
  data_ = std::move(data);
}

int KXHelperCommand::getFileDescriptor() { return KXHelperTool::sharedInstance().getFileDescriptorForCommand(*this); }

void KXHelperCommand::abort() { KXHelperTool::sharedInstance().abortCommand(*this); }

void KXHelperCommand::progress(const std::string &text) {
  std::shared_ptr<KXHelperToolDelegate> d = delegate();
  if (!d || !d->respondsToCommandProgress())
    return;
  if (progressOnMainThread_) {
    std::shared_ptr<KXHelperCommand> self = shared_from_this();
    performOnMainThread([self, text] { self->progressMT(text); }, false);
  } else {
    d->helperToolCommand(*this, text);
  }
}

void KXHelperCommand::progressMT(const std::string &text) {
  if (std::shared_ptr<KXHelperToolDelegate> d = delegate())
    d->helperToolCommand(*this, text);
}

std::string KXHelperCommand::commandData() const {
  std::lock_guard<std::mutex> hold(propertyMutex_);
  return commandData_;
}

void KXHelperCommand::setCommandData(std::string data) {
  std::lock_guard<std::mutex> hold(propertyMutex_);
  commandData_ = std::move(data);
}

// ---------------------------------------------------------------------------
// KXHelperTool

KXHelperTool::KXHelperTool() {
  if (singletonMade)
    assertion_failed("KXHelperTool is a singleton");
  singletonMade = true;
  lock.setName(std::string("KXHelperTool"));
  // A helper that has gone must show as a failed write, not end us.
  signal(SIGPIPE, SIG_IGN);
}

KXHelperTool &KXHelperTool::sharedInstance() {
  // Never destroyed: the receiver thread may still run while the process
  // exits.
  static KXHelperTool *tool = new KXHelperTool;
  return *tool;
}

std::shared_ptr<Authorization> KXHelperTool::authorization() {
  lock.lock();
  if (!authorization_)
    authorization_ = Authorization::create();
  std::shared_ptr<Authorization> result = authorization_;
  lock.unlock();
  return result;
}

Authorization *KXHelperTool::authRef() { return authorization().get(); }

bool KXHelperTool::startHelper() {
  lock.lock();
  bool ok = startHelperLocked();
  lock.unlock();
  return ok;
}

bool KXHelperTool::startHelperLocked() {
  if (!authorization_)
    authorization_ = Authorization::create();
  if (!authorization_)
    return false;
  auto helperRuns = [this] { return helperTask && helperTask->isRunning() && !connectionLost; };
  if (helperRuns())
    return true;
  // A helper whose end of the socket has closed is gone even while its
  // process has not yet been reaped.
  if (helperTask && connectionLost)
    terminateHelperLocked();
  if (helperPipe >= 0) {
    while (receiveThreadRunning) {
      lock.wait();
      if (helperRuns())
        return true;
    }
    if (helperPipe >= 0) {
      close(helperPipe);
      helperPipe = -1;
    }
  }
  helperTask.reset();

  std::string path = helperPath_ ? *helperPath_ : std::string();
  if (!helperPath_) {
    char buffer[1024];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0)
      path = std::string(buffer, static_cast<size_t>(n)) + " Helper";
  }
  if (path.empty()) {
    log_printf("Unable to locate helper");
    return false;
  }

  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    log_printf("Unable to create pipe for authorization helper");
    return false;
  }
  int error = 0;
  std::unique_ptr<Task> task = Task::launch(path, {path}, sockets[1], sockets[1], &error);
  close(sockets[1]);
  if (!task) {
    close(sockets[0]);
    log_printf("Unable to start helper %s: %s", path.c_str(), strerror(error));
    return false;
  }
  helperTask = std::move(task);
  helperPipe = sockets[0];
  connectionLost = false;

  AuthorizationExternalForm form;
  int32_t status = authorization_->makeExternalForm(form);
  if (status != kAuthorizationSuccess) {
    terminateHelperLocked();
    log_printf("AuthorizationMakeExternalForm returned %d", status);
    return false;
  }
  if (!writeLocked(form.bytes.data(), form.bytes.size())) {
    terminateHelperLocked();
    return false;
  }
  runningCommands.emplace();
  return true;
}

void KXHelperTool::terminateHelper() {
  lock.lock();
  terminateHelperLocked();
  lock.unlock();
}

void KXHelperTool::terminateHelperLocked() {
  if (helperTask) {
    helperTask->terminate();
    helperTask.reset();
  }
  if (helperPipe >= 0) {
    // The receiver ends when the helper's end closes; shutting ours down
    // wakes it even if some other process still holds the helper's end.
    shutdown(helperPipe, SHUT_RDWR);
    while (receiveThreadRunning)
      lock.wait();
    close(helperPipe);
    helperPipe = -1;
  }
}

bool KXHelperTool::writeLocked(const void *bytes, size_t length) {
  const char *p = static_cast<const char *>(bytes);
  while (length > 0) {
    if (helperPipe < 0)
      return false;
    ssize_t n = send(helperPipe, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::shared_ptr<KXHelperCommand>> KXHelperTool::takeRunningCommandsLocked() {
  std::vector<std::shared_ptr<KXHelperCommand>> taken;
  if (runningCommands)
    taken.swap(*runningCommands);
  runningCommands.reset();
  return taken;
}

bool KXHelperTool::issue(const std::shared_ptr<KXHelperCommand> &command) {
  if (!command || command->commandID() != 0)
    return false;
  const std::string &string = command->commandString();
  // An LF would reach the helper as several requests, a NUL would cut the
  // line.
  if (string.find('\n') != std::string::npos || string.find('\0') != std::string::npos) {
    lock.lock();
    command->setStatus(EINVAL);
    lock.unlock();
    lock.broadcast();
    return false;
  }
  std::string payload = command->commandData();

  lock.lock();
  if (!startHelperLocked() || command->commandID() != 0) {
    lock.unlock();
    return false;
  }
  uint32_t id = lastCommandID_ == UINT32_MAX ? 1 : lastCommandID_ + 1;
  std::string line = payload.empty()
                         ? format(HELPER_REQUEST_FORMAT, id, string.c_str())
                         : format(HELPER_REQUEST_WITH_PAYLOAD_FORMAT, id, static_cast<unsigned long>(payload.size()),
                                  string.c_str());
  // The helper stops serving altogether on a line it cannot hold.
  if (line.size() > HELPER_LINE_MAX) {
    command->setStatus(E2BIG);
    lock.unlock();
    lock.broadcast();
    return false;
  }
  lastCommandID_ = id;
  command->setCommandID(id);
  runningCommands->push_back(command);

  if (writeLocked(line.data(), line.size()) && writeLocked(payload.data(), payload.size())) {
    if (!receiveThreadRunning) {
      receiveThreadRunning = true;
      std::thread([this] { receiveThread(); }).detach();
    }
    lock.unlock();
    return true;
  }
  terminateHelperLocked();
  // Without a receiver nobody else ends the commands that were sent.
  std::vector<std::shared_ptr<KXHelperCommand>> orphans = takeRunningCommandsLocked();
  lock.unlock();
  for (const auto &orphan : orphans)
    this->command(orphan, HELPER_UNAVAILABLE, false);
  return false;
}

std::shared_ptr<KXHelperCommand> KXHelperTool::issueCommand(const std::string &string,
                                                            const std::shared_ptr<KXHelperToolDelegate> &delegate) {
  std::shared_ptr<KXHelperCommand> command = KXHelperCommand::commandWithString(string);
  command->setDelegate(delegate);
  return issue(command) ? command : nullptr;
}

std::shared_ptr<KXHelperCommand> KXHelperTool::issueCommand(const std::string &string) {
  return issueCommand(string, nullptr);
}

ssize_t KXHelperTool::receive(int fd, char *buffer, size_t length) {
  alignas(cmsghdr) char control[kControlBufferSize];
  iovec iov{buffer, length};
  msghdr message{};
  ssize_t n;
  for (;;) {
    message = msghdr{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno != EINTR)
      break;
  }
  if (n < 0)
    return n;
  bool first = true;
  for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c), first = false) {
    bool rights = c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS;
    if (first && rights && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int received;
      std::memcpy(&received, CMSG_DATA(c), sizeof received);
      lock.lock();
      bool taken = fdResult && *fdResult == -2;
      if (taken)
        *fdResult = received;
      lock.unlock();
      if (taken) {
        lock.broadcast();
      } else {
        log_printf("Dumping file descriptor");
        close(received);
      }
      continue;
    }
    if (first && c->cmsg_len == 0)
      continue;
    log_printf("Discarding cmsg");
    // Linux installs every descriptor of a message it delivers.
    if (rights && c->cmsg_len > CMSG_LEN(0)) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int discarded;
        std::memcpy(&discarded, CMSG_DATA(c) + i * sizeof(int), sizeof discarded);
        close(discarded);
      }
    }
  }
  return n;
}

void KXHelperTool::receiveThread() {
  pthread_setname_np(pthread_self(), "Helper Receiver");
  lock.lock();
  const int fd = helperPipe;
  lock.unlock();

  char buffer[kReceiveBufferSize];
  size_t fill = 0;
  size_t consumed = 0;
  // A command whose reply data the end of the stream cut short.
  std::shared_ptr<KXHelperCommand> cutShort;

  for (;;) {
    std::memmove(buffer, buffer + consumed, fill - consumed);
    fill -= consumed;
    consumed = 0;
    buffer[fill] = '\0';
    char *lf = static_cast<char *>(std::memchr(buffer, '\n', fill));
    if (lf) {
      *lf = '\0';
      consumed = static_cast<size_t>(lf - buffer) + 1;
      const char *line = buffer;
      unsigned id = 0;
      char word[21] = {0};
      int offset = 0;
      // A reply without a status ends its command as unavailable.
      int status = HELPER_UNAVAILABLE;
      ssize_t length = 0;
      int fields = sscanf(line, "%u %20s %n%d %zd", &id, word, &offset, &status, &length);
      if (fields < 2) {
        if (*line)
          log_printf("%s", line);
        continue;
      }
      lock.lock();
      std::shared_ptr<KXHelperCommand> command;
      if (runningCommands) {
        auto found = std::find_if(runningCommands->begin(), runningCommands->end(),
                                  [id](const auto &c) { return c->commandID() == id; });
        if (found != runningCommands->end())
          command = *found;
      }
      if (!command) {
        lock.unlock();
        log_printf("Unmatched response from helper: %s", line);
      } else if (std::strcmp(word, "PROGRESS") == 0) {
        lock.unlock();
        command->progress(line + offset);
      } else if (std::strcmp(word, "FD") == 0) {
        command->setFileDescriptorAvailable(true);
        lock.unlock();
        lock.broadcast();
      } else if (std::strcmp(word, "REPLY") == 0) {
        runningCommands->erase(std::find(runningCommands->begin(), runningCommands->end(), command));
        lock.unlock();
        if (length >= 1) {
          const size_t wanted = static_cast<size_t>(length);
          std::string data;
          size_t buffered = std::min(wanted, fill - consumed);
          data.assign(buffer + consumed, buffered);
          consumed += buffered;
          bool complete = true;
          while (data.size() < wanted) {
            size_t have = data.size();
            size_t chunk = std::min(wanted - have, kDataChunk);
            data.resize(have + chunk);
            ssize_t got = receive(fd, data.data() + have, chunk);
            if (got <= 0) {
              complete = false;
              break;
            }
            data.resize(have + static_cast<size_t>(got));
          }
          if (!complete) {
            cutShort = command;
            break;
          }
          command->setData(std::move(data));
        }
        if (status == static_cast<int>(HELPER_PENDING))
          assertion_failed("Helper returned invalid error!");
        this->command(command, status, length == -1);
      } else {
        lock.unlock();
        log_printf("%s", line);
      }
      continue;
    }
    if (fill == kReceiveBufferSize - 1) {
      log_printf("Unexpected reply from helper: %s", buffer);
      fill = 0;
      continue;
    }
    ssize_t got = receive(fd, buffer + fill, kReceiveBufferSize - 1 - fill);
    if (got <= 0)
      break;
    fill += static_cast<size_t>(got);
  }

  lock.lock();
  std::vector<std::shared_ptr<KXHelperCommand>> running = takeRunningCommandsLocked();
  if (fdResult && *fdResult == -2)
    *fdResult = -1;
  receiveThreadRunning = false;
  connectionLost = true;
  lock.unlock();
  lock.broadcast();
  if (cutShort)
    running.insert(running.begin(), cutShort);
  for (const auto &command : running)
    this->command(command, HELPER_UNAVAILABLE, false);
}

void KXHelperTool::command(const std::shared_ptr<KXHelperCommand> &command, int32_t gotStatus,
                           bool fileDescriptorAvailable) {
  lock.lock();
  command->setFileDescriptorAvailable(fileDescriptorAvailable);
  command->setStatus(gotStatus);
  std::shared_ptr<KXHelperToolDelegate> delegate = command->delegate();
  lock.unlock();
  lock.broadcast();
  if (delegate && delegate->respondsToCommandDidFinish())
    performOnMainThread([delegate, command] { delegate->helperToolCommandDidFinish(*command); }, false);
}

int KXHelperTool::getFileDescriptorForCommand(KXHelperCommand &command) {
  lock.lock();
  while (!command.fileDescriptorAvailable()) {
    if (command.status() != static_cast<int32_t>(HELPER_PENDING)) {
      lock.unlock();
      return -1;
    }
    lock.wait();
  }
  while (fdResult)
    lock.wait();
  int result = -2;
  fdResult = &result;
  std::string line = format(HELPER_GET_FD_FORMAT, command.commandID());
  if (!writeLocked(line.data(), line.size())) {
    terminateHelperLocked();
    fdResult = nullptr;
    lock.unlock();
    lock.broadcast();
    return -1;
  }
  // No time-out: the descriptor comes, or the helper goes and the receiver
  // gives up.
  while (result == -2 && command.fileDescriptorAvailable() && receiveThreadRunning)
    lock.wait();
  fdResult = nullptr;
  lock.unlock();
  lock.broadcast();
  return result < -1 ? -1 : result;
}

void KXHelperTool::waitForCommandResponse(KXHelperCommand &command) {
  lock.lock();
  while (command.status() == static_cast<int32_t>(HELPER_PENDING))
    lock.wait();
  lock.unlock();
}

void KXHelperTool::abortCommand(KXHelperCommand &command) {
  lock.lock();
  if (!command.aborted()) {
    // A command never issued has nothing to abort in the helper.
    bool helperHoldsIt = command.status() == static_cast<int32_t>(HELPER_PENDING) || command.fileDescriptorAvailable();
    if (helperHoldsIt && command.commandID() != 0 && helperPipe >= 0) {
      std::string line = format(HELPER_ABORT_FORMAT, command.commandID());
      if (!writeLocked(line.data(), line.size()))
        terminateHelperLocked();
    }
    command.setAborted(true);
  }
  lock.unlock();
}

int32_t KXHelperTool::performCommand(const std::string &string,
                                     const std::shared_ptr<KXHelperToolDelegate> &delegate, int *fileDescriptor,
                                     std::optional<std::string> *data) {
  std::shared_ptr<KXHelperCommand> command = KXHelperCommand::commandWithString(string);
  command->setDelegate(delegate);
  if (!issue(command)) {
    int32_t status = command->status();
    return status == static_cast<int32_t>(HELPER_PENDING) ? HELPER_UNAVAILABLE : status;
  }
  waitForCommandResponse(*command);
  int32_t status = command->status();
  if (fileDescriptor && status == HELPER_SUCCESS) {
    *fileDescriptor = getFileDescriptorForCommand(*command);
    if (*fileDescriptor < 0)
      status = HELPER_UNAVAILABLE;
  }
  if (data)
    *data = command->data();
  return status;
}

int32_t KXHelperTool::performCommand(const std::string &string) { return performCommand(string, nullptr, nullptr, nullptr); }

int32_t KXHelperTool::performCommand(const std::string &string, int *fileDescriptor) {
  return performCommand(string, nullptr, fileDescriptor, nullptr);
}

int32_t KXHelperTool::performCommand(const std::string &string, std::optional<std::string> *data) {
  return performCommand(string, nullptr, nullptr, data);
}

int32_t KXHelperTool::performCommand(const std::string &string,
                                     const std::shared_ptr<KXHelperToolDelegate> &delegate) {
  return performCommand(string, delegate, nullptr, nullptr);
}

std::string KXHelperTool::helperPath() {
  lock.lock();
  std::optional<std::string> path = helperPath_;
  lock.unlock();
  if (path)
    return *path;
  char buffer[1024];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) + " Helper" : std::string();
}

void KXHelperTool::setHelperPath(std::optional<std::string> path) {
  lock.lock();
  helperPath_ = std::move(path);
  lock.unlock();
}

uint32_t KXHelperTool::lastCommandID() {
  lock.lock();
  uint32_t id = lastCommandID_;
  lock.unlock();
  return id;
}

void KXHelperTool::setLastCommandID(uint32_t commandID) {
  lock.lock();
  lastCommandID_ = commandID;
  lock.unlock();
}

// ---------------------------------------------------------------------------
// KXHelperToolCDelegate and perform_helper_command

void KXHelperToolCDelegate::helperToolCommand(KXHelperCommand &command, const std::string &progress) {
  if (command_->progress && command_->progress(progress.c_str(), command_->user) != 0)
    command.abort();
}

int perform_helper_command(helper_command *record) {
  if (!record || record->argc < 0 || (record->argc > 0 && !record->argv) ||
      (record->payload_length > 0 && !record->payload) || (record->data_out && !record->length_out))
    return EINVAL;
  std::string line;
  for (int i = 0; i < record->argc; ++i) {
    const char *argument = record->argv[i];
    if (!argument || !isValidUTF8(argument))
      return HELPER_UNAVAILABLE;
    appendArgument(line, argument);
  }
  std::shared_ptr<KXHelperToolCDelegate> delegate;
  if (record->progress)
    delegate = std::make_shared<KXHelperToolCDelegate>(record);
  std::shared_ptr<KXHelperCommand> command = KXHelperCommand::commandWithString(line);
  if (record->payload_length > 0)
    command->setCommandData(std::string(static_cast<const char *>(record->payload), record->payload_length));
  command->setDelegate(delegate);

  KXHelperTool &tool = KXHelperTool::sharedInstance();
  if (!tool.issue(command)) {
    int32_t status = command->status();
    return status == static_cast<int32_t>(HELPER_PENDING) ? HELPER_UNAVAILABLE : status;
  }
  tool.waitForCommandResponse(*command);
  int status = command->status();
  if (status == HELPER_SUCCESS && record->fd_out) {
    *record->fd_out = tool.getFileDescriptorForCommand(*command);
    if (*record->fd_out < 0)
      status = HELPER_UNAVAILABLE;
  }
  if (record->data_out) {
    std::optional<std::string> data = command->data();
    size_t length = data ? data->size() : 0;
    *record->length_out = length;
    *record->data_out = nullptr;
    if (length > 0) {
      void *copy = malloc(length);
      if (!copy) {
        *record->length_out = 0;
        return ENOMEM;
      }
      std::memcpy(copy, data->data(), length);
      *record->data_out = copy;
    }
  }
  return status;
}
