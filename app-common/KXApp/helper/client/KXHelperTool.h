// The client of the root helper: one KXHelperTool per process starts the
// helper over a socket pair, sends it commands (KXHelperCommand) and runs the
// "Helper Receiver" thread that reads its replies, progress lines and passed
// descriptors; synchronous calls and the plain perform_helper_command sit on
// top.
//
// Locking: the tool's KXCondition guards every variable of the tool and of
// its commands, and every wait is a wait on it.  The receiver thread is the
// only reader of the socket; writers hold the lock.  One descriptor fetch
// (GET_FD) is in progress at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app-common/KXApp/KXCondition.h"
#include "app-common/KXApp/helper/helper_protocol.h"

class Authorization;
class KXHelperCommand;
class Task;

// What a command tells its delegate.  Both messages are optional: a delegate
// says which it implements.
class KXHelperToolDelegate {
public:
  virtual ~KXHelperToolDelegate() = default;
  // Progress text, on the receiver thread (or on the main thread when the
  // command's progressOnMainThread is set).
  virtual bool respondsToCommandProgress() const { return false; }
  virtual void helperToolCommand(KXHelperCommand &, const std::string & /*progress*/) {}
  // The command has its status; on the main thread.
  virtual bool respondsToCommandDidFinish() const { return false; }
  virtual void helperToolCommandDidFinish(KXHelperCommand &) {}
};

// One command line sent to the helper.  Its state is guarded by the tool's
// lock; the getters read it unlocked, which is sound once the command has its
// status (or before it is issued).
class KXHelperCommand : public std::enable_shared_from_this<KXHelperCommand> {
public:
  // A pending command (id 0, status HELPER_PENDING) for `string`, the
  // command line without id.
  static std::shared_ptr<KXHelperCommand> commandWithString(std::string string);
  ~KXHelperCommand();
  KXHelperCommand(const KXHelperCommand &) = delete;
  KXHelperCommand &operator=(const KXHelperCommand &) = delete;

  const std::string &commandString() const { return commandString_; }

  // The delegate is not kept alive unless retainDelegate() is called.
  std::shared_ptr<KXHelperToolDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<KXHelperToolDelegate> &delegate);
  // Keeps the delegate alive until it is replaced or the command goes (for
  // commands nobody waits for).
  void retainDelegate();

  void setCommandID(uint32_t commandID) { commandID_ = commandID; }
  uint32_t commandID() const { return commandID_; }

  int32_t status() const { return status_; }
  void setStatus(int32_t status) { status_ = status; }
  // Waits for the reply, then answers the status.
  int32_t getStatus();

  // The bytes of a data reply; none before one.
  std::optional<std::string> data() const;
  void setData(std::optional<std::string> data);

  bool fileDescriptorAvailable() const { return fileDescriptorAvailable_; }
  void setFileDescriptorAvailable(bool available) { fileDescriptorAvailable_ = available; }
  // Fetches the helper's descriptor for this command; -1 when none comes.
  int getFileDescriptor();

  // Sends ABORT (once) through the shared tool.
  void abort();
  bool aborted() const { return aborted_; }
  void setAborted(bool aborted) { aborted_ = aborted; }

  bool progressOnMainThread() const { return progressOnMainThread_; }
  void setProgressOnMainThread(bool onMainThread) { progressOnMainThread_ = onMainThread; }
  // Hands progress text to the delegate (on the receiver thread).
  void progress(const std::string &text);
  void progressMT(const std::string &text);

  // Bytes sent after the command line.
  std::string commandData() const;
  void setCommandData(std::string data);

private:
  explicit KXHelperCommand(std::string string);

  std::weak_ptr<KXHelperToolDelegate> delegate_;
  std::shared_ptr<KXHelperToolDelegate> retainedDelegate_; // set while retained
  const std::string commandString_;
  std::atomic<uint32_t> commandID_{0};
  std::atomic<int32_t> status_{static_cast<int32_t>(HELPER_PENDING)};
  std::optional<std::string> data_;
  std::atomic<bool> fileDescriptorAvailable_{false};
  std::atomic<bool> progressOnMainThread_{false};
  std::atomic<bool> aborted_{false};
  std::string commandData_;
  mutable std::mutex propertyMutex_; // the delegate, data and payload properties are atomic
};

class KXHelperTool {
public:
  // The one tool of the process.
  static KXHelperTool &sharedInstance();

