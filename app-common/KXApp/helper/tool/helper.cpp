#include "app-common/KXApp/helper/tool/helper.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "app-common/KXApp/helper/tool/helper_request.h"

pthread_mutex_t helper_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t helper_condition = PTHREAD_COND_INITIALIZER;

namespace {

invocation *running = nullptr; // guarded by helper_lock
int child_socket = -1;          // guarded by helper_lock
bool input_ended = false;       // guarded by helper_lock: no GET_FD can come

thread_local invocation *current = nullptr;

void handle_get_fd(invocation *inv);
void handle_abort(invocation *inv);

command_def get_fd_command = {nullptr, "GET_FD", handle_get_fd, 1, 1};
command_def abort_command = {&get_fd_command, "ABORT", handle_abort, 1, 1};
command_def *commands = &abort_command;

// Read buffer of the loop.
char buffer[HELPER_LINE_MAX];
size_t buffer_fill = 0;
size_t buffer_consumed = 0;

struct locked {
  locked() { pthread_mutex_lock(&helper_lock); }
  ~locked() { pthread_mutex_unlock(&helper_lock); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

[[noreturn]] void program_error(const char *what) {
  fprintf(stderr, "error: %s\n", what);
  abort();
}

// A reply that cannot be written ends the process.  Only the first failing
// thread runs the exit handlers; exit() must not run twice at once.
[[noreturn]] void reply_write_failed(int error) {
  static std::atomic<bool> exiting{false};
  fprintf(stderr, "error: cannot write a reply: %s\n", strerror(error));
  if (exiting.exchange(true))
    _exit(2);
  exit(2);
}

// Ends a message written under the standard-output lock: flushes it and
// gives up the lock, or ends the process when it could not be written.
void finish_message(bool ok) {
  int error = errno;
  if (fflush(stdout) != 0) {
    ok = false;
    error = errno;
  }
  funlockfile(stdout);
  if (!ok)
    reply_write_failed(error);
}

// Both under helper_lock.
void link_invocation(invocation *inv) {
  inv->next = running;
  if (running)
    running->previous_link = &inv->next;
  inv->previous_link = &running;
  running = inv;
}

void unlink_invocation(invocation *inv) {
  if (!inv->previous_link)
    return;
  *inv->previous_link = inv->next;
  if (inv->next)
    inv->next->previous_link = inv->previous_link;
  inv->next = nullptr;
  inv->previous_link = nullptr;
  pthread_cond_broadcast(&helper_condition);
}

// Runs a taken abort handler with the helper lock given up (the caller
// holds it), as the current invocation of this thread.
void run_abort_handler(invocation *inv, abort_handler_fn handler) {
  pthread_mutex_unlock(&helper_lock);
  invocation *saved = current;
  current = inv;
  handler(inv);
  current = saved;
  pthread_mutex_lock(&helper_lock);
  inv->abort_handler_running = false;
  pthread_cond_broadcast(&helper_condition);
}

// The target of GET_FD and ABORT: the newest other invocation with the
// request's id that is not itself a GET_FD or ABORT.  Under helper_lock.
invocation *find_target(invocation *inv) {
  for (invocation *other = running; other; other = other->next) {
    if (other == inv || other->id != inv->id)
      continue;
    if (other->command == &get_fd_command || other->command == &abort_command)
      continue;
    return other;
  }
  return nullptr;
}

// Frees an invocation its caller owns (see command_loop in helper.h).
void invocation_free(std::unique_ptr<invocation> inv) {
  {
    locked hold;
    if (!inv->abort_handler_taken) {
      inv->abort_handler_taken = true;
      if (abort_handler_fn handler = inv->abort_handler) {
        inv->abort_handler_running = true;
        run_abort_handler(inv.get(), handler);
      }
    }
    // The exit handlers may be running this invocation's abort handler.
    while (inv->abort_handler_running)
      pthread_cond_wait(&helper_condition, &helper_lock);
    unlink_invocation(inv.get());
  }
  if (inv->fd >= 0)
    close(inv->fd);
}

void *invocation_thread(void *arg) {
  invocation *inv = static_cast<invocation *>(arg);
  current = inv;
  inv->command->handler(inv);
  if (!inv->sent_reply)
    send_reply(inv, HELPER_NO_REPLY);
  bool free_now;
  int dropped = -1;
  {
    locked hold;
    inv->line.reset();
    free_now = inv->fd < 0 || inv->aborted;
    // An aborted command's descriptor is dropped here, under the lock, so
    // that a GET_FD cannot take it (and free the invocation) as well.
    if (free_now) {
      dropped = inv->fd;
      inv->fd = -1;
    }
  }
  current = nullptr;
  if (dropped >= 0)
    close(dropped);
  // Otherwise whoever takes the kept descriptor owns the invocation.
  if (free_now)
    invocation_free(std::unique_ptr<invocation>(inv));
  return nullptr;
}

void send_descriptor_message(int fd) {
  char byte = '\n';
  iovec iov = {&byte, 1};
  union {
    cmsghdr header;
    char space[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  msghdr message = {};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.space;
  message.msg_controllen = CMSG_SPACE(sizeof(int));
  cmsghdr *header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);

  flockfile(stdout);
  bool ok = fflush(stdout) == 0;
  if (ok) {
    ssize_t sent;
    do
      sent = sendmsg(fileno(stdout), &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    ok = sent == 1;
  }
  finish_message(ok);
}

void handle_get_fd(invocation *inv) {
  inv->sent_reply = true;
  int fd = -1;
  // The target, when taking its descriptor made this GET_FD its owner: its
  // handler had returned, so nobody else frees it.
  std::unique_ptr<invocation> owned;
  {
    locked hold;
    if (invocation *target = find_target(inv)) {
      fd = target->fd;
      target->fd = -1;
      if (fd >= 0 && !target->line)
        owned.reset(target);
    }
  }
  if (fd < 0)
    return;
  send_descriptor_message(fd);
  close(fd);
  if (owned)
    invocation_free(std::move(owned));
}

void handle_abort(invocation *inv) {
  inv->sent_reply = true;
  locked hold;
  if (invocation *target = find_target(inv))
    target->aborted = true;
}

// Keeps `fd` in the invocation; under helper_lock.  Once input has ended
// no GET_FD can fetch it: it is closed at once, as the end of input closed
// those kept before.
void keep_descriptor(invocation *inv, int fd) {
  if (fd < 0)
    program_error("a negative descriptor cannot be passed");
  if (inv->fd >= 0)
    program_error("the invocation already keeps a descriptor");
  if (input_ended) {
    close(fd);
    return;
  }
  inv->fd = fd;
}

// Fills `length` bytes, first from the bytes buffered after the line, then
// from standard input.  Grows the payload only as its bytes arrive.
bool read_payload(invocation *inv, size_t length) {
  size_t buffered = std::min(length, buffer_fill - buffer_consumed);
  inv->payload.assign(buffer + buffer_consumed, buffered);
  buffer_consumed += buffered;
  while (inv->payload.size() < length) {
    size_t have = inv->payload.size();
    size_t chunk = std::min<size_t>(length - have, 1 << 16);
    inv->payload.resize(have + chunk);
    ssize_t n = read(STDIN_FILENO, inv->payload.data() + have, chunk);
    if (n < 0 && errno == EINTR) {
      inv->payload.resize(have);
      continue;
    }
    if (n <= 0)
      return false;
    inv->payload.resize(have + static_cast<size_t>(n));
  }
  return true;
}

// Reads until the buffer holds a whole line; its length (LF included), or 0
// at end of input.
size_t read_line() {
  memmove(buffer, buffer + buffer_consumed, buffer_fill - buffer_consumed);
  buffer_fill -= buffer_consumed;
  buffer_consumed = 0;
  size_t searched = 0;
  while (true) {
    if (const void *lf = memchr(buffer + searched, '\n', buffer_fill - searched))
      return static_cast<size_t>(static_cast<const char *>(lf) - buffer) + 1;
    searched = buffer_fill;
    if (buffer_fill == sizeof buffer) {
      fprintf(stderr, "error: request line longer than %zu bytes\n", sizeof buffer);
      return 0;
    }
    ssize_t n = read(STDIN_FILENO, buffer + buffer_fill, sizeof buffer - buffer_fill);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return 0;
    buffer_fill += static_cast<size_t>(n);
  }
}

const command_def *find_command(const std::string &name) {
  for (const command_def *def = commands; def; def = def->next)
    if (name == def->name)
      return def;
  return nullptr;
}

// Hands the invocation to a command thread of its own, which owns it from
// then on; a request it cannot run is answered and freed here.
void dispatch(std::unique_ptr<invocation> inv) {
  const command_def *def = find_command(inv->argv[0]);
  if (!def) {
    fprintf(stderr, "error: unknown command \"%s\".\n", inv->argv[0].c_str());
    send_reply(inv.get(), HELPER_UNAVAILABLE);
    invocation_free(std::move(inv));
    return;
  }
  if (inv->argc < def->min_args || inv->argc > def->max_args || inv->argc > HELPER_MAX_TOKENS) {
    fprintf(stderr, "error: invalid number of arguments for `%s' command (%s)\n", def->name, inv->line->c_str());
    send_reply(inv.get(), HELPER_BAD_ARG_COUNT);
    invocation_free(std::move(inv));
    return;
  }
  inv->command = def;
  {
    locked hold;
    link_invocation(inv.get());
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, invocation_thread, inv.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    fprintf(stderr, "error: cannot start the `%s' command: %s\n", def->name, strerror(error));
    send_reply(inv.get(), error);
    invocation_free(std::move(inv));
    return;
  }
  inv.release(); // the command thread's now
}

// With a privileged child attached, sends the request to it (line and
// payload in one piece, so that nothing a command thread forwards can come
// between them); true when it went.  A GET_FD or ABORT for a command that
// still runs here stays here, unless that command went to the child too.
bool forward_to_child(invocation *inv) {
  locked hold;
  if (child_socket < 0)
    return false;
  if (!inv->argv.empty() && (inv->argv[0] == get_fd_command.name || inv->argv[0] == abort_command.name)) {
    invocation *target = find_target(inv);
    if (target && !target->forwarded)
      return false;
  }
  write_to_child_locked(inv->line->data(), inv->line->size());
  write_to_child_locked(inv->payload.data(), inv->payload.size());
  return true;
}

// At the end of input no descriptor can be fetched any more: closes the kept
// ones and frees the invocations that were only waiting for theirs.  Those
// are unlinked and their descriptors taken under the lock before they are
// freed: a GET_FD dispatched just before the end finds them no more (or
// took the descriptor first, and with it the invocation).
void drop_unfetched_descriptors() {
  std::vector<std::unique_ptr<invocation>> finished;
  {
    locked hold;
    // Every ABORT read has taken effect before anyone learns that input
    // ended (see wait_for_end_of_input).
    for (;;) {
      bool aborting = false;
      for (invocation *inv = running; inv; inv = inv->next)
        aborting = aborting || inv->command == &abort_command;
      if (!aborting)
        break;
      pthread_cond_wait(&helper_condition, &helper_lock);
    }
    input_ended = true;
    pthread_cond_broadcast(&helper_condition);
    for (invocation *inv = running, *next; inv; inv = next) {
      next = inv->next;
      if (inv->fd < 0)
        continue;
      close(inv->fd);
      inv->fd = -1;
      // A handler still running: its own thread frees it.
      if (!inv->line) {
        unlink_invocation(inv);
        finished.emplace_back(inv);
      }
    }
  }
  for (std::unique_ptr<invocation> &inv : finished)
    invocation_free(std::move(inv));
}

// The largest payload a command of the table takes.
uint32_t largest_payload() {
  uint32_t largest = 0;
  for (const command_def *def = commands; def; def = def->next)
    largest = std::max(largest, def->max_payload);
  return largest;
}

// Reads and drops `length` bytes of a refused payload, the buffered ones
// first; false when input ends before them.
bool skip_payload(size_t length) {
  size_t buffered = std::min(length, buffer_fill - buffer_consumed);
  buffer_consumed += buffered;
  length -= buffered;
  char scratch[4096];
  while (length > 0) {
    ssize_t n = read(STDIN_FILENO, scratch, std::min(length, sizeof scratch));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    length -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

void add_command(command_def *def) {
  def->next = commands;
  commands = def;
}

void command_loop() {
  signal(SIGPIPE, SIG_IGN);
  uint32_t previous_id = 0;
  while (size_t line_length = read_line()) {
    buffer_consumed = line_length;
    std::string_view text(buffer, line_length - 1);
    text = text.substr(0, text.find('\0'));

    auto inv = std::make_unique<invocation>();
    inv->line = std::string(text) + "\n";
    request_tokens request;
    std::string bad_token;
    if (!tokenize_request(text, request, &bad_token)) {
      fprintf(stderr, "error: invalid request id \"%s\".\n", bad_token.c_str());
      break;
    }
    inv->argv = std::move(request.tokens);
    inv->argc = static_cast<uint32_t>(std::min<size_t>(inv->argv.size(), UINT32_MAX));
    inv->payload_length = request.payload_length;
    inv->id = request.id != 0 ? request.id : next_request_id(previous_id);
    previous_id = inv->id;
    // No command takes more: the bytes are skipped, never stored.
    if (uint32_t largest = largest_payload(); inv->payload_length > largest) {
      fprintf(stderr, "error: a payload of %u bytes is larger than any command takes (%u bytes)\n",
              inv->payload_length, largest);
      send_reply(inv.get(), HELPER_BAD_ARG_COUNT);
      if (!skip_payload(inv->payload_length))
        break;
      continue;
    }
    if (inv->payload_length > 0 && !read_payload(inv.get(), inv->payload_length))
      break;
    if (forward_to_child(inv.get()))
      continue;
    if (inv->argv.empty())
      continue;
    dispatch(std::move(inv));
  }
  drop_unfetched_descriptors();
}

void send_reply(invocation *inv, int status) {
  if (inv->sent_reply.exchange(true))
    return;
  flockfile(stdout);
  bool ok = fprintf(stdout, HELPER_REPLY_FORMAT, inv->id, status) >= 0;
  finish_message(ok);
}

void send_reply_with_data(invocation *inv, int status, const void *bytes, size_t length) {
  if (inv->sent_reply.exchange(true))
    return;
  flockfile(stdout);
  bool ok = fprintf(stdout, HELPER_DATA_REPLY_FORMAT, inv->id, status, static_cast<ssize_t>(length)) >= 0 &&
            fwrite(bytes, 1, length, stdout) == length && fputc('\n', stdout) != EOF;
  finish_message(ok);
}

void send_reply_with_fd(invocation *inv, int fd) {
  {
    locked hold;
    if (inv->sent_reply.exchange(true))
      program_error("a descriptor reply after the reply");
    keep_descriptor(inv, fd);
  }
  flockfile(stdout);
  bool ok = fprintf(stdout, HELPER_FD_WAITING_FORMAT, inv->id) >= 0;
  finish_message(ok);
}

void send_fd(invocation *inv, int fd) {
  {
    locked hold;
    keep_descriptor(inv, fd);
  }
  flockfile(stdout);
  bool ok = fprintf(stdout, HELPER_FD_ANNOUNCE_FORMAT, inv->id) >= 0;
  finish_message(ok);
}

void send_progress(const char *format, ...) {
  invocation *inv = current;
  if (!inv)
    return;
  va_list arguments;
  va_start(arguments, format);
  flockfile(stdout);
  fprintf(stdout, HELPER_PROGRESS_FORMAT, inv->id);
  vfprintf(stdout, format, arguments);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
  va_end(arguments);
}

void wait_for_end_of_input() {
  locked hold;
  while (!input_ended)
    pthread_cond_wait(&helper_condition, &helper_lock);
}

invocation *current_invocation() { return current; }

bool invocation_aborted() { return current && current->aborted; }

void set_abort_handler(invocation *inv, abort_handler_fn handler) {
  locked hold;
  inv->abort_handler = handler;
}

void run_pending_abort_handlers() {
  locked hold;
  while (invocation *inv = running) {
    if (inv->abort_handler_running) {
      pthread_cond_wait(&helper_condition, &helper_lock);
      continue;
    }
    if (!inv->abort_handler_taken) {
      inv->abort_handler_taken = true;
      if (abort_handler_fn handler = inv->abort_handler) {
        inv->abort_handler_running = true;
        run_abort_handler(inv, handler);
      }
    }
    inv->sent_reply = true;
    unlink_invocation(inv);
  }
}

int child_socket_locked() { return child_socket; }

void attach_child_socket(int fd) {
  locked hold;
  child_socket = fd;
  pthread_cond_broadcast(&helper_condition);
}

void write_to_child_locked(const void *bytes, size_t length) {
  const char *p = static_cast<const char *>(bytes);
  while (length > 0) {
    ssize_t n = send(child_socket, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      fprintf(stderr, "error: cannot forward a request to the privileged child: %s\n",
              strerror(n < 0 ? errno : EPIPE));
      // The exit handlers take the lock.
      pthread_mutex_unlock(&helper_lock);
      exit(1);
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
}
