// The helper's line protocol with test commands in its table, spoken over
// its standard input and output like the helper itself.  Never installed.
//
//   echo TOKEN...          data reply: each token followed by a NUL byte
//   record TOKEN...        logs "record ID " and each token followed by a
//                          NUL byte, then status 0
//   payload                data reply: the request's payload
//   noreply                returns without replying
//   progress TEXT          a progress line, then status 0
//   wait GATE              waits until GATE is opened, then status 0
//   open GATE              status 0, then opens GATE
//   sleep                  waits until aborted, then status ECANCELED
//   keepfd PATH POS [GATE] opens PATH (read-write, append) at POS, replies
//                          with the descriptor, then waits for GATE
//   announce PATH GATE     announces PATH's descriptor, waits for GATE,
//                          then status 0
//   abortlog [GATE]        an abort handler that logs "abort ID EXITING";
//                          progress "ready", then waits for GATE or ABORT
//   relaunch               an abort handler that opens gate "hstarted" and
//                          waits for gate "launched" (which the command
//                          opens after taking the helper lock once more);
//                          progress "ready", then waits until aborted
//   child                  attaches a privileged child's socket (every later
//                          request goes there) and replies with its other
//                          end, for the client to read what is forwarded
//
// Every command takes a payload of up to 1 MiB.
//
// Like the helper, the peer first reads the client's 32-byte authorisation
// (none with "--test-mode"), logs "handshake PID EXITING" when it is ours
// and exits with status 1 when it is not.
//
// keepfd also logs "freed ID EXITING" when its invocation is freed.  The log
// is the file named by $HELPER_PEER_LOG; EXITING is 1 once the loop has
// ended.  With $HELPER_PEER_FDS set, the peer waits (bounded) once the loop
// has ended until it holds no more descriptors than before it, and writes
// "fds BEFORE AFTER" (the counts of /proc/self/fd) to that file.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app-common/KXApp/helper/tool/helper.h"
#include "platform/auth/authorization.h"

namespace {

std::atomic<bool> exiting{false};

// The payload every command of the peer takes at most.
constexpr uint32_t kPayloadMax = 1 << 20;

// Never destroyed: threads may still wait on them while the process exits.
struct gates {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> open;
};
gates &all_gates() {
  static gates *g = new gates;
  return *g;
}

void open_gate(const std::string &name) {
  gates &g = all_gates();
  std::lock_guard<std::mutex> hold(g.mutex);
  g.open.insert(name);
  g.changed.notify_all();
}

// Waits until the gate opens or, with `or_abort`, the invocation is aborted.
void wait_gate(const std::string &name, bool or_abort = false) {
  gates &g = all_gates();
  std::unique_lock<std::mutex> hold(g.mutex);
  while (!g.open.count(name) && !(or_abort && invocation_aborted()))
    g.changed.wait_for(hold, std::chrono::milliseconds(2));
}

void log_line(const std::string &text) {
  const char *path = getenv("HELPER_PEER_LOG");
  if (!path)
    return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  std::string line = text + " " + (exiting ? "1" : "0") + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

void echo(invocation *inv) {
  std::string data;
  for (uint32_t i = 1; i < inv->argc; ++i) {
    data += inv->argv[i];
    data += '\0';
  }
  send_reply_with_data(inv, 0, data.data(), data.size());
}

void record(invocation *inv) {
  std::string tokens;
  for (uint32_t i = 1; i < inv->argc; ++i) {
    tokens += inv->argv[i];
    tokens += '\0';
  }
  log_line("record " + std::to_string(inv->id) + " " + tokens);
  send_reply(inv, 0);
}

void payload(invocation *inv) { send_reply_with_data(inv, 0, inv->payload.data(), inv->payload.size()); }

void noreply(invocation *) {}

void progress(invocation *inv) {
  send_progress("%s", inv->argv[1].c_str());
  send_reply(inv, 0);
}

void wait(invocation *inv) {
  wait_gate(inv->argv[1]);
  send_reply(inv, 0);
}

void open_command(invocation *inv) {
  send_reply(inv, 0);
  open_gate(inv->argv[1]);
}

void sleep_command(invocation *inv) {
  wait_gate("", true);
  send_reply(inv, ECANCELED);
}

void log_freed(invocation *inv) { log_line("freed " + std::to_string(inv->id)); }

void keepfd(invocation *inv) {
  int fd = open(inv->argv[1].c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    send_reply(inv, errno);
    return;
  }
  lseek(fd, std::stoll(inv->argv[2]), SEEK_SET);
  set_abort_handler(inv, log_freed);
  send_reply_with_fd(inv, fd);
  if (inv->argc > 3)
    wait_gate(inv->argv[3]);
}

void announce(invocation *inv) {
  int fd = open(inv->argv[1].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    send_reply(inv, errno);
    return;
  }
  send_fd(inv, fd);
  wait_gate(inv->argv[2]);
  send_reply(inv, 0);
}

void log_abort(invocation *inv) { log_line("abort " + std::to_string(inv->id)); }

void abortlog(invocation *inv) {
  set_abort_handler(inv, log_abort);
  send_progress("ready");
  wait_gate(inv->argc > 1 ? inv->argv[1] : "", true);
  send_reply(inv, 0);
}

// Waits for its own command thread, which needs the helper lock to get on.
void relaunch_abort(invocation *inv) {
  open_gate("hstarted");
  wait_gate("launched");
  usleep(50 * 1000); // lets the other commands' threads end meanwhile
  log_line("relaunch " + std::to_string(inv->id));
}

void relaunch(invocation *inv) {
  set_abort_handler(inv, relaunch_abort);
  send_progress("ready");
  wait_gate("hstarted");
  set_abort_handler(inv, relaunch_abort); // takes the helper lock
  open_gate("launched");
  wait_gate("", true);
  send_reply(inv, 0);
}

void child(invocation *inv) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    send_reply(inv, errno);
    return;
  }
  attach_child_socket(sockets[0]);
  send_reply_with_fd(inv, sockets[1]);
}