  // The shared authorisation, made on first use; null when none can be made.
  std::shared_ptr<Authorization> authorization();
  Authorization *authRef();

  // Starts the helper unless it runs.
  bool startHelper();
  void terminateHelper();

  // Sends `command` without waiting for it.  NO when the command was issued
  // before or the helper cannot be started or written to; NO with the
  // command's status EINVAL for a command line holding an LF or NUL byte, and
  // E2BIG for a request line longer than the helper reads.
  bool issue(const std::shared_ptr<KXHelperCommand> &command);
  std::shared_ptr<KXHelperCommand> issueCommand(const std::string &string,
                                                const std::shared_ptr<KXHelperToolDelegate> &delegate);
  std::shared_ptr<KXHelperCommand> issueCommand(const std::string &string);

  // The descriptor the helper holds for `command`, or -1.
  int getFileDescriptorForCommand(KXHelperCommand &command);
  void waitForCommandResponse(KXHelperCommand &command);
  void abortCommand(KXHelperCommand &command);
  // The receiver's report of a command's end.
  void command(const std::shared_ptr<KXHelperCommand> &command, int32_t gotStatus, bool fileDescriptorAvailable);

  // Issues `string`, waits, and fetches the descriptor (when `fd` is given
  // and the status is 0) and the reply data (when `data` is given).  Answers
  // the status; 10002 when the helper is unavailable.
  int32_t performCommand(const std::string &string, const std::shared_ptr<KXHelperToolDelegate> &delegate,
                         int *fileDescriptor, std::optional<std::string> *data);
  int32_t performCommand(const std::string &string);
  int32_t performCommand(const std::string &string, int *fileDescriptor);
  int32_t performCommand(const std::string &string, std::optional<std::string> *data);
  int32_t performCommand(const std::string &string, const std::shared_ptr<KXHelperToolDelegate> &delegate);

  // The helper to start: the path set, else the running program's path
  // followed by " Helper"; empty when neither is known.
  std::string helperPath();
  void setHelperPath(std::optional<std::string> path);

  // The last id given out (for tests of the id sequence).
  uint32_t lastCommandID();
  void setLastCommandID(uint32_t commandID);

private:
  KXHelperTool();
  ~KXHelperTool() = delete;

  bool startHelperLocked();
  void terminateHelperLocked();
  void receiveThread();
  bool writeLocked(const void *bytes, size_t length);
  // Receives into `buffer`, handling any descriptors that come with the
  // bytes; answers recvmsg's count (0 at end of stream, -1 on error).
  ssize_t receive(int fd, char *buffer, size_t length);
  std::vector<std::shared_ptr<KXHelperCommand>> takeRunningCommandsLocked();

  std::optional<std::string> helperPath_;
  std::unique_ptr<Task> helperTask;
  int helperPipe = -1;
  std::shared_ptr<Authorization> authorization_;
  int *fdResult = nullptr;
  KXCondition lock;
  std::optional<std::vector<std::shared_ptr<KXHelperCommand>>> runningCommands;
  uint32_t lastCommandID_ = 0;
  bool receiveThreadRunning = false;
  // The receiver has seen the helper's end of the socket close: the helper
  // counts as stopped even before its process is reaped.
  bool connectionLost = false;
};

// Hands a command's progress to the progress function of a helper_command.
struct helper_command;
class KXHelperToolCDelegate : public KXHelperToolDelegate {
public:
  explicit KXHelperToolCDelegate(helper_command *command) : command_(command) {}
  bool respondsToCommandProgress() const override { return true; }
  void helperToolCommand(KXHelperCommand &command, const std::string &progress) override;

private:
  helper_command *command_;
};

// The request of perform_helper_command.
struct helper_command {
  int argc;
  const char *const *argv;   // argc UTF-8 texts: the command and its arguments
  int *fd_out;               // a descriptor is wanted when not null
  void **data_out;           // reply data wanted when not null: malloc'ed, null when empty
  uint64_t *length_out;
  int (*progress)(const char *text, void *user); // optional; non-zero aborts the command
  void *user;
  uint64_t payload_length;
  const void *payload;
};

// Quotes the arguments into one command line, performs it through the
// shared tool and answers the status (10002 when the helper is unavailable
// or an argument is not UTF-8).
int perform_helper_command(helper_command *command);
