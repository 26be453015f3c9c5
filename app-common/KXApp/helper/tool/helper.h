// The helper's side of its line protocol: reading requests from standard
// input, dispatching each onto its own detached thread, and the replies,
// progress lines and descriptors its command handlers send back on standard
// output.
//
// Locking: one helper lock (a mutex) and one helper condition guard the
// running list, every invocation's abort handler and kept descriptor, and
// the authorisation state (helper_auth.h) and the privileged child's socket.
// The lock is never held while an abort handler runs.  Messages on standard
// output are written whole under the standard-output lock (flockfile).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

#include "app-common/KXApp/helper/helper_protocol.h"

struct invocation;
struct command_def;

// The helper lock and condition (also the authorisation state's).
extern pthread_mutex_t helper_lock;
extern pthread_cond_t helper_condition;

using command_handler = void (*)(invocation *);
using abort_handler_fn = void (*)(invocation *);

// One entry of the command table.
struct command_def {
  command_def *next;
  const char *name;
  command_handler handler;
  uint32_t min_args; // token counts, the command name included
  uint32_t max_args;
  uint32_t max_payload = 0; // payload bytes it takes at most
};

// One received request.
struct invocation {
  invocation *next = nullptr;              // running list, newest first
  invocation **previous_link = nullptr;    // the link pointing here; null when not linked
  uint32_t id = 0;
  std::optional<std::string> line;        // the request line with its LF; reset when the handler has returned
  uint32_t argc = 0;
  std::vector<std::string> argv;           // argv[0] is the command name
  const command_def *command = nullptr;    // set when dispatched
  std::atomic<bool> sent_reply{false};     // further replies are ignored
  std::atomic<bool> aborted{false};
  std::atomic<bool> forwarded{false};      // handed to the privileged child, which answers it
  int fd = -1;                             // kept for a later GET_FD
  abort_handler_fn abort_handler = nullptr;
  bool abort_handler_taken = false;        // the handler runs or has run (it runs once)
  bool abort_handler_running = false;      // it is running now
  std::shared_ptr<void> extra;             // handler-owned data, freed with the invocation
  uint32_t payload_length = 0;
  std::string payload;
};

// Adds a command; entries added later are searched first.  Only before
// command_loop() runs.  GET_FD and ABORT are always in the table.
void add_command(command_def *def);

// Reads, tokenises and dispatches requests from standard input until input
// ends, a request line of HELPER_LINE_MAX bytes has no LF, or an id token is
// unreadable.  A payload longer than any command of the table takes
// (max_payload) is refused with HELPER_BAD_ARG_COUNT before it is read, and
// its bytes are skipped.  Once a privileged child is attached every request
// (its line and payload, whole) goes to the child instead, except a GET_FD
// or ABORT for a command that still runs in this process and was not handed
// on.  Then closes every descriptor still kept for a GET_FD and frees the
// invocations whose handlers have finished.  Ignores SIGPIPE.
//
// An invocation has one owner at a time: the loop until it is dispatched,
// then its command thread, then (when it keeps a descriptor after its
// handler returned) whoever takes that descriptor under the helper lock: a
// GET_FD, or the end of input, which also unlinks it first.
void command_loop();

// Replies.  A failed write ends the process with exit status 2.
void send_reply(invocation *inv, int status);
void send_reply_with_data(invocation *inv, int status, const void *bytes, size_t length);
// Keeps `fd` for the client's GET_FD and says so; the invocation outlives
// its handler until the descriptor is fetched.  Requires that no reply was
// sent, fd >= 0 and no descriptor is kept.  After the end of input the
// descriptor is closed at once (nothing can fetch it).
void send_reply_with_fd(invocation *inv, int fd);
// Keeps `fd` and announces it; the command goes on.  Requires fd >= 0 and no
// descriptor kept.
void send_fd(invocation *inv, int fd);
// A progress line for the calling thread's invocation (unchecked).
void send_progress(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Waits until the command loop has read its input to the end and every
// ABORT it read has been handled.
void wait_for_end_of_input();

// The invocation whose handler runs on the calling thread, or null.
invocation *current_invocation();
// Whether the calling thread's invocation was aborted.
bool invocation_aborted();
// Sets the handler run once when the invocation is freed or at exit.
void set_abort_handler(invocation *inv, abort_handler_fn handler);

// Runs the abort handlers still pending and empties the running list; for
// atexit().
void run_pending_abort_handlers();

// The privileged child that serves the requests of a helper without root
// (helper_self_repair.h): its socket, -1 while none is attached.  Under
// helper_lock.
int child_socket_locked();
// Attaches the child (takes the helper lock, broadcasts the condition).
void attach_child_socket(int fd);
// Writes `length` bytes whole to the child; under helper_lock, with a child
// attached.  A short write ends the process with exit status 1.
void write_to_child_locked(const void *bytes, size_t length);