command_def table[] = {
    {nullptr, "echo", echo, 1, 256},
    {nullptr, "record", record, 1, 256},
    {nullptr, "payload", payload, 1, 1},
    {nullptr, "noreply", noreply, 1, 1},
    {nullptr, "progress", progress, 2, 2},
    {nullptr, "wait", wait, 2, 2},
    {nullptr, "open", open_command, 2, 2},
    {nullptr, "sleep", sleep_command, 1, 1},
    {nullptr, "keepfd", keepfd, 3, 4},
    {nullptr, "announce", announce, 3, 3},
    {nullptr, "abortlog", abortlog, 1, 2},
    {nullptr, "relaunch", relaunch, 1, 1},
    {nullptr, "child", child, 1, 1},
};

// How many descriptors the process has open (its /proc/self/fd, without
// the one that lists them).
int count_descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return -1;
  int count = 0;
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      ++count;
  closedir(dir);
  return count - 1;
}

// Reads the client's authorisation; false when it is short or not ours.
bool read_handshake() {
  AuthorizationExternalForm form;
  size_t have = 0;
  while (have < form.bytes.size()) {
    ssize_t n = read(0, form.bytes.data() + have, form.bytes.size() - have);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    have += static_cast<size_t>(n);
  }
  return Authorization::createFromExternalForm(form) != nullptr;
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bool test_mode = false;
  for (int i = 1; i < argc; ++i)
    test_mode = test_mode || std::string(argv[i]) == "--test-mode";
  if (!test_mode) {
    if (!read_handshake()) {
      fprintf(stderr, "helper_peer: unable to read authorisation data\n");
      return 1;
    }
    log_line("handshake " + std::to_string(getpid()));
  }
  for (command_def &def : table) {
    def.max_payload = kPayloadMax;
    add_command(&def);
  }
  atexit(run_pending_abort_handlers);
  const char *fds_path = getenv("HELPER_PEER_FDS");
  int before = fds_path ? count_descriptors() : 0;
  command_loop();
  exiting = true;
  if (fds_path) {
    // Commands and GET_FDs still running close theirs soon; a descriptor
    // kept for ever, or one closed twice (another's, or a number reused by
    // then), shows in the count.
    int after = count_descriptors();
    for (int i = 0; i < 2000 && after > before; ++i) {
      usleep(5 * 1000);
      after = count_descriptors();
    }
    std::string text = "fds " + std::to_string(before) + " " + std::to_string(after) + "\n";
    int fd = open(fds_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }
  return 0;
}
