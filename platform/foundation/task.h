// Starting tools.  A tool is always started directly with an argument vector,
// never through a shell; only standard input, output and error pass to it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <string>
#include <vector>

struct TaskOptions {
  // Bytes written to the tool's standard input (then closed).  Without it
  // the tool's standard input is /dev/null.
  std::optional<std::string> input;
  // Capture standard output / error; when false the tool inherits ours.
  bool captureOutput = true;
  bool captureError = true;
  // Environment of the tool; when unset it inherits ours.
  std::optional<std::map<std::string, std::string>> environment;
  // Working folder; when empty, ours.
  std::string workingDirectory;
};

struct TaskResult {
  // Exit status when the tool exited, else -1.
  int exitStatus = -1;
  // Signal number when the tool was killed by a signal, else 0.
  int terminationSignal = 0;
  // errno when the tool could not be started at all, else 0.
  int spawnError = 0;
  std::string output;
  std::string error;

  bool succeeded() const { return spawnError == 0 && terminationSignal == 0 && exitStatus == 0; }
};

// Runs argv[0] (looked up in PATH when it has no slash) with `argv` and waits
// for it to end.
TaskResult run_task(const std::vector<std::string> &argv, const TaskOptions &options = {});

// True when `name` can be found in PATH (or is an executable path).
bool tool_exists(const std::string &name);

// A tool started without waiting for it.  Only the given descriptors pass to
// it, as its standard input and output; its standard error is ours.  It is
// reaped as soon as it ends.
class Task {
public:
  // Starts `path` (not looked up in PATH) with `argv` (argv[0] included).
  // Null with `*error` set to errno when it cannot be started.
  static std::unique_ptr<Task> launch(const std::string &path, const std::vector<std::string> &argv,
                                      int inputFd, int outputFd, int *error = nullptr);
  // Terminates the tool when it still runs.
  ~Task();
  Task(const Task &) = delete;
  Task &operator=(const Task &) = delete;

  pid_t processIdentifier() const { return pid_; }
  // False once the tool has ended.
  bool isRunning() const { return !ended_; }
  // Sends SIGTERM when the tool still runs, then waits until it is reaped.
  void terminate();

private:
  Task(pid_t pid, int pidfd);
  void reap();

  const pid_t pid_;
  const int pidfd_;
  std::atomic<bool> ended_{false};
  std::mutex joinMutex_;
  std::thread reaper_;
};
